#pragma once
// The repository's run lock, <home>/locks/<repo>.lock: one run per repository at a time, across
// processes. The file names its holder's pid from the moment it exists.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::run {

// A held run lock. Releasing it (or destroying it) removes the file; a failure to remove is ignored.
struct RunLock {
    std::filesystem::path path;
    RunLock() = default;
    explicit RunLock(std::filesystem::path held) : path(std::move(held)) {}
    RunLock(RunLock&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();
};

// Takes the lock: refused with "a run for `{}` is already in progress (pid {})" while the pid in the file
// is alive; a stale or unreadable-as-pid lock is removed first. The new file is written whole under a
// temporary name and linked into place, so nobody ever sees it empty. `kill_program` is the liveness
// probe (see workspace::pid_alive).
Result<RunLock> acquire_run_lock(const std::filesystem::path& home, std::string_view repo,
                                 const std::string& kill_program = "kill");

void release_run_lock(RunLock& lock);

}  // namespace velto::run
