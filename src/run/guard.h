#pragma once
// The run's guard: the pre-tool-use hook script that keeps the coding assistant inside its clone, and
// the assistant's settings file that registers it.

#include <string>
#include <string_view>
#include <vector>

namespace velto::run {

// The guard script's file name, written into the run directory.
inline constexpr std::string_view kGuardScriptName = "velto-deny.py";

// The text as a Python string literal: 'a\\b\'c\n'.
std::string python_str_literal(std::string_view text);

// The guard script for a run whose default branch is `branch` and whose own branch is `run_branch`,
// keeping out of `roots`.
std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots);

// The hook command that runs the script at `script_path`: the path as one quoted shell word, so a path
// with blanks or quotes still runs the guard.
std::string guard_hook_command(std::string_view script_path);

// The assistant's .claude/settings.local.json: the hook registration, and with `sandbox` the sandbox
// block that denies the credential files: the fixed eight (keys, the assistant's sign-in, velto's
// store), the extra denied paths, then the other credential files the guard keeps out of reach.
// Compact, keys sorted.
std::string guard_settings_json(std::string_view hook_command, bool sandbox,
                                const std::vector<std::string>& denied_paths);

}  // namespace velto::run
