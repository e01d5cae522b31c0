#include "tasks/task_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/task_values.h"
#include "base/text.h"
#include "tasks/front_matter.h"

namespace velto::tasks {

namespace {

// Line breaks at both ends go, those of a CRLF file too: the blank line after a CRLF file's closing
// fence must not come back as a line holding only a carriage return.
std::string_view trim_line_breaks(std::string_view text) {
    auto is_break = [](char c) { return c == '\n' || c == '\r'; };
    while (!text.empty() && is_break(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_break(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view last_path_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The end of the line that starts at `from`: the position of its line feed, or the text's end.
std::size_t line_end(std::string_view text, std::size_t from) {
    std::size_t end = text.find('\n', from);
    return end == std::string_view::npos ? text.size() : end;
}

// What a fence line holds after its dashes, up to its line feed: nothing, a carriage return (the line end
// of a CRLF file), or blanks.
enum class FenceRest { None, Blanks, Other };

FenceRest fence_rest(std::string_view rest) {
    if (rest.empty() || rest == "\r") return FenceRest::None;
    return text::is_blank(rest) ? FenceRest::Blanks : FenceRest::Other;
}

}  // namespace

Result<std::string> render_task_file(const Task& task) {
    std::string front = TRY(task_front_matter_yaml(task));
    std::string_view body = trim_line_breaks(task.body);
    if (body.empty()) return front + "\n";
    std::string out;
    out.reserve(front.size() + body.size() + 2);
    out += front;
    out += '\n';
    out += body;
    out += '\n';
    return out;
}

std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text) {
    // The opening line: "---" once byte order marks before it (a tool that adds one to a file that has
    // one already makes two) and blanks after it are set aside.
    std::size_t start = 0;
    while (text.substr(start).starts_with(byte_order_mark)) start += byte_order_mark.size();
    if (text.substr(start, 3) != "---") return std::nullopt;
    std::size_t open_end = line_end(text, start);
    if (open_end == text.size() ||
        fence_rest(text.substr(start + 3, open_end - start - 3)) == FenceRest::Other)
        return std::nullopt;

    // The closing fence: the first "\n---" after the opening line.
    std::size_t yaml_begin = open_end + 1;
    std::size_t close = text.find("\n---", yaml_begin);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view yaml = text.substr(yaml_begin, close - yaml_begin);
    std::size_t after_dashes = close + 4;
    std::size_t close_end = line_end(text, after_dashes);
    std::string_view body;
    if (fence_rest(text.substr(after_dashes, close_end - after_dashes)) == FenceRest::Blanks) {
        // Blanks after the dashes go with the fence line.
        body = text.substr(std::min(close_end + 1, text.size()));
    } else {
        // One line end goes with the fence; anything else on its line starts the body.
        body = text.substr(after_dashes);
        if (body.starts_with("\n"))
            body.remove_prefix(1);
        else if (body.starts_with("\r\n"))
            body.remove_prefix(2);
    }
    return std::pair{std::string(yaml), std::string(body)};
}

std::expected<Task, std::string> parse_task_file(std::string_view text, std::string_view path) {
    std::string label = path.empty() ? std::string("task") : std::string(path);
    auto split = split_front_matter(text);
    if (!split)
        return std::unexpected(fmt::format("{}: no YAML front matter (a `---` block on line 1)", label));
    auto read = deserialize_task(split->first);
    if (!read)
        return std::unexpected(
            fmt::format("{}: front matter is not valid YAML: {}", label, read.error().render()));
    Task task = std::move(read->task);
    task.body = std::move(split->second);
    task.path = std::string(path);
    if (auto id = task_id_from_file_name(last_path_part(path))) task.id = *id;
    if (task.id.empty())
        return std::unexpected(fmt::format("{}: no id (name the file `NNNN-slug.md`)", label));
    if (task.title.empty()) task.title = fmt::format("task {}", task.id);
    // A kind or effort typed by hand in another letter case is the value it spells, as on a command line:
    // everything that reads the task (the ladder, the loop's budget, the metrics) compares exact values.
    // Other texts are kept as written.
    if (auto kind = task_values::kind_named(text::trim(task.kind))) task.kind = *kind;
    if (auto effort = task_values::effort_named(text::trim(task.effort))) task.effort = *effort;
    auto status = parse_task_status(read->status);
    if (!status)
        return std::unexpected(
            fmt::format("{}: status `{}` is not one of {}", label, read->status, joined_statuses()));
    task.status = *status;
    return task;
}

}  // namespace velto::tasks
