#pragma once
// The run's guard: the pre-tool-use hook script that keeps the coding assistant inside its clone, and
// the assistant's settings file that registers it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::run {

// The guard script's file name, written into the run directory: what the hook runs.
inline constexpr std::string_view kGuardScriptName = "velto-deny.py";
// Beside it, the guard's program (the text render_deny_script makes) and that program compiled once.
inline constexpr std::string_view kGuardProgramName = "velto-guard.py";
inline constexpr std::string_view kGuardCodeName = "velto-guard.code";

// The text as a Python string literal: 'a\\b\'c\n'.
std::string python_str_literal(std::string_view text);

// The guard script for a run whose default branch is `branch` and whose own branch is `run_branch`,
// keeping out of `roots`.
std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots);

// How install_guard left the guard: compiled once, or (with why not) compiled by the hook at every call.
struct GuardInstall {
    bool compiled = false;
    std::string why_not;
};

// Writes the guard into the run's folder. The program is compiled once, by `python` (found on PATH like
// the hook's own python3), into kGuardCodeName; kGuardScriptName is then a loader that runs that
// compiled form only when it is the one written here and the interpreter's kind matches, else the
// program's source (kGuardProgramName) when that is the one written here. When the program cannot be
// compiled here, kGuardScriptName is the program itself. Files 0600, the script 0700.
Result<GuardInstall> install_guard(const std::filesystem::path& run_dir, std::string_view program,
                                   std::string_view python = "python3");

// The hook command that runs the script at `script_path`: the path as one quoted shell word, so a path
// with blanks or quotes still runs the guard.
std::string guard_hook_command(std::string_view script_path);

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
