#pragma once
// A quick reader for the everyday shape of a task's front matter: one `field: value` line per known field
// at the left margin, values plain or single-quoted on their line, lists as `[]` or `- item` lines. That
// is the shape the emitter writes. Anything else (comments, blank lines, block or double-quoted scalars,
// unknown or repeated fields, values that are not what a field takes) is left to the YAML reader, which
// gives the same task or the error; this reader only declines.

#include <optional>
#include <string_view>

#include "tasks/task.h"

namespace velto::tasks {

// The task the YAML text holds (body and path empty), or none when the text is not of the everyday shape.
std::optional<Task> read_plain_front_matter(std::string_view yaml);

}  // namespace velto::tasks
