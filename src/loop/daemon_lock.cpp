#include "loop/daemon_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "loop/launchd_job.h"
#include "run/reap.h"
#include "workspace/lock.h"

namespace velto::loop {

namespace fs = std::filesystem;

fs::path daemon_lock_path(const fs::path& home) {
    return home / "daemon.lock";
}

Result<DaemonLock> acquire_daemon_lock(const fs::path& home, const std::string& kill_program) {
    constexpr std::string_view context = "writing the daemon lock";
    auto attempt = workspace::acquire_pid_lock(daemon_lock_path(home), context, kill_program);
    if (!attempt) {
        // Only the failure to make the lock's directory comes back without the context.
        if (attempt.error().chain.front() != context)
            return fail(attempt.error().context(std::string(context)));
        return fail(attempt.error());
    }
    if (!attempt->lock) return fail("a daemon is already running (pid {})", attempt->holder);
    return std::move(*attempt->lock);
}

DaemonPid running_daemon_pid(const fs::path& home, const std::string& kill_program) {
    auto holder = workspace::lock_holder(daemon_lock_path(home), kill_program);
    return DaemonPid{holder.alive, holder.pid};
}

Status send_signal(std::uint32_t pid, std::string_view name, const std::string& kill_program) {
    process::Command command;
    command.program = kill_program;
    command.args = {fmt::format("-{}", name), fmt::format("{}", pid)};
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Inherit;
    command.err = process::Stdio::Inherit;
    auto output = process::run(command);
    if (!output) return fail(output.error().context("spawning kill"));
    if (!output->status.success()) return fail("kill -{} {} failed", name, pid);
    return {};
}

std::optional<std::uint32_t> launchd_job_pid(std::string_view print_output) {
    for (auto line : text::split(print_output, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (text::trim(std::string_view(line).substr(0, eq)) != "pid") continue;
        // The whole value must be a number: "pid = 12" but not "pid = 12 (exited)".
        if (auto pid = workspace::parse_lock_pid(std::string_view(line).substr(eq + 1))) return pid;
    }
    return std::nullopt;
}

namespace {

// The user id from `id -u`; none when it cannot be started or says nothing.
std::optional<std::string> user_id(const StopHooks& hooks) {
    process::Command command;
    command.program = hooks.id_program;
    command.args = {"-u"};
    command.err = process::Stdio::Null;
    auto output = process::run(command);
    if (!output) return std::nullopt;
    std::string uid(text::trim(text::decode_lossy(output->out)));
    if (uid.empty()) return std::nullopt;
    return uid;
}

// The launchd service target when the job is loaded and launchd's pid for it is `pid`.
std::optional<std::string> launchd_target_running(std::uint32_t pid, const StopHooks& hooks) {
    auto uid = user_id(hooks);
    if (!uid) return std::nullopt;
    std::string target = fmt::format("gui/{}/{}", *uid, kLaunchdLabel);
    process::Command command;
    command.program = hooks.launchctl_program;
    command.args = {"print", target};
    command.err = process::Stdio::Null;
    auto output = process::run(command);
    if (!output || !output->status.success()) return std::nullopt;
    auto job_pid = launchd_job_pid(text::decode_lossy(output->out));
    if (!job_pid || *job_pid != pid) return std::nullopt;
    return target;
}

// A `launchctl bootout` that has not ended is left to finish on its own: it is neither killed nor waited
// for, and its error pipe stays open (closing it could end the program with SIGPIPE) until this one-shot
// command exits.
void leave_running(std::optional<process::Child>& bootout) {
    if (!bootout) return;
    bootout->pid = -1;
    bootout->err = -1;
}

}  // namespace

Status stop_daemon(const fs::path& home, bool force, const StopHooks& given) {
    StopHooks hooks = given;
    if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!hooks.clock) hooks.clock = [] { return std::chrono::steady_clock::now(); };
    if (!hooks.reap) hooks.reap = [](const fs::path& h) { (void)run::reap_stale_runs(h); };
    fs::path lock = daemon_lock_path(home);

    // Only the process that wrote the lock is the daemon: a pid reused by another process is never
    // signalled.
    std::optional<workspace::LockInfo> holder;
    if (auto content = files::read_file(lock)) holder = workspace::parse_lock(*content);
    auto is_daemon = [&] {
        return holder && workspace::lock_writer_running(lock, *holder, hooks.kill_program, hooks.start_text);
    };
    if (!is_daemon()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(lock, ec)) &&
            workspace::remove_stale_pid_lock(lock, hooks.kill_program, hooks.start_text)) {
            hooks.print(fmt::format("no daemon running (removed the stale {})\n", lock.string()));
        } else {
            hooks.print("no daemon running\n");
        }
        return {};
    }
    std::uint32_t pid = holder->pid;
    // A daemon of another user sharing this home is running, but it is not ours to stop.
    if (workspace::owned_by_another_user(pid))
        return fail("the daemon (pid {}) belongs to another user — velto cannot stop it; ask its owner", pid);

    std::optional<process::Child> bootout;
    if (auto target = launchd_target_running(pid, hooks)) {
        process::Command command;
        command.program = hooks.launchctl_program;
        command.args = {"bootout", *target};
        command.out = process::Stdio::Null;
        command.err = process::Stdio::Pipe;
        auto child = process::spawn(command);
        if (!child) return fail(child.error().context("spawning launchctl bootout"));
        bootout = std::move(*child);
        hooks.print(fmt::format("unloading {} (pid {})\n", *target, pid));
    } else {
        TRY(send_signal(pid, "TERM", hooks.kill_program));
        hooks.print(fmt::format("asked the daemon (pid {}) to stop\n", pid));
    }

    auto deadline = hooks.clock() + hooks.limit;
    bool told = false;
    while (is_daemon() && hooks.clock() < deadline) {
        if (!told) {
            hooks.print("waiting for the tick in flight to finish…\n");
            told = true;
        }
        hooks.sleep(hooks.poll);
    }

    if (!is_daemon()) {
        if (bootout) {
            int status = 0;
            pid_t ended = ::waitpid(bootout->pid, &status, WNOHANG);
            if (ended == bootout->pid) {
                bootout->pid = -1;  // reaped here
                if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                    std::string err = process::read_all(bootout->err);
                    return fail("the daemon stopped but launchctl bootout failed: {}",
                                text::trim(text::decode_lossy(err)));
                }
            }
        }
        hooks.print("daemon stopped\n");
        leave_running(bootout);
        return {};
    }

    leave_running(bootout);
    if (force) {
        TRY(send_signal(pid, "KILL", hooks.kill_program));
        // The runs it drove are failed once it is gone (a killed process is seen gone a moment later);
        // its lock goes under the takeover flock, and only while it still names the killed daemon.
        auto gone_by = hooks.clock() + hooks.limit;
        while (is_daemon() && hooks.clock() < gone_by) hooks.sleep(hooks.poll);
        // A lock left in place names a daemon still alive: the next taker judges it again.
        (void)workspace::remove_stale_pid_lock(lock, hooks.kill_program, hooks.start_text);
        hooks.reap(home);
        hooks.print(fmt::format(
            "killed the daemon (pid {}) — anything the run in flight had not committed is lost\n", pid));
        return {};
    }
    hooks.print(
        fmt::format("pid {} is still up after {}s: a tick (an inline run, most likely) has to finish "
                    "first.\nIt exits on its "
                    "own when that lands — or `velto daemon --stop --force` to kill it now.\n",
                    pid, std::chrono::duration_cast<std::chrono::seconds>(hooks.limit).count()));
    return {};
}

}  // namespace velto::loop
