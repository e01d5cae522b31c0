#pragma once
// Showing and changing the per-repository stanzas [repos.<name>] of operator.toml. Edits work on the
// file's own lines (toml_document.h), so the operator's comments, order and layout survive; the edited
// text is validated whole before it replaces the file, and an edit that changes nothing writes nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/operator.h"

namespace velto::workspace {

// The change asked of one stanza: every key is set, cleared or left alone.
struct RepoConfigEdit {
    std::optional<bool> loop;  // absent: leave the key alone
    std::optional<bool> triage;
    std::optional<bool> pr;
    std::optional<std::string> merge;  // present (even empty): set the key to this text
    std::optional<std::string> gate;
    std::optional<std::string> model;
    std::optional<std::string> remote;
    std::optional<std::string> host;
    std::optional<std::vector<std::string>> siblings;  // present: replace the list (empty clears it)
    std::vector<std::string> unset;                    // keys to remove, in command-line order
    bool operator==(const RepoConfigEdit&) const = default;
};

// The keys `config` manages, in the order messages list them; the only keys `unset` may name.
inline constexpr std::array<std::string_view, 9> kManagedRepoKeys{
    "loop", "triage", "merge", "siblings", "gate", "model", "remote", "host", "pr"};

// True when the edit sets nothing and unsets nothing.
bool repo_config_edit_is_empty(const RepoConfigEdit& edit);

// The table of every stanza (name, loop, triage, pr, merge, number of siblings), or the line saying
// there is none.
std::string repo_configs_table(const Operator& config);

// One stanza as "[repos.<name>]" and one indented line per setting; an error when there is none.
Result<std::string> repo_config_text(const Operator& config, std::string_view name);

// Applies the edit to operator.toml and answers one line per change, in the order made; an empty answer
// means the stanza already said that and nothing was written. "[repos.<name>] created" comes first when
// the stanza is new.
Result<std::vector<std::string>> edit_repo_config(const std::filesystem::path& home, std::string_view name,
                                                  const RepoConfigEdit& edit);

// Removes [repos.<name>] from operator.toml: true when it was removed and the file rewritten, false
// when there was nothing to remove (no file, no such stanza); nothing is written then. The stanza goes in
// whatever form it was written: its table and the tables below it, and dotted `repos.<name>.…` keys.
Result<bool> remove_repo_config(const std::filesystem::path& home, std::string_view name);

// What remove_repo_config would write, without writing it: the new text of operator.toml, or none when
// there is nothing to remove; it fails exactly where the removal fails.
Result<std::optional<std::string>> repo_config_removal(const std::filesystem::path& home,
                                                       std::string_view name);

// How a change line shows a text: double-quoted, with quotes, backslashes and characters that do not
// print escaped (\n, \r, \t, \0, else \u{hex}); other characters beyond ASCII as they are.
std::string shown_string(std::string_view text);

}  // namespace velto::workspace
