#pragma once
// The text of a task file: a YAML front matter block between two "---" lines, an empty line, then the
// markdown body.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "tasks/task.h"

namespace velto::tasks {

// The whole file text: front matter, an empty line, the body trimmed of line breaks (line feeds and
// carriage returns) at both ends and one line end (or only the empty line when the body is empty). Fails
// only when the front matter cannot be written as YAML (for instance a field that is not valid UTF-8).
Result<std::string> render_task_file(const Task& task);

// The text split into its YAML text and its body; none when it has no front matter. The opening line is
// "---", after UTF-8 byte order marks or not, with nothing after the dashes but blanks; the closing fence
// is the next line that begins with "---", and blanks after its dashes go with it.
std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text);

// Reads a task file: the task, or one problem line labelled with the path ("task" when it is empty).
// The id comes from the file name when the name follows the `NNNN-slug.md` rule.
std::expected<Task, std::string> parse_task_file(std::string_view text, std::string_view path);

}  // namespace velto::tasks
