/*
 * Reads, renders and rewrites repos.toml, which holds a root directory and a map from repository
 * name to optional checkout path. It also resolves names to checkout directories. Reading goes
 * through the strict field reader: `read_registry` fills a `Registry`, and `read_registry_file`
 * adds file access, with a missing file giving the default registry. Every write renders the full
 * text first and replaces the file only while the registry's edit lock is held. `update_registry`
 * re-reads the file under that lock before applying a change, so the in-memory
 * `Workspace::registry` is refreshed from disk each time. The home directory comes from the
 * environment through `find_home`.
 */
#include "workspace/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "workspace/edit_lock.h"
#include "workspace/toml_reader.h"

namespace velto::workspace {

namespace tr = toml_reader;

namespace {

std::vector<tr::Field> entry_fields(RepoEntry& entry) {
    return {{"path", "", [&](const toml::node& n) { return tr::read_string(n, entry.path); }}};
}

// Only `root` and `repos` are declared, and each entry declares only `path`, so any other key
// makes `read_record` fail. Entries are stored only after they read successfully.
tr::Read read_registry(const toml::table& document, Registry& registry) {
    std::vector<tr::Field> fields{
        {"root", "", [&](const toml::node& n) { return tr::read_string(n, registry.root); }},
        {"repos", "",
         [&](const toml::node& n) {
             return tr::read_map(n, [&](const std::string& name, const toml::node& value) -> tr::Read {
                 RepoEntry entry;
                 auto done = tr::read_record(value, "struct RepoEntry", entry_fields(entry));
                 if (!done) return done;
                 registry.repos[name] = std::move(entry);
                 return {};
             });
         }},
    };
    return tr::read_record(document, "struct Registry", fields);
}

// repos.toml as read now: the default registry when the file does not exist.
Result<Registry> read_registry_file(const fs::path& home) {
    // `read_file_if_exists` gives an empty optional for a missing file. The UTF-8 check therefore
    // applies only when text exists, and a missing file falls through to the default registry
    // below.
    auto path = registry_path(home);
    auto read = [&]() -> Result<std::optional<std::string>> {
        auto text = TRY(files::read_file_if_exists(path));
        if (text && !text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
        return text;
    };
    auto text = TRY_CTX(read(), fmt::format("reading {}", path.string()));
    if (!text) return Registry{};
    return with_context(parse_registry(*text), fmt::format("parsing {}", path.string()));
}

}  // namespace

Result<Registry> parse_registry(std::string_view text) {
    auto document = TRY(tr::parse_document(text));
    Registry registry;
    auto done = read_registry(document, registry);
    if (!done) return fail(tr::to_error(text, done.error()));
    return registry;
}

Result<std::string> render_registry(const Registry& registry) {
    // Each string is checked before it is written. A non-UTF-8 value is shown through
    // `decode_lossy` so the message itself stays printable.
    auto check = [](std::string_view value) -> Status {
        if (!text::is_valid_utf8(value)) return fail("`{}` is not valid UTF-8", text::decode_lossy(value));
        return {};
    };
    TRY_CTX(check(registry.root), "rendering the registry");
    std::string out = "root = " + toml_text::basic_string(registry.root) + "\n";
    // With no repositories, an empty `[repos]` table is written so the file still has the table.
    // Otherwise each entry opens its own `[repos.<name>]` table in map order.
    if (registry.repos.empty()) out += "\n[repos]\n";
    for (const auto& [name, entry] : registry.repos) {
        TRY_CTX(check(name), "rendering the registry");
        TRY_CTX(check(entry.path), "rendering the registry");
        out += "\n[repos." + toml_text::key(name) + "]\n";
        // A blank path is omitted, which is how a reader tells that the checkout is
        // `<root>/<name>`.
        if (!entry.path.empty()) out += "path = " + toml_text::basic_string(entry.path) + "\n";
    }
    return out;
}

Status write_registry(const Workspace& workspace) {
    return write_registry(workspace.home, workspace.registry);
}

Status write_registry(const fs::path& home, const Registry& registry) {
    auto text = TRY(render_registry(registry));
    return replace_registry_text(home, text);
}

Status replace_registry_text(const fs::path& home, std::string_view text) {
    // `lock` lives until this function returns, so the replacement happens while the edit lock is
    // held. Failing to take the lock means nothing is written.
    auto lock = TRY(lock_for_edit(home, registry_path(home).filename().string()));
    return replace_home_file(registry_path(home), text);
}

Result<bool> update_registry(Workspace& workspace, const std::function<Result<bool>(Registry&)>& change) {
    // The lock is taken before the file is re-read. Another command's write cannot slip in between
    // this read and the write below, so its change is not overwritten.
    auto lock = TRY(lock_for_edit(workspace.home, registry_path(workspace.home).filename().string()));
    workspace.registry = TRY(read_registry_file(workspace.home));
    // `change` edits a copy. If it returns false or an error, or rendering or writing fails,
    // `workspace.registry` keeps the fresh file content rather than a half-applied edit.
    Registry edited = workspace.registry;
    if (!TRY(change(edited))) return false;
    auto text = TRY(render_registry(edited));
    TRY(replace_home_file(registry_path(workspace.home), text));
    workspace.registry = std::move(edited);
    return true;
}

Result<bool> deregister_repo(Workspace& workspace, std::string_view name) {
    return update_registry(workspace, [&](Registry& registry) -> Result<bool> {
        // `erase` returns 1 when the name existed, so an unknown name makes the update write
        // nothing and report false.
        return registry.repos.erase(std::string(name)) > 0;
    });
}

std::string path_to_store(std::string_view typed) {
    // Empty text and "~/..." are kept as typed so that tilde expansion happens later, at
    // resolution time.
    if (typed.empty() || typed.starts_with("~/")) return std::string(typed);
    fs::path path{std::string(typed)};
    if (path.is_absolute()) return std::string(typed);
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    // If the current directory cannot be determined, the relative text is stored unchanged rather
    // than failing.
    if (error) return std::string(typed);
    absolute = absolute.lexically_normal();
    // "./foo/" names the directory foo: no trailing separator.
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute.string();
}

fs::path resolve_checkout_path(std::string_view root, std::string_view name, std::string_view entry_path,
                               const EnvLookup& env) {
    // An entry path that is only whitespace counts as blank, so the repository falls back to
    // root/name. Both forms go through tilde expansion with the given environment.
    if (!text::is_blank(entry_path)) return expand_tilde(entry_path, env);
    return expand_tilde(root, env) / std::string(name);
}

Result<fs::path> repo_checkout_path(const Workspace& workspace, std::string_view name) {
    auto it = workspace.registry.repos.find(std::string(name));
    if (it == workspace.registry.repos.end())
        return fail("no such repository `{}` — register it with `velto add {}`", name, name);
    // Uses the default environment lookup for tilde expansion.
    return resolve_checkout_path(workspace.registry.root, name, it->second.path);
}

std::vector<std::string> registered_repo_names(const Workspace& workspace) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : workspace.registry.repos) names.push_back(name);
    return names;
}

bool repo_has_checkout(const Workspace& workspace, std::string_view name) {
    auto checkout = repo_checkout_path(workspace, name);
    if (!checkout) return false;
    // All three standard streams are null, so git neither prompts nor prints. The exit status
    // alone decides the result.
    process::Command command;
    command.program = "git";
    command.args = {"rev-parse", "--git-dir"};
    command.cwd = *checkout;
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto output = process::run(command);
    // False also when git could not be started at all.
    return output && output->status.success();
}

std::vector<std::string> collect_protected_roots(const Registry& registry, const EnvLookup& env) {
    std::vector<std::string> roots;
    // Linear de-duplication that keeps first-seen order, so the root's forms come before any
    // entry's.
    auto add = [&](const std::string& value) {
        if (std::find(roots.begin(), roots.end(), value) == roots.end()) roots.push_back(value);
    };
    auto add_variants = [&](std::string_view value) {
        auto trimmed = text::trim(value);
        if (trimmed.empty()) return;
        add(std::string(trimmed));
        // Both the trimmed text and its tilde-expanded form are added. When expansion changes
        // nothing, `add` keeps only one copy.
        add(expand_tilde(trimmed, env).string());
    };
    add_variants(registry.root);
    for (const auto& [name, entry] : registry.repos) add_variants(entry.path);
    return roots;
}

Result<fs::path> find_home(const EnvLookup& env) {
    // VELTO_HOME is ignored, not rejected, when it is not UTF-8 or is blank after trimming; the
    // lookup then falls back to HOME.
    if (auto value = env("VELTO_HOME"); value && text::is_valid_utf8(*value)) {
        auto trimmed = text::trim(*value);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    auto home = env("HOME");
    // A HOME that is not UTF-8 is reported the same way as a missing one. HOME itself is used
    // untrimmed.
    if (!home || !text::is_valid_utf8(*home)) return fail("HOME is unset");
    return fs::path(*home) / ".velto";
}

Result<Workspace> load_workspace(const EnvLookup& env) {
    return open_workspace(TRY(find_home(env)));
}

Result<Workspace> open_workspace(const fs::path& home, bool create) {
    Workspace workspace;
    workspace.home = home;
    // The runs directory is created before repos.toml is read. When `create` is false, opening
    // never writes to the home directory.
    if (create) TRY(files::create_dirs(runs_dir(workspace.home)));
    workspace.registry = TRY(read_registry_file(workspace.home));
    return workspace;
}

}  // namespace velto::workspace
