#pragma once
// The processes of a run. The assistant and the gate each start under a keeper of their own (base/keeper.h)
// where the system has one: when its child ends, the keeper has ended everything under it before velto's
// own git touches the clone, and a keeper that could not, or was ended itself, keeps velto's git out of the
// clone for the rest of the run. Every child velto starts for a run (the assistant, the gate, velto's own git
// in the clone) also carries the run's id in its environment, and whatever they start inherits it: what a
// run whose driver died left is found by it. Where anything of the run may still be alive, or velto cannot
// tell, the clone fails its check.

#include <optional>
#include <string>
#include <string_view>

#include "base/descendants.h"
#include "base/process.h"

namespace velto::run {

struct RunContext;

// The environment variable that names the run a process belongs to.
inline constexpr std::string_view kRunMarkerVariable = "VELTO_RUN";

// The edit that marks a child as the run's.
process::EnvEdit run_marker(std::string_view run_id);

// While it lives, this program drives the run. An orphan this program adopted that has dropped its marker
// is taken for the run's when the run is the only one this program drives, or when it works in the run's
// directory.
struct DrivenRun {
    std::string id;
    explicit DrivenRun(std::string run_id);
    DrivenRun(const DrivenRun&) = delete;
    DrivenRun& operator=(const DrivenRun&) = delete;
    ~DrivenRun();
};

// Ends every process of the run this program drives that is still alive, reaps those it adopted, and says
// in the run's log what it ended. False when some may still be alive: they were when the time was up, or
// the processes could not be looked at. The clone is then closed to velto's git (note_run_alive) and the
// log says why. The clone is quiet from here only when the run's last keeper ended whole and nothing has
// started since.
[[nodiscard]] bool end_run_processes(RunContext& context);

// Takes what the keeper of one of the run's children (`what`: "the turn", "the gate") said at its end:
// anything but "whole" closes the clone to velto's git, and the log says why.
void note_keeper_end(RunContext& context, const process::KeeperEnd& keeper, std::string_view what);

// Why velto's git may not run in the run's clone for what may be alive of the run; none when nothing is
// known to be.
std::optional<std::string> run_alive(const RunContext& context);

// Ends the marked processes (and what descends from them) of a run whose driver is gone.
process::EndedSet end_dead_run_processes(std::string_view run_id);

}  // namespace velto::run
