// `velto task close`: settle a task by hand (by default `done`).

#include <fmt/format.h>

#include "commands/task.h"
#include "tasks/store.h"

namespace velto::commands {

Status task_close(const TaskFrame& frame, const cli::TaskCloseArgs& args) {
    tasks::Task task = TRY(find_task(frame, args.id));
    TRY_CTX(tasks::set_task_status(frame.workspace.home, frame.repo, task, args.status, args.note),
            fmt::format("setting task {} to {}", task.id, args.status));
    print_out(fmt::format("{} → {}\n", task.id, task.status));
    return {};
}

}  // namespace velto::commands
