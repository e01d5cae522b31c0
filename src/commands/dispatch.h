#pragma once
// Carries out the one command that the parsed command line names.

#include <string_view>

#include "base/error.h"
#include "cli/args.h"

namespace velto::commands {

// Runs the command to its end. Never prints the error it returns and never ends the process.
Status dispatch(cli::Cli cli);

// Writes the text to standard output without a line end, then flushes it, for text that must show
// before the next wait. A failed flush is ignored.
void print_flush(std::string_view text);

}  // namespace velto::commands
