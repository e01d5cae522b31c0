#pragma once
// A git sandbox under the system temporary directory: a private HOME with its own git configuration
// (identity, default branch "main", no signing) passed to every git child as environment edits, and
// helpers to make bare remotes, checkouts and commits.

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/support.h"

namespace velto::testing {

struct GitSandbox {
    TempDir dir;
    fs::path home;                      // the private HOME (holds .gitconfig)
    std::vector<process::EnvEdit> env;  // HOME, GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM, XDG_CONFIG_HOME

    GitSandbox();

    // A path inside the sandbox.
    fs::path path(const std::string& name) const { return dir.path() / name; }

    // Runs git in `cwd` with the sandbox environment; returns standard output. Throws std::runtime_error
    // (with git's standard error) when git fails.
    std::string git(const fs::path& cwd, const std::vector<std::string>& args) const;

    // Runs git and returns everything it wrote, whatever its exit status.
    process::Output git_output(const fs::path& cwd, const std::vector<std::string>& args) const;

    // `git init --bare` of a new repository named `name` in the sandbox.
    fs::path make_bare(const std::string& name) const;

    // A new repository `name` on branch `main`; with `commit`, one commit of README.md.
    fs::path make_checkout(const std::string& name, bool commit = true) const;

    // Clones `from` into the sandbox as `name`.
    fs::path clone(const fs::path& from, const std::string& name) const;

    // Writes the file (creating directories), stages and commits it; returns the new HEAD commit id.
    std::string commit_file(const fs::path& repo, const std::string& file, const std::string& content,
                            const std::string& message = "change") const;

    // The commit id a revision names ("HEAD", a branch, a ref).
    std::string rev(const fs::path& repo, const std::string& revision) const;
};

}  // namespace velto::testing
