#pragma once
// One task of a repository's work list: the record, its statuses and the rules for its id and file name
// (`tasks/<repo>/NNNN-slug.md`). The file's text is tasks/task_file.h's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace velto::tasks {

// Where a task stands; the order is the order the values are listed in (`task_statuses`). The text
// form is only for files and output: `to_text` and `parse_task_status` are the one mapping.
enum class TaskStatus { Open, Doing, Review, Done, Blocked, Wontfix, Paused };

// The front-matter fields, in the order they are written, then the body and the file it came from.
// The member defaults are the values a file gets for an absent key. A field added here is added to the
// table of tasks/task_fields.h too, which the file's writer and readers and the merge of a save follow.
struct Task {
    std::string id;
    std::string title;
    TaskStatus status = TaskStatus::Open;
    std::string kind = "chore";
    std::uint8_t priority = 3;
    std::string effort = "unknown";
    std::string author = "human";
    std::string assignee = "velto";
    std::string parent;
    std::vector<std::string> after;
    std::string created;
    std::string updated;
    std::vector<std::string> labels;
    std::string gate;
    std::string model;
    std::uint32_t attempts = 0;
    std::string run;
    std::string branch;
    std::string note;

    std::string body;  // never in the front matter
    std::string path;  // the file read or written, as text; empty before filing
};

// The status values, in their fixed order. The kind and effort values are base/task_values.h's.
inline constexpr std::array<std::string_view, 7> task_statuses = {"open",    "doing",   "review", "done",
                                                                  "blocked", "wontfix", "paused"};

std::string_view to_text(TaskStatus status);
// The status a text names exactly; none for any other text.
std::optional<TaskStatus> parse_task_status(std::string_view text);
// The same for a status a person gave: error "`{}` is not a status ({})" with the text and the values.
Result<TaskStatus> task_status_named(std::string_view text);

// The values joined with ", " ("open, doing, review, done, blocked, wontfix, paused").
std::string joined_statuses();

TaskStatus default_status();     // open
std::string default_assignee();  // "velto"

// "0007-fix-login.md" gives "0007"; a name that breaks the rule gives none.
std::optional<std::string> task_id_from_file_name(std::string_view name);

// True for exactly four ASCII digits.
bool is_task_id(std::string_view id);

// "{id}-{slug of the title}.md".
std::string task_file_name(const Task& task);

// Lower-case ASCII letters and digits joined by single "-", at most 48 characters; "task" when empty.
std::string title_slug(std::string_view title);

}  // namespace velto::tasks

// Statuses format as their text.
template <>
struct fmt::formatter<velto::tasks::TaskStatus> : fmt::formatter<std::string_view> {
    auto format(velto::tasks::TaskStatus status, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velto::tasks::to_text(status), ctx);
    }
};
