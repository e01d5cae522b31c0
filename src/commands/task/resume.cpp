// `velto task resume`: reopen a paused task once its question has been answered in the body. The next
// run starts again from the default branch.

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/task/subcommands.h"
#include "loop/queue.h"
#include "tasks/memory.h"
#include "tasks/store.h"

namespace velto::commands {

Status task_resume(const TaskFrame& frame, const cli::TaskResumeArgs& args) {
    const std::filesystem::path& home = frame.workspace.home;
    // The task is read and written under the lock on the task files, its memory under the memory's.
    tasks::StoreLock task_lock = TRY(tasks::lock_task_files(home, frame.repo));
    tasks::Task task = TRY(find_task(frame, args.id));
    if (task.status != tasks::TaskStatus::Paused)
        return fail("task {} is {}, not paused — nothing to resume", task.id, task.status);

    std::vector<std::string> lines;
    tasks::StoreLock memory_lock = TRY(tasks::lock_task_state(home, frame.repo));
    tasks::TaskState state = tasks::load_task_state(home, frame.repo);
    tasks::TaskMemory memory = tasks::task_memory_of(state, task.id);
    if (loop::branch_awaiting_merge(frame.workspace, frame.repo, memory.branch))
        lines.push_back(fmt::format(
            "warning: abandoning branch {} — the next run restarts from the default branch", memory.branch));
    state.tasks.erase(task.id);
    TRY_CTX(tasks::save_task_state(state), fmt::format("writing {}", state.path.string()));
    memory_lock.release();

    task.note.clear();
    std::filesystem::path path =
        TRY_CTX(tasks::set_task_status(home, frame.repo, task, tasks::TaskStatus::Open, ""),
                fmt::format("resuming task {}", task.id));
    lines.push_back(fmt::format("{}: paused → open ({})", task.id, path.string()));
    print_out(text::join(lines, "\n") + "\n");
    return {};
}

}  // namespace velto::commands
