#pragma once
// Small judgements the turn loop makes after each turn.

#include <string>
#include <string_view>

namespace velto::run {

// True when every non-blank line of `git status --porcelain` names one of the lockfiles a gate refreshes
// (Cargo.lock, uv.lock, package-lock.json, Makefile.py.lock), and there is at least one such line.
bool only_lockfiles_changed(std::string_view porcelain);

// The lines of a gate's output that carry a failure word, with the clone's path replaced by "<run>" and
// every run of digits by "#", joined with line feeds. Equal signatures mean no progress.
std::string failure_signature(std::string_view clone_dir, std::string_view gate_output);

// Whether the needle occurs in the text as a whole word (or words): neither end of it continues a word
// (a letter or digit of any script, or an underscore). "enotfound" is in "getaddrinfo enotfound
// api.anthropic.com", not in "filenotfounderror".
bool contains_word(std::string_view text, std::string_view needle);

// Whether the assistant's standard error names a transient API or network failure: one of the markers,
// with letter case ignored, as a whole word (never inside a longer word, as in FileNotFoundError).
bool is_transient_api_failure(std::string_view text);

}  // namespace velto::run
