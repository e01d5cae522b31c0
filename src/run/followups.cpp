#include "run/followups.h"

#include <algorithm>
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

}  // namespace

std::vector<std::string> file_next_proposals(const std::filesystem::path& home, std::string_view repo,
                                             const std::filesystem::path& run_dir,
                                             const records::RunRecord& record, std::string_view final_text,
                                             std::size_t* unfiled) {
    std::vector<std::string> filed;
    auto lines = parse_followup_lines(final_text, "NEXT:");
    if (lines.empty()) return filed;

    auto op = workspace::load_operator(home);
    workspace::Proposals policy = op ? op->proposals : workspace::default_operator().proposals;

    std::set<std::string> open_slugs;
    for (const auto& task : tasks::read_tasks(home, repo).tasks)
        if (task.status != tasks::TaskStatus::Done) open_slugs.insert(tasks::title_slug(task.title));

    for (const auto& line : lines) {
        if (open_slugs.count(tasks::title_slug(line.title))) {
            records::append_run_log(run_dir,
                                    fmt::format("NEXT: `{}` already has an open task — skipped", line.title));
            continue;
        }
        std::string body = fmt::format("## Context\n\n{}\n\nProposed by run {} (mode {}, task {}).",
                                       context_or_placeholder(line.context), record.id, record.mode,
                                       record.task.empty() ? "-" : record.task);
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
        auto result = tasks::file_new_task(home, repo, task);
        if (!result) {
            records::append_run_warning(run_dir, fmt::format("NEXT: `{}` could not be filed ({})", line.title,
                                                             result.error().render()));
            if (unfiled) ++*unfiled;
            continue;
        }
        records::append_run_log(run_dir, fmt::format("filed {} from NEXT: {}{}", task.id, task.title,
                                                     task.assignee == "velto" ? " (auto-promoted)" : ""));
        filed.push_back(task.id);
    }
    return filed;
}

std::vector<std::string> file_subtasks(const std::filesystem::path& home, std::string_view repo,
                                       const std::filesystem::path& run_dir, const records::RunRecord& record,
                                       const tasks::Task& parent, const std::vector<FollowUp>& lines) {
    std::vector<std::string> filed;
    // The line that ends the body of every subtask this run files: a driver killed while filing them left
    // some, which are this run's all the same.
    const std::string spawned =
        fmt::format("Spawned as a subtask of task {} by run {}.", parent.id, record.id);
    std::set<std::string> open_children;
    std::vector<tasks::Task> filed_before;
    for (auto& task : tasks::read_tasks(home, repo).tasks) {
        if (task.parent != parent.id) continue;
        if (task.body.find(spawned) != std::string::npos)
            filed_before.push_back(std::move(task));
        else if (task.status != tasks::TaskStatus::Done)
            open_children.insert(tasks::title_slug(task.title));
    }
    // In the order they were filed, each standing for one line.
    std::sort(filed_before.begin(), filed_before.end(),
              [](const tasks::Task& a, const tasks::Task& b) { return a.id < b.id; });
    std::vector<bool> matched(filed_before.size(), false);

    for (const auto& line : lines) {
        const std::string slug = tasks::title_slug(line.title);
        std::optional<std::size_t> earlier;
        for (std::size_t i = 0; i < filed_before.size() && !earlier; ++i)
            if (!matched[i] && tasks::title_slug(filed_before[i].title) == slug) earlier = i;
        if (earlier) {
            matched[*earlier] = true;
            const std::string& id = filed_before[*earlier].id;
            records::append_run_log(run_dir,
                                    fmt::format("SUBTASK: `{}` was filed already as {}", line.title, id));
            filed.push_back(id);
            continue;
        }
        if (open_children.count(slug)) {
            records::append_run_log(
                run_dir, fmt::format("SUBTASK: `{}` already has an open sibling — skipped", line.title));
            continue;
        }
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
        auto result = tasks::file_new_task(home, repo, task);
        if (!result) {
            records::append_run_log(run_dir, fmt::format("SUBTASK: `{}` could not be filed ({})", line.title,
                                                         result.error().render()));
            continue;
        }
        records::append_run_log(
            run_dir, fmt::format("filed {} as a subtask of {}: {}", task.id, parent.id, task.title));
        filed.push_back(task.id);
    }
    return filed;
}

}  // namespace velto::run
