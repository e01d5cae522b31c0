#pragma once
// `velto task …`: the commands with which a person works a repository's task list by hand. Every
// subcommand runs inside one frame (the repository must be registered with a git checkout; the operator
// configuration is read when it can be) and prints its report on standard output. The subcommands live
// in `commands/task/`.

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/args.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::commands {

// What a subcommand works with once the frame has passed.
struct TaskFrame {
    workspace::Workspace& workspace;
    std::string repo;
    std::optional<workspace::Operator> config;  // none when operator.toml is missing or invalid
};

// Text a view prints: `out` on standard output, `err` on standard error.
struct TaskOutput {
    std::string out;
    std::string err;
};

// The handler of the whole group.
Status task_command(workspace::Workspace& workspace, const cli::TaskArgs& args);

// The read-only views, as text (the handlers print it).
TaskOutput task_list_view(const TaskFrame& frame, bool all);
TaskOutput task_tree_view(const TaskFrame& frame, const cli::TaskTreeArgs& args);
TaskOutput task_board_view(const TaskFrame& frame, bool d2, std::size_t done_limit);

}  // namespace velto::commands
