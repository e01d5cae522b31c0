/*
 * Routes each `velto task` subcommand to its handler and holds the lookups the handlers share.
 * task_command takes the repository from whichever argument alternative was parsed and fails early
 * when it has no checkout. It then builds a TaskFrame, with the operator configuration when one
 * loads, and lets std::visit choose the run_subcommand overload for that alternative. Handlers
 * return a Status; views return a TaskOutput, which print_view writes out. hold_reasons asks the
 * loop why each workable task waits, remembering each branch's git answer.
 */
#include "commands/task/subcommands.h"

#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task_values.h"
#include "base/text.h"
#include "loop/queue.h"
#include "tasks/memory.h"
#include "tasks/relations.h"
#include "tasks/store.h"

namespace velto::commands {

namespace {

// Writes err before out and always succeeds: a view reports its problems as text, not as a
// failure.
Status print_view(TaskOutput output) {
    print_err(output.err);
    print_out(output.out);
    return {};
}

Status run_subcommand(const TaskFrame& frame, const cli::TaskNewArgs& args) {
    return task_new(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskListArgs& args) {
    return print_view(task_list_view(frame, args.all));
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskShowArgs& args) {
    return task_show(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskEditArgs& args) {
    return task_edit(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskCloseArgs& args) {
    return task_close(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskRetryArgs& args) {
    return task_retry(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskResumeArgs& args) {
    return task_resume(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskTreeArgs& args) {
    return print_view(task_tree_view(frame, args));
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskBoardArgs& args) {
    return print_view(task_board_view(frame, args.d2, static_cast<std::size_t>(args.done)));
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskImportArgs& args) {
    return task_import(frame, args);
}
Status run_subcommand(const TaskFrame& frame, const cli::TaskRepairArgs& args) {
    return task_repair(frame, args);
}

}  // namespace

Status task_command(workspace::Workspace& workspace, const cli::TaskArgs& args) {
    // Every argument alternative must carry a `repo` member for this generic lambda to compile;
    // the reference points into args, which outlives the frame.
    const std::string& repo =
        std::visit([](const auto& command) -> const std::string& { return command.repo; }, args.command);
    if (!workspace::repo_has_checkout(workspace, repo)) return fail("no such repository `{}`", repo);
    TaskFrame frame{workspace, repo, std::nullopt};
    // Without an operator configuration frame.config stays empty, and hold_reasons then returns no
    // holds.
    if (auto config = workspace::load_operator(workspace.home)) frame.config = std::move(*config);
    // Adding an argument alternative needs a matching run_subcommand overload, or this visit does
    // not compile.
    return std::visit([&frame](const auto& command) { return run_subcommand(frame, command); }, args.command);
}

Result<tasks::Task> find_task(const TaskFrame& frame, std::string_view id) {
    // Reading does not fail here: unreadable files become problem lines, only logged as warnings,
    // so a task whose file does not parse is reported as not found.
    tasks::TaskList list = tasks::read_tasks(frame.workspace.home, frame.repo);
    for (const auto& problem : list.problems) log::warn(log::target::velto, problem);
    std::string wanted = tasks::normalize_task_id(id);
    const tasks::Task* task = tasks::find_task(list.tasks, wanted);
    if (!task) return fail("no task `{}` in {}", wanted, frame.repo);
    return *task;
}

Result<std::string> kind_option(std::string_view typed) {
    auto kind = task_values::kind_named(text::trim(typed));
    if (!kind) return fail("kind must be one of: {}", task_values::joined_kinds());
    return std::string(*kind);
}

Result<std::string> effort_option(std::string_view typed) {
    auto effort = task_values::effort_named(text::trim(typed));
    if (!effort) return fail("effort must be one of: {}", task_values::joined_efforts());
    return std::string(*effort);
}

tasks::HoldMap hold_reasons(const TaskFrame& frame, const tasks::TaskList& list) {
    tasks::HoldMap holds;
    if (!frame.config) return holds;
    tasks::TaskState state = tasks::load_task_state(frame.workspace.home, frame.repo);
    std::map<std::string, bool, std::less<>> answers;
    // Memoises git's answer per branch, so tasks sharing a branch (an empty one included) cost one
    // git call; the std::less<> map lets a string_view look up without building a string.
    auto branch_waits = [&](std::string_view branch) {
        auto known = answers.find(branch);
        if (known != answers.end()) return known->second;
        bool waits = loop::branch_awaiting_merge(frame.workspace, frame.repo, branch);
        answers.emplace(std::string(branch), waits);
        return waits;
    };
    tasks::TaskRelations relations = tasks::task_relations(list.tasks);
    for (const auto& task : list.tasks) {
        if (!tasks::is_loop_workable(task)) continue;
        std::string reason = loop::task_hold_reason(
            frame.repo, task, relations, tasks::task_memory_of(state, task.id), *frame.config, branch_waits);
        // An empty reason means the loop would start the task now, so the task gets no entry.
        if (!reason.empty()) holds.emplace(task.id, std::move(reason));
    }
    return holds;
}

}  // namespace velto::commands
