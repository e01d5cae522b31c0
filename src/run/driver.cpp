#include "run/driver.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "loop/notify.h"
#include "records/ledger.h"
#include "records/one_line.h"
#include "records/run_log.h"
#include "run/context.h"
#include "run/engine.h"
#include "run/followups.h"
#include "run/markers.h"
#include "run/review.h"
#include "run/run_lock.h"
#include "tasks/load.h"
#include "tasks/questions.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {

namespace {

constexpr std::size_t kDetailChars = 500;
constexpr unsigned kSubtaskDepthCap = 3;
constexpr std::size_t kBlockedNoteChars = 200;

// The run's status and one-line summary, from what the engine returned.
void settle_status(RunContext& context, const Result<records::RunStatus>& outcome) {
    auto& record = context.record;
    if (!outcome) {
        std::string chain = outcome.error().render();
        record.status = "failed";
        record.detail = text::take_chars(chain, kDetailChars);
        records::append_run_log(context.run_dir, fmt::format("run failed: {}", chain));
        return;
    }
    record.status = std::string(records::run_status_name(*outcome));
    if (*outcome == records::RunStatus::Misconfigured)
        record.detail = "the gate fails on the environment, not the code — see velto doctor";
    else
        record.detail = fmt::format("{} commits, {} iterations", context.commits, context.iterations);
    if (!record.verdict.empty()) record.detail += fmt::format(", reported {}", record.verdict);
    if (context.ladder.escalations != 0) record.detail += fmt::format(", escalated {}×", context.ladder.escalations);
    if (record.context_pressure_turns != 0)
        record.detail += fmt::format(", {} turn(s) near context limit", record.context_pressure_turns);
}

// Asks the operator for help when the run left its task paused or blocked.
void notify_task_needs_operator(const RunContext& context, const tasks::Task& task,
                                std::string_view notify_program) {
    const std::string& repo = context.repo;
    if (task.status == "paused") {
        auto question = tasks::parse_needs(task.note);
        auto choices = tasks::needs_choices(question);
        std::string hint =
            choices.empty()
                ? fmt::format("answer: velto task edit {} {} (write it in the body), then `velto task resume {} {}`",
                              repo, task.id, repo, task.id)
                : fmt::format(
                      "answer: one of {} — the vantrel's human pane, or `velto task resume {} {}` after writing it "
                      "in the body",
                      text::join(choices, " / "), repo, task.id);
        loop::notify(fmt::format("velto: {} task {} needs you", repo, task.id),
                     fmt::format("{}\n{}", question.question, hint), notify_program);
    } else if (task.status == "blocked") {
        loop::notify(fmt::format("velto: {} task {} is blocked", repo, task.id),
                     fmt::format("{}\nreopen: the vantrel's human pane, or `velto task retry {} {}`",
                                 records::one_line(task.note, kBlockedNoteChars), repo, task.id),
                     notify_program);
    }
}

// The task's new status, its notification and its subtasks.
void finish_task(RunContext& context, bool merged, std::string_view notify_program) {
    const auto& home = context.workspace->home;
    auto& task = *context.task;
    auto& record = context.record;

    auto lines = subtask_lines(context.final_text);
    if (!lines.empty()) {
        auto list = tasks::read_tasks(home, context.repo);
        unsigned depth = tasks::task_depth(task.id, list.tasks).value_or(1);
        if (depth >= kSubtaskDepthCap) {
            records::append_run_log(
                context.run_dir, fmt::format("SUBTASK: lines ignored — task {} is already at depth {} (cap {})",
                                             task.id, depth, kSubtaskDepthCap));
            lines.clear();
        }
    }

    auto saved = tasks::apply_run_outcome(home, context.repo, task, record, context.last_gate_passed.value_or(false),
                                          context.final_text, !lines.empty(), merged);
    if (!saved)
        records::append_run_log(context.run_dir,
                                fmt::format("task {}: could not be updated ({})", task.id, saved.error().render()));
    else
        records::append_run_log(context.run_dir, fmt::format("task {} → {}", task.id, task.status));

    notify_task_needs_operator(context, task, notify_program);

    if (!lines.empty()) {
        auto filed = file_subtasks(home, context.repo, context.run_dir, record, task, lines);
        if (!filed.empty()) {
            record.subtasks_filed = filed;
            records::append_run_log(context.run_dir, fmt::format("task {} now waits on its subtasks", task.id));
        }
    }
}

}  // namespace

Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo) {
    return drive_run(std::move(settings), workspace, repo, git::GitEnv{}, "osascript");
}

Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo, const git::GitEnv& git_env,
                                     std::string_view notify_program) {
    if (!workspace::repo_has_checkout(workspace, repo))
        return fail("no such repository `{}` — add it with `velto add {}`", repo, repo);

    auto lock = TRY(acquire_run_lock(workspace.home, repo));

    std::string run_id = settings.run_id ? *settings.run_id : new_run_id();
    auto run_dir = workspace::run_dir(workspace.home, run_id);
    TRY_CTX(files::create_dirs(run_dir), fmt::format("creating {}", run_dir.string()));

    std::optional<tasks::Task> task = settings.task;
    std::string model = !text::is_blank(settings.model) ? settings.model : task ? task->model : "";
    std::string effort = task ? task->effort : "unknown";
    Ladder ladder = new_ladder(settings.ladder, effort, model);
    std::string prompt = !text::is_blank(settings.prompt) ? settings.prompt : task ? task->title : "";

    auto record = records::new_run_record(run_id, repo, run_mode_name(settings.mode), prompt, settings.gate,
                                          current_model(ladder));
    if (task) {
        record.task = task->id;
        record.task_kind = task->kind;
        record.task_effort = task->effort;
    }
    TRY(records::write_run_record(record, run_dir));

    if (task) {
        auto marked = tasks::mark_task_doing(workspace.home, repo, *task, run_id);
        if (!marked)
            records::append_run_log(run_dir, fmt::format("task {} could not be marked doing ({})", task->id,
                                                         marked.error().render()));
    }

    RunContext context;
    context.settings = std::move(settings);
    context.repo = std::string(repo);
    context.record = std::move(record);
    context.run_dir = run_dir;
    context.clone_dir = run_dir / std::string(repo);
    context.ladder = std::move(ladder);
    context.task = std::move(task);
    context.workspace = &workspace;
    context.git_env = git_env;

    auto outcome = run_engine(context);

    auto& rec = context.record;
    rec.escalations = context.ladder.escalations;
    settle_status(context, outcome);
    rec.iteration = context.iterations;
    rec.commits = context.commits;
    rec.cost_usd = context.cost_usd;
    rec.pushed = context.pushed;
    rec.final_text = context.final_text;
    rec.ended_at = time::now_rfc3339_precise();
    TRY(records::write_run_record(rec, run_dir));

    bool merged = false;
    if (context.settings.auto_merge && context.pushed && rec.status == "passed") {
        merged = auto_merge_run(context);
        TRY(records::write_run_record(rec, run_dir));
    }
    if (!merged && context.settings.pr && rec.remote_pushed && rec.status == "passed") {
        open_review_request(context);
        TRY(records::write_run_record(rec, run_dir));
    }

    if (context.task) finish_task(context, merged, notify_program);

    auto proposals = file_next_proposals(workspace.home, repo, run_dir, rec, context.final_text);
    if (!proposals.empty()) rec.next_filed = proposals;

    TRY(records::write_run_record(rec, run_dir));

    auto ledger = records::append_run_ledger(workspace::reports_dir(workspace.home), rec);
    if (!ledger) records::append_run_log(run_dir, fmt::format("report line could not be written: {}",
                                                              ledger.error().chain.front()));
    release_run_lock(lock);
    return rec;
}

}  // namespace velto::run
