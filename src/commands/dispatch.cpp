#include "commands/dispatch.h"

#include <string>
#include <utility>
#include <variant>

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
#include "workspace/registry.h"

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

}  // namespace

bool needs_git(const cli::CliCommand& command) {
    return std::visit([](const auto& args) { return runs_git(args); }, command);
}

Status dispatch(cli::Cli cli) {
    // Every command opens the workspace first; its failure is the command's error and no handler runs.
    auto workspace = TRY(workspace::load_workspace());
    // Said once, before the first git command, so nothing reads a missing git as a missing repository. Its
    // version matters only to what needs a newer one, which asks for itself.
    if (needs_git(cli.command)) TRY(git::require_git());
    return std::visit([&workspace](auto& args) { return handle(workspace, std::move(args)); }, cli.command);
}

}  // namespace velto::commands
