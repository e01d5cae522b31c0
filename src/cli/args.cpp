/*
 * Maps a parsed command, or a task subcommand, to its name through tables indexed by the variant's
 * alternative index.
 */
#include "cli/args.h"

#include <array>

namespace velto::cli {

namespace {

// Entry i names alternative i of CliCommand, so this order must follow the variant's. at() throws
// std::out_of_range for a valueless variant.
constexpr std::array<std::string_view, std::variant_size_v<CliCommand>> command_names = {
    "add",   "list",   "forget", "adopt", "config", "status", "sync",   "run",
    "task",  "loop",   "triage", "plan",  "merge",  "runs",   "log",    "transcript",
    "watch", "daemon", "doctor", "gc",    "cancel", "usage",  "metrics"};

constexpr std::array<std::string_view, std::variant_size_v<TaskCommand>> task_command_names = {
    "new", "list", "show", "edit", "close", "retry", "resume", "tree", "board", "import", "repair"};

}  // namespace

std::string_view command_name(const CliCommand& command) {
    return command_names.at(command.index());
}

std::string_view task_command_name(const TaskCommand& command) {
    return task_command_names.at(command.index());
}

}  // namespace velto::cli
