/*
 * Turns the loop's choices for one repository run into settled run settings and drives the run.
 * loop_run_settings fills run overrides from the operator config, the repo's stanza and the
 * optional task, then defers to run::settle_run_settings. run_repo_triage chains that with a fresh
 * run id and drive_loop_run, which refuses to start without a gate and labels the run's log lines
 * with the run id and repo. create_task files a new task and returns its path.
 */
#include "loop/loop_settings.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "records/run_log.h"
#include "run/driver.h"
#include "run/settle.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::loop {

namespace {

// Run budgets by task effort: "small" gets 5, "large" 30, and any other effort or no task at all
// gets 12.
constexpr double kSmallBudgetUsd = 5.0;
constexpr double kLargeBudgetUsd = 30.0;
constexpr double kDefaultBudgetUsd = 12.0;

// Triage never auto-merges, and neither does a repo with no stanza. merge = "auto" merges every
// run; otherwise only a task whose kind exactly matches an entry of merge_kinds does, so a run
// without a task needs "auto".
bool settles_auto_merge(const std::optional<tasks::Task>& task, const workspace::Repo* stanza,
                        run::RunMode mode) {
    if (mode == run::RunMode::Triage || !stanza) return false;
    if (stanza->merge == "auto") return true;
    if (!task) return false;
    for (const auto& kind : stanza->merge_kinds)
        if (kind == task->kind) return true;
    return false;
}

}  // namespace

Result<std::optional<records::RunRecord>> drive_loop_run(const workspace::Workspace& workspace,
                                                         std::string_view repo, std::string_view run_id,
                                                         run::RunSettings settings,
                                                         std::shared_ptr<run::GateSlots> gate_slots,
                                                         std::string_view what, const RunHooks& hooks) {
    const std::string label = round_label(run_id, repo);
    // A blank gate is not an error: the run is skipped with a warning and an empty record, so the
    // caller gets neither a record nor a failure.
    if (text::is_blank(settings.gate)) {
        log::warn(log::target::queue, fmt::format("{} {}", label, kNoGateWarning));
        return std::optional<records::RunRecord>{};
    }
    settings.gate_slots = std::move(gate_slots);
    settings.run_id = std::string(run_id);
    settings.checkout_seen = hooks.checkout_seen;

    log::info(log::target::queue, fmt::format("{} {}", label, what));
    // Runs of a pass go side by side: every line the run logs carries the label too.
    records::RunLogLabel labelled(workspace::run_dir(workspace.home, run_id), label);
    auto record = TRY(run::drive_run(std::move(settings), workspace, repo, hooks.git_env,
                                     hooks.notify_program, hooks.drive));
    return std::optional(std::move(record));
}

double effort_budget_usd(const std::optional<tasks::Task>& task) {
    if (!task) return kDefaultBudgetUsd;
    // The effort is trimmed but compared case-sensitively: " small " gets the small budget, while
    // "Small" gets the default.
    auto effort = text::trim(task->effort);
    if (effort == "small") return kSmallBudgetUsd;
    if (effort == "large") return kLargeBudgetUsd;
    return kDefaultBudgetUsd;
}

Result<run::RunSettings> loop_run_settings(std::optional<tasks::Task> task,
                                           const workspace::Workspace& workspace,
                                           const workspace::Operator& config, std::string_view repo,
                                           std::string_view prompt, std::string_view gate_override,
                                           run::RunMode mode, const git::GitEnv& git_env) {
    const workspace::Repo* stanza = nullptr;
    // A repo missing from the config leaves `stanza` null, which means no auto-merge and no stanza
    // gate timeout.
    if (auto it = config.repos.find(std::string(repo)); it != config.repos.end()) stanza = &it->second;

    // The loop's choices; the run's settings are then settled as for every other run.
    run::RunOverrides overrides;
    overrides.mode = mode;
    overrides.prompt = std::string(prompt);
    overrides.gate = std::string(text::trim(gate_override));
    overrides.stanza_gate = true;
    // Only a task run reads the repo's task state, and it does so afresh on each call, to carry
    // over the model last used for that task.
    if (task) {
        auto state = tasks::load_task_state(workspace.home, repo);
        overrides.last_model = tasks::task_memory_of(state, task->id).last_model;
    }
    // A review request does not push the branch by itself here: only `[remote].push` does.
    overrides.push_remote = config.remote.push;
    overrides.pr_pushes = false;
    overrides.auto_merge = settles_auto_merge(task, stanza, mode);
    overrides.budget_usd = effort_budget_usd(task);
    overrides.turn_timeout_secs = config.daemon.turn_timeout_secs;
    if (stanza) overrides.gate_timeout_secs = stanza->gate_timeout_secs;
    overrides.sandbox = true;
    // The task is moved in last, after settles_auto_merge and effort_budget_usd have read it
    // above. Moving it earlier would leave them reading a moved-from task.
    overrides.task = std::move(task);

    return run::settle_run_settings(workspace, &config, repo, std::move(overrides), {}, git_env);
}

// For run id "r1" and repo "api" this gives "[r1] api:", the prefix drive_loop_run puts before its
// log lines.
std::string round_label(std::string_view run_id, std::string_view repo) {
    return fmt::format("[{}] {}:", run_id, repo);
}

Result<std::optional<records::RunRecord>> run_repo_triage(const workspace::Workspace& workspace,
                                                          const workspace::Operator& config,
                                                          std::string_view repo, std::string_view focus,
                                                          std::string_view gate_override,
                                                          std::shared_ptr<run::GateSlots> gate_slots,
                                                          const RunHooks& hooks) {
    // Triage has no task, so its settings get no task memory, no auto-merge and the default
    // budget.
    const std::string run_id = run::new_run_id();
    auto settings = TRY(loop_run_settings(std::nullopt, workspace, config, repo, focus, gate_override,
                                          run::RunMode::Triage, hooks.git_env));
    return drive_loop_run(workspace, repo, run_id, std::move(settings), std::move(gate_slots), "triage",
                          hooks);
}

Result<std::string> create_task(const workspace::Workspace& workspace, std::string_view repo,
                                tasks::Task& task) {
    // A task refused before it got an id (a full store) has none to name.
    auto path =
        TRY_CTX(tasks::file_new_task(workspace.home, repo, task),
                task.id.empty() ? std::string("filing a new task") : fmt::format("filing task {}", task.id));
    // The task is passed by reference so filing can give it its id, which the caller then sees.
    return path.string();
}

}  // namespace velto::loop
