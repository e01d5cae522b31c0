#include "commands/sync_merge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/process.h"
#include "commands/output.h"
#include "git/default_branch.h"
#include "git/merge.h"
#include "git/sync.h"
#include "tasks/store.h"
#include "workspace/operator.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

std::string short_commit(std::string_view commit) {
    return std::string(commit.substr(0, 8));
}

}  // namespace

namespace {

// What syncing one repository came to: the line to print and the tally it counts in.
struct SyncLine {
    std::string text;
    enum class Kind { none, updated, behind, diverged, failed } kind = Kind::none;
};

SyncLine sync_one(const workspace::Workspace& workspace, const workspace::Operator* config,
                  const std::string& name, const git::GitEnv& git_env) {
    auto url = git::repo_remote_url(workspace, name, config, git_env);
    if (!url)
        return {fmt::format("{}: FAILED — no remote (add one with `velto add --remote`)\n", name),
                SyncLine::Kind::failed};
    auto checkout = workspace::repo_checkout_path(workspace, name);
    if (!checkout)
        return {fmt::format("{}: FAILED — {}\n", name, checkout.error().render()), SyncLine::Kind::failed};
    auto outcome = git::sync_default_branch(*checkout, *url, git_env);
    if (!outcome)
        return {fmt::format("{}: FAILED — {}\n", name, outcome.error().render()), SyncLine::Kind::failed};
    auto kind = outcome->blocked                            ? SyncLine::Kind::behind
                : outcome->ahead > 0 && outcome->behind > 0 ? SyncLine::Kind::diverged
                : outcome->before != outcome->after         ? SyncLine::Kind::updated
                                                            : SyncLine::Kind::none;
    return {fmt::format("{}: {}\n", name, git::branch_status_line(*outcome)), kind};
}

// Runs work(0) … work(count - 1) on a few threads and hands each result to `deliver` in index order, as
// soon as it and every result before it are ready. Repositories are independent, and most of a sync is
// waiting on git, so a handful at a time finish much sooner than one after another. The indices of one
// chain run one after the other, in their order, on one thread.
template <class R>
void in_order_on_threads(std::size_t count, const std::vector<std::vector<std::size_t>>& chains,
                         const std::function<R(std::size_t)>& work,
                         const std::function<void(std::size_t, R&)>& deliver) {
    std::size_t workers = std::min<std::size_t>({chains.size(), process::available_processors(), 8});
    std::vector<std::optional<R>> results(count);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (std::size_t c = next++; c < chains.size(); c = next++)
                    for (std::size_t i : chains[c]) {
                        std::optional<R> result;
                        try {
                            result = work(i);
                        } catch (...) {
                            result = R{};
                        }
                        std::lock_guard lock(mutex);
                        results[i] = std::move(result);
                        ready.notify_all();
                    }
            });
        for (std::size_t i = 0; i < count; ++i) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return results[i].has_value(); });
            R result = std::move(*results[i]);
            lock.unlock();
            deliver(i, result);
        }
    }
}

// Every index in a chain of its own.
std::vector<std::vector<std::size_t>> one_chain_each(std::size_t count) {
    std::vector<std::vector<std::size_t>> chains;
    for (std::size_t i = 0; i < count; ++i) chains.push_back({i});
    return chains;
}

// The names grouped by the checkout they resolve to, in order of first appearance: git refuses two
// fetches into one repository at once ("cannot lock ref"), so names sharing a checkout are synced one
// after the other.
std::vector<std::vector<std::size_t>> chains_by_checkout(const workspace::Workspace& workspace,
                                                         const std::vector<std::string>& names,
                                                         std::size_t count) {
    std::vector<std::vector<std::size_t>> chains;
    std::map<std::string, std::size_t> chain_of;
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = names[i];  // a name without a checkout path is a chain of its own
        if (auto checkout = workspace::repo_checkout_path(workspace, names[i])) {
            std::error_code error;
            auto canonical = fs::weakly_canonical(*checkout, error);
            key = fmt::format(
                "/{}", (error ? fs::absolute(*checkout, error).lexically_normal() : canonical).string());
        }
        auto [found, added] = chain_of.try_emplace(key, chains.size());
        if (added) chains.emplace_back();
        chains[found->second].push_back(i);
    }
    return chains;
}

}  // namespace

Status sync_command(const workspace::Workspace& workspace, const cli::SyncArgs& args,
                    const git::GitEnv& git_env) {
    auto loaded = workspace::load_operator(workspace.home);
    const workspace::Operator* config = loaded ? &*loaded : nullptr;
    std::vector<std::string> names =
        args.repo ? std::vector<std::string>{*args.repo} : workspace::registered_repo_names(workspace);

    // The first name without a checkout ends the command before it: only the names ahead of it are synced.
    std::size_t stop = names.size();
    in_order_on_threads<bool>(
        names.size(), one_chain_each(names.size()),
        [&](std::size_t i) { return workspace::repo_has_checkout(workspace, names[i]); },
        [&](std::size_t i, bool& has_checkout) {
            if (!has_checkout && stop == names.size()) stop = i;
        });

    std::size_t updated = 0, behind = 0, diverged = 0, failed = 0;
    in_order_on_threads<SyncLine>(
        stop, chains_by_checkout(workspace, names, stop),
        [&](std::size_t i) {
            try {
                return sync_one(workspace, config, names[i], git_env);
            } catch (const std::exception& error) {
                return SyncLine{fmt::format("{}: FAILED — {}\n", names[i], error.what()),
                                SyncLine::Kind::failed};
            }
        },
        [&](std::size_t, SyncLine& line) {
            switch (line.kind) {
                case SyncLine::Kind::updated:
                    ++updated;
                    break;
                case SyncLine::Kind::behind:
                    ++behind;
                    break;
                case SyncLine::Kind::diverged:
                    ++diverged;
                    break;
                case SyncLine::Kind::failed:
                    ++failed;
                    break;
                case SyncLine::Kind::none:
                    break;
            }
            print_out(line.text);
        });
    if (stop < names.size())
        return fail("no such repository `{}` — add it with `velto add {}`", names[stop], names[stop]);
    print_out(fmt::format("\n{} repos · {} updated · {} behind · {} diverged · {} failed\n", stop, updated,
                          behind, diverged, failed));
    if (failed > 0) return fail("{} repositories could not be synced", failed);
    return {};
}

Status merge_command(const workspace::Workspace& workspace, const cli::MergeArgs& args,
                     const git::GitEnv& git_env) {
    if (!workspace::repo_has_checkout(workspace, args.repo))
        return fail("no such repository `{}`", args.repo);
    auto checkout = TRY(workspace::repo_checkout_path(workspace, args.repo));
    auto target = git::default_branch(checkout, git_env);
    auto outcome = TRY(git::merge_branch(checkout, args.branch, target, git_env));
    if (auto* refused = std::get_if<git::MergeRefused>(&outcome)) return fail(git::display(refused->refusal));
    if (std::holds_alternative<git::MergeAlready>(outcome)) {
        print_out(fmt::format("{} already has {}\n", target, args.branch));
    } else {
        const auto& merged = std::get<git::MergeDone>(outcome);
        auto note = merged.worktree ? std::string("your checkout was updated")
                                    : fmt::format("ref moved — `git -C {} switch {}` to see it",
                                                  checkout.string(), target);
        print_out(fmt::format("{}: {}..{}  ← {}  ({})\n", target,
                              merged.before.empty() ? "(empty)" : short_commit(merged.before),
                              short_commit(merged.after), args.branch, note));
        print_out(fmt::format("it is local: `git -C {} push` sends it on\n", checkout.string()));
    }
    for (const auto& id : tasks::close_merged_reviews(workspace.home, args.repo, args.branch))
        print_out(fmt::format("task {}: review → done\n", id));
    if (args.delete_branch) {
        if (auto deleted = git::delete_branch(checkout, args.branch, git_env))
            print_out(fmt::format("deleted {}\n", args.branch));
        else
            print_out(fmt::format("kept {}: {}\n", args.branch, deleted.error().render()));
    }
    return {};
}

}  // namespace velto::commands
