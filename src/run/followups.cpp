#include "run/followups.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "records/run_log.h"
#include "tasks/load.h"
#include "tasks/store.h"
#include "workspace/operator.h"

namespace velto::run {

namespace {

std::string context_or_placeholder(const std::string& context) {
    return context.empty() ? "(none given)" : context;
}

// The tasks of the list whose body carries `mark`, the line naming the run that filed them, in the order
// they were filed; the others go to `others`.
std::vector<tasks::Task> filed_by_run(std::vector<tasks::Task> list, const std::string& mark,
                                      std::vector<tasks::Task>& others) {
    std::vector<tasks::Task> mine;
    for (auto& task : list) {
        if (task.body.find(mark) != std::string::npos)
            mine.push_back(std::move(task));
        else
            others.push_back(std::move(task));
    }
    std::sort(mine.begin(), mine.end(),
              [](const tasks::Task& a, const tasks::Task& b) { return a.id < b.id; });
    return mine;
}

// Pairs each line with the task the run filed for it before (a driver killed while filing left some,
// which the sweep finds): a task is the run's by the mark in its body, whatever its title is now. A line
// takes the run's task of the same title first; the run's other tasks then go, in the order they were
// filed, to the lines left, in line order, that `skipped` does not set aside (the run filed its lines in
// that order). None: the line has no task yet.
std::vector<std::optional<std::size_t>> match_filed_before(const std::vector<FollowUp>& lines,
                                                           const std::vector<tasks::Task>& before,
                                                           const std::set<std::string>& skipped) {
    std::vector<std::optional<std::size_t>> match(lines.size());
    std::vector<bool> taken(before.size(), false);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const std::string slug = tasks::title_slug(lines[line].title);
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (taken[i] || tasks::title_slug(before[i].title) != slug) continue;
            taken[i] = true;
            match[line] = i;
            break;
        }
    }
    std::size_t next = 0;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        if (match[line] || skipped.count(tasks::title_slug(lines[line].title))) continue;
        while (next < before.size() && taken[next]) ++next;
        if (next == before.size()) break;
        taken[next] = true;
        match[line] = next;
    }
    return match;
}

// A parent in one of these statuses was closed (by the run's verdict, or by a person while the run worked
// it): the close stands, and no subtask reopens its work.
bool closed(tasks::TaskStatus status) {
    return status == tasks::TaskStatus::Done || status == tasks::TaskStatus::Wontfix;
}

// How one kind of follow-up line is filed: its marker, the tasks this run filed for such lines before,
// the titles of the open tasks a line must not repeat, and the task a line becomes.
struct Filing {
    std::string_view marker;     // "NEXT:" or "SUBTASK:"
    std::string_view duplicate;  // what a line whose title is taken already has
    bool file_new = true;        // false: lines filed before are named, no new task is filed
    bool failure_warns = false;  // a line that could not be filed is a warning, not a plain log line
    std::vector<tasks::Task> before;
    std::set<std::string> open_slugs;
    // The task of a line, given the ids filed so far in this call.
    std::function<tasks::Task(const FollowUp&, const std::vector<std::string>&)> task_of;
    std::function<std::string(const tasks::Task&)> filed_line;
};

// Files the lines in order: a line this run filed before is named again, one whose title an open task
// has is skipped, any other is filed as a new task. The ids, in line order; `unfiled` counts the lines
// that could not be filed.
std::vector<std::string> file_lines(const std::filesystem::path& home, std::string_view repo,
                                    const std::filesystem::path& run_dir, const std::vector<FollowUp>& lines,
                                    const Filing& filing, std::size_t* unfiled) {
    std::vector<std::string> filed;
    const auto earlier = match_filed_before(lines, filing.before, filing.open_slugs);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const FollowUp& line = lines[at];
        if (earlier[at]) {
            const std::string& id = filing.before[*earlier[at]].id;
            records::append_run_log(
                run_dir, fmt::format("{} `{}` was filed already as {}", filing.marker, line.title, id));
            filed.push_back(id);
            continue;
        }
        if (!filing.file_new) continue;
        if (filing.open_slugs.count(tasks::title_slug(line.title))) {
            records::append_run_log(run_dir, fmt::format("{} `{}` already has {} — skipped", filing.marker,
                                                         line.title, filing.duplicate));
            continue;
        }
        tasks::Task task = filing.task_of(line, filed);
        auto result = tasks::file_new_task(home, repo, task);
        if (!result) {
            const std::string said = fmt::format("{} `{}` could not be filed ({})", filing.marker, line.title,
                                                 result.error().render());
            if (filing.failure_warns)
                records::append_run_warning(run_dir, said);
            else
                records::append_run_log(run_dir, said);
            if (unfiled) ++*unfiled;
            continue;
        }
        records::append_run_log(run_dir, filing.filed_line(task));
        filed.push_back(task.id);
    }
    return filed;
}

}  // namespace

std::vector<std::string> file_next_proposals(const std::filesystem::path& home, std::string_view repo,
                                             const std::filesystem::path& run_dir,
                                             const records::RunRecord& record, std::string_view final_text,
                                             std::size_t* unfiled) {
    auto lines = parse_followup_lines(final_text, "NEXT:");
    if (lines.empty()) return {};

    auto op = workspace::load_operator(home);
    workspace::Proposals policy = op ? op->proposals : workspace::default_operator().proposals;

    // The line that ends the body of every proposal this run files: a driver killed while filing them
    // left some, which are this run's all the same.
    const std::string proposed = fmt::format("Proposed by run {} (mode {}, task {}).", record.id, record.mode,
                                             record.task.empty() ? "-" : record.task);
    Filing filing;
    filing.marker = "NEXT:";
    filing.duplicate = "an open task";
    filing.failure_warns = true;
    std::vector<tasks::Task> others;
    filing.before = filed_by_run(tasks::read_tasks(home, repo).tasks, proposed, others);
    for (const auto& task : others)
        if (task.status != tasks::TaskStatus::Done) filing.open_slugs.insert(tasks::title_slug(task.title));
    filing.task_of = [&](const FollowUp& line, const std::vector<std::string>&) {
        std::string body =
            fmt::format("## Context\n\n{}\n\n{}", context_or_placeholder(line.context), proposed);
        tasks::Task task = tasks::new_task("", line.title, body);
        task.kind = line.kind;
        task.effort = line.effort;
        task.priority = line.priority;
        task.author = "velto";
        bool promoted = false;
        for (const auto& kind : policy.auto_promote_kinds) {
            if (kind != line.kind) continue;
            promoted =
                workspace::effort_rank(line.effort) <= workspace::effort_rank(policy.auto_promote_max_effort);
            break;
        }
        if (promoted) {
            task.assignee = "velto";
            task.note = "auto-promoted by the [proposals] policy";
        } else {
            task.assignee = "human";
        }
        return task;
    };
    filing.filed_line = [](const tasks::Task& task) {
        return fmt::format("filed {} from NEXT: {}{}", task.id, task.title,
                           task.assignee == "velto" ? " (auto-promoted)" : "");
    };
    return file_lines(home, repo, run_dir, lines, filing, unfiled);
}

std::vector<std::string> file_subtasks(const std::filesystem::path& home, std::string_view repo,
                                       const std::filesystem::path& run_dir, const records::RunRecord& record,
                                       const tasks::Task& parent, const std::vector<FollowUp>& lines) {
    // The line that ends the body of every subtask this run files: a driver killed while filing them left
    // some, which are this run's all the same.
    const std::string spawned =
        fmt::format("Spawned as a subtask of task {} by run {}.", parent.id, record.id);
    std::vector<tasks::Task> children, others;
    std::optional<tasks::TaskStatus> parent_now;
    const tasks::TaskList list = tasks::read_tasks(home, repo);
    for (const auto& task : list.tasks) {
        if (task.id == parent.id) parent_now = task.status;
        if (task.parent == parent.id) children.push_back(task);
    }
    Filing filing;
    filing.marker = "SUBTASK:";
    filing.duplicate = "an open sibling";
    filing.before = filed_by_run(std::move(children), spawned, others);
    for (const auto& task : others)
        if (task.status != tasks::TaskStatus::Done) filing.open_slugs.insert(tasks::title_slug(task.title));

    // The task as it is now: closed while the run worked it, or deleted (no file carries its id: a new
    // task would take the id and be its own parent), it gets no new subtask. As the caller has it when its
    // file does not read.
    auto now = tasks::read_task_now(home, repo, parent.id);
    const bool deleted = now && !*now;
    const tasks::TaskStatus status = parent_now.value_or(parent.status);
    if (deleted) {
        records::append_run_log(
            run_dir, fmt::format("task {} was deleted — its SUBTASK: lines are not filed", parent.id));
        filing.file_new = false;
    } else if (closed(status)) {
        records::append_run_log(
            run_dir, fmt::format("task {} is {} — its SUBTASK: lines are not filed", parent.id, status));
        filing.file_new = false;
    }
    filing.task_of = [&](const FollowUp& line, const std::vector<std::string>& filed) {
        std::string body =
            fmt::format("## Context\n\n{}\n\n{}", context_or_placeholder(line.context), spawned);
        tasks::Task task = tasks::new_task("", line.title, body);
        task.kind = line.kind;
        task.priority = line.priority;
        task.effort = line.effort;
        task.author = "velto";
        task.assignee = "velto";
        task.parent = parent.id;
        if (!filed.empty()) task.after = {filed.back()};
        return task;
    };
    filing.filed_line = [&parent](const tasks::Task& task) {
        return fmt::format("filed {} as a subtask of {}: {}", task.id, parent.id, task.title);
    };
    return file_lines(home, repo, run_dir, lines, filing, nullptr);
}

}  // namespace velto::run
