#pragma once
// Pid lock files and process liveness. A lock file holds the holder's pid in decimal and a newline; a
// lock is held only while the process it names is alive, so a crashed holder blocks nobody for good.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::workspace {

// The content of a lock file written by the process `pid`: "{pid}\n".
std::string lock_content(std::uint32_t pid);

// The pid a lock file names: the trimmed text as an unsigned 32-bit decimal number with an optional
// leading '+'; none for anything else.
std::optional<std::uint32_t> parse_lock_pid(std::string_view content);

// Reads a lock file; none when it cannot be read as text or does not name a pid.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& path);

// Whether `kill -0 <pid>` succeeds. A kill that cannot be started counts as alive, so a holder that
// cannot be tested stays in force. Pid 0, pids above 2147483647 (which kill would take for process
// groups or every process) and this process's own pid are never signalled and never count as alive.
// `kill_program` is the program run (looked up on PATH unless it holds a '/').
bool pid_alive(std::uint32_t pid, const std::string& kill_program = "kill");

struct LockHolder {
    bool alive = false;
    std::uint32_t pid = 0;  // the pid read; 0 when the file could not be read or parsed
};

// The holder of a pid lock file. The file is never changed or removed.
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
// (a dead holder, or content that is no pid) is taken over in one step: every taker, in this process or
// another, works under an exclusive flock on the lock's directory, and the new file is written whole
// under a temporary name and renamed (or linked) into place, so no reader ever sees it empty and no
// two takers can both win. Failures to create the file come back under `context`.
Result<PidLockAttempt> acquire_pid_lock(const std::filesystem::path& path, std::string_view context,
                                        const std::string& kill_program = "kill");

}  // namespace velto::workspace
