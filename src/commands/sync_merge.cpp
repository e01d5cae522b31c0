#include "commands/sync_merge.h"

#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "git/default_branch.h"
#include "git/merge.h"
#include "git/sync.h"
#include "tasks/store.h"
#include "workspace/operator.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// One line at a time, so a long sync shows its progress.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string short_commit(std::string_view commit) {
    return std::string(commit.substr(0, 8));
}

}  // namespace

Status sync_command(const workspace::Workspace& workspace, const cli::SyncArgs& args, const git::GitEnv& git_env) {
    auto loaded = workspace::load_operator(workspace.home);
    const workspace::Operator* config = loaded ? &*loaded : nullptr;
    std::vector<std::string> names =
        args.repo ? std::vector<std::string>{*args.repo} : workspace::registered_repo_names(workspace);
    std::size_t repos = 0, updated = 0, behind = 0, diverged = 0, failed = 0;
    for (const auto& name : names) {
        if (!workspace::repo_has_checkout(workspace, name))
            return fail("no such repository `{}` — add it with `velto add {}`", name, name);
        ++repos;
        auto url = git::repo_remote_url(workspace, name, config, git_env);
        if (!url) {
            ++failed;
            print(fmt::format("{}: FAILED — no remote (add one with `velto add --remote`)\n", name));
            continue;
        }
        auto checkout = TRY(workspace::repo_checkout_path(workspace, name));
        auto outcome = git::sync_default_branch(checkout, *url, git_env);
        if (!outcome) {
            ++failed;
            print(fmt::format("{}: FAILED — {}\n", name, outcome.error().render()));
            continue;
        }
        if (outcome->blocked) ++behind;
        else if (outcome->ahead > 0 && outcome->behind > 0) ++diverged;
        else if (outcome->before != outcome->after) ++updated;
        print(fmt::format("{}: {}\n", name, git::branch_status_line(*outcome)));
    }
    print(fmt::format("\n{} repos · {} updated · {} behind · {} diverged · {} failed\n", repos, updated, behind,
                      diverged, failed));
    if (failed > 0) return fail("{} repositories could not be synced", failed);
    return {};
}

Status merge_command(const workspace::Workspace& workspace, const cli::MergeArgs& args, const git::GitEnv& git_env) {
    if (!workspace::repo_has_checkout(workspace, args.repo)) return fail("no such repository `{}`", args.repo);
    auto checkout = TRY(workspace::repo_checkout_path(workspace, args.repo));
    auto target = git::default_branch(checkout, git_env);
    auto outcome = TRY(git::merge_branch(checkout, args.branch, target, git_env));
    if (auto* refused = std::get_if<git::MergeRefused>(&outcome)) return fail(git::display(refused->refusal));
    if (std::holds_alternative<git::MergeAlready>(outcome)) {
        print(fmt::format("{} already has {}\n", target, args.branch));
    } else {
        const auto& merged = std::get<git::MergeDone>(outcome);
        auto note = merged.worktree
                        ? std::string("your checkout was updated")
                        : fmt::format("ref moved — `git -C {} switch {}` to see it", checkout.string(), target);
        print(fmt::format("{}: {}..{}  ← {}  ({})\n", target,
                          merged.before.empty() ? "(empty)" : short_commit(merged.before), short_commit(merged.after),
                          args.branch, note));
        print(fmt::format("it is local: `git -C {} push` sends it on\n", checkout.string()));
    }
    for (const auto& id : tasks::close_merged_reviews(workspace.home, args.repo, args.branch))
        print(fmt::format("task {}: review → done\n", id));
    if (args.delete_branch) {
        if (auto deleted = git::delete_branch(checkout, args.branch, git_env))
            print(fmt::format("deleted {}\n", args.branch));
        else
            print(fmt::format("kept {}: {}\n", args.branch, deleted.error().render()));
    }
    return {};
}

}  // namespace velto::commands
