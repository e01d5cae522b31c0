#pragma once
// The values a task's kind and effort may take, in their fixed order. This is the one list: task files,
// the task commands' options and their help, and operator.toml's proposal and merge rules all read it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velto::task_values {

inline constexpr std::array<std::string_view, 7> kinds = {"bug",  "feature", "chore",   "refactor",
                                                          "docs", "test",    "incident"};
// Smallest first, "unknown" last.
inline constexpr std::array<std::string_view, 4> efforts = {"small", "medium", "large", "unknown"};

// True when the text is one of the values exactly.
bool is_kind(std::string_view text);
bool is_effort(std::string_view text);

// The value the text names with ASCII letter case ignored ("Bug" names "bug"); none for any other text.
// What a person types on a command line is read this way; files keep the exact values.
std::optional<std::string_view> kind_named(std::string_view text);
std::optional<std::string_view> effort_named(std::string_view text);

// The values joined with ", " ("small, medium, large, unknown").
std::string joined_kinds();
std::string joined_efforts();

}  // namespace velto::task_values
