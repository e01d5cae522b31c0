#pragma once
// How a handler prints its report: each piece of text goes out whole, in one write, and is flushed at
// once, so it shows before the next wait and a log line never lands inside it. A report holds text from
// outside (a run's model, task files, git): it is printed inert (text::inert), its line feeds and tabs
// kept and every other control shown, never sent to the terminal.

#include <string_view>

namespace velto::commands {

// Writes the text, made inert, to standard output in one piece, then flushes it. A failed write is ignored.
void print_out(std::string_view text);

// The same on standard error.
void print_err(std::string_view text);

}  // namespace velto::commands
