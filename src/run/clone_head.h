#pragma once
// The commit a work clone's HEAD names, read from the clone's own files where git keeps them plainly, so
// that a run need not start git to learn it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::run {

// The object name in the text of a ref file: 40 or 64 lowercase hexadecimal digits, then a line feed or
// nothing; none for anything else (a symbolic ref, a short or odd name).
std::optional<std::string> object_name_in_ref_file(std::string_view text);

// The commit HEAD names in the clone, when its .git directory keeps HEAD and the branch it points to as
// plain files: HEAD detached at a commit, or "ref: refs/heads/<name>" with that ref a loose file of its
// own. None in every other case (a .git file, refs in the reftable format, a packed or symbolic branch, a
// branch not yet born, anything unreadable): then only git can answer.
std::optional<std::string> clone_head_from_files(const std::filesystem::path& clone);

}  // namespace velto::run
