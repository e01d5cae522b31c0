#pragma once
// The change that `velto config <repo> [flags]` asks of one repository stanza: every key is set, cleared
// or left alone, and a flag that was not given always leaves its key alone.

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"

namespace velto::cli {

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

// Folds the flags into an edit. Copies every value as given: nothing is trimmed, lower-cased or checked.
RepoConfigEdit apply_config_flags(const ConfigArgs& args);

}  // namespace velto::cli
