#include "commands/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "git/files_at.h"
#include "git/forge.h"
#include "git/sync.h"
#include "loop/notify.h"
#include "records/ledger.h"
#include "run/driver.h"
#include "run/ladder.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/operator.h"

namespace velto::commands {

namespace {

constexpr double min_budget_usd = 0.01;
constexpr double max_budget_usd = 100.0;
constexpr std::uint32_t max_iteration_cap = 100;

// The first task whose id is exactly `id`.
std::optional<tasks::Task> find_task_in_list(tasks::TaskList list, std::string_view id) {
    for (auto& task : list.tasks)
        if (task.id == id) return std::move(task);
    return std::nullopt;
}

double clamp_budget(double budget) {
    return std::clamp(budget, min_budget_usd, max_budget_usd);
}

std::uint32_t clamp_iterations(std::uint32_t iterations) {
    return std::clamp<std::uint32_t>(iterations, 1, max_iteration_cap);
}

// Writes the text to standard output in one piece and flushes it, so log lines never land inside it.
void print_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<run::RunSettings> settle_run_settings(const workspace::Workspace& workspace, const cli::RunArgs& args,
                                             const WarningSink& warn, const git::GitEnv& git_env) {
    const std::string& repo = args.repo;

    auto mode = run::parse_run_mode(args.mode);
    if (!mode) return fail("unknown mode `{}`", args.mode);

    if ((*mode == run::RunMode::Prompt || *mode == run::RunMode::Incident) && text::is_blank(args.prompt))
        return fail("a {} run needs input: `velto run {} \"...\"`", run::run_mode_name(*mode), repo);
    if (*mode == run::RunMode::Task && text::is_blank(args.task))
        return fail("a task run needs `--task <id>` (see `velto task list {}`)", repo);

    std::optional<tasks::Task> task;
    if (*mode == run::RunMode::Task) {
        auto list = tasks::read_tasks(workspace.home, repo);
        for (const auto& problem : list.problems) warn(problem);
        std::string id = tasks::normalize_task_id(args.task);
        task = find_task_in_list(std::move(list), id);
        if (!task) return fail("no task `{}` in {}", id, repo);
    }

    std::string gate;
    if (!text::is_blank(args.gate)) {
        gate = args.gate;
    } else if (task && !text::is_blank(task->gate)) {
        gate = std::string(text::trim(task->gate));
    } else {
        gate = git::infer_gate(workspace, repo, git_env);
    }
    if (text::is_blank(gate))
        return fail(
            "no gate could be inferred for {} — a run without a gate is a single unchecked pass reported as "
            "`passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated).",
            repo);

    // The configuration is optional here: whatever keeps it from loading, the run goes on without it.
    std::optional<workspace::Operator> config;
    if (auto loaded = workspace::load_operator(workspace.home)) config = std::move(*loaded);
    const workspace::Operator* config_ptr = config ? &*config : nullptr;
    const workspace::Repo* stanza = nullptr;
    if (config) {
        auto it = config->repos.find(repo);
        if (it != config->repos.end()) stanza = &it->second;
    }

    bool pr = args.pr || (stanza && stanza->pr);
    auto url = git::repo_remote_url(workspace, repo, config_ptr, git_env);

    run::RunSettings settings = run::default_run_settings();
    settings.prompt = args.prompt;
    settings.gate = std::move(gate);
    settings.model = args.model;
    settings.ladder = config ? run::configured_ladder(*config, repo, *mode) : run::default_ladder_config();
    settings.claude_bin = args.claude_bin;
    if (!args.siblings.empty())
        settings.siblings = args.siblings;
    else if (stanza)
        settings.siblings = stanza->siblings;
    else
        settings.siblings.clear();
    settings.task = std::move(task);
    settings.push_remote = (args.push_remote || pr) && url ? url : std::nullopt;
    settings.sync_remote = config && config->remote.sync && url ? url : std::nullopt;
    settings.budget_usd = clamp_budget(args.budget);
    settings.turn_timeout_secs = args.turn_timeout_secs;
    settings.max_iterations = clamp_iterations(args.max_iterations);
    settings.sandbox = args.sandbox;
    settings.pr = pr;
    settings.host = url ? std::optional(git::forge_for_repo(config_ptr, repo, *url)) : std::nullopt;
    settings.mode = *mode;
    return settings;
}

std::string run_summary_text(const records::RunRecord& record) {
    std::string pushed = record.pushed ? fmt::format(" pushed {}", record.branch) : std::string();
    return fmt::format("\n{} — {} · {} commits{} · {}\n", record.id, record.status, record.commits, pushed,
                       text::join(records::run_models(record), " → "));
}

std::string review_hint_text(const records::RunRecord& record) {
    if (record.pr_url && !record.pr_url->empty()) return fmt::format("review it:  {}\n", *record.pr_url);
    if (record.pushed)
        return fmt::format("review it:  git -C <your checkout> fetch origin {} && git switch {}\n", record.branch,
                           record.branch);
    return {};
}

Status run_command(workspace::Workspace& workspace, const cli::RunArgs& args) {
    auto warn = [](std::string_view line) {
        std::string text = fmt::format("warning: {}\n", line);
        std::fwrite(text.data(), 1, text.size(), stderr);
    };
    auto settings = TRY(settle_run_settings(workspace, args, warn));
    std::optional<std::string> task_id;
    if (settings.task) task_id = settings.task->id;

    print_out(fmt::format("starting run against {} (gate: {})\n", args.repo, settings.gate));
    auto record = TRY(run::drive_run(std::move(settings), workspace, args.repo));

    if (task_id) tasks::record_task_outcome(workspace.home, args.repo, *task_id, record);
    loop::notify_run_outcome(record);

    print_out(run_summary_text(record) + review_hint_text(record));
    return {};
}

}  // namespace velto::commands
