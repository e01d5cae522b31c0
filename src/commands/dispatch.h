#pragma once
// Carries out the one command that the parsed command line names.

#include <string_view>

#include "base/error.h"
#include "cli/args.h"

namespace velto::commands {

// Whether the command runs git (directly, or to tell a registered repository from a missing one): such a
// command first makes sure git is there and new enough. `doctor` reports git itself; the commands that read
// only the home's records, and the daemon's set-up and stop, go without it.
bool needs_git(const cli::CliCommand& command);

// Runs the command to its end. Never prints the error it returns and never ends the process.
Status dispatch(cli::Cli cli);

}  // namespace velto::commands
