#pragma once
// The stage for the repository commands end to end: the shared stage, whose sandbox HOME holds the default
// checkout root (~/halvorix) that registered checkouts are written under, and a byte-for-byte picture of
// a directory tree (to show that a refused or dry run changed nothing).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/stage.h"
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

struct RepoCommands : Stage {
    fs::path root = git.home / "halvorix";  // the registry's default root, ~/halvorix

    // Every command opens the workspace, which creates home/runs: make it beforehand, so that pictures of
    // the home show what the command itself changed.
    RepoCommands() {
        fs::create_directories(home / "runs");
        registry_root = workspace::Registry{}.root;
    }

    RunResult velto(const std::vector<std::string>& args) const { return run_velto(args); }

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
