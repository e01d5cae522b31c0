#include "run/driver.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "git/runner.h"
#include "records/run_log.h"
#include "run/context.h"
#include "run/engine.h"
#include "run/outcome.h"
#include "run/run_lock.h"
#include "run/run_processes.h"
#include "run/settle.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {

namespace {

// Writes the run's first record into its new folder; the folder goes again when it cannot be written.
Status write_first_record(const records::RunRecord& record, const std::filesystem::path& run_dir) {
    if (auto written = records::write_run_record(record, run_dir); !written) {
        // Nothing of the run exists yet: its directory goes too. Removing fails harmlessly when something
        // is in it after all; gc removes an empty one that stays.
        (void)::rmdir(run_dir.c_str());
        return std::unexpected(std::move(written.error()));
    }
    return {};
}

// Marks the run's task doing. From here on the copy is the task as this run wrote it: the run's end applies
// its own changes against it. Not marked, the task is as it was read; the run's log says why.
void mark_doing(const std::filesystem::path& home, std::string_view repo, tasks::Task& task,
                const std::string& run_id, const std::filesystem::path& run_dir) {
    auto marked = tasks::mark_task_doing(home, repo, task, run_id);
    if (!marked)
        records::append_run_log(
            run_dir, fmt::format("task {} could not be marked doing ({})", task.id, marked.error().render()));
    else if (marked->left == tasks::SaveLeft::Deleted)
        records::append_run_log(run_dir, tasks::describe_task_save(*marked));
}

// The run under its lock: from the settings to the final record and the ledger line.
Result<records::RunRecord> run_to_record(RunSettings settings, const workspace::Workspace& workspace,
                                         std::string_view repo, const git::GitEnv& git_env,
                                         std::string_view notify_program, const StopAt& stop_at) {
    if (!settings.checkout_seen && !checkout_found(settings.checkout_config, workspace, repo, git_env))
        return fail("no such repository `{}` — add it with `velto add {}`", repo, repo);

    auto lock = TRY(acquire_run_lock(workspace.home, repo));

    std::string run_id = settings.run_id ? *settings.run_id : new_run_id();
    auto run_dir = workspace::run_dir(workspace.home, run_id);
    TRY_CTX(files::create_dirs(run_dir), fmt::format("creating {}", run_dir.string()));

    // The one copy of the task: marked doing here, read by the engine, given its new status at the end.
    std::optional<tasks::Task>& task = settings.task;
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
    TRY(write_first_record(record, run_dir));
    if (task) mark_doing(workspace.home, repo, *task, run_id, run_dir);

    RunContext context;
    context.settings = std::move(settings);
    context.repo = std::string(repo);
    context.record = std::move(record);
    context.run_dir = run_dir;
    context.clone_dir = workspace::run_clone_dir(workspace.home, run_id, repo);
    context.ladder = std::move(ladder);
    context.workspace = &workspace;
    context.git_env = git_env;
    // Every child of the run carries its id, and so does whatever those start.
    context.git_env.edits.push_back(run_marker(run_id));
    DrivenRun driven(run_id);

    auto outcome = run_engine(context);
    // Nothing of the run outlives its engine: no process of the model's is left to hold the task files'
    // lock, or anything else, while the run's end writes. Where something may still be alive, or velto
    // cannot tell, the run does not pass: its clone is kept and its task blocked, as for a clone that
    // fails its check. A run that already failed in an error keeps that error as its detail.
    if (!end_run_processes(context)) {
        if (auto fault = clone_refusal(context)) {
            Error refused = refuse_clone(context, *fault);
            if (outcome) outcome = std::unexpected(std::move(refused));
        }
    }
    TRY(finish_drive(context, outcome, notify_program, stop_at));
    return std::move(context.record);
}

}  // namespace

Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo) {
    return drive_run(std::move(settings), workspace, repo, git::GitEnv{}, "osascript");
}

Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo, const git::GitEnv& git_env,
                                     std::string_view notify_program, const RunFn& stand_in,
                                     const StopAt& stop_at) {
    if (stand_in) {
        auto record = TRY(stand_in(std::move(settings), workspace, repo));
        record_run_outcome(workspace.home, repo, record, notify_program);
        return record;
    }
    // The task's memory is part of the drive: written before the task's status, under the lock.
    auto record = TRY(run_to_record(std::move(settings), workspace, repo, git_env, notify_program, stop_at));
    notify_finished_run(record, notify_program);
    return record;
}

}  // namespace velto::run
