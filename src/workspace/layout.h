#pragma once
// The home directory, its layout and the shared path helpers. Every path helper is a pure join: none
// touches the file system, trims or normalises its inputs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::workspace {

namespace fs = std::filesystem;

// Looks up an environment variable: none when it is unset. The real one reads this process's
// environment; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

fs::path registry_path(const fs::path& home);                     // home/repos.toml
fs::path operator_path(const fs::path& home);                     // home/operator.toml
fs::path memory_dir(const fs::path& home);                        // home/memory
fs::path reports_dir(const fs::path& home);                       // home/reports
fs::path tasks_root(const fs::path& home);                        // home/tasks
fs::path runs_dir(const fs::path& home);                          // home/runs
fs::path run_dir(const fs::path& home, std::string_view run_id);  // home/runs/<id>
// The work clone of a run of the repository: home/runs/<id>/<repo>.
fs::path run_clone_dir(const fs::path& home, std::string_view run_id, std::string_view repo);
fs::path locks_dir(const fs::path& home);  // home/locks

// home/tasks/<repo>, or "`{}` is not a usable repository name" when the name breaks the name rule.
Result<fs::path> repo_tasks_dir(const fs::path& home, std::string_view repo);

// home/memory/<repo>.json and home/locks/<repo>.lock, refused like repo_tasks_dir.
Result<fs::path> repo_memory_path(const fs::path& home, std::string_view repo);
Result<fs::path> repo_lock_path(const fs::path& home, std::string_view repo);

// A text beginning "~/" becomes HOME joined with the rest (unchanged when HOME is unset or not text).
fs::path expand_tilde(std::string_view text);
fs::path expand_tilde(std::string_view text, const EnvLookup& env);

// The first directory of PATH holding a regular file of that name (empty entries mean the current
// directory); none when PATH is unset or nothing matches.
std::optional<fs::path> find_on_path(std::string_view name);
std::optional<fs::path> find_on_path(std::string_view name, const EnvLookup& env);

// Repository-name rule: 1 to 64 bytes of ASCII letters, digits, '-', '.', '_'; not "." or "..";
// no leading '.'.
bool is_usable_repo_name(std::string_view name);

}  // namespace velto::workspace
