#pragma once
// One daemon per home: <home>/daemon.lock names the running daemon's pid. The same file tells other
// commands whether a daemon runs, and `velto daemon --stop` which process to stop: through launchctl when
// the login job runs it, else by SIGTERM, then waiting for the tick in flight.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/lock.h"

namespace velto::loop {

std::filesystem::path daemon_lock_path(const std::filesystem::path& home);  // home/daemon.lock

// The held daemon lock. Releasing it (or destroying it) removes the file while it still names this
// process.
using DaemonLock = workspace::PidLock;

// Takes the lock: refused with "a daemon is already running (pid {})" while the pid in the file is alive
// (workspace::pid_alive: never pid 0, a pid above 2147483647 or our own) or this process already holds
// it; a stale lock is taken over in one step (workspace::acquire_pid_lock). A file that cannot be
// written: the error under "writing the daemon lock".
Result<DaemonLock> acquire_daemon_lock(const std::filesystem::path& home,
                                       const std::string& kill_program = "kill");

struct DaemonPid {
    bool alive = false;
    std::uint32_t pid = 0;  // meaningful only when alive
};

// Whether the lock names a live process.
DaemonPid running_daemon_pid(const std::filesystem::path& home, const std::string& kill_program = "kill");

// `kill -{name} {pid}` with the standard streams inherited. Errors: "spawning kill" over the system's
// message; "kill -{} {} failed" on a non-zero exit.
Status send_signal(std::uint32_t pid, std::string_view name, const std::string& kill_program = "kill");

// The pid launchd reports for the job in `launchctl print` output: the first line "pid = N"; none without.
std::optional<std::uint32_t> launchd_job_pid(std::string_view print_output);

// What stopping reaches outside itself. The defaults are the real ones.
struct StopHooks {
    std::function<void(std::string_view)> print;  // progress lines (required)
    std::string kill_program = "kill";
    std::string launchctl_program = "launchctl";
    std::string id_program = "id";
    std::function<void(std::chrono::milliseconds)> sleep;          // empty: std::this_thread::sleep_for
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
    std::chrono::milliseconds limit{30000};
    std::chrono::milliseconds poll{250};
    // A process's start text; empty: `ps -o lstart=`.
    std::function<std::optional<std::string>(std::uint32_t)> start_text;
    // Fails the runs a killed daemon left running; empty: run::reap_stale_runs of the home.
    std::function<void(const std::filesystem::path&)> reap;
};

// Stops the running daemon: unloads the launchd job when that is what runs it, else sends SIGTERM; then
// waits up to the limit for it to exit. With `force`, a daemon still up is killed, its lock removed and
// the runs it was driving failed at once (their assistants' process groups killed), as the stale sweep
// does. Only the process that wrote the lock is ever signalled (workspace::lock_writer_running); a lock
// naming no such process is removed, under the flock that guards taking the lock over. Blocks the
// calling thread while it waits.
Status stop_daemon(const std::filesystem::path& home, bool force, const StopHooks& hooks);

}  // namespace velto::loop
