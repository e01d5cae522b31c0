#pragma once
// The entries of a `git config -z` listing (`--get-regexp`, `--list`): "key\nvalue\0" per entry, and
// "key\0" for a key without a value, in the order of the configuration files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/runner.h"

namespace velto::git {

struct ConfigEntry {
    std::string_view key;
    std::optional<std::string_view> value;  // none for a key written without "= value"
};

// The listing's entries in order; each views the listing, which must outlive them.
std::vector<ConfigEntry> config_entries(std::string_view listing);

// `git config` with the arguments (`--get`, `--get-regexp`, ...) run in the directory: its output when
// git found the setting, none when git says it is not set (exit status 1), and git's failure for anything
// else, so a config file git cannot read is never taken for a setting that is absent.
Result<std::optional<std::string>> config_lookup(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args,
                                                 const GitEnv& env = {});

// Succeeds when git can read every config file it would read in the directory (`git config --list`);
// else git's complaint, which names the file and the line ("git config failed: fatal: bad config line 6
// in file .git/config").
Status config_readable(const std::filesystem::path& dir, const GitEnv& env = {});

}  // namespace velto::git
