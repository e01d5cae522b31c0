// `velto task retry`: let a person retry a task the loop gave up on. Clears what the loop remembers of
// its past runs (keeping the branch, so the next run can resume from it) and undoes the task-side marks
// that keep the loop away.

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/task/subcommands.h"
#include "loop/queue.h"
#include "tasks/memory.h"
#include "tasks/store.h"

namespace velto::commands {

Status task_retry(const TaskFrame& frame, const cli::TaskRetryArgs& args) {
    const std::filesystem::path& home = frame.workspace.home;
    std::string id = tasks::normalize_task_id(args.id);
    // The memory is read, changed and written under its lock; then the task file under the task files'.
    tasks::StoreLock memory_lock = TRY(tasks::lock_task_state(home, frame.repo));
    tasks::TaskState state = tasks::load_task_state(home, frame.repo);
    tasks::TaskMemory memory = tasks::task_memory_of(state, id);

    std::vector<std::string> lines;
    if (loop::branch_awaiting_merge(frame.workspace, frame.repo, memory.branch)) {
        if (!args.force)
            return fail("task {} has branch {} waiting to be merged — use `--force` to clear it", id,
                        memory.branch);
        lines.push_back(
            fmt::format("warning: branch {} (force-cleared hold, kept for resumption)", memory.branch));
    }

    std::vector<std::string> cleared;
    if (memory.attempts != 0) cleared.push_back(fmt::format("attempts: {}", memory.attempts));
    if (!memory.last_run.empty()) cleared.push_back(fmt::format("last_run: {}", memory.last_run));
    if (!memory.verdict.empty()) cleared.push_back(fmt::format("verdict: {}", memory.verdict));
    if (memory.last_status == records::RunStatus::Misconfigured)
        cleared.emplace_back("the misconfigured hold");
    if (!cleared.empty()) lines.push_back(fmt::format("{}: cleared {}", id, text::join(cleared, ", ")));
    if (!memory.branch.empty())
        lines.push_back(fmt::format("{}: kept branch {} for resumption", id, memory.branch));
    else if (cleared.empty())
        lines.push_back(fmt::format("{}: memory already clear", id));

    tasks::TaskMemory kept;
    kept.branch = memory.branch;
    kept.last_model = memory.last_model;
    state.tasks[id] = kept;
    TRY_CTX(tasks::save_task_state(state), fmt::format("writing {}", state.path.string()));
    memory_lock.release();

    // The memory part works for a task whose file is gone.
    tasks::StoreLock task_lock = TRY(tasks::lock_task_files(home, frame.repo));
    if (auto found = find_task(frame, id)) {
        tasks::Task task = std::move(*found);
        if (task.note.starts_with("intake:")) {
            TRY(tasks::trust_task(home, frame.repo, task));
            lines.push_back(fmt::format(
                "{}: back to the velto, labelled `{}` — intake will not hold it again", id, "trusted"));
        }
        if (task.attempts != 0) {
            TRY(tasks::reset_task_attempts(home, frame.repo, task));
            lines.push_back(fmt::format("{}: attempts reset to 0", id));
        }
        if (task.status == tasks::TaskStatus::Blocked || task.status == tasks::TaskStatus::Review) {
            tasks::TaskStatus old_status = task.status;
            task.note.clear();
            TRY(tasks::set_task_status(home, frame.repo, task, tasks::TaskStatus::Open, ""));
            lines.push_back(fmt::format("{}: {} → open", id, old_status));
        }
    }
    print_out(text::join(lines, "\n") + "\n");
    return {};
}

}  // namespace velto::commands
