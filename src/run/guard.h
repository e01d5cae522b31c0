#pragma once
// The run's guard: the pre-tool-use hook script that keeps the coding assistant inside its clone, and
// the assistant's settings file that registers it.

#include <sys/file.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "run/run_folder.h"

namespace velto::run {

// The folder of the velto home where the guard's program is kept, compiled once per interpreter, with the
// interpreter the hooks run (kGuardInterpreterName).
inline constexpr std::string_view kGuardCacheName = "guard";
inline constexpr std::string_view kGuardInterpreterName = "interpreter";

// The text as a Python string literal: 'a\\b\'c\n'.
std::string python_str_literal(std::string_view text);

// What a run fills into its guard: its default branch, its own branch and the places it keeps out of.
struct GuardValues {
    std::string branch;
    std::string run_branch;
    std::vector<std::string> roots;
};

// The guard script for a run whose default branch is `branch` and whose own branch is `run_branch`,
// keeping out of `roots`: the whole program with the run's values in it, one file that runs by itself.
std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots);

// The guard's program as every run shares it: the run's values are read from the loader that starts it.
std::string guard_program();

// A file as the system knows it: which one it is and whether it changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The interpreter the hook runs: the program itself, past any version manager's shim that `python3`
// leads to, and the kind of compiled code it runs ("<cache tag> <magic number>").
struct GuardInterpreter {
    std::filesystem::path path;
    FileIdentity identity;
    std::string kind;
};

// The guard's program kept in the velto home for an interpreter: its source and its compiled form, with
// the digests the loader checks them by.
struct PreparedGuard {
    GuardInterpreter interpreter;
    std::filesystem::path program;
    std::string source_digest;
    std::filesystem::path code;
    std::string code_digest;
    bool reused = false;  // found in the home as an earlier run left it
};

// Finds the interpreter and compiles the guard's `program` for it, once per velto home and interpreter:
// a later run reuses both when the interpreter's file is the one resolved (same path, device, inode,
// size and modification time) and a compiled form of the same program is there. Otherwise `python`
// (looked up on PATH, as a user's `python3` is) is started once, isolated from the environment and site
// files, to name its own executable and compile the program; runs that find nothing to reuse at the same
// time wait for that one. Everything is kept under home/kGuardCacheName, private (0700 and 0600).
// Error when no interpreter could be resolved: a run without its guard does not start.
Result<PreparedGuard> prepare_guard(const std::filesystem::path& home, std::string_view program,
                                    std::string_view python = "python3");

// Holds an exclusive lock on the guard's folder `cache` (its `.lock` file) while the descriptor lives,
// taken with `lock` (the system's flock; a seam for tests): the one run that resolves and compiles while the
// others wait for its result. A lock that could not be taken is an error ("locking {}: {}"), never a
// descriptor handed back without it.
Result<files::Descriptor> lock_guard_cache(const std::filesystem::path& cache,
                                           int (*lock)(int, int) = ::flock);

// Writes the run's kGuardScriptName into `run_dir` (0700): a loader with the run's values that runs the
// prepared program, its compiled form only when its bytes are the ones prepared and the interpreter is
// of the kind that compiled it, else its source when that is the one prepared; else it denies every call.
Status install_guard(const std::filesystem::path& run_dir, const PreparedGuard& prepared,
                     const GuardValues& values);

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
