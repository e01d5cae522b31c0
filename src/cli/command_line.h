#pragma once
// The program's command line: the tree of commands and the parse of the process's arguments.

#include <span>
#include <string>
#include <variant>

#include "cli/args.h"
#include "cli/parser.h"

namespace velto::cli {

// The whole tree: `velto` with its version and about text and every command in help order.
CommandSpec build_cli_command();

// Adds the top-level commands to the root, in order.
void add_cli_subcommands(CommandSpec& root);

// Adds the `task` subcommands to the `task` command, in order.
void add_task_subcommands(CommandSpec& task);

// The record of an accepted command line.
Cli cli_from_matches(const Matches& matches);

// Parses a whole argument vector (the program's path first): the record, or what to print and the
// status to end with (help, version, usage errors).
std::variant<Cli, ParseExit> parse_args(const CommandSpec& root, std::span<const std::string> argv);

// Parses the process's arguments. On help, version or a rejected command line it prints and ends the
// process (status 0 or 2) and does not return.
Cli parse_command_line(int argc, char** argv);

}  // namespace velto::cli
