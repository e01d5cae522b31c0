/*
 * Maps statuses to and from their text by their position in `task_statuses`, checks four-digit
 * ids, and builds a task's file name `{id}-{slug}.md` and reads the id back from one. Every slug
 * `title_slug` gives (lower-case letters and digits joined by dashes, or "task") passes the slug
 * check in `task_id_from_file_name`, so a filed name always yields its id again.
 */
#include "tasks/task.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velto::tasks {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || is_ascii_lower(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The enum's value is the array index, so the enum and `task_statuses` must list the statuses in
// the same order.
std::string_view to_text(TaskStatus status) {
    return task_statuses[static_cast<std::size_t>(status)];
}

std::optional<TaskStatus> parse_task_status(std::string_view text) {
    for (std::size_t i = 0; i < task_statuses.size(); ++i)
        if (task_statuses[i] == text) return static_cast<TaskStatus>(i);
    return std::nullopt;
}

Result<TaskStatus> task_status_named(std::string_view text) {
    if (auto status = parse_task_status(text)) return *status;
    return fail("`{}` is not a status ({})", text, joined_statuses());
}

std::string joined_statuses() {
    return fmt::format("{}", fmt::join(task_statuses, ", "));
}

TaskStatus default_status() {
    return TaskStatus::Open;
}
std::string default_assignee() {
    return "velto";
}

bool is_task_id(std::string_view id) {
    if (id.size() != 4) return false;
    for (char c : id)
        if (!is_ascii_digit(c)) return false;
    return true;
}

std::optional<std::string> task_id_from_file_name(std::string_view name) {
    if (!name.ends_with(".md")) return std::nullopt;
    name.remove_suffix(3);
    // "0007-fix-login.md": the suffix is cut, the first dash is at 4, and this gives id "0007" and
    // slug "fix-login". Because the first dash is taken, a dash in the id part makes the id check
    // fail.
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view id = name.substr(0, dash);
    std::string_view slug = name.substr(dash + 1);
    if (!is_task_id(id) || slug.empty()) return std::nullopt;
    if (!is_ascii_lower(slug[0]) && !is_ascii_digit(slug[0])) return std::nullopt;
    for (char c : slug)
        if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return std::nullopt;
    return std::string(id);
}

std::string task_file_name(const Task& task) {
    return fmt::format("{}-{}.md", task.id, title_slug(task.title));
}

// "Fix: Login!" lowers to "fix: login!", and ':' and '!' each add one dash. The space adds none,
// since a run of separators yields one dash. That gives "fix-login-", which is trimmed to
// "fix-login".
std::string title_slug(std::string_view title) {
    std::string lowered = text::to_lower_ascii(text::trim(title));
    std::string slug;
    bool last_was_alnum = false;
    for (char c : lowered) {
        if (is_ascii_alnum(c)) {
            slug += c;
            last_was_alnum = true;
        } else if (text::is_continuation(static_cast<unsigned char>(c))) {
            // a continuation byte of a character already counted as a separator
        } else {
            if (last_was_alnum) slug += '-';
            last_was_alnum = false;
        }
    }
    auto trim_dashes = [](std::string& s) {
        std::size_t start = s.find_first_not_of('-');
        if (start == std::string::npos) {
            s.clear();
            return;
        }
        s = s.substr(start, s.find_last_not_of('-') - start + 1);
    };
    trim_dashes(slug);
    // Cutting at 48 can end on a dash, so the slug is trimmed again and stays at most 48.
    if (slug.size() > 48) {
        slug.resize(48);
        trim_dashes(slug);
    }
    // A title with no ASCII letters or digits, such as "!!!", would give an empty slug, which
    // `task_id_from_file_name` refuses.
    if (slug.empty()) return "task";
    return slug;
}

}  // namespace velto::tasks
