#include "tasks/locks.h"

#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

// The store's locks this thread holds, by lock file, with how many takers each has: the flock is held by
// the one descriptor, and dropped when the last taker lets go.
struct Held {
    files::Descriptor descriptor;
    int takers = 0;
};

std::map<std::string, Held>& held_locks() {
    thread_local std::map<std::string, Held> held;
    return held;
}

// Takes the edit lock of the home's file `name` for this thread, or one more hold of it when the thread
// has it already.
Result<StoreLock> take(const fs::path& home, const std::string& name, const workspace::EditLockWait& wait) {
    std::string key = workspace::edit_lock_path(home, name).string();
    auto& held = held_locks();
    if (auto found = held.find(key); found != held.end()) {
        ++found->second.takers;
        return StoreLock(std::move(key));
    }
    files::Descriptor descriptor = TRY(workspace::lock_for_edit(home, name, wait));
    held.emplace(key, Held{std::move(descriptor), 1});
    return StoreLock(std::move(key));
}

}  // namespace

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    if (this != &other) {
        release();
        key = std::move(other.key);
        other.key.clear();
    }
    return *this;
}

void StoreLock::release() noexcept {
    if (key.empty()) return;
    auto& held = held_locks();
    auto found = held.find(key);
    if (found != held.end() && --found->second.takers <= 0) held.erase(found);
    key.clear();
}

Result<StoreLock> lock_task_files(const fs::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait) {
    TRY(workspace::repo_tasks_dir(home, repo));  // a name that is refused has no lock either
    // A first task filed into a new home makes the home, as it always has; the lock lives under it.
    TRY_CTX(files::create_dirs(home), fmt::format("creating {}", home.string()));
    return take(home, fmt::format("tasks-{}", repo), wait);
}

Result<StoreLock> lock_task_state(const fs::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait) {
    fs::path path = TRY(workspace::repo_memory_path(home, repo));
    // The memory's directory holds the home: a first run of a new home makes both, as its save always has.
    TRY_CTX(files::create_dirs(path.parent_path()), fmt::format("creating {}", path.parent_path().string()));
    return take(home, fmt::format("memory-{}", repo), wait);
}

}  // namespace velto::tasks
