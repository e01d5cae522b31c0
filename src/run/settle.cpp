/*
 * Settles one run's RunSettings from the caller's RunOverrides, the operator configuration's
 * stanza for the repository, the task store and the checkout's git configuration.
 * settle_run_settings checks the mode's input first, then resolves the task, picks the gate
 * through choose_gate, reads the checkout's configuration at most once to derive the remote URL,
 * and fills defaults before clamping the numeric limits. checkout_found reuses that configuration
 * read when nothing could have changed git's repository discovery since. no_commits_yet gives the
 * message for a checkout with no commits.
 */
#include "run/settle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "git/files_at.h"
#include "git/forge.h"
#include "git/sync.h"
#include "run/ladder.h"
#include "tasks/load.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "workspace/registry.h"

namespace velto::run {

namespace {

// Bounds for the std::clamp of the budget below: a requested 0 becomes 0.01 and 250 becomes 100.
constexpr double kMinBudgetUsd = 0.01;
constexpr double kMaxBudgetUsd = 100.0;
// Upper bound of the iteration clamp, whose lower bound is 1: a requested 0 becomes 1 and 500
// becomes 100.
constexpr std::uint32_t kMaxIterationCap = 100;

}  // namespace

std::string no_commits_yet(const std::filesystem::path& checkout) {
    return fmt::format("{} has no commits yet — a run starts from its default branch: commit to it first",
                       checkout.string());
}

bool checkout_found(const std::optional<git::RemoteUrls>& config, const workspace::Workspace& workspace,
                    std::string_view repo, const git::GitEnv& git_env) {
    // The earlier read counts only when it found the repository's own settings, the git
    // environment has no edits and the program's environment does not steer discovery; in every
    // other case the registry's checkout test decides.
    if (config && config->repository && git_env.edits.empty() && !git::environment_steers_discovery())
        return true;
    return workspace::repo_has_checkout(workspace, repo);
}

namespace {

// The task a task run named by its id, read from the store (its problems said through `warn`).
Result<tasks::Task> find_run_task(const workspace::Workspace& workspace, std::string_view repo,
                                  std::string_view task_id, const WarningSink& warn) {
    // A blank id fails before the store is read, so no task-list warnings are reported.
    if (text::is_blank(task_id))
        return fail("a task run needs `--task <id>` (see `velto task list {}`)", repo);
    auto list = tasks::read_tasks(workspace.home, repo);
    // Problems are reported before the lookup, so they reach `warn` even when the task is not
    // found.
    if (warn)
        for (const auto& problem : list.problems) warn(problem);
    // The normalized id is used both for the lookup and in the "no task" message.
    std::string id = tasks::normalize_task_id(task_id);
    const tasks::Task* found = tasks::find_task(list.tasks, id);
    if (!found) return fail("no task `{}` in {}", id, repo);
    return *found;
}

// The run's gate: the one given, else the task's, else the repository's stanza's (where the run takes it),
// else the one the checkout's files suggest.
std::string choose_gate(const workspace::Workspace& workspace, std::string_view repo, RunOverrides& overrides,
                        const std::optional<tasks::Task>& task, const workspace::Repo* stanza,
                        const git::GitEnv& git_env) {
    // The given gate is moved out of the overrides and returned untrimmed, while the task's and
    // the stanza's gates are trimmed.
    if (!text::is_blank(overrides.gate)) return std::move(overrides.gate);
    if (task && !text::is_blank(task->gate)) return std::string(text::trim(task->gate));
    // The stanza's gate is used only when the caller asked for it through `stanza_gate`.
    if (overrides.stanza_gate && stanza && !text::is_blank(stanza->gate))
        return std::string(text::trim(stanza->gate));
    return git::infer_gate(workspace, repo, git_env);
}

}  // namespace

Result<RunSettings> settle_run_settings(const workspace::Workspace& workspace,
                                        const workspace::Operator* config, std::string_view repo,
                                        RunOverrides overrides, const WarningSink& warn,
                                        const git::GitEnv& git_env) {
    RunMode mode = overrides.mode;
    // Only prompt and incident runs need a prompt; a task run takes its input from its task.
    if ((mode == RunMode::Prompt || mode == RunMode::Incident) && text::is_blank(overrides.prompt))
        return fail("a {} run needs input: `velto run {} \"...\"`", run_mode_name(mode), repo);

    std::optional<tasks::Task> task = std::move(overrides.task);
    // A task supplied in the overrides is used as given, even if `task_id` is also set; the store
    // is searched only in task mode.
    if (mode == RunMode::Task && !task) task = TRY(find_run_task(workspace, repo, overrides.task_id, warn));

    const workspace::Repo* stanza = nullptr;
    if (config) {
        // A repository with no stanza leaves `stanza` null, so its `pr`, gate and siblings do not
        // apply.
        auto it = config->repos.find(std::string(repo));
        if (it != config->repos.end()) stanza = &it->second;
    }
    std::string gate = choose_gate(workspace, repo, overrides, task, stanza, git_env);

    bool pr = overrides.pr || (stanza && stanza->pr);
    // The checkout's configuration is read once, here: the origin's URL for these settings, whether git
    // finds a repository there and the default-branch settings for the run.
    std::optional<git::RemoteUrls> checkout_config = std::move(overrides.checkout_config);
    // The checkout is read only when the caller did not supply its configuration and the registry
    // gives a checkout path.
    if (!checkout_config)
        if (auto checkout = workspace::repo_checkout_path(workspace, repo))
            checkout_config = git::read_remote_urls(*checkout, git_env);
    // Without a checkout configuration, the URL is looked up from the workspace instead.
    auto url = checkout_config ? git::repo_remote_url(config, repo, *checkout_config)
                               : git::repo_remote_url(workspace, repo, config, git_env);

    RunSettings settings = default_run_settings();
    settings.prompt = std::move(overrides.prompt);
    settings.gate = std::move(gate);
    settings.model = std::move(overrides.model);
    settings.ladder = config ? configured_ladder(*config, repo, mode) : default_ladder_config();
    // A non-blank `last_model` replaces the configured ladder's value.
    if (!overrides.last_model.empty()) settings.ladder.last_model = std::move(overrides.last_model);
    if (overrides.claude_bin) {
        settings.claude_bin = std::move(*overrides.claude_bin);
        settings.claude_bin_given = true;
    }
    // A non-empty list from the caller replaces the stanza's list; with neither, the defaults'
    // siblings are cleared.
    if (!overrides.siblings.empty())
        settings.siblings = std::move(overrides.siblings);
    else if (stanza)
        settings.siblings = stanza->siblings;
    else
        settings.siblings.clear();
    settings.task = std::move(task);
    // With `pr` turned on only by the stanza and `pr_pushes` left true, the run branch is still
    // pushed; with no URL, nothing is pushed.
    settings.push_remote = (overrides.push_remote || (pr && overrides.pr_pushes)) && url ? url : std::nullopt;
    // Syncing follows the operator's `remote.sync` setting and also needs a URL.
    settings.sync_remote = config && config->remote.sync && url ? url : std::nullopt;
    settings.budget_usd = std::clamp(overrides.budget_usd, kMinBudgetUsd, kMaxBudgetUsd);
    settings.turn_timeout_secs = overrides.turn_timeout_secs;
    // An unset gate timeout keeps the value from default_run_settings.
    if (overrides.gate_timeout_secs) settings.gate_timeout_secs = *overrides.gate_timeout_secs;
    settings.max_iterations = std::clamp<std::uint32_t>(overrides.max_iterations, 1, kMaxIterationCap);
    settings.sandbox = overrides.sandbox;
    settings.pr = pr;
    settings.auto_merge = overrides.auto_merge;
    // No remote URL means no forge host.
    settings.host = url ? std::optional(git::forge_for_repo(config, repo, *url)) : std::nullopt;
    settings.mode = mode;
    settings.checkout_config = std::move(checkout_config);
    return settings;
}

}  // namespace velto::run
