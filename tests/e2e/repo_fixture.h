#pragma once
// The stage for the repository commands end to end: a private git sandbox whose HOME holds the default
// checkout root (~/halvorix), a throwaway velto home, and helpers to register checkouts and to take a
// byte-for-byte picture of a directory tree (to show that a refused or dry run changed nothing).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/git_sandbox.h"
#include "support/support.h"
#include "workspace/layout.h"
#include "workspace/registry.h"

namespace velto::testing {

// Every entry under a directory: files with their mode and content, directories, symbolic links.
using Picture = std::map<std::string, std::string>;

inline Picture picture_of(const fs::path& dir) {
    Picture out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        auto name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            out[name] = "link " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "dir";
        } else {
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            out[name] = fmt::format("{:o} {}", st.st_mode & 07777, read_text(entry.path()));
        }
    }
    return out;
}

// The entries that differ between two pictures, one per line ("" when none), for readable failures.
inline std::string changes_between(const Picture& before, const Picture& after) {
    std::string out;
    for (const auto& [name, what] : before) {
        auto found = after.find(name);
        if (found == after.end())
            out += "removed " + name + "\n";
        else if (found->second != what)
            out += "changed " + name + "\n";
    }
    for (const auto& [name, what] : after)
        if (!before.contains(name)) out += "added " + name + "\n";
    return out;
}

struct RepoCommands : ::testing::Test {
    GitSandbox git;
    fs::path home = git.path("velto-home");
    fs::path root = git.home / "halvorix";  // the registry's default root, ~/halvorix

    // Every command opens the workspace, which creates home/runs: make it beforehand, so that pictures of
    // the home show what the command itself changed.
    RepoCommands() { fs::create_directories(home / "runs"); }

    std::map<std::string, std::optional<std::string>> env() const {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& edit : git.env) out[edit.name] = edit.value;
        out["VELTO_HOME"] = home.string();
        out["NO_COLOR"] = "1";
        out["VELTO_LOG"] = std::nullopt;
        return out;
    }

    RunResult velto(const std::vector<std::string>& args) const { return run_velto(args, env()); }

    // Registers checkouts by name (name -> path) under the default root.
    void register_repos(const std::map<std::string, fs::path>& repos) const {
        workspace::Registry registry;
        for (const auto& [name, path] : repos) registry.repos[name] = workspace::RepoEntry{path.string()};
        if (auto written = workspace::write_registry(home, registry); !written)
            throw std::runtime_error(written.error().render());
    }

    void write_operator(const std::string& text) const { write_text(workspace::operator_path(home), text); }
    std::string operator_text() const { return read_text(workspace::operator_path(home)); }

    std::string config_value(const fs::path& repo, const std::string& key) const {
        auto out = git.git_output(repo, {"config", "--local", "--get", key}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A bare origin with one commit on `branch`, its HEAD naming that branch.
    fs::path origin_on(const std::string& name, const std::string& branch) const {
        auto seed = git.make_checkout(name + "-seed");
        auto bare = git.make_bare(name + ".git");
        git.git(seed, {"push", "-q", bare.string(), "main:" + branch});
        git.git(bare, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
        return bare;
    }
};

}  // namespace velto::testing
