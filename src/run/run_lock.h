#pragma once
// The repository's run lock, <home>/locks/<repo>.lock: one run per repository at a time, across
// processes and within this one. The file names its holder's pid from the moment it exists.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/lock.h"

namespace velto::run {

// A held run lock. Releasing it (workspace::release_pid_lock) or destroying it removes the file; a
// failure to remove is ignored.
using RunLock = workspace::PidLock;

// Takes the lock: refused with "a run for `{}` is already in progress (pid {})" while the pid in the file
// is alive or while this process already drives the repository; a stale lock, or one whose content is no
// pid, is taken over atomically (see workspace::acquire_pid_lock). `kill_program` is the liveness probe.
Result<RunLock> acquire_run_lock(const std::filesystem::path& home, std::string_view repo,
                                 const std::string& kill_program = "kill");

}  // namespace velto::run
