#pragma once
// Carries out the one command that the parsed command line names.

#include <string_view>

#include "base/error.h"
#include "cli/args.h"

namespace velto::commands {

// Runs the command to its end. Never prints the error it returns and never ends the process.
Status dispatch(cli::Cli cli);

}  // namespace velto::commands
