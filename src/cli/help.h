#pragma once
// Help pages, usage lines and usage errors, rendered from a command's description. The layout:
//   {about}
//
//   Usage: {path} [OPTIONS] <ARG> [ARG]
//
//   Arguments: / Commands: / Options:  (one line per entry, names padded to one column)
// Text is never wrapped.

#include <string>
#include <string_view>

#include "cli/parser.h"

namespace velto::cli {

// The usage of a command without the "Usage: " heading, e.g. "velto run [OPTIONS] <REPO> [PROMPT]".
// `path` is the program's name followed by the command words, e.g. "velto run".
std::string usage_text(const CommandSpec& command, std::string_view path);

// The help page. The long form shows the long about, where the command has one.
std::string help_page(const CommandSpec& command, std::string_view path, bool long_form);

// A usage error: the message, the command's usage line and a pointer to --help.
std::string usage_error(std::string_view message, const CommandSpec& command, std::string_view path);

// How an argument is named in help and errors: "<NAME>", "[NAME]", "[REPOS]...", "--gate <GATE>", "--once".
std::string arg_display(const ArgSpec& arg);

}  // namespace velto::cli
