#include "run/outcome.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "records/ledger.h"
#include "records/one_line.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "run/followups.h"
#include "run/markers.h"
#include "run/notify.h"
#include "run/review.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/questions.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {

namespace {

constexpr std::size_t kDetailChars = 500;
constexpr unsigned kSubtaskDepthCap = 3;
constexpr std::size_t kBlockedNoteChars = 200;

void log_line(const RunContext& context, std::string_view line) {
    records::append_run_log(context.run_dir, line);
}

// Writes the record as it stands, still running: the final status is written only once the run has
// logged its last line.
Status write_in_progress(const RunContext& context) {
    records::RunRecord progress = context.record;
    progress.status = records::RunStatus::Running;
    progress.ended_at.reset();
    return records::write_run_record(progress, context.run_dir);
}

// The run's status and one-line summary, from what the engine returned.
void settle_status(RunContext& context, const Result<records::RunStatus>& outcome) {
    auto& record = context.record;
    if (!outcome) {
        std::string chain = outcome.error().render();
        record.status = records::RunStatus::Failed;
        record.detail = text::take_chars(chain, kDetailChars);
        log_line(context, fmt::format("run failed: {}", chain));
        return;
    }
    record.status = *outcome;
    if (*outcome == records::RunStatus::Misconfigured)
        record.detail = "the gate fails on the environment, not the code — see velto doctor";
    else
        record.detail =
            fmt::format("{} commits, {} iterations", context.record.commits, context.record.iteration);
    if (!record.verdict.empty()) record.detail += fmt::format(", reported {}", record.verdict);
    if (context.ladder.escalations != 0)
        record.detail += fmt::format(", escalated {}×", context.ladder.escalations);
    if (record.context_pressure_turns != 0)
        record.detail += fmt::format(", {} turn(s) near context limit", record.context_pressure_turns);
}

// Asks the operator for help when the run left its task paused or blocked.
void notify_task_needs_operator(const RunContext& context, const tasks::Task& task,
                                std::string_view notify_program) {
    const std::string& repo = context.repo;
    if (task.status == tasks::TaskStatus::Paused) {
        auto question = tasks::parse_needs(task.note);
        auto choices = tasks::needs_choices(question);
        std::string hint =
            choices.empty()
                ? fmt::format(
                      "answer: velto task edit {} {} (write it in the body), then `velto task resume {} {}`",
                      repo, task.id, repo, task.id)
                : fmt::format(
                      "answer: one of {} — the vantrel's human pane, or `velto task resume {} {}` after "
                      "writing it "
                      "in the body",
                      text::join(choices, " / "), repo, task.id);
        notify(fmt::format("velto: {} task {} needs you", repo, task.id),
               fmt::format("{}\n{}", question.question, hint), notify_program);
    } else if (task.status == tasks::TaskStatus::Blocked) {
        notify(fmt::format("velto: {} task {} is blocked", repo, task.id),
               fmt::format("{}\nreopen: the vantrel's human pane, or `velto task retry {} {}`",
                           records::one_line(task.note, kBlockedNoteChars), repo, task.id),
               notify_program);
    }
}

// The SUBTASK: lines of the run's final message that the task may still split into, after the depth cap.
std::vector<FollowUp> capped_subtask_lines(const RunContext& context) {
    const auto& task = *context.settings.task;
    auto lines = subtask_lines(context.record.final_text);
    if (!lines.empty()) {
        auto list = tasks::read_tasks(context.workspace->home, context.repo);
        unsigned depth = tasks::task_depth(task.id, list.tasks).value_or(1);
        if (depth >= kSubtaskDepthCap) {
            log_line(context, fmt::format("SUBTASK: lines ignored — task {} is already at depth {} (cap {})",
                                          task.id, depth, kSubtaskDepthCap));
            lines.clear();
        }
    }
    return lines;
}

// The task's new status, its notification and its subtasks. False while the task is owed its status: its
// file could not be read, merged or written, and stays as it was for the sweep to settle once it reads.
[[nodiscard]] bool finish_task(RunContext& context, const std::vector<FollowUp>& lines,
                               const OwedOutcome& owed, std::string_view notify_program) {
    const auto& home = context.workspace->home;
    auto& task = *context.settings.task;
    auto& record = context.record;

    // The task as the run marked it doing: what it changes is applied to the file as it is now, so an edit
    // or a close made while the run worked stands.
    auto saved =
        tasks::apply_run_outcome(home, context.repo, task, record, owed.passed, context.record.final_text,
                                 owed.subtask_lines, owed.merged, {}, owed.work_kept);
    if (!saved) {
        // Its subtasks wait with it: the sweep files them once it has given the task its status.
        records::append_run_warning(
            context.run_dir, fmt::format("task {} is not given its status yet: {} — the next sweep gives it",
                                         task.id, saved.error().render()));
        return false;
    }
    log_line(context, tasks::describe_task_save(*saved));
    // A task deleted while the run worked it stays deleted: nothing is filed under its id.
    if (saved->left == tasks::SaveLeft::Deleted) return true;
    notify_task_needs_operator(context, saved->task, notify_program);

    if (!lines.empty()) {
        auto filed = file_subtasks(home, context.repo, context.run_dir, record, task, lines);
        if (!filed.empty()) {
            record.subtasks_filed = filed;
            if (saved->left == tasks::SaveLeft::Saved)
                log_line(context, fmt::format("task {} now waits on its subtasks", task.id));
        }
    }
    return true;
}

}  // namespace

bool task_deleted(const std::filesystem::path& home, std::string_view repo, std::string_view id) {
    auto now = tasks::read_task_now(home, repo, id);
    // A file that carries the id but does not read is the task still.
    return now && !*now;
}

namespace {

const char* step_name(AfterRunStep step) {
    switch (step) {
        case AfterRunStep::FinalRecord:
            return "the final record";
        case AfterRunStep::Memory:
            return "the task's memory";
        case AfterRunStep::TaskStatus:
            return "the task's new status";
        case AfterRunStep::FollowUps:
            return "the follow-ups";
        case AfterRunStep::Ledger:
            return "the ledger line";
    }
    return "?";
}

// Writes a flag file of the run's directory whole or not at all, logging a failure: the driver goes on,
// and only a kill before it is done loses what the flag would have had the sweep complete.
[[nodiscard]] bool flag(const RunContext& context, std::string_view name, std::string_view content) {
    const auto path = context.run_dir / std::string(name);
    auto flagged = files::write_file_atomic(path, content);
    if (!flagged)
        log_line(context,
                 fmt::format("{} could not be written: {}", path.string(), flagged.error().render()));
    return flagged.has_value();
}

}  // namespace

std::string render_owed_outcome(const OwedOutcome& owed) {
    nlohmann::json json = {{"passed", owed.passed},
                           {"subtask_lines", owed.subtask_lines},
                           {"merged", owed.merged},
                           {"work_kept", owed.work_kept}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<OwedOutcome> parse_owed_outcome(std::string_view text) {
    try {
        auto json = nlohmann::json::parse(text);
        OwedOutcome owed;
        owed.passed = json.at("passed").get<bool>();
        owed.subtask_lines = json.at("subtask_lines").get<bool>();
        owed.merged = json.at("merged").get<bool>();
        // A flag written before the run said where its work stays has no such member.
        if (auto kept = json.find("work_kept"); kept != json.end()) owed.work_kept = kept->get<std::string>();
        return owed;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

namespace {

// The record's final status, summary and end.
void settle_record(RunContext& context, const Result<records::RunStatus>& outcome) {
    auto& rec = context.record;
    rec.escalations = context.ladder.escalations;
    settle_status(context, outcome);
    rec.ended_at = time::now_rfc3339_precise();
    if (records::work_unpushed(rec))
        log_line(context,
                 fmt::format("{} commit(s) reached no branch outside this run's clone — they stay in {}",
                             rec.commits, context.clone_dir.string()));
}

// Lands a passed run's pushed branch (auto-merge), else opens its review request, each followed by the
// record still running. True when the branch was merged. `written` holds the first record write that
// failed; nothing is done after it.
bool hand_over_work(RunContext& context, Status& written) {
    const auto& rec = context.record;
    bool merged = false;
    if (written && context.settings.auto_merge && rec.pushed && rec.status == records::RunStatus::Passed) {
        merged = auto_merge_run(context);
        written = write_in_progress(context);
    }
    if (written && !merged && context.settings.pr && rec.remote_pushed &&
        rec.status == records::RunStatus::Passed) {
        open_review_request(context);
        written = write_in_progress(context);
    }
    return merged;
}

// The flags of what the rest of the drive owes, once raised: the outcome flag until the task has its status
// and the follow-ups are filed, the ledger flag until the ledger line is written.
struct OwedFlags {
    std::filesystem::path outcome, ledger;
    bool outcome_flagged = false, ledger_flagged = false;
};

OwedFlags raise_owed_flags(const RunContext& context, const OwedOutcome& owed) {
    return {context.run_dir / std::string(records::kOutcomePendingFile),
            context.run_dir / std::string(records::kLedgerPendingFile),
            flag(context, records::kOutcomePendingFile, render_owed_outcome(owed)),
            flag(context, records::kLedgerPendingFile, "")};
}

// The run in its task's memory; a task deleted while the run worked it gets none: the id is free for a new
// task.
void record_in_memory(const RunContext& context) {
    const auto& home = context.workspace->home;
    if (context.settings.task && !task_deleted(home, context.repo, context.settings.task->id))
        tasks::record_task_outcome(home, context.repo, context.settings.task->id, context.record);
}

// Files the run's NEXT: proposals and writes the record that names every follow-up; the outcome flag goes
// once the task is settled too.
Status file_follow_ups(RunContext& context, bool task_settled, const OwedFlags& flags) {
    auto& rec = context.record;
    std::size_t unfiled = 0;
    auto proposals = file_next_proposals(context.workspace->home, context.repo, context.run_dir, rec,
                                         context.record.final_text, &unfiled);
    if (unfiled > 0) {
        // The sweep files them later from the record's final text, once this process is gone.
        auto flagged = files::write_file(context.run_dir / std::string(records::kFollowUpsPendingFile), "");
        if (!flagged)
            records::append_run_warning(context.run_dir, fmt::format("{} NEXT: proposal(s) are not filed: {}",
                                                                     unfiled, flagged.error().render()));
    }
    if (!proposals.empty()) rec.next_filed = proposals;
    TRY(records::write_run_record(rec, context.run_dir));
    std::error_code ec;
    // A flag that cannot be removed costs the sweep a look: the task is settled and the follow-ups named.
    if (task_settled) std::filesystem::remove(flags.outcome, ec);
    return {};
}

// Appends the run's ledger line and takes its flag down. An error when neither the line nor its flag was
// written, or when neither the task's status nor its flag was.
Status write_ledger_line(const RunContext& context, bool task_settled, const OwedFlags& flags) {
    const auto& rec = context.record;
    auto ledger = records::append_run_ledger(workspace::reports_dir(context.workspace->home), rec);
    if (!ledger) {
        log_line(context, fmt::format("report line could not be written: {}", ledger.error().chain.front()));
        if (flags.ledger_flagged)
            return {};  // the flag stays: the sweep tries again once this process is gone
        // Neither the line nor the flag that makes the sweep write it: the run ends in this error.
        return std::unexpected(
            std::move(ledger.error()).context(fmt::format("writing the report line of run {}", rec.id)));
    }
    std::error_code ec;
    // A flag that cannot be removed is harmless: the sweep finds the line and removes the flag.
    std::filesystem::remove(flags.ledger, ec);
    // Neither the task's status nor the flag that has the sweep give it: the run ends in this error.
    if (!task_settled && !flags.outcome_flagged)
        return fail("task {} is not given its status, and {} could not be written", context.settings.task->id,
                    flags.outcome.string());
    return {};
}

}  // namespace

Status finish_drive(RunContext& context, const Result<records::RunStatus>& outcome,
                    std::string_view notify_program, const StopAt& stop_at) {
    settle_record(context, outcome);
    // Until the run's outcome is settled the record says "running": a driver killed meanwhile leaves a
    // stale run that the sweep fails, with its task, its memory and its ledger line as a failed run's. The
    // first record write that fails ends the drive in an error, but the task still gets its status.
    Status written = write_in_progress(context);
    const bool merged = hand_over_work(context, written);

    const auto stopped = [&stop_at](AfterRunStep step) { return stop_at && stop_at(step); };
    const auto killed = [](AfterRunStep step) -> Status {
        return fail("the drive was stopped before {}", step_name(step));
    };
    const std::vector<FollowUp> lines =
        context.settings.task ? capped_subtask_lines(context) : std::vector<FollowUp>{};
    // A gate that passed on work the sweep could not commit delivered nothing; nor did one that passed
    // after a turn that failed before doing anything.
    const OwedOutcome owed{
        context.last_gate_passed.value_or(false) && !context.sweep_failed && !context.api_failed,
        !lines.empty(), merged, context.work_kept};

    // From the final record on, the rest is owed. While its flags stand `watch` reads on, and a driver
    // killed meanwhile leaves a finished run whose rest the sweep completes as the driver would have.
    const OwedFlags flags = raise_owed_flags(context, owed);

    if (stopped(AfterRunStep::FinalRecord)) return killed(AfterRunStep::FinalRecord);
    if (written) written = records::write_run_record(context.record, context.run_dir);

    // The memory before the task's status: a kill between them leaves the task `doing` for the sweep,
    // which records the run again without counting a second attempt.
    if (stopped(AfterRunStep::Memory)) return killed(AfterRunStep::Memory);
    record_in_memory(context);

    if (stopped(AfterRunStep::TaskStatus)) return killed(AfterRunStep::TaskStatus);
    // A task that could not be given its status keeps the outcome owed: the sweep gives it.
    const bool task_settled = !context.settings.task || finish_task(context, lines, owed, notify_program);
    if (!written) return written;

    if (stopped(AfterRunStep::FollowUps)) return killed(AfterRunStep::FollowUps);
    TRY(file_follow_ups(context, task_settled, flags));

    if (stopped(AfterRunStep::Ledger)) return killed(AfterRunStep::Ledger);
    return write_ledger_line(context, task_settled, flags);
}

void record_run_outcome(const std::filesystem::path& home, std::string_view repo,
                        const records::RunRecord& record, std::string_view notify_program) {
    if (!record.task.empty()) tasks::record_task_outcome(home, repo, record.task, record);
    notify_run_outcome(record, notify_program);
}

void notify_finished_run(const records::RunRecord& record, std::string_view notify_program) {
    notify_run_outcome(record, notify_program);
}

}  // namespace velto::run
