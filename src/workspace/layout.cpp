/*
 * Joins fixed names onto the home to build each path. The per-repository paths first apply the
 * name rule, so a name such as "../x" or "a/b" never yields a path outside its directory.
 * expand_tilde and find_on_path read the environment through an EnvLookup, with process_env as the
 * default.
 */
#include "workspace/layout.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::workspace {

std::optional<std::string> process_env(std::string_view name) {
    // getenv's pointer is copied at once into a string the caller owns.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path registry_path(const fs::path& home) {
    return home / "repos.toml";
}
fs::path operator_path(const fs::path& home) {
    return home / "operator.toml";
}
fs::path memory_dir(const fs::path& home) {
    return home / "memory";
}
fs::path reports_dir(const fs::path& home) {
    return home / "reports";
}
fs::path tasks_root(const fs::path& home) {
    return home / "tasks";
}
fs::path runs_dir(const fs::path& home) {
    return home / "runs";
}
fs::path run_dir(const fs::path& home, std::string_view run_id) {
    return runs_dir(home) / std::string(run_id);
}
fs::path run_clone_dir(const fs::path& home, std::string_view run_id, std::string_view repo) {
    return run_dir(home, run_id) / std::string(repo);
}
fs::path locks_dir(const fs::path& home) {
    return home / "locks";
}

namespace {

Status check_repo_name(std::string_view repo) {
    if (!is_usable_repo_name(repo)) return fail("`{}` is not a usable repository name", repo);
    return {};
}

}  // namespace

Result<fs::path> repo_tasks_dir(const fs::path& home, std::string_view repo) {
    // The name check runs before the join, so a refused name never becomes a path.
    TRY(check_repo_name(repo));
    return tasks_root(home) / std::string(repo);
}

Result<fs::path> repo_memory_path(const fs::path& home, std::string_view repo) {
    TRY(check_repo_name(repo));
    return memory_dir(home) / fmt::format("{}.json", repo);
}

Result<fs::path> repo_lock_path(const fs::path& home, std::string_view repo) {
    TRY(check_repo_name(repo));
    return locks_dir(home) / fmt::format("{}.lock", repo);
}

fs::path expand_tilde(std::string_view text) {
    return expand_tilde(text, process_env);
}

fs::path expand_tilde(std::string_view text, const EnvLookup& env) {
    // Only a leading "~/" expands; "~" alone or "~user/x" come back as given.
    if (!text.starts_with("~/")) return fs::path(std::string(text));
    auto home = env("HOME");
    // For example, HOME=/home/a turns "~/src" into /home/a/src.
    if (!home || !text::is_valid_utf8(*home)) return fs::path(std::string(text));
    return fs::path(*home) / std::string(text.substr(2));
}

std::optional<fs::path> find_on_path(std::string_view name) {
    return find_on_path(name, process_env);
}

std::optional<fs::path> find_on_path(std::string_view name, const EnvLookup& env) {
    auto path = env("PATH");
    if (!path) return std::nullopt;
    for (const auto& entry : text::split(*path, ':')) {
        fs::path candidate = fs::path(entry) / std::string(name);
        std::error_code ec;
        // The error_code form makes an unreadable directory count as no match instead of throwing,
        // and the search moves on.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

bool is_usable_repo_name(std::string_view name) {
    // The limit counts bytes.
    if (name.empty() || name.size() > 64) return false;
    if (name == "." || name == "..") return false;
    if (name.front() == '.') return false;
    for (char c : name) {
        // Any other byte, '/' and non-ASCII included, fails the rule, so a usable name is always a
        // single path component.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace velto::workspace
