/*
 * Takes the repository's run lock through workspace's pid lock at the repository's lock path; a
 * lock still held by another process becomes an error naming that holder's pid.
 */
#include "run/run_lock.h"

#include <fmt/format.h>

#include "workspace/layout.h"

namespace velto::run {

Result<RunLock> acquire_run_lock(const std::filesystem::path& home, std::string_view repo,
                                 const std::string& kill_program) {
    std::filesystem::path lock_path = TRY(workspace::repo_lock_path(home, repo));
    auto attempt = TRY(workspace::acquire_pid_lock(lock_path, fmt::format("locking {}", repo), kill_program));
    if (!attempt.lock) return fail("a run for `{}` is already in progress (pid {})", repo, attempt.holder);
    return std::move(*attempt.lock);
}

}  // namespace velto::run
