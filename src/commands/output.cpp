/*
 * Each print first makes the text inert, then writes it with a single `fwrite` and flushes it; the
 * result of the write is never checked.
 */
#include "commands/output.h"

#include <cstdio>

#include "base/text.h"

namespace velto::commands {

namespace {

void print_to(std::FILE* stream, std::string_view text) {
    const std::string shown = text::inert(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view text) {
    print_to(stdout, text);
}

void print_err(std::string_view text) {
    print_to(stderr, text);
}

}  // namespace velto::commands
