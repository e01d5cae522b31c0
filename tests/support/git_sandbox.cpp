#include "support/git_sandbox.h"

#include <stdexcept>

#include "git/ref_files.h"

namespace velto::testing {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

GitSandbox::GitSandbox() {
    home = dir.path() / "home";
    fs::create_directories(home / ".config");
    write_text(home / ".gitconfig",
               "[user]\n"
               "\tname = Velto Test\n"
               "\temail = velto-test@example.invalid\n"
               "[init]\n"
               "\tdefaultBranch = main\n"
               "[commit]\n"
               "\tgpgsign = false\n"
               "[advice]\n"
               "\tdetachedHead = false\n"
               // No housekeeping after commits, fetches and pushes: each would be a git process of its own
               // that no test looks at.
               "[maintenance]\n"
               "\tauto = false\n"
               "[receive]\n"
               "\tautogc = false\n");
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
    git(dir.path(), {"init", "--quiet", "--bare", "-b", "main", repo.string()});
    return repo;
}

fs::path GitSandbox::make_checkout(const std::string& name, bool commit) const {
    const fs::path repo = path(name);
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
