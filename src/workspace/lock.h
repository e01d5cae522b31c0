#pragma once
// Pid lock files and process liveness. A lock file holds the holder's pid in decimal and a newline, then
// the holder's start text (as `ps -o lstart=` gives it) and a newline, then, where the system gives one,
// its start mark (process::start_mark, which a wall-clock step leaves alone) and a newline; a lock is held
// only while the
// process it names is alive and is still the process that started then, so a crashed holder blocks nobody
// for good. Locks of the older form hold the pid alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::workspace {

// The content of a lock file written by the process `pid`: "{pid}\n", then "{started}\n" when given, then
// "{mark}\n" when given with it.
std::string lock_content(std::uint32_t pid, const std::optional<std::string>& started = std::nullopt,
                         const std::optional<std::string>& mark = std::nullopt);

// What a lock file says: the pid on its first line and, in the newer forms, the start text on the second
// and the start mark on the third.
struct LockInfo {
    std::uint32_t pid = 0;
    std::optional<std::string> started;  // none in a lock of the older form
    std::optional<std::string> mark;     // none in a lock without the third line
};

// The pid (first line, as parse_lock_pid reads it), start text and start mark (second and third lines,
// trimmed; none when blank or missing) of a lock file's content; none when the first line is no pid or the
// content is not UTF-8.
std::optional<LockInfo> parse_lock(std::string_view content);

// What `ps -o lstart= -p <pid>` prints for the process (run with TZ=UTC and LC_ALL=C, so every reader gets
// the same text), trimmed, read from /proc where the system has it; none when the process is not there or
// its start cannot be read.
std::optional<std::string> process_start_text(std::uint32_t pid);

// The start text as a time (seconds since the epoch, UTC); none when it does not read.
std::optional<long long> parse_start_text(std::string_view text);

// Whether the process a lock names still runs: its pid is alive (pid_alive) and it is the lock's writer by
// process::same_start's rule (the start marks when both sides have one, else the start texts, the one now
// from `started_now`); a holder whose start cannot be compared keeps its lock. `started_now` empty: ps.
bool holder_alive(const LockInfo& holder, const std::string& kill_program = "kill",
                  const std::function<std::optional<std::string>(std::uint32_t)>& started_now = {});

// Whether the process a lock names is beyond doubt the one that wrote the lock, so that it may be
// signalled: alive, and the same process by process::same_start's rule; for a lock of the older form, a
// process that started no later than the lock file was last written. A process whose start cannot be read is
// not.
bool lock_writer_running(const std::filesystem::path& path, const LockInfo& holder,
                         const std::string& kill_program = "kill",
                         const std::function<std::optional<std::string>(std::uint32_t)>& started_now = {});

// Removes the lock file when the process it names is not the one that wrote it (lock_writer_running is
// false) or it names none, under the flock that takers hold, so a taker never finds its new lock removed.
// Gives true when the file was removed.
[[nodiscard]] bool remove_stale_pid_lock(
    const std::filesystem::path& path, const std::string& kill_program = "kill",
    const std::function<std::optional<std::string>(std::uint32_t)>& started_now = {});

// The pid a lock file names: the trimmed text as an unsigned 32-bit decimal number with an optional
// leading '+'; none for anything else.
std::optional<std::uint32_t> parse_lock_pid(std::string_view content);

// Reads a lock file's pid (its first line); none when it cannot be read as text or does not name a pid.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& path);

// Whether `kill -0 <pid>` succeeds, or the process is there but belongs to another user (kill is not
// permitted to signal it: it is alive all the same, and velto never signals it). A kill that cannot be
// started counts as alive, so a holder that cannot be tested stays in force. Pid 0, pids above 2147483647
// (which kill would take for process groups or every process) and this process's own pid are never signalled
// and never count as alive. `kill_program` is the program run (looked up on PATH unless it holds a '/').
bool pid_alive(std::uint32_t pid, const std::string& kill_program = "kill");

// Whether the process exists but this one may not signal it (another user's): "operation not permitted".
bool owned_by_another_user(std::uint32_t pid);

struct LockHolder {
    bool alive = false;
    std::uint32_t pid = 0;  // the pid read; 0 when the file could not be read or parsed
};

// The holder of a pid lock file (alive as holder_alive says). The file is never changed or removed.
LockHolder lock_holder(const std::filesystem::path& path, const std::string& kill_program = "kill");

// The holder of home/locks/<repo>.lock; a name that breaks the name rule has no holder.
LockHolder run_lock_holder(const std::filesystem::path& home, std::string_view repo,
                           const std::string& kill_program = "kill");

// A held pid lock file. Releasing it (or destroying it) removes the file when it still names this
// process, and ends this process's hold on the path; a failure to remove is ignored.
struct PidLock {
    std::filesystem::path path;
    PidLock() = default;
    explicit PidLock(std::filesystem::path held) : path(std::move(held)) {}
    PidLock(PidLock&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
    PidLock& operator=(PidLock&& other) noexcept;
    PidLock(const PidLock&) = delete;
    PidLock& operator=(const PidLock&) = delete;
    ~PidLock();
    bool held() const { return !path.empty(); }
};

void release_pid_lock(PidLock& lock);

// What taking a pid lock gave: the lock, or the pid of the live process that holds it.
struct PidLockAttempt {
    std::optional<PidLock> lock;
    std::uint32_t holder = 0;
};

// Takes the pid lock file at `path`, creating its directory first (a failure there is returned as the
// system's error alone). The lock is refused, naming the holder, while the pid in the file is alive or
// while this process already holds the path (then the holder is this process's own pid). A stale lock
// (a dead holder, a pid whose start text is no longer the recorded one, or content that is no pid) is taken
// over in one step: every taker, in this process or another, works under an exclusive flock on the lock's
// directory, and the new file is written whole under a temporary name and renamed (or linked) into place, so
// no reader ever sees it empty and no two takers can both win. Failures to create the file come back under
// `context`.
Result<PidLockAttempt> acquire_pid_lock(const std::filesystem::path& path, std::string_view context,
                                        const std::string& kill_program = "kill");

}  // namespace velto::workspace
