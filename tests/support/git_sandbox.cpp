#include "support/git_sandbox.h"

#include <git2.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "git/ref_files.h"

namespace velto::testing {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The sandbox's commits and new repositories are made in this process with libgit2 where that gives what
// git gives: the tests make well over a thousand of them, and on a loaded machine each git process costs
// more than the work. Anything git would do differently (run a hook, refuse an ignored file or an empty
// commit, finish a merge, read a changed global configuration) goes to git itself.

// A libgit2 object, freed with its scope.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
};

// libgit2's search paths are the process's, so its work goes one call at a time, each with its sandbox's.
std::mutex libgit2_mutex;

// Points libgit2 at the sandbox's configuration, as GIT_CONFIG_GLOBAL, XDG_CONFIG_HOME and
// GIT_CONFIG_NOSYSTEM point git. Called with libgit2_mutex held.
bool use_sandbox_config(const fs::path& home) {
    static const int initialised = git_libgit2_init();
    if (initialised < 0) return false;
    const fs::path nothing = home / ".no-system-config";
    return git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str()) >= 0 &&
           git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG,
                            (home / ".config" / "git").c_str()) >= 0 &&
           git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, nothing.c_str()) >= 0 &&
           git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, nothing.c_str()) >= 0;
}

bool has_commit_hook(const fs::path& git_dir) {
    for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                             "post-index-change", "reference-transaction"}) {
        std::error_code ec;
        if (fs::exists(git_dir / "hooks" / hook, ec)) return true;
    }
    return false;
}

// The reflog line `git commit` writes: "commit: <subject>" ("commit (initial)" for a first commit), its
// white space folded to single spaces and trimmed.
std::string reflog_line(bool initial, const std::string& message) {
    const std::string line =
        std::string(initial ? "commit (initial)" : "commit") + ": " + message.substr(0, message.find('\n'));
    std::string folded;
    bool was_space = true;
    for (char c : line) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (was_space && space) continue;
        was_space = space;
        folded += space ? ' ' : c;
    }
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    return folded;
}

std::optional<std::string> commit_in_process(const fs::path& home, const fs::path& repo_dir,
                                             const std::string& file, const std::string& message) {
    const fs::path relative(file);
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == ".." || part == "." || part == ".git") return std::nullopt;

    std::lock_guard guard(libgit2_mutex);
    if (!use_sandbox_config(home)) return std::nullopt;

    Owned<git_repository, git_repository_free> repo;
    if (git_repository_open_ext(&repo.p, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
        return std::nullopt;
    if (git_repository_is_bare(repo.p) || git_repository_is_worktree(repo.p) ||
        git_repository_state(repo.p) != GIT_REPOSITORY_STATE_NONE)
        return std::nullopt;
    if (has_commit_hook(git_repository_commondir(repo.p))) return std::nullopt;
    Owned<git_config, git_config_free> config;
    if (git_repository_config_snapshot(&config.p, repo.p) < 0) return std::nullopt;
    git_config_entry* hooks_path = nullptr;
    if (git_config_get_entry(&hooks_path, config.p, "core.hooksPath") != GIT_ENOTFOUND) {
        git_config_entry_free(hooks_path);
        return std::nullopt;
    }
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, repo.p, file.c_str()) < 0 || ignored) return std::nullopt;

    git_buf cleaned = GIT_BUF_INIT;
    if (git_message_prettify(&cleaned, message.c_str(), 0, '#') < 0) return std::nullopt;
    const std::string text(cleaned.ptr, cleaned.size);
    git_buf_dispose(&cleaned);
    if (text.empty()) return std::nullopt;

    Owned<git_commit, git_commit_free> parent;
    git_oid head{};
    if (int found = git_reference_name_to_id(&head, repo.p, "HEAD"); found == 0) {
        if (git_commit_lookup(&parent.p, repo.p, &head) < 0) return std::nullopt;
    } else if (found != GIT_ENOTFOUND && found != GIT_EUNBORNBRANCH) {
        return std::nullopt;
    }

    Owned<git_index, git_index_free> index;
    if (git_repository_index(&index.p, repo.p) < 0) return std::nullopt;
    if (git_index_add_bypath(index.p, file.c_str()) < 0) return std::nullopt;
    git_oid tree_id{};
    if (git_index_write_tree(&tree_id, index.p) < 0) return std::nullopt;
    // Nothing new to commit: git refuses, so let it say so.
    if (parent.p && git_oid_equal(&tree_id, git_commit_tree_id(parent.p))) return std::nullopt;
    if (git_index_write(index.p) < 0) return std::nullopt;

    Owned<git_tree, git_tree_free> tree;
    Owned<git_signature, git_signature_free> who;
    if (git_tree_lookup(&tree.p, repo.p, &tree_id) < 0 || git_signature_default(&who.p, repo.p) < 0)
        return std::nullopt;
    const git_commit* parents[] = {parent.p};
    git_oid commit{};
    if (git_commit_create(&commit, repo.p, nullptr, who.p, who.p, nullptr, text.c_str(), tree.p,
                          parent.p ? 1 : 0, parents) < 0)
        return std::nullopt;
    // HEAD moves as git moves it, with git's reflog line.
    const std::string reflog = reflog_line(parent.p == nullptr, text);
    Owned<git_reference, git_reference_free> head_ref;
    if (git_reference_lookup(&head_ref.p, repo.p, "HEAD") < 0) return std::nullopt;
    const char* target = git_reference_type(head_ref.p) == GIT_REFERENCE_SYMBOLIC
                             ? git_reference_symbolic_target(head_ref.p)
                             : "HEAD";
    Owned<git_reference, git_reference_free> moved;
    if (git_reference_create_matching(&moved.p, repo.p, target, &commit, 1, parent.p ? &head : nullptr,
                                      reflog.c_str()) < 0)
        return std::nullopt;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &commit);
    return std::string(hex);
}

// The sandbox's global git configuration, as it is written.
constexpr const char* kGlobalConfig =
    "[user]\n"
    "\tname = Velto Test\n"
    "\temail = velto-test@example.invalid\n"
    "[init]\n"
    "\tdefaultBranch = main\n"
    "[commit]\n"
    "\tgpgsign = false\n"
    "[advice]\n"
    "\tdetachedHead = false\n"
    // No housekeeping after commits, fetches and pushes: each would be a git process of its own that no
    // test looks at.
    "[maintenance]\n"
    "\tauto = false\n"
    "[receive]\n"
    "\tautogc = false\n";

// Where git finds the files a new repository starts with.
constexpr const char* kGitTemplates = "/usr/share/git-core/templates";

// `git init --quiet [--bare] -b main <repo>` made in this process with libgit2 where that gives what git
// gives: a new directory, the sandbox's global configuration as written, git's own templates. libgit2 then
// differs only in leaving out the empty "branches" directory and in the order of the keys it writes, and
// both are made as git makes them. False (with nothing made) otherwise, for git to do it.
bool init_in_process(const fs::path& home, const fs::path& repo, bool bare) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(repo, ec)) || std::getenv("GIT_TEMPLATE_DIR") ||
        !fs::is_directory(kGitTemplates, ec))
        return false;
    try {
        if (read_text(home / ".gitconfig") != kGlobalConfig) return false;
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard guard(libgit2_mutex);
    if (!use_sandbox_config(home)) return false;
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags =
        GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    if (bare) options.flags |= GIT_REPOSITORY_INIT_BARE;
    options.template_path = kGitTemplates;
    options.initial_head = "main";
    Owned<git_repository, git_repository_free> made;
    if (git_repository_init_ext(&made.p, repo.c_str(), &options) < 0) {
        fs::remove_all(repo, ec);
        return false;
    }
    const fs::path git_dir = bare ? repo : repo / ".git";
    // The same keys, in the order each writes them.
    const std::string bare_line = std::string("\tbare = ") + (bare ? "true" : "false") + "\n";
    const std::string format_lines = "\trepositoryformatversion = 0\n\tfilemode = true\n";
    const std::string logallrefupdates_line = bare ? "" : "\tlogallrefupdates = true\n";
    const std::string libgit2_config = "[core]\n" + bare_line + format_lines + logallrefupdates_line;
    const std::string git_config = "[core]\n" + format_lines + bare_line + logallrefupdates_line;
    bool same = false;
    try {
        same = read_text(git_dir / "config") == libgit2_config &&
               read_text(git_dir / "HEAD") == "ref: refs/heads/main\n";
        if (same) {
            write_text(git_dir / "config", git_config);
            fs::create_directory(git_dir / "branches");
        }
    } catch (const std::exception&) {
        same = false;
    }
    if (!same) fs::remove_all(repo, ec);
    return same;
}

}  // namespace

GitSandbox::GitSandbox() {
    home = dir.path() / "home";
    fs::create_directories(home / ".config");
    write_text(home / ".gitconfig", kGlobalConfig);
    env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", std::nullopt},
        {"GIT_AUTHOR_EMAIL", std::nullopt},
        {"GIT_COMMITTER_NAME", std::nullopt},
        {"GIT_COMMITTER_EMAIL", std::nullopt},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
    };
}

process::Output GitSandbox::git_output(const fs::path& cwd, const std::vector<std::string>& args) const {
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = cwd;
    command.env = env;
    auto output = process::run(command);
    if (!output) throw std::runtime_error("could not start git: " + output.error().render());
    return *output;
}

std::string GitSandbox::git(const fs::path& cwd, const std::vector<std::string>& args) const {
    auto output = git_output(cwd, args);
    if (!output.status.success()) {
        std::string command = "git";
        for (const auto& arg : args) command += " " + arg;
        throw std::runtime_error(command + " failed in " + cwd.string() + ": " + output.err);
    }
    return output.out;
}

fs::path GitSandbox::make_bare(const std::string& name) const {
    const fs::path repo = path(name);
    if (!init_in_process(home, repo, true))
        git(dir.path(), {"init", "--quiet", "--bare", "-b", "main", repo.string()});
    return repo;
}

fs::path GitSandbox::make_checkout(const std::string& name, bool commit) const {
    const fs::path repo = path(name);
    if (!init_in_process(home, repo, false))
        git(dir.path(), {"init", "--quiet", "-b", "main", repo.string()});
    if (commit) commit_file(repo, "README.md", "# " + name + "\n", "initial");
    return repo;
}

fs::path GitSandbox::clone(const fs::path& from, const std::string& name) const {
    const fs::path repo = path(name);
    git(dir.path(), {"clone", "--quiet", from.string(), repo.string()});
    return repo;
}

std::string GitSandbox::commit_file(const fs::path& repo, const std::string& file, const std::string& content,
                                    const std::string& message) const {
    write_text(repo / file, content);
    if (auto made = commit_in_process(home, repo, file, message)) return *made;
    git(repo, {"add", "--", file});
    git(repo, {"commit", "--quiet", "-m", message});
    // The new commit is in the branch's loose ref file; git is asked only in other layouts.
    if (auto head = git::head_commit_from_files(repo)) return *head;
    return rev(repo, "HEAD");
}

std::string GitSandbox::rev(const fs::path& repo, const std::string& revision) const {
    return trimmed(git(repo, {"rev-parse", "--verify", revision + "^{commit}"}));
}

}  // namespace velto::testing
