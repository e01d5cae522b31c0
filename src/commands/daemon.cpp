#include "commands/daemon.h"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/descendants.h"
#include "base/files.h"
#include "base/log.h"
#include "commands/output.h"
#include "loop/daemon_lock.h"
#include "loop/daemon_state.h"
#include "loop/launchd_job.h"
#include "loop/pass.h"
#include "records/run_list.h"
#include "run/reap.h"
#include "workspace/layout.h"
#include "workspace/starter.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeepRunDirs = 5;

void info(const std::string& message) {
    log::info(log::target::daemon, message);
}
void warn(const std::string& message) {
    log::warn(log::target::daemon, message);
}

// Stops watching the signals when the daemon ends, however it ends.
struct WatchGuard {
    signals::SignalWatch& watch;
    ~WatchGuard() { signals::stop(watch); }
};

// A signal caught during a tick, looked for whenever a run might start and kept for the end of the tick.
// The pass's workers ask from their own threads.
struct StopRequest {
    signals::SignalWatch& watch;
    std::mutex mutex;
    std::optional<int> signal;

    bool seen() {
        std::lock_guard lock(mutex);
        if (!signal) signal = signals::wait_for(watch, std::chrono::milliseconds(0));
        return signal.has_value();
    }
};

void tick(const workspace::Workspace& workspace, const workspace::Operator& config, loop::DaemonState& memory,
          const DaemonHooks& hooks, StopRequest& stop) {
    for (const auto& id : run::reap_stale_runs(workspace.home)) warn(fmt::format("reaped stale run {}", id));
    // Orphans of the last tick's runs that ended by themselves since: the daemon adopted them.
    process::reap_adopted_orphans();
    if (auto stripped = run::strip_old_runs(workspace.home, kKeepRunDirs); stripped > 0)
        info(fmt::format("gc: removed {} old run dir(s)", stripped));
    const std::function<bool()> stop_requested = [&stop] { return stop.seen(); };
    if (config.loop.enabled && !stop.seen()) hooks.pass(workspace, config, stop_requested);
    // The chores may start a run of their own (the daily triage).
    if (!stop.seen()) loop::run_daily_chores(workspace, config, &memory, hooks.chores);
}

void say_stopping(int signal_number) {
    info(signal_number == SIGINT ? "daemon stopping (SIGINT)" : "daemon stopping (SIGTERM)");
}

}  // namespace

std::chrono::seconds tick_wait(std::uint64_t interval_secs) {
    constexpr std::uint64_t floor_secs = 60;
    // Far beyond any real interval, and small enough for the millisecond wait.
    constexpr std::uint64_t ceiling_secs = 100ull * 365 * 86400;
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::clamp(interval_secs, floor_secs, ceiling_secs)));
}

Status run_daemon(const workspace::Workspace& workspace, bool once, const DaemonHooks& given) {
    DaemonHooks hooks = given;
    if (!hooks.wait) hooks.wait = signals::wait_for;
    if (!hooks.pass)
        hooks.pass = [](const workspace::Workspace& ws, const workspace::Operator& cfg,
                        const std::function<bool()>& stop_requested) {
            loop::PassHooks pass_hooks;
            pass_hooks.stop_requested = stop_requested;
            loop::run_loop_pass(ws, cfg, {}, std::nullopt, false, pass_hooks);
        };

    auto lock = TRY(loop::acquire_daemon_lock(workspace.home, hooks.kill_program));
    auto config = TRY(workspace::load_operator(workspace.home));
    info(fmt::format("daemon up: tick every {}s, {} repo(s), loop {}", config.daemon.interval_secs,
                     config.repos.size(), config.loop.enabled ? "on" : "off"));

    // From here to the end a signal is caught and remembered, so one that comes during a tick ends the
    // wait that follows it at once, and the tick with every run inside it finishes first.
    signals::SignalWatch watch;
    if (auto started = signals::start(watch, {SIGTERM, SIGINT}); !started)
        return fail(started.error().context("registering the SIGTERM handler"));
    WatchGuard guard{watch};

    // The stamps of the daily chores, also kept here in case the state file cannot be written.
    loop::DaemonState memory;
    bool first = true;
    while (true) {
        if (!first) {
            if (auto reloaded = workspace::load_operator(workspace.home))
                config = std::move(*reloaded);
            else
                warn(fmt::format("operator.toml reload failed, keeping the running config: {}",
                                 reloaded.error().render()));
        }
        first = false;
        StopRequest stop{watch, {}, std::nullopt};
        tick(workspace, config, memory, hooks, stop);
        if (once) return {};
        if (stop.signal) {
            say_stopping(*stop.signal);
            return {};
        }

        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(tick_wait(config.daemon.interval_secs));
        if (auto signal_number = hooks.wait(watch, wait)) {
            say_stopping(*signal_number);
            return {};
        }
    }
}

Result<std::string> init_operator_file(const fs::path& home) {
    fs::path path = workspace::operator_path(home);
    // Created exclusively, so an operator.toml that appears meanwhile is never overwritten either.
    if (!TRY_CTX(files::create_exclusive(path, workspace::starter_operator_text()),
                 fmt::format("writing {}", path.string()))) {
        // A link to nothing is no configuration to edit: the commands that read it send the user here.
        std::error_code error;
        if (fs::is_symlink(path, error) && !fs::exists(path, error) && !error)
            return fail(
                "{} is a link to {}, which does not exist — create that file, or remove the link and run "
                "`velto daemon --init` again",
                path.string(), fs::read_symlink(path, error).string());
        return fail("{} already exists — edit it instead", path.string());
    }
    return fmt::format("wrote {} — edit it, then `velto daemon`\n", path.string());
}

Status daemon_command(workspace::Workspace& workspace, const cli::DaemonArgs& args) {
    if (args.init) {
        print_out(TRY(init_operator_file(workspace.home)));
        return {};
    }
    if (args.stop) {
        loop::StopHooks hooks;
        hooks.print = print_out;
        return loop::stop_daemon(workspace.home, args.force, hooks);
    }
    if (args.install) {
        print_out(TRY(loop::install_launchd_job(workspace.home)));
        return {};
    }
    return run_daemon(workspace, args.once);
}

}  // namespace velto::commands
