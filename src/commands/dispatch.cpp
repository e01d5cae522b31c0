#include "commands/dispatch.h"

#include <string>
#include <utility>
#include <variant>

namespace velto::commands {

namespace {

Status not_built(std::string_view command) {
    return fail("`velto {}` is not built yet", command);
}

// One handler per command.
Status handle(cli::AddArgs) {
    return not_built("add");
}
Status handle(cli::List) {
    return not_built("list");
}
Status handle(cli::ForgetArgs) {
    return not_built("forget");
}
Status handle(cli::AdoptArgs) {
    return not_built("adopt");
}
Status handle(cli::ConfigCommandArgs) {
    return not_built("config");
}
Status handle(cli::StatusArgs) {
    return not_built("status");
}
Status handle(cli::SyncArgs) {
    return not_built("sync");
}
Status handle(cli::RunArgs) {
    return not_built("run");
}
Status handle(cli::TaskArgs args) {
    return not_built("task " + std::string(cli::task_command_name(args.command)));
}
Status handle(cli::LoopArgs) {
    return not_built("loop");
}
Status handle(cli::TriageArgs) {
    return not_built("triage");
}
Status handle(cli::PlanArgs) {
    return not_built("plan");
}
Status handle(cli::MergeArgs) {
    return not_built("merge");
}
Status handle(cli::RunsArgs) {
    return not_built("runs");
}
Status handle(cli::LogArgs) {
    return not_built("log");
}
Status handle(cli::TranscriptArgs) {
    return not_built("transcript");
}
Status handle(cli::WatchArgs) {
    return not_built("watch");
}
Status handle(cli::DaemonArgs) {
    return not_built("daemon");
}
Status handle(cli::Doctor) {
    return not_built("doctor");
}
Status handle(cli::GcArgs) {
    return not_built("gc");
}
Status handle(cli::CancelArgs) {
    return not_built("cancel");
}
Status handle(cli::UsageArgs) {
    return not_built("usage");
}
Status handle(cli::MetricsArgs) {
    return not_built("metrics");
}

}  // namespace

Status dispatch(cli::Cli cli) {
    return std::visit([](auto& args) { return handle(std::move(args)); }, cli.command);
}

}  // namespace velto::commands
