// `velto task close`: settle a task by hand (by default `done`).

#include <fmt/format.h>

#include "commands/task/subcommands.h"
#include "tasks/store.h"

namespace velto::commands {

Status task_close(const TaskFrame& frame, const cli::TaskCloseArgs& args) {
    // Read and written under the lock on the task files: no other writer lands in between.
    tasks::StoreLock lock = TRY(tasks::lock_task_files(frame.workspace.home, frame.repo));
    tasks::Task task = TRY(find_task(frame, args.id));
    auto close = [&]() -> Result<std::filesystem::path> {
        tasks::TaskStatus status = TRY(tasks::task_status_named(args.status));
        return tasks::set_task_status(frame.workspace.home, frame.repo, task, status, args.note);
    };
    TRY_CTX(close(), fmt::format("setting task {} to {}", task.id, args.status));
    print_out(fmt::format("{} → {}\n", task.id, task.status));
    return {};
}

}  // namespace velto::commands
