#pragma once
// The text written to `<home>/tasks/README.md`, which explains the task store to the people who file
// tasks by hand.

#include <string_view>

namespace velto::tasks {

std::string_view tasks_readme_text();

}  // namespace velto::tasks
