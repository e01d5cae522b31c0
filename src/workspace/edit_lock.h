#pragma once
// The lock that every read-modify-write of repos.toml and operator.toml holds from the read to the
// rename, so that commands editing the same file at once queue and none of their edits is lost.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velto::workspace {

// home/locks/.<file name>.lock: the leading dot keeps it apart from every run lock, whose name is a
// repository name (which never begins with a dot).
std::filesystem::path edit_lock_path(const std::filesystem::path& home, std::string_view file_name);

// Waits for and takes the edit lock of the named file of the home directory (creating locks/ in it when
// missing, never the home itself); held until the answer is dropped. Error: "locking {}" (the lock file) over
// the system's.
Result<files::Descriptor> lock_for_edit(const std::filesystem::path& home, std::string_view file_name);

// Refuses a file of the home directory that its user has write-protected: one this process may not write,
// or one without any write permission bit (set read-only on purpose, which a superuser respects too). A
// link is judged by the file it leads to; a missing file is not protected. Error: "{} is write-protected —
// …" naming the path.
Status refuse_write_protected(const std::filesystem::path& path);

// Replaces repos.toml or operator.toml (files::replace_file) unless the file is write-protected.
Status replace_home_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velto::workspace
