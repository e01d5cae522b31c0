#pragma once
// The locks on a repository's task store: one on its task files (`locks/.tasks-<repo>.lock`), one on its
// memory file (`locks/.memory-<repo>.lock`). Each is an flock, so writers in other processes queue on it,
// and each is re-entrant within a thread: a thread that holds a lock takes it again at no cost (a command
// holds it from its read to its save, and the writers it calls take it too), and the lock is let go when
// its last taker in that thread drops it. A lock is known by its file (device and inode), not by the
// spelling of its path: a home reached through a link or `..` is the same home, and its lock re-enters.
//
// Order: a thread that holds both takes the task files' lock first and the memory's second, never the
// other way round, so two writers that each need both never wait on each other. It is checked: a thread
// that holds a memory lock is refused a task files' lock it does not hold yet (an error, never a wait).

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "workspace/edit_lock.h"

namespace velto::tasks {

// A lock file's identity: the device and inode of the file opened.
struct LockFileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const LockFileId&) const = default;
};

// One taker's hold on a lock of the store, for as long as it lives (or until `release`). It belongs to the
// thread that took it.
struct StoreLock {
    std::optional<LockFileId> key;  // the lock file; none: nothing held
    StoreLock() = default;
    explicit StoreLock(LockFileId held) : key(held) {}
    StoreLock(StoreLock&& other) noexcept : key(std::exchange(other.key, std::nullopt)) {}
    StoreLock& operator=(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() { release(); }

    // Drops this hold now; the lock is let go when it was the thread's last.
    void release() noexcept;
};

// Waits for and takes the lock on the repository's task files (creating a missing home first): every
// writer of a task file holds it around its read-modify-rename, so an edit never lands between another
// writer's read and its rename. Errors: the repository name's, "creating {}", "locking {}" (also over
// "… taken while this thread holds …", the order refused).
Result<StoreLock> lock_task_files(const std::filesystem::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait = {});

// Waits for and takes the lock on the repository's memory file (creating the memory directory first):
// every read-modify-write of the file holds it from its read to its rename, so two writers (a run's end
// and the sweep, a run and `task retry`) never lose each other's change. Errors: the repository name's,
// "creating {}", "locking {}".
Result<StoreLock> lock_task_state(const std::filesystem::path& home, std::string_view repo,
                                  const workspace::EditLockWait& wait = {});

}  // namespace velto::tasks
