// `velto task repair`: diagnose task files the store cannot read, and with `--write` apply the repairs
// that need no guessing.

#include <algorithm>

#include <fmt/format.h>

#include "commands/task/subcommands.h"
#include "tasks/repair.h"
#include "tasks/store.h"

namespace velto::commands {

Status task_repair(const TaskFrame& frame, const cli::TaskRepairArgs& args) {
    std::optional<std::string> id;
    if (args.id) id = tasks::normalize_task_id(*args.id);
    // A repair reads and rewrites task files: under the lock on them, so no other writer lands between.
    std::optional<tasks::StoreLock> lock;
    if (args.write) lock.emplace(TRY(tasks::lock_task_files(frame.workspace.home, frame.repo)));
    auto problems = TRY(tasks::scan_task_files(frame.workspace.home, frame.repo, id));
    if (problems.empty()) {
        print_out(fmt::format("{}: every task file parses\n", frame.repo));
        return {};
    }
    auto lines = TRY(tasks::repair_task_files(problems, args.write));
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    bool fixable = std::any_of(problems.begin(), problems.end(), [](const tasks::TaskFileProblem& problem) {
        return problem.fix.kind != tasks::RepairKind::NeedsPerson;
    });
    if (!args.write && fixable) out += "\nnothing was changed — re-run with `--write` to apply\n";
    print_out(out);
    return {};
}

}  // namespace velto::commands
