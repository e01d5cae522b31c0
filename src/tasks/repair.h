#pragma once
// Finding task files the store cannot read, and mending the two kinds of damage that need no judgement:
// a file with no front matter at all, and a front matter whose `assignee` or `created` is blank.
// Everything else is left for a person. A repaired file's old text is kept beside it as `<name>.md.bak`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::tasks {

enum class RepairKind {
    AddFrontMatter,  // a minimal front matter goes in front of the whole current text
    FillIn,          // the named keys, blank now, get their default values
    NeedsPerson,     // nothing is done automatically
};

struct RepairFix {
    RepairKind kind = RepairKind::NeedsPerson;
    std::vector<std::string> keys;  // FillIn: among "assignee", "created", in that order
    bool operator==(const RepairFix&) const = default;
};

struct TaskFileProblem {
    std::filesystem::path path;
    std::string problem;
    RepairFix fix;
};

// The paths of the entries whose extension is exactly "md", whatever kind of entry they are, in listing
// order. Error: the system's message when the directory cannot be listed.
Result<std::vector<std::filesystem::path>> markdown_files(const std::filesystem::path& dir);

// The damaged files of the repository's task store, in path order; only files named "{id}-…" when an id
// (as typed) is given. A missing task directory has none. Errors: an unusable repository name, or
// "reading {dir}" when the directory cannot be listed.
Result<std::vector<TaskFileProblem>> scan_task_files(const std::filesystem::path& home, std::string_view repo,
                                                     const std::optional<std::string>& id);

// One line per problem: what would be done, what was done (with `write`), or that it needs a person.
// The first failing read, parse or write ends the repair with its error; files repaired before it stay
// repaired.
Result<std::vector<std::string>> repair_task_files(const std::vector<TaskFileProblem>& problems, bool write);

// "add a minimal front-matter block; the whole current file becomes the body" / "fill in {keys}".
std::string repair_action_text(const RepairFix& fix);

}  // namespace velto::tasks
