#pragma once
// The assistant's settings file in the run's clone: the hook that runs the run's guard, and the sandbox
// block that denies the credential files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::run {

// The hook command: the resolved interpreter, isolated (-I: no environment variable, user site or working
// directory takes part; -S: no site files at all), running the script at `script_path`. Both are quoted as
// one shell word each, so a path with blanks or quotes still runs the guard.
std::string guard_hook_command(const std::filesystem::path& interpreter, std::string_view script_path);

// The assistant's .claude/settings.local.json: the hook registration, and with `sandbox` the sandbox
// block that denies the credential files: the fixed eight (keys, the assistant's sign-in, velto's store
// at its usual place), the extra denied paths, the same four places of the store in use when `store` names
// one elsewhere (empty: the usual ~/.velto), then the other credential files the guard keeps out of
// reach. Compact, keys sorted.
std::string guard_settings_json(std::string_view hook_command, bool sandbox,
                                const std::vector<std::string>& denied_paths, std::string_view store = {});

// The store to name in the sandbox block beside the usual ~/.velto: `home` (absolute, as text) when it is
// elsewhere than `usual`, else empty.
std::string other_store(const std::filesystem::path& home, const std::filesystem::path& usual);

}  // namespace velto::run
