#include "git/merge.h"

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "git/default_branch.h"
#include "git/sync.h"

namespace velto::git {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOperations = {{
    {"MERGE_HEAD", "a merge"},
    {"CHERRY_PICK_HEAD", "a cherry-pick"},
    {"REVERT_HEAD", "a revert"},
    {"rebase-merge", "a rebase"},
    {"rebase-apply", "a rebase"},
    {"BISECT_LOG", "a bisect"},
}};

std::optional<fs::path> absolute_git_dir(const fs::path& dir, const GitEnv& env) {
    auto out = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-dir"}, env);
    if (!out) return std::nullopt;
    return fs::path(std::string(text::trim(*out)));
}

bool is_ancestor(const fs::path& checkout, const std::string& older, const std::string& newer,
                 const GitEnv& env) {
    return run_git(checkout, {"merge-base", "--is-ancestor", older, newer}, env).has_value();
}

// A merge command that failed: git's error text, or what it reported on standard output (merge-tree
// and merge print their conflict report there) when standard error is empty.
Result<std::string> run_merge_command(const fs::path& dir, const std::vector<std::string>& args,
                                      const GitEnv& env) {
    auto output = TRY(run_git_output(dir, args, env));
    if (output.status.success()) return text::decode_lossy(output.out);
    std::string said(text::trim(text::decode_lossy(output.err)));
    if (said.empty()) said = std::string(text::trim(text::decode_lossy(output.out)));
    return std::unexpected(git_failure(args, said));
}

// merge-tree's conflict report: its output without the first line (the tree id).
std::string merge_tree_report(std::string_view out) {
    const auto newline = out.find('\n');
    if (newline == std::string_view::npos) return {};
    return std::string(text::trim(out.substr(newline + 1)));
}

MergeOutcome refused(std::string message, std::string detail) {
    return MergeRefused{Refusal{std::move(message), std::move(detail)}};
}

std::optional<MergeOutcome> in_progress_refusal(const fs::path& dir, const GitEnv& env) {
    if (auto operation = operation_in_progress(dir, env)) {
        return refused(fmt::format("{} has {} in progress", dir.string(), *operation),
                       "finish or abort it first");
    }
    return std::nullopt;
}

// Aborts the merge in the worktree only when it is the one we started: MERGE_HEAD names our tip. Fails
// when git could not abort it (the merge is then still under way in the worktree).
Status abort_our_merge(const fs::path& worktree, const std::string& tip, const GitEnv& env) {
    const auto dir = absolute_git_dir(worktree, env);
    if (!dir) return {};
    std::ifstream in(*dir / "MERGE_HEAD");
    if (!in) return {};
    std::string first;
    std::getline(in, first);
    if (text::trim(first) != tip) return {};
    TRY(run_git(worktree, {"merge", "--abort"}, env));
    return {};
}

// The worktree's paths that differ from its index or are untracked, with their two-letter status; none
// when git cannot say.
std::optional<std::map<std::string, std::string>> dirty_paths(const fs::path& worktree, const GitEnv& env) {
    auto out =
        run_git(worktree, {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"}, env);
    if (!out) return std::nullopt;
    std::map<std::string, std::string> paths;
    for (std::string_view entry : text::split(*out, '\0'))
        if (entry.size() > 3) paths.emplace(entry.substr(3), entry.substr(0, 2));
    return paths;
}

// After a fast-forward that failed part-way (a full disk), git leaves the files it had written: new ones
// untracked, changed ones modified. They would make the next merge refuse, so each path the merge writes
// that was clean before and is not now is taken back (an untracked file removed, a tracked one restored
// from the index). The paths that could not be taken back.
std::vector<std::string> take_back_merge_writes(const fs::path& worktree,
                                                const std::map<std::string, std::string>& before,
                                                const std::string& base, const std::string& tip,
                                                const GitEnv& env) {
    auto after = dirty_paths(worktree, env);
    if (!after) return {};
    std::vector<std::string> left;
    std::set<std::string> written;
    if (auto names = run_git(worktree, {"diff", "--name-only", "-z", "--no-renames", base, tip}, env))
        for (std::string_view name : text::split(*names, '\0'))
            if (!name.empty()) written.emplace(name);
    for (const auto& [path, status] : *after) {
        if (before.contains(path) || !written.contains(path)) continue;
        bool taken_back = false;
        if (status == "??") {
            std::error_code ec;
            taken_back = fs::remove(worktree / path, ec) && !ec;
        } else if (status[0] == ' ') {
            taken_back = run_git(worktree, {"checkout", "-q", "--", fmt::format(":(literal){}", path)}, env)
                             .has_value();
        }
        if (!taken_back) left.push_back(path);
    }
    return left;
}

Result<MergeOutcome> fast_forward(const fs::path& checkout, std::string_view branch,
                                  std::optional<std::string_view> given_target, const GitEnv& env) {
    const std::string target = given_target ? std::string(*given_target) : default_branch(checkout, env);
    const std::string tip = branch_commit(checkout, branch, env);
    if (tip.empty()) return fail("no branch `{}` in {}", branch, checkout.string());
    const std::string base = branch_commit(checkout, target, env);
    if (tip == base) return MergeAlready{base};
    if (!base.empty() && !is_ancestor(checkout, base, tip, env)) {
        return refused(fmt::format("`{}` has diverged from `{}`", branch, target),
                       "rebase or merge it in your own checkout first");
    }
    if (auto refusal = in_progress_refusal(checkout, env)) return *refusal;

    const auto worktree = worktree_with_branch(checkout, target, env);
    if (!worktree) {
        auto moved = run_git(checkout, {"update-ref", fmt::format("refs/heads/{}", target), tip, base}, env);
        if (!moved) {
            return std::unexpected(
                std::move(moved.error()).context(fmt::format("moving {} to {}", target, branch)));
        }
        return MergeDone{base, tip, std::nullopt};
    }
    if (*worktree != checkout) {
        if (auto refusal = in_progress_refusal(*worktree, env)) return *refusal;
    }
    // What the person has changed already, so that what a failed merge leaves can be told from it.
    auto dirty_before = dirty_paths(*worktree, env);
    auto merged = run_merge_command(*worktree, {"merge", "--ff-only", "--quiet", tip}, env);
    if (!merged) {
        std::string detail = merged.error().render();
        if (dirty_before) {
            std::vector<std::string> left = take_back_merge_writes(*worktree, *dirty_before, base, tip, env);
            if (!left.empty())
                detail += fmt::format(
                    "; the failed merge left {} half-written in {}: before merging again, remove what is "
                    "untracked and restore what is tracked (`git checkout -- <file>`)",
                    text::join(left, ", "), worktree->string());
        }
        return refused(fmt::format("{} could not fast-forward", worktree->string()), detail);
    }
    return MergeDone{base, tip, *worktree};
}

}  // namespace

std::optional<std::string> operation_in_progress(const fs::path& checkout, const GitEnv& env) {
    const auto dir = absolute_git_dir(checkout, env);
    if (!dir) return std::nullopt;
    for (const auto& [file, description] : kOperations) {
        std::error_code ignored;
        if (fs::exists(*dir / file, ignored)) return std::string(description);
    }
    return std::nullopt;
}

Result<MergeOutcome> merge_branch(const fs::path& checkout, std::string_view branch,
                                  std::optional<std::string_view> given_target, const GitEnv& env) {
    const std::string target = given_target ? std::string(*given_target) : default_branch(checkout, env);
    const std::string tip = branch_commit(checkout, branch, env);
    if (tip.empty()) return fail("no branch `{}` in {}", branch, checkout.string());
    const std::string base = branch_commit(checkout, target, env);
    if (tip == base) return MergeAlready{base};
    if (is_ancestor(checkout, tip, base, env)) return MergeAlready{base};
    if (is_ancestor(checkout, base, tip, env)) return fast_forward(checkout, branch, given_target, env);
    if (auto refusal = in_progress_refusal(checkout, env)) return *refusal;

    const auto worktree = worktree_with_branch(checkout, target, env);
    if (!worktree) {
        const std::vector<std::string> args = {"merge-tree", "--write-tree", base, tip};
        const std::string conflicts = fmt::format("merging `{}` into `{}` conflicts", branch, target);
        auto output = run_git_output(checkout, args, env);
        if (!output) return refused(conflicts, output.error().render());
        const std::string out = text::decode_lossy(output->out);
        if (!output->status.success()) {
            std::string said(text::trim(text::decode_lossy(output->err)));
            if (said.empty()) said = merge_tree_report(out);
            return refused(conflicts, git_failure(args, said).render());
        }
        const auto lines = text::split(out, '\n');
        const std::string tree = lines.empty() ? std::string() : std::string(text::trim(lines.front()));
        if (tree.empty()) return fail("merge-tree produced no tree merging `{}` into `{}`", branch, target);

        auto sealed = run_git(
            checkout,
            {"commit-tree", tree, "-p", base, "-p", tip, "-m", fmt::format("Merge branch '{}'", branch)},
            env);
        if (!sealed) {
            return std::unexpected(
                std::move(sealed.error()).context(fmt::format("sealing the merge of {}", branch)));
        }
        const std::string merge_commit(text::trim(*sealed));
        auto moved =
            run_git(checkout, {"update-ref", fmt::format("refs/heads/{}", target), merge_commit, base}, env);
        if (!moved) {
            return std::unexpected(std::move(moved.error())
                                       .context(fmt::format("moving {} to the merge of {}", target, branch)));
        }
        return MergeDone{base, merge_commit, std::nullopt};
    }

    if (*worktree != checkout) {
        if (auto refusal = in_progress_refusal(*worktree, env)) return *refusal;
    }
    auto merged = run_merge_command(*worktree, {"merge", "--no-edit", "--quiet", tip}, env);
    if (!merged) {
        std::string detail = merged.error().render();
        if (auto aborted = abort_our_merge(*worktree, tip, env); !aborted)
            detail += fmt::format(
                "; the merge is still under way in {} and could not be aborted ({}) — run "
                "`git merge --abort` there",
                worktree->string(), aborted.error().render());
        return refused(fmt::format("merging `{}` into `{}` needs a human", branch, target), detail);
    }
    return MergeDone{base, branch_commit(checkout, target, env), *worktree};
}

Status delete_branch(const fs::path& checkout, std::string_view branch, const GitEnv& env) {
    auto out = run_git(checkout, {"branch", "-q", "-D", "--", std::string(branch)}, env);
    if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("deleting {}", branch)));
    return {};
}

}  // namespace velto::git
