#pragma once
// The lock that every read-modify-write of repos.toml and operator.toml holds from the read to the
// rename, so that commands editing the same file at once queue and none of their edits is lost.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velto::workspace {

// How a wait for an edit lock goes: the lock is tried every `interval`, `sleep` waiting in between (empty:
// really sleep); once the wait has lasted `notice_after`, `notice` is told once who or what holds the lock
// (empty: a WARN line in the log).
struct EditLockWait {
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds notice_after{3000};
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string&)> notice;
};

// home/locks/.<file name>.lock: the leading dot keeps it apart from every run lock, whose name is a
// repository name (which never begins with a dot).
std::filesystem::path edit_lock_path(const std::filesystem::path& home, std::string_view file_name);

// Waits for and takes the edit lock of the named file of the home directory (creating locks/ in it when
// missing, never the home itself); held until the answer is dropped. Error: "locking {}" (the lock file) over
// the system's.
Result<files::Descriptor> lock_for_edit(const std::filesystem::path& home, std::string_view file_name,
                                        const EditLockWait& wait = {});

// The two steps of lock_for_edit, for a caller that looks at the open lock file before it waits (whether
// it holds that file already): opens the lock file, creating it (and locks/) when missing, without locking
// it; then waits for and takes the lock on it. Error: "locking {}" (the lock file) over the system's.
Result<files::Descriptor> open_edit_lock(const std::filesystem::path& home, std::string_view file_name);
Status hold_edit_lock(const files::Descriptor& lock, const std::filesystem::path& home,
                      std::string_view file_name, const EditLockWait& wait = {});

// Who holds a lock on the file, as far as the system tells: "process {pid} `{command}` of user {name}"; none
// when it cannot be told (no lock table to read, or no lock on the file in it).
std::optional<std::string> lock_holder_text(const std::filesystem::path& path);

// The line said when a wait for the lock on the named file has gone on too long.
std::string edit_lock_wait_text(const std::filesystem::path& lock, std::string_view file_name,
                                const std::optional<std::string>& holder);

// Refuses a file of the home directory that its user has write-protected: one this process may not write,
// or one without any write permission bit (set read-only on purpose, which a superuser respects too). A
// link is judged by the file it leads to; a missing file is not protected. Error: "{} is write-protected —
// …" naming the path.
Status refuse_write_protected(const std::filesystem::path& path);

// Replaces repos.toml or operator.toml (files::replace_file) unless the file is write-protected.
Status replace_home_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velto::workspace
