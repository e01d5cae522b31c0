// `velto task show`: one task's file, and what the loop remembers of it.

#include <fmt/format.h>

#include "commands/task/subcommands.h"
#include "tasks/memory.h"
#include "tasks/task_file.h"

namespace velto::commands {

Status task_show(const TaskFrame& frame, const cli::TaskShowArgs& args) {
    // Fails with the lookup's error before anything is printed, so a missing task prints nothing.
    tasks::Task task = TRY(find_task(frame, args.id));
    std::string out = TRY(tasks::render_task_file(task));
    tasks::TaskState state = tasks::load_task_state(frame.workspace.home, frame.repo);
    tasks::TaskMemory memory = tasks::task_memory_of(state, task.id);
    // Nonzero attempts show the run details; zero attempts with a branch is what `task retry`
    // leaves (attempts dropped, branch kept), shown as resumable.
    if (memory.attempts != 0)
        out += fmt::format("\n(the loop has tried this {}×; last run {} {} {})\n", memory.attempts,
                           memory.last_run, memory.last_status, memory.branch);
    else if (!memory.branch.empty())
        out += fmt::format("\n(resumable with branch: {})\n", memory.branch);
    print_out(out);
    return {};
}

}  // namespace velto::commands
