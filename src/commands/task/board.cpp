// `velto task board`: every task in its column, as a mermaid kanban or a d2 board.

#include <fmt/format.h>

#include "commands/task/subcommands.h"
#include "tasks/boards.h"

namespace velto::commands {

TaskOutput task_board_view(const TaskFrame& frame, bool d2, std::size_t done_limit) {
    TaskOutput output;
    tasks::TaskList list = tasks::read_tasks(frame.workspace.home, frame.repo);
    for (const auto& problem : list.problems) output.err += fmt::format("⚠ {}\n", problem);

    tasks::HoldMap holds = hold_reasons(frame, list);
    auto cards = tasks::board_cards(list.tasks, holds);
    output.out = d2 ? tasks::render_board_d2(frame.repo, cards, done_limit)
                    : tasks::render_kanban_mermaid(frame.repo, cards, done_limit);
    return output;
}

}  // namespace velto::commands
