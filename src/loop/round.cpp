/*
 * Keeps a repository's task list in step with its runs, then makes at most one run per call.
 * reconcile_tasks reads the list, leaves any `doing` task whose run is still running or not yet
 * settled to that run's driver or the stale sweep, closes one whose recorded run landed, reopens
 * the rest, and turns `review` tasks whose branch no longer waits into `done`. work_next_task
 * reconciles first, then walks the queue repeatedly: each free task that intake holds back is
 * handed to a person and the list is reread. The first free task intake accepts becomes the
 * settings for the run that drive_loop_run makes.
 */
#include "loop/round.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "loop/queue.h"
#include "records/run_list.h"
#include "run/reap.h"
#include "run/settings.h"
#include "tasks/intake.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::loop {

namespace {

// Each line goes to the queue log target, prefixed with the round's label.
void log_info(std::string_view label, std::string_view line) {
    log::info(log::target::queue, fmt::format("{} {}", label, line));
}

void log_warn(std::string_view label, std::string_view line) {
    log::warn(log::target::queue, fmt::format("{} {}", label, line));
}

// The task's run is running and its driving process is the one that started it.
bool task_run_alive(const std::filesystem::path& home, std::string_view run_id) {
    // An empty or ill-formed `run` counts as not alive without any run directory being read.
    if (!run::is_run_id(run_id)) return false;
    auto record = records::read_run_record(workspace::run_dir(home, run_id));
    // Both are needed: a record still marked running whose driver process is gone is not alive.
    return record && record->status == records::RunStatus::Running && records::is_run_live(*record);
}

// Hands the task to a person; true when that was saved.
bool hand_to_person(const workspace::Workspace& workspace, std::string_view repo, std::string_view label,
                    tasks::Task task, const tasks::IntakeHold& hold, const RunHooks& hooks) {
    // The edit is applied by change_task to the task as it stands in the store; a failed save
    // leaves the task where it was.
    auto saved = tasks::change_task(workspace.home, repo, task, [&](tasks::Task& mine) {
        mine.assignee = "human";
        mine.note = fmt::format("intake: {}", hold.message);
        mine.updated = time::rfc3339_z(hooks.now());
    });
    if (!saved) {
        log_warn(label, fmt::format("task {} could not be rerouted ({})", task.id, saved.error().render()));
        return false;
    }
    // A save that left the task deleted is still a finished hand-off: the save's own description
    // is logged instead.
    if (saved->left == tasks::SaveLeft::Deleted) {
        log_info(label, tasks::describe_task_save(*saved));
        return true;
    }
    log_info(label, fmt::format("task {} handed to a person before a run — {}: {}", task.id,
                                tasks::intake_reason_word(hold.reason), hold.message));
    return true;
}

// Null for a repository without a stanza in the operator config.
const workspace::Repo* stanza_of(const workspace::Operator& config, std::string_view repo) {
    auto it = config.repos.find(std::string(repo));
    return it == config.repos.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> reconcile_tasks(const workspace::Workspace& workspace, std::string_view repo,
                                         const git::GitEnv& git_env) {
    std::vector<std::string> lines;
    auto list = tasks::read_tasks(workspace.home, repo);
    for (auto& task : list.tasks) {
        if (task.status == tasks::TaskStatus::Doing) {
            // A live run keeps its `doing` task as it is.
            if (task_run_alive(workspace.home, task.run)) continue;
            // "?" only stands in the log line for a task with no run recorded.
            std::string run_id = task.run.empty() ? "?" : task.run;
            std::optional<records::RunRecord> record;
            if (run::is_run_id(task.run)) {
                if (auto read = records::read_run_record(workspace::run_dir(workspace.home, task.run)))
                    record = std::move(*read);
            }
            // A run still marked running whose driver is gone is the stale sweep's to settle: it knows
            // whether the task is to be blocked on work left in the clone, and tries again when it cannot
            // write. Reopening it here would run the task a second time.
            if (record && record->status == records::RunStatus::Running) continue;
            // So is a finished run whose driver has not yet given the task its status: the driver does,
            // or the sweep once the driver is gone.
            std::error_code ec;
            if (record &&
                std::filesystem::exists(records::own_run_file(workspace::run_dir(workspace.home, task.run),
                                                              records::kOutcomePendingFile),
                                        ec))
                continue;
            // Work that landed on the default branch is done, even when its driver did not live to say so.
            if (record && record->task == task.id) {
                if (auto landed = run::landed_on(workspace.home, *record, git_env)) {
                    auto closed = run::close_landed_task(workspace.home, repo, task, *record);
                    // The task is settled here whether or not this close was saved, so it is never
                    // reopened in the same pass.
                    if (closed && closed->left == tasks::SaveLeft::Saved)
                        lines.push_back(
                            fmt::format("{}: doing → done (run {} landed on {})", task.id, run_id, *landed));
                    continue;
                }
            }
            // Read before the checks above: what someone changed meanwhile (a close included) stands.
            auto reopened =
                tasks::change_task_status(workspace.home, repo, task, tasks::TaskStatus::Open, "");
            if (reopened && reopened->left == tasks::SaveLeft::Saved)
                lines.push_back(fmt::format("{}: doing → open (run {} is not alive)", task.id, run_id));
        } else if (task.status == tasks::TaskStatus::Review && !task.branch.empty()) {
            // The header's rules apply: a branch that no longer resolves does not wait, so its
            // task becomes `done` too.
            if (branch_awaiting_merge(workspace, repo, task.branch, git_env)) continue;
            std::string branch = task.branch;
            auto closed = tasks::change_task_status(workspace.home, repo, task, tasks::TaskStatus::Done, "");
            if (closed && closed->left == tasks::SaveLeft::Saved)
                lines.push_back(fmt::format("{}: review → done (branch {} landed)", task.id, branch));
        }
    }
    return lines;
}

Result<std::optional<records::RunRecord>> work_next_task(const workspace::Workspace& workspace,
                                                         const workspace::Operator& config,
                                                         std::string_view repo,
                                                         std::shared_ptr<run::GateSlots> gate_slots,
                                                         const RunHooks& hooks) {
    // The run id exists before any run, so every log line of the round, reconcile's included,
    // carries the same label.
    const std::string run_id = run::new_run_id();
    const std::string label = round_label(run_id, repo);

    // Reconciling first lets the walk see tasks just reopened or closed.
    for (const auto& line : reconcile_tasks(workspace, repo, hooks.git_env)) log_info(label, line);

    auto list = load_task_list(workspace, repo);
    for (const auto& problem : list.problems) log_warn(label, problem);

    const auto state = tasks::load_task_state(workspace.home, repo);
    const auto registered = workspace::registered_repo_names(workspace);
    const workspace::Repo* stanza = stanza_of(config, repo);
    // No stanza gives intake empty content.
    const std::vector<std::string> content = stanza ? stanza->content : std::vector<std::string>{};

    QueuePick pick;
    // Each walk that does not stop hands one task to a person and rereads the list, so one walk
    // per task plus one keeps the loop finite whatever the reread list holds. With 3 tasks: at
    // most 4 walks, three hand-offs and a last walk that finds nothing.
    const std::size_t walks = list.tasks.size() + 1;
    for (std::size_t walk = 0; walk < walks; ++walk) {
        pick = pick_next_task(workspace, repo, list.tasks, state, config, hooks.git_env, hooks.now);
        if (!pick.task) break;
        auto hold = tasks::intake_verdict(*pick.task, repo, registered, content);
        if (!hold) break;
        // A hand-off that could not be saved ends the round without a run rather than trying the
        // next task.
        if (!hand_to_person(workspace, repo, label, *pick.task, *hold, hooks)) {
            pick.task.reset();
            break;
        }
        pick.task.reset();
        // Only the list is reread; `state` stays as loaded before the walks.
        list = load_task_list(workspace, repo);
    }
    // Only the last walk's held tasks are logged.
    for (const auto& line : pick.held) log_info(label, fmt::format("skipped {}", line));
    // Nothing runnable is an empty result, not an error.
    if (!pick.task) return std::optional<records::RunRecord>{};

    tasks::Task task = std::move(*pick.task);
    // Built before `task` is moved into the settings.
    const std::string announce = fmt::format("task {} — {}", task.id, task.title);
    // An error building the settings returns at once, before any run is driven.
    auto settings = TRY(loop_run_settings(std::move(task), workspace, config, repo, "", "",
                                          run::RunMode::Task, hooks.git_env));
    return drive_loop_run(workspace, repo, run_id, std::move(settings), std::move(gate_slots), announce,
                          hooks);
}

}  // namespace velto::loop
