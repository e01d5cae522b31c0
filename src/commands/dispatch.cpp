#include "commands/dispatch.h"

#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "commands/plan.h"
#include "commands/run.h"
#include "commands/task.h"
#include "workspace/registry.h"

namespace velto::commands {

namespace {

Status not_built(std::string_view command) {
    return fail("`velto {}` is not built yet", command);
}

// One handler per command.
Status handle(workspace::Workspace&, cli::AddArgs) {
    return not_built("add");
}
Status handle(workspace::Workspace&, cli::List) {
    return not_built("list");
}
Status handle(workspace::Workspace&, cli::ForgetArgs) {
    return not_built("forget");
}
Status handle(workspace::Workspace&, cli::AdoptArgs) {
    return not_built("adopt");
}
Status handle(workspace::Workspace&, cli::ConfigCommandArgs) {
    return not_built("config");
}
Status handle(workspace::Workspace&, cli::StatusArgs) {
    return not_built("status");
}
Status handle(workspace::Workspace&, cli::SyncArgs) {
    return not_built("sync");
}
Status handle(workspace::Workspace& workspace, cli::RunArgs args) {
    return run_command(workspace, args);
}
Status handle(workspace::Workspace& workspace, cli::TaskArgs args) {
    return task_command(workspace, args);
}
Status handle(workspace::Workspace&, cli::LoopArgs) {
    return not_built("loop");
}
Status handle(workspace::Workspace&, cli::TriageArgs) {
    return not_built("triage");
}
Status handle(workspace::Workspace& workspace, cli::PlanArgs args) {
    return plan_command(workspace, args);
}
Status handle(workspace::Workspace&, cli::MergeArgs) {
    return not_built("merge");
}
Status handle(workspace::Workspace&, cli::RunsArgs) {
    return not_built("runs");
}
Status handle(workspace::Workspace&, cli::LogArgs) {
    return not_built("log");
}
Status handle(workspace::Workspace&, cli::TranscriptArgs) {
    return not_built("transcript");
}
Status handle(workspace::Workspace&, cli::WatchArgs) {
    return not_built("watch");
}
Status handle(workspace::Workspace&, cli::DaemonArgs) {
    return not_built("daemon");
}
Status handle(workspace::Workspace&, cli::Doctor) {
    return not_built("doctor");
}
Status handle(workspace::Workspace&, cli::GcArgs) {
    return not_built("gc");
}
Status handle(workspace::Workspace&, cli::CancelArgs) {
    return not_built("cancel");
}
Status handle(workspace::Workspace&, cli::UsageArgs) {
    return not_built("usage");
}
Status handle(workspace::Workspace&, cli::MetricsArgs) {
    return not_built("metrics");
}

}  // namespace

Status dispatch(cli::Cli cli) {
    // Every command opens the workspace first; its failure is the command's error and no handler runs.
    auto workspace = TRY(workspace::load_workspace());
    return std::visit([&workspace](auto& args) { return handle(workspace, std::move(args)); }, cli.command);
}

void print_flush(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velto::commands
