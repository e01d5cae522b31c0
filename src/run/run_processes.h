#pragma once
// The processes of a run: every child velto starts for a run (the assistant, the gate, velto's own git in
// the clone) carries the run's id in its environment, and whatever they start inherits it. Before velto's
// own git touches the clone, everything of the run still alive is ended, those that left their process
// group too; a run whose driver died has its marked processes ended before its clone is looked at.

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
// in the run's log what it ended. False when some were still alive when the time was up.
[[nodiscard]] bool end_run_processes(const RunContext& context);

// Ends the marked processes (and what descends from them) of a run whose driver is gone.
process::EndedSet end_dead_run_processes(std::string_view run_id);

}  // namespace velto::run
