#pragma once
// The YAML front matter of a task file, read with libyaml's loader and written with its emitter.
// Plain scalars resolve by the YAML 1.2 core spellings (null, booleans, integers, floats); a text that
// would read back as anything but text is written single-quoted, a text with a line feed as a literal
// block.

#include <string>
#include <string_view>

#include "base/error.h"
#include "tasks/task.h"

namespace velto::tasks {

// "---\n", the YAML of the 19 fields in their order, "---\n". Fails when the emitter refuses a value.
Result<std::string> task_front_matter_yaml(const Task& task);

// A front matter as read: the task (body and path empty) and its `status` as written, "open" when the key
// is absent. The task's own status is the one that text names; for a text that names none it stays
// open, and the file reader refuses the file.
struct FrontMatter {
    Task task;
    std::string status{to_text(default_status())};
};

// Reads the YAML text of a front matter. The error is the reader's description with its line and column.
// The everyday shape is read without building a YAML document.
Result<FrontMatter> deserialize_task(std::string_view yaml);

// The same, always through libyaml's document reader.
Result<FrontMatter> deserialize_task_document(std::string_view yaml);

// True when a plain scalar with this text would read back as null, a boolean, an integer or a float.
bool plain_reads_as_non_text(std::string_view text);

}  // namespace velto::tasks
