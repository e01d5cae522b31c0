// `velto task tree`: the parent/child tree with its `after` edges, as text or as a d2 or mermaid diagram.

#include <fmt/format.h>

#include "base/text.h"
#include "commands/task/subcommands.h"
#include "records/one_line.h"
#include "tasks/boards.h"
#include "tasks/relations.h"

namespace velto::commands {

TaskOutput task_tree_view(const TaskFrame& frame, const cli::TaskTreeArgs& args) {
    TaskOutput output;
    tasks::TaskList list = tasks::read_tasks(frame.workspace.home, frame.repo);
    for (const auto& problem : list.problems) output.err += fmt::format("⚠ {}\n", problem);

    if (args.d2) {
        output.out = tasks::render_tree_d2(frame.repo, list.tasks, args.all);
        return output;
    }
    if (args.mermaid) {
        output.out = tasks::render_mindmap_mermaid(frame.repo, list.tasks);
        return output;
    }
    std::vector<const tasks::Task*> candidates;
    candidates.reserve(list.tasks.size());
    for (const auto& task : list.tasks) candidates.push_back(&task);
    for (const tasks::WalkRow& row : tasks::task_walk(candidates)) {
        const tasks::Task& task = *row.task;
        std::string after;
        if (!task.after.empty()) after = fmt::format("  ← after {}", text::join(task.after, ", "));
        output.out.append(row.depth * 2, ' ');  // appended as it is: a long parent chain makes it long
        output.out += fmt::format("{}  {} {}{}\n", task.id, text::pad_right(to_text(task.status), 8),
                                  records::one_line(task.title, 60), after);
    }
    return output;
}

}  // namespace velto::commands
