/*
 * `plan_command` checks the assignee and the checkout, and records the task ids that exist before
 * it hands the terminal to the assistant. When the session ends it reads the tasks again and
 * compares them with that record to find the newly filed ones. It writes one ledger record built
 * by `plan_ledger_record` and prints the receipt from `plan_receipt_text`. The receipt indents
 * each task by `filed_depth`, which counts how many of its ancestors were filed in the same
 * session.
 */
#include "commands/plan.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/output.h"
#include "records/ledger.h"
#include "run/plan.h"
#include "run/settings.h"
#include "tasks/load.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace {

// The indent stops at three levels, six spaces. The cap also bounds the walk if `parent` links
// ever form a cycle.
constexpr int max_receipt_depth = 3;

// How many of the task's ancestors were filed in this session, following `parent` upwards and stopping at
// the first that was not; never more than the receipt shows.
int filed_depth(const tasks::Task& task, const std::map<std::string_view, const tasks::Task*>& filed) {
    int depth = 0;
    std::string_view parent = task.parent;
    // Suppose C's parent is B, B's parent is A and A has no parent, and all three were filed: C
    // gets depth 2 and B gets 1. If B was not filed, C gets 0.
    while (depth < max_receipt_depth && !parent.empty()) {
        auto it = filed.find(parent);
        if (it == filed.end()) break;
        ++depth;
        parent = it->second->parent;
    }
    return depth;
}

}  // namespace

std::vector<std::string> task_ids(const std::vector<tasks::Task>& tasks) {
    std::vector<std::string> ids;
    ids.reserve(tasks.size());
    for (const auto& task : tasks) ids.push_back(task.id);
    return ids;
}

records::RunRecord plan_ledger_record(std::string_view run_id, std::string_view repo, std::string_view focus,
                                      std::string_view model, bool succeeded, std::string_view started_at,
                                      std::string_view ended_at, const std::vector<tasks::Task>& filed) {
    // The focus stands as the record's prompt. The branch is cleared because a plan session works
    // on no branch.
    records::RunRecord record = records::new_run_record(run_id, repo, "plan", focus, "", model);
    record.branch.clear();
    record.status = succeeded ? records::RunStatus::Passed : records::RunStatus::Failed;
    record.created_at = std::string(started_at);
    record.ended_at = std::string(ended_at);
    record.next_filed = task_ids(filed);
    return record;
}

std::string plan_receipt_text(std::string_view run_id, std::string_view repo,
                              const std::vector<tasks::Task>& filed) {
    // With nothing filed the receipt is a single line and has no closing hint.
    if (filed.empty()) return fmt::format("\nplan {} — no tasks were filed\n", run_id);
    // The keys are views of the ids in `filed`, so the map is good only while `filed` lives. If
    // two tasks share an id, `emplace` keeps the first.
    std::map<std::string_view, const tasks::Task*> by_id;
    for (const auto& task : filed) by_id.emplace(task.id, &task);
    std::string out = fmt::format("\nplan {} — {} task(s) filed:\n", run_id, filed.size());
    for (const auto& task : filed) {
        // Two spaces per ancestor filed in this session, from 0 to 6.
        std::string indent(static_cast<std::size_t>(2 * filed_depth(task, by_id)), ' ');
        out += fmt::format("  {}{}  [{}/p{}/{}] {}  (assignee: {})\n", indent, task.id, task.kind,
                           static_cast<unsigned>(task.priority), task.effort,
                           text::inert(task.title, text::Breaks::Show), task.assignee);
    }
    out += fmt::format("children run in order; each parent runs last — `velto task list {}`\n", repo);
    return out;
}

Status plan_command(const workspace::Workspace& workspace, const cli::PlanArgs& args) {
    // The assignee must match one of the two words exactly.
    if (args.assignee != "velto" && args.assignee != "human")
        return fail("--assignee must be `velto` (the loop works them) or `human` (drafts)");
    const std::string& repo = args.repo;
    auto checkout = TRY(workspace::repo_checkout_path(workspace, repo));
    std::error_code ec;
    // An error from `exists` makes it return false, so a `.git` that cannot be checked is reported
    // as missing.
    if (!std::filesystem::exists(checkout / ".git", ec))
        return fail("{}'s checkout is missing at {}", repo, checkout.string());

    std::string model = run::plan_model(workspace.home, args.model);
    std::string program = run::claude_binary(args.claude_bin);
    // The snapshot has to be taken before the session: `newly_filed_tasks` compares the tasks read
    // afterwards against it.
    auto before = tasks::read_tasks(workspace.home, repo);
    auto snapshot = run::task_id_snapshot(before);
    auto work_lines = run::open_work_lines(before);
    std::string run_id = run::new_run_id();
    std::string started_at = run::now_rfc3339();

    auto command =
        run::plan_assistant_command(program, checkout, model, run::plan_system_prompt(repo, args.assignee),
                                    run::plan_opening_message(args.focus, work_lines));
    auto ended = TRY_CTX(process::run(command), fmt::format("spawning {}", program));
    // Only an exit of its own with status 0 counts; a signal or any other status is a failed session.
    bool succeeded = ended.status.success();

    // The store is read again after the session, so the receipt shows what the store holds even if
    // the session failed.
    auto filed = run::newly_filed_tasks(snapshot, tasks::read_tasks(workspace.home, repo));
    auto record =
        plan_ledger_record(run_id, repo, args.focus, model, succeeded, started_at, run::now_rfc3339(), filed);
    // A ledger line that fails is only logged, and the receipt is still printed.
    if (auto appended = records::append_run_ledger(workspace::reports_dir(workspace.home), record); !appended)
        log::warn(log::target::plan,
                  fmt::format("plan report line could not be written: {}", appended.error().render()));

    print_out(plan_receipt_text(run_id, repo, filed));
    // The command still succeeds; only the note on standard error reports the failed session.
    if (!succeeded) {
        std::string note = "(claude exited with an error; the receipt above is still what the store holds)\n";
        print_err(note);
    }
    return {};
}

}  // namespace velto::commands
