#include "run/run_lock.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "workspace/layout.h"
#include "workspace/lock.h"

namespace velto::run {

namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> temp_counter{0};
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        release_run_lock(*this);
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

RunLock::~RunLock() { release_run_lock(*this); }

void release_run_lock(RunLock& lock) {
    if (lock.path.empty()) return;
    std::error_code ec;
    fs::remove(lock.path, ec);
    lock.path.clear();
}

Result<RunLock> acquire_run_lock(const fs::path& home, std::string_view repo, const std::string& kill_program) {
    fs::path lock_path = TRY(workspace::repo_lock_path(home, repo));
    TRY(files::create_dirs(lock_path.parent_path()));

    if (auto existing = files::read_file(lock_path)) {
        auto pid = workspace::parse_lock_pid(*existing);
        if (pid && workspace::pid_alive(*pid, kill_program))
            return fail("a run for `{}` is already in progress (pid {})", repo, *pid);
        std::error_code ec;
        fs::remove(lock_path, ec);
    }

    // Write the whole content under a name of our own, then link it into place: the link either makes
    // the complete file appear at once or fails because another process holds the lock.
    auto pid = static_cast<std::uint32_t>(getpid());
    fs::path temp = lock_path.parent_path() /
                    fmt::format(".{}.{}.{}.tmp", lock_path.filename().string(), pid, temp_counter.fetch_add(1));
    // Creating the file is the step that names the lock in its error; filling it is not.
    auto created = files::create_exclusive(temp, "", 0666);
    if (!created) return fail(created.error().context(fmt::format("locking {}", repo)));
    if (!*created) return fail(Error::msg(os_error_text(EEXIST)).context(fmt::format("locking {}", repo)));
    if (auto filled = files::write_file(temp, workspace::lock_content(pid)); !filled) {
        std::error_code ec;
        fs::remove(temp, ec);
        return fail(filled.error());
    }
    int linked = ::link(temp.c_str(), lock_path.c_str());
    int link_errno = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    if (linked != 0) return fail(Error::msg(os_error_text(link_errno)).context(fmt::format("locking {}", repo)));
    return RunLock(lock_path);
}

}  // namespace velto::run
