#include "loop/loop_settings.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "git/files_at.h"
#include "git/forge.h"
#include "git/sync.h"
#include "loop/notify.h"
#include "run/driver.h"
#include "run/ladder.h"
#include "tasks/memory.h"
#include "tasks/store.h"

namespace velto::loop {

namespace {

constexpr double kSmallBudgetUsd = 5.0;
constexpr double kLargeBudgetUsd = 30.0;
constexpr double kDefaultBudgetUsd = 12.0;
constexpr std::uint64_t kDefaultGateTimeoutSecs = 1800;

// The first non-blank source, trimmed; empty when every one is blank.
std::string settle_gate(const std::optional<tasks::Task>& task, const workspace::Repo* stanza,
                        const workspace::Workspace& workspace, std::string_view repo, std::string_view gate_override,
                        const git::GitEnv& git_env) {
    if (!text::is_blank(gate_override)) return std::string(text::trim(gate_override));
    if (task && !text::is_blank(task->gate)) return std::string(text::trim(task->gate));
    if (stanza && !text::is_blank(stanza->gate)) return std::string(text::trim(stanza->gate));
    return std::string(text::trim(git::infer_gate(workspace, repo, git_env)));
}

bool settles_auto_merge(const std::optional<tasks::Task>& task, const workspace::Repo* stanza, run::RunMode mode) {
    if (mode == run::RunMode::Triage || !stanza) return false;
    if (stanza->merge == "auto") return true;
    if (!task) return false;
    for (const auto& kind : stanza->merge_kinds)
        if (kind == task->kind) return true;
    return false;
}

}  // namespace

Result<records::RunRecord> drive_with(const RunHooks& hooks, run::RunSettings settings,
                                      const workspace::Workspace& workspace, std::string_view repo) {
    if (hooks.drive) return hooks.drive(std::move(settings), workspace, repo);
    return run::drive_run(std::move(settings), workspace, repo, hooks.git_env, hooks.notify_program);
}

double effort_budget_usd(const std::optional<tasks::Task>& task) {
    if (!task) return kDefaultBudgetUsd;
    auto effort = text::trim(task->effort);
    if (effort == "small") return kSmallBudgetUsd;
    if (effort == "large") return kLargeBudgetUsd;
    return kDefaultBudgetUsd;
}

run::RunSettings loop_run_settings(std::optional<tasks::Task> task, const workspace::Workspace& workspace,
                                   const workspace::Operator& config, std::string_view repo,
                                   std::string_view prompt, std::string_view gate_override, run::RunMode mode,
                                   const git::GitEnv& git_env) {
    const workspace::Repo* stanza = nullptr;
    if (auto it = config.repos.find(std::string(repo)); it != config.repos.end()) stanza = &it->second;

    std::string gate = settle_gate(task, stanza, workspace, repo, gate_override, git_env);
    auto url = git::repo_remote_url(workspace, repo, &config, git_env);

    run::LadderConfig ladder = run::configured_ladder(config, repo, mode);
    if (task) {
        auto state = tasks::load_task_state(workspace.home, repo);
        auto memory = tasks::task_memory_of(state, task->id);
        if (!memory.last_model.empty()) ladder.last_model = memory.last_model;
    }

    run::RunSettings settings = run::default_run_settings();
    settings.prompt = std::string(prompt);
    settings.gate = std::move(gate);
    settings.model.clear();
    settings.ladder = std::move(ladder);
    settings.siblings = stanza ? stanza->siblings : std::vector<std::string>{};
    settings.budget_usd = effort_budget_usd(task);
    settings.auto_merge = settles_auto_merge(task, stanza, mode);
    settings.task = std::move(task);
    settings.push_remote = url && config.remote.push ? url : std::nullopt;
    settings.sync_remote = url && config.remote.sync ? url : std::nullopt;
    settings.run_id.reset();
    settings.turn_timeout_secs = config.daemon.turn_timeout_secs;
    settings.gate_timeout_secs =
        stanza && stanza->gate_timeout_secs ? *stanza->gate_timeout_secs : kDefaultGateTimeoutSecs;
    settings.gate_slots.reset();
    settings.sandbox = true;
    settings.pr = stanza && stanza->pr;
    settings.host = url ? std::optional(git::forge_for_repo(&config, repo, *url)) : std::nullopt;
    settings.mode = mode;
    return settings;
}

std::string round_label(std::string_view run_id, std::string_view repo) {
    return fmt::format("[{}] {}:", run_id, repo);
}

Result<std::optional<records::RunRecord>> run_repo_triage(const workspace::Workspace& workspace,
                                                          const workspace::Operator& config, std::string_view repo,
                                                          std::string_view focus, std::string_view gate_override,
                                                          std::shared_ptr<run::GateSlots> gate_slots,
                                                          const RunHooks& hooks) {
    std::string run_id = run::new_run_id();
    std::string label = round_label(run_id, repo);

    auto settings = loop_run_settings(std::nullopt, workspace, config, repo, focus, gate_override,
                                      run::RunMode::Triage, hooks.git_env);
    if (text::is_blank(settings.gate)) {
        log::warn(log::target::queue, fmt::format("{} {}", label, kNoGateWarning));
        return std::optional<records::RunRecord>{};
    }
    settings.gate_slots = std::move(gate_slots);
    settings.run_id = run_id;

    log::info(log::target::queue, fmt::format("{} triage", label));
    auto record = TRY(drive_with(hooks, std::move(settings), workspace, repo));
    notify_run_outcome(record, hooks.notify_program);
    return std::optional(std::move(record));
}

Result<std::string> create_task(const workspace::Workspace& workspace, std::string_view repo, tasks::Task& task) {
    auto path = TRY_CTX(tasks::file_new_task(workspace.home, repo, task), fmt::format("filing task {}", task.id));
    return path.string();
}

}  // namespace velto::loop
