#pragma once
// The repository registry (repos.toml): the root under which checkouts live by default and, per
// repository name, the checkout path. Also the few operations built on it: rewriting, deregistering,
// name-to-checkout resolution, checkout tests and the roots that runs must not touch.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/layout.h"

namespace velto::workspace {

struct RepoEntry {
    std::string path;  // the checkout when not blank (may begin "~/"); blank: <root>/<name>
    bool operator==(const RepoEntry&) const = default;
};

struct Registry {
    std::string root = "~/halvorix";
    std::map<std::string, RepoEntry> repos;  // ascending byte order of the names
    bool operator==(const Registry&) const = default;
};

// The opened home directory and its registry.
struct Workspace {
    fs::path home;
    Registry registry;
};

// Reads the text of repos.toml. Errors carry the reader's placed message (no context).
Result<Registry> parse_registry(std::string_view text);

// The text of repos.toml: `root`, then one table per repository in name order (`path` only when not
// empty); an empty registry keeps an empty `[repos]` table. Fails only on text that is not UTF-8.
Result<std::string> render_registry(const Registry& registry);

// Renders the registry and replaces repos.toml through a temporary file and a rename, holding the
// registry's edit lock; the file keeps its mode, and a symbolic link is written through to its target.
Status write_registry(const Workspace& workspace);
Status write_registry(const fs::path& home, const Registry& registry);

// Reads repos.toml afresh, lets `change` edit what it holds and writes the result back, all under the
// registry's edit lock, so that concurrent commands queue and each one's change survives. `change`
// answering false writes nothing; its error ends the update unwritten. The workspace's registry becomes
// the file's fresh content either way.
Result<bool> update_registry(Workspace& workspace, const std::function<Result<bool>(Registry&)>& change);

// Replaces repos.toml with the text as given, under the registry's edit lock (for a registry built
// whole rather than edited).
Status replace_registry_text(const fs::path& home, std::string_view text);

// Removes the name and rewrites repos.toml: true when it was registered, false (nothing written) when
// not.
Result<bool> deregister_repo(Workspace& workspace, std::string_view name);

// A path as the registry keeps it: one typed relative to the current directory becomes absolute (later
// commands, and the daemon, run from elsewhere); one beginning with "~/", an absolute one and the empty
// text are kept as typed.
std::string path_to_store(std::string_view typed);

fs::path resolve_checkout_path(std::string_view root, std::string_view name, std::string_view entry_path,
                               const EnvLookup& env = process_env);

// The checkout of a registered repository, or "no such repository `{}` — register it with `velto add {}`".
Result<fs::path> repo_checkout_path(const Workspace& workspace, std::string_view name);

std::vector<std::string> registered_repo_names(const Workspace& workspace);

// True when the name is registered and `git rev-parse --git-dir` succeeds in its checkout. Never fails.
bool repo_has_checkout(const Workspace& workspace, std::string_view name);

// The root and each entry path, trimmed, as written and "~/"-expanded, each text once.
std::vector<std::string> collect_protected_roots(const Registry& registry,
                                                 const EnvLookup& env = process_env);

// Opens the home directory: VELTO_HOME (trimmed) when set and not blank, else HOME/.velto ("HOME is
// unset" without either); creates home/runs; reads repos.toml ("reading {}" / "parsing {}"), a missing
// file giving the default registry.
Result<Workspace> load_workspace(const EnvLookup& env = process_env);

// Opens a home already found: as load_workspace, but home/runs is created only when `create` (a home
// another user owns is read and never written).
Result<Workspace> open_workspace(const fs::path& home, bool create = true);

// The home directory alone, as load_workspace finds it.
Result<fs::path> find_home(const EnvLookup& env = process_env);

}  // namespace velto::workspace
