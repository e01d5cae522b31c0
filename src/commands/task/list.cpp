// `velto task list`: the queue as an indented table, with why each task waits.

#include <fmt/format.h>

#include "base/text.h"
#include "commands/task/subcommands.h"
#include "records/one_line.h"
#include "tasks/relations.h"

namespace velto::commands {

// Problems reading the store are written to `out` here, ahead of the table, while the board view
// sends them to `err`; the rows then follow the order `task_walk` gives, indented by depth.
TaskOutput task_list_view(const TaskFrame& frame, bool all) {
    TaskOutput output;
    tasks::TaskList list = tasks::read_tasks(frame.workspace.home, frame.repo);
    for (const auto& problem : list.problems) output.out += fmt::format("⚠ {}\n", problem);

    // These pointers point into `list.tasks`, so they stay valid only while `list` is alive, which
    // it is for the whole function.
    std::vector<const tasks::Task*> candidates;
    for (const auto& task : list.tasks)
        if (all || task.status == tasks::TaskStatus::Open || task.status == tasks::TaskStatus::Doing ||
            task.status == tasks::TaskStatus::Paused)
            candidates.push_back(&task);
    // An empty selection returns before `hold_reasons` is worked out.
    if (candidates.empty()) {
        output.out += all ? "no tasks\n" : "no open tasks\n";
        return output;
    }
    tasks::HoldMap holds = hold_reasons(frame, list);
    for (const tasks::WalkRow& row : tasks::task_walk(candidates)) {
        const tasks::Task& task = *row.task;
        auto held = holds.find(task.id);
        std::string hold = held != holds.end() ? held->second : std::string();
        // For a paused task with a note, the note, cut to 80 characters, replaces any hold reason.
        if (task.status == tasks::TaskStatus::Paused && !task.note.empty())
            hold = "paused: " + records::one_line(task.note, 80);
        // For example, 3 attempts show as " ×3", padded to four columns; zero attempts show
        // nothing.
        std::string attempts = task.attempts != 0 ? fmt::format(" ×{}", task.attempts) : std::string();
        // The indent is appended as it is: a long parent chain makes it long.
        output.out += fmt::format("{}  p{} {} {} {}{} ", task.id, task.priority,
                                  text::pad_right(to_text(task.status), 8), text::pad_right(task.kind, 8),
                                  text::pad_right(task.effort, 7), text::pad_right(attempts, 4));
        // Two spaces per level: a row at depth 2 gets four spaces before its title.
        output.out.append(row.depth * 2, ' ');
        output.out += fmt::format("{}{}\n", records::one_line(task.title, 56),
                                  hold.empty() ? "" : fmt::format("  ({})", hold));
    }
    return output;
}

}  // namespace velto::commands
