#pragma once
// How a handler prints its report: each piece of text goes out whole, in one write, and is flushed at
// once, so it shows before the next wait and a log line never lands inside it.

#include <string_view>

namespace velto::commands {

// Writes the text to standard output in one piece, then flushes it. A failed write is ignored.
void print_out(std::string_view text);

// The same on standard error.
void print_err(std::string_view text);

}  // namespace velto::commands
