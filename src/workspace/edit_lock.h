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

}  // namespace velto::workspace
