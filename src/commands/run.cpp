#include "commands/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commands/output.h"
#include "git/ref_files.h"
#include "git/sync.h"
#include "records/ledger.h"
#include "run/driver.h"
#include "run/settle.h"
#include "workspace/operator.h"

namespace velto::commands {

run::RunOverrides run_overrides(const cli::RunArgs& args, run::RunMode mode) {
    run::RunOverrides overrides;
    overrides.mode = mode;
    overrides.prompt = args.prompt;
    overrides.task_id = args.task;
    overrides.gate = args.gate;
    overrides.model = args.model;
    overrides.claude_bin = args.claude_bin;
    overrides.siblings = args.siblings;
    overrides.push_remote = args.push_remote;
    overrides.pr = args.pr;
    overrides.budget_usd = args.budget;
    overrides.max_iterations = args.max_iterations;
    overrides.turn_timeout_secs = args.turn_timeout_secs;
    overrides.sandbox = args.sandbox;
    return overrides;
}

Result<run::RunSettings> settle_run_settings(const workspace::Workspace& workspace, const cli::RunArgs& args,
                                             const run::WarningSink& warn, const git::GitEnv& git_env) {
    // A repository that is not there is said first: nothing about its mode, task or gate means anything.
    auto checkout = workspace::repo_checkout_path(workspace, args.repo);
    if (std::error_code error; !checkout || !std::filesystem::is_directory(*checkout, error))
        return fail("no such repository `{}` — add it with `velto add {}`", args.repo, args.repo);
    // Then whether git takes the directory for a repository, and whether it holds a commit to start from.
    // The checkout's configuration, read here, tells the first and serves the settings too: a run asks git
    // about its checkout once, and the driver does not ask again.
    auto checkout_config = git::read_remote_urls(*checkout, git_env);
    if (!run::checkout_found(checkout_config, workspace, args.repo, git_env))
        return fail("{} is not a git repository", checkout->string());
    if (git::surely_no_commits(*checkout)) return fail("{}", run::no_commits_yet(*checkout));
    auto mode = run::parse_run_mode(args.mode);
    if (!mode) return fail("unknown mode `{}`", args.mode);

    // The configuration is optional here: whatever keeps it from loading, the run goes on without it.
    std::optional<workspace::Operator> config;
    if (auto loaded = workspace::load_operator(workspace.home)) config = std::move(*loaded);

    auto overrides = run_overrides(args, *mode);
    overrides.checkout_config = std::move(checkout_config);
    auto settings = TRY(run::settle_run_settings(workspace, config ? &*config : nullptr, args.repo,
                                                 std::move(overrides), warn, git_env));
    settings.checkout_seen = true;
    if (text::is_blank(settings.gate))
        return fail(
            "no gate could be inferred for {} — a run without a gate is a single unchecked pass reported as "
            "`passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated).",
            args.repo);
    return settings;
}

std::string run_summary_text(const records::RunRecord& record) {
    std::string pushed = record.pushed ? fmt::format(" pushed {}", record.branch) : std::string();
    return fmt::format("\n{} — {} · {} commits{} · {}\n", record.id, record.status, record.commits, pushed,
                       text::join(records::run_models(record), " → "));
}

std::string review_hint_text(const records::RunRecord& record, const std::filesystem::path& checkout) {
    if (record.pr_url && !record.pr_url->empty()) return fmt::format("review it:  {}\n", *record.pr_url);
    auto git = fmt::format("git -C {}", text::shell_word(checkout.string()));
    if (record.remote_pushed)
        return fmt::format("review it:  {0} fetch origin {1} && {0} switch {1}\n", git, record.branch);
    // Pushed into the checkout only: the branch is already there, and origin does not have it.
    if (record.pushed) return fmt::format("review it:  {} switch {}\n", git, record.branch);
    return {};
}

Status run_command(workspace::Workspace& workspace, const cli::RunArgs& args) {
    auto warn = [](std::string_view line) { print_err(fmt::format("warning: {}\n", line)); };
    auto settings = TRY(settle_run_settings(workspace, args, warn));

    print_out(fmt::format("starting run against {} (gate: {})\n", args.repo, settings.gate));
    auto record = TRY(run::drive_run(std::move(settings), workspace, args.repo));

    // The run found its checkout this way at its start, in the same registry.
    auto checkout = workspace::repo_checkout_path(workspace, args.repo);
    print_out(run_summary_text(record) + (checkout ? review_hint_text(record, *checkout) : std::string()));
    return {};
}

}  // namespace velto::commands
