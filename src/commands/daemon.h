#pragma once
// `velto daemon`: the long-running worker that ticks on schedule (reap dead runs, strip old run
// directories, one loop pass when the loop is enabled, the daily chores), and its one-shot forms:
// `--init` writes the starter operator.toml, `--stop` stops a running daemon, `--install` writes the
// login job's file.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/signals.h"
#include "cli/args.h"
#include "loop/chores.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::commands {

// What the daemon reaches outside itself. Empty members are the real ones.
struct DaemonHooks {
    // The wait between ticks: a watched signal's number, or none when the time passed first.
    std::function<std::optional<int>(signals::SignalWatch&, std::chrono::milliseconds)> wait;
    // One loop pass over the repositories with `loop = true` (no budget, no triage of idle ones). From
    // the moment `stop_requested` says true (a signal came), it starts no new run.
    std::function<void(const workspace::Workspace&, const workspace::Operator&,
                       const std::function<bool()>& stop_requested)>
        pass;
    loop::ChoreHooks chores;
    std::string kill_program = "kill";
};

// The wait between ticks for an interval setting: never under 60 seconds.
std::chrono::seconds tick_wait(std::uint64_t interval_secs);

// Runs the daemon until a signal (or after one tick with `once`). Holds daemon.lock throughout. A signal
// that comes during a tick starts no new run: the runs in flight finish, the rest of the tick is left
// out, and the daemon ends.
Status run_daemon(const workspace::Workspace& workspace, bool once, const DaemonHooks& hooks = {});

// Writes the starter operator.toml; refused when the file exists. Gives the line to print.
Result<std::string> init_operator_file(const std::filesystem::path& home);

// The handler.
Status daemon_command(workspace::Workspace& workspace, const cli::DaemonArgs& args);

}  // namespace velto::commands
