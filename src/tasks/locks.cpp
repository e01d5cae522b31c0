#include "tasks/locks.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

// Which of the store's two locks a lock file is.
enum class LockKind { TaskFiles, Memory };

// The store's locks this thread holds, by lock file, with how many takers each has: the flock is held by
// the one descriptor, and dropped when the last taker lets go.
struct Held {
    files::Descriptor descriptor;
    LockKind kind;
    fs::path path;  // as the first taker spelled it, for messages
    int takers = 0;
};

std::map<LockFileId, Held>& held_locks() {
    thread_local std::map<LockFileId, Held> held;
    return held;
}

// Takes the edit lock of the home's file `name` for this thread, or one more hold of it when the thread
// has it already. The lock file is opened first and known by what was opened, so any spelling of the home
// finds the hold. A flock belongs to the open file, so the second descriptor opened for a lock this
// thread holds is closed again without touching the hold.
Result<StoreLock> take(const fs::path& home, const std::string& name, LockKind kind,
                       const workspace::EditLockWait& wait) {
    const fs::path path = workspace::edit_lock_path(home, name);
    files::Descriptor descriptor = TRY(workspace::open_edit_lock(home, name));
    struct stat st {};
    if (::fstat(descriptor.fd, &st) != 0)
        return fail(Error::msg(os_error_text(errno)).context(fmt::format("locking {}", path.string())));
    const LockFileId id{st.st_dev, st.st_ino};
    auto& held = held_locks();
    if (auto found = held.find(id); found != held.end()) {
        ++found->second.takers;
        return StoreLock(id);
    }
    // The order, tasks before memory: waiting here for the task files while holding a memory lock could
    // wait on a writer that holds the task files and waits for that memory.
    if (kind == LockKind::TaskFiles)
        for (const auto& [other, holding] : held)
            if (holding.kind == LockKind::Memory)
                return fail(Error::msg(fmt::format("taken while this thread holds {} — the task files' lock "
                                                   "comes before the memory's",
                                                   holding.path.string()))
                                .context(fmt::format("locking {}", path.string())));
    TRY(workspace::hold_edit_lock(descriptor, home, name, wait));
    held.emplace(id, Held{std::move(descriptor), kind, path, 1});
    return StoreLock(id);
}

}  // namespace

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    if (this != &other) {
        release();
        key = std::exchange(other.key, std::nullopt);
    }
    return *this;
}

void StoreLock::release() noexcept {
    if (!key) return;
    auto& held = held_locks();
    auto found = held.find(*key);
    if (found != held.end() && --found->second.takers <= 0) held.erase(found);
    key.reset();
}

Result<StoreLock> lock_task_files(const fs::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait) {
    TRY(workspace::repo_tasks_dir(home, repo));  // a name that is refused has no lock either
    // A first task filed into a new home makes the home, as it always has; the lock lives under it.
    TRY_CTX(files::create_dirs(home), fmt::format("creating {}", home.string()));
    return take(home, fmt::format("tasks-{}", repo), LockKind::TaskFiles, wait);
}

Result<StoreLock> lock_task_state(const fs::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait) {
    fs::path path = TRY(workspace::repo_memory_path(home, repo));
    // The memory's directory holds the home: a first run of a new home makes both, as its save always has.
    TRY_CTX(files::create_dirs(path.parent_path()), fmt::format("creating {}", path.parent_path().string()));
    return take(home, fmt::format("memory-{}", repo), LockKind::Memory, wait);
}

}  // namespace velto::tasks
