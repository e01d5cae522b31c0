#pragma once
// The entries of a `git config -z` listing (`--get-regexp`, `--list`): "key\nvalue\0" per entry, and
// "key\0" for a key without a value, in the order of the configuration files.

#include <optional>
#include <string_view>
#include <vector>

namespace velto::git {

struct ConfigEntry {
    std::string_view key;
    std::optional<std::string_view> value;  // none for a key written without "= value"
};

// The listing's entries in order; each views the listing, which must outlive them.
std::vector<ConfigEntry> config_entries(std::string_view listing);

}  // namespace velto::git
