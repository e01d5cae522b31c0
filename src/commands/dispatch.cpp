#include "commands/dispatch.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/descendants.h"
#include "commands/add.h"
#include "commands/adopt.h"
#include "commands/config.h"
#include "commands/daemon.h"
#include "commands/doctor.h"
#include "commands/housekeeping.h"
#include "commands/list_forget.h"
#include "commands/loop.h"
#include "commands/plan.h"
#include "commands/reports.h"
#include "commands/run.h"
#include "commands/status.h"
#include "commands/sync_merge.h"
#include "commands/task.h"
#include "git/version.h"
#include "records/run_list.h"
#include "workspace/home_owner.h"
#include "workspace/registry.h"
#include "workspace/stanza_edit.h"

namespace velto::commands {

namespace {

// One handler per command.
Status handle(workspace::Workspace& workspace, cli::AddArgs args) {
    return add_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::List) {
    return list_command(workspace);
}
Status handle(workspace::Workspace& workspace, cli::ForgetArgs args) {
    return forget_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::AdoptArgs args) {
    return adopt_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::ConfigCommandArgs args) {
    return config_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::StatusArgs args) {
    return status_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::SyncArgs args) {
    return sync_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::RunArgs args) {
    return run_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::TaskArgs args) {
    return task_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::LoopArgs args) {
    return loop_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::TriageArgs args) {
    return triage_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::PlanArgs args) {
    return plan_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::MergeArgs args) {
    return merge_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::RunsArgs args) {
    return runs_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::LogArgs args) {
    return log_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::TranscriptArgs args) {
    return transcript_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::WatchArgs args) {
    return watch_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::DaemonArgs args) {
    return daemon_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::Doctor) {
    return doctor_command(workspace);
}
Status handle(workspace::Workspace& workspace, cli::GcArgs args) {
    return gc_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::CancelArgs args) {
    return cancel_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::UsageArgs args) {
    return usage_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::MetricsArgs args) {
    return metrics_command(workspace, args);
}

bool runs_git(const cli::Doctor&) {
    return false;
}
bool runs_git(const cli::RunsArgs&) {
    return false;
}
bool runs_git(const cli::LogArgs&) {
    return false;
}
bool runs_git(const cli::WatchArgs&) {
    return false;
}
bool runs_git(const cli::CancelArgs&) {
    return false;
}
// A run id is read from the records; anything else is looked up as a commit.
bool runs_git(const cli::TranscriptArgs& args) {
    return args.what && !records::is_run_id_text(*args.what);
}
bool runs_git(const cli::UsageArgs& args) {
    return args.repo.has_value();
}
bool runs_git(const cli::MetricsArgs& args) {
    return args.repo.has_value();
}
bool runs_git(const cli::ConfigCommandArgs& args) {
    return args.repo.has_value();
}
bool runs_git(const cli::DaemonArgs& args) {
    return !args.init && !args.stop && !args.install;
}
bool runs_git(const auto&) {
    return true;
}

// Whether the command may write into the home (a record, a lock, a task, a configuration file, a flag):
// such a command refuses a home another user owns. Dry runs and the views only read.
bool writes_home(const cli::List&) {
    return false;
}
bool writes_home(const cli::ForgetArgs& args) {
    return !args.dry_run;
}
bool writes_home(const cli::AdoptArgs& args) {
    return !args.dry_run;
}
bool writes_home(const cli::ConfigCommandArgs& args) {
    return args.repo && !workspace::repo_config_edit_is_empty(apply_config_flags(args.args));
}
bool writes_home(const cli::StatusArgs&) {
    return false;
}
// Sync moves the checkouts' branches; it keeps nothing in the home.
bool writes_home(const cli::SyncArgs&) {
    return false;
}
bool writes_home(const cli::TaskArgs& args) {
    return std::visit(
        [](const auto& command) {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, cli::TaskRepairArgs>) return command.write;
            return !std::is_same_v<Command, cli::TaskListArgs> &&
                   !std::is_same_v<Command, cli::TaskShowArgs> &&
                   !std::is_same_v<Command, cli::TaskTreeArgs> &&
                   !std::is_same_v<Command, cli::TaskBoardArgs>;
        },
        args.command);
}
bool writes_home(const cli::LoopArgs& args) {
    return !args.dry_run;
}
bool writes_home(const cli::RunsArgs&) {
    return false;
}
bool writes_home(const cli::LogArgs&) {
    return false;
}
bool writes_home(const cli::TranscriptArgs&) {
    return false;
}
bool writes_home(const cli::WatchArgs&) {
    return false;
}
bool writes_home(const cli::Doctor&) {
    return false;
}
bool writes_home(const cli::UsageArgs&) {
    return false;
}
bool writes_home(const cli::MetricsArgs&) {
    return false;
}
// add, run, triage, plan, merge (which closes the reviews it lands), gc, cancel, and the daemon in every form
// (its ticks, --init's operator.toml, --stop's stale lock, --install's job that ticks here).
bool writes_home(const auto&) {
    return true;
}

// The commands that drive runs: the orphans their runs leave are adopted by velto, to be ended with the run.
bool drives_runs(const cli::RunArgs&) {
    return true;
}
bool drives_runs(const cli::LoopArgs&) {
    return true;
}
bool drives_runs(const cli::TriageArgs&) {
    return true;
}
bool drives_runs(const cli::DaemonArgs&) {
    return true;
}
bool drives_runs(const auto&) {
    return false;
}

// What needs the git a run needs, named in the refusal when an older one is found: the runs themselves,
// and the pre-receive hook that `add` and `adopt` install (git is asked where hooks live as a run asks it).
// None: the command needs no more than git's presence.
std::optional<std::string_view> needs_run_git(const cli::AddArgs&) {
    return "installing the pre-receive hook that protects a checkout's default branch";
}
std::optional<std::string_view> needs_run_git(const cli::AdoptArgs& args) {
    if (args.dry_run) return std::nullopt;
    return "installing the pre-receive hook that protects a checkout's default branch";
}
std::optional<std::string_view> needs_run_git(const cli::RunArgs&) {
    return "a run";
}
std::optional<std::string_view> needs_run_git(const cli::LoopArgs&) {
    return "a run";
}
std::optional<std::string_view> needs_run_git(const cli::TriageArgs&) {
    return "a run";
}
std::optional<std::string_view> needs_run_git(const cli::DaemonArgs& args) {
    if (!runs_git(args)) return std::nullopt;
    return "a run";
}
std::optional<std::string_view> needs_run_git(const auto&) {
    return std::nullopt;
}

}  // namespace

bool needs_git(const cli::CliCommand& command) {
    return std::visit([](const auto& args) { return runs_git(args); }, command);
}

Status dispatch(cli::Cli cli) {
    // Every command opens the workspace first; its failure is the command's error and no handler runs.
    const auto home = TRY(workspace::find_home());
    // A home another user owns is only read: a command that would write there refuses before it writes
    // anything (opening the workspace included), so the owner is never locked out of what it made.
    const auto owner = workspace::foreign_home_owner(home);
    if (owner && std::visit([](const auto& args) { return writes_home(args); }, cli.command))
        return fail("{}", workspace::foreign_home_refusal(home, *owner, ::geteuid()));
    auto workspace = TRY(workspace::open_workspace(home, !owner));
    // Said once, before the first git command, so nothing reads a missing git as a missing repository. Its
    // version matters only to what needs a newer one, which asks for itself.
    if (needs_git(cli.command)) TRY(git::require_git());
    // A command that runs or protects runs refuses an older git before it changes anything: the checkout's
    // hook could not be installed, nor a run's clone prepared.
    if (auto what = std::visit([](const auto& args) { return needs_run_git(args); }, cli.command))
        TRY(git::require_git_version(git::kRunGit, *what));
    // Where the system does not offer it, the runs' process groups are what is ended of them.
    if (std::visit([](const auto& args) { return drives_runs(args); }, cli.command))
        (void)process::become_child_subreaper();
    return std::visit([&workspace](auto& args) { return handle(workspace, std::move(args)); }, cli.command);
}

}  // namespace velto::commands
