#include "commands/sync_merge.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "commands/output.h"
#include "git/default_branch.h"
#include "git/merge.h"
#include "git/runner.h"
#include "git/sync.h"
#include "run/work_clone.h"
#include "tasks/store.h"
#include "workspace/layout.h"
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

// Whether the name has a checkout, and the checkout's remote URLs when they were read on the way: git
// reading the checkout's configuration finds the repository's own settings exactly when it finds a
// repository there; when it finds none, the plain test decides.
bool has_checkout(const workspace::Workspace& workspace, const std::string& name, const git::GitEnv& git_env,
                  bool ask_git_alone, std::optional<git::RemoteUrls>& remotes) {
    if (!ask_git_alone)
        if (auto checkout = workspace::repo_checkout_path(workspace, name)) {
            remotes = git::read_remote_urls(*checkout, git_env);
            if (remotes->repository) return true;
        }
    return workspace::repo_has_checkout(workspace, name);
}

SyncLine sync_one(const workspace::Workspace& workspace, const workspace::Operator* config,
                  const std::string& name, const std::optional<git::RemoteUrls>& read,
                  const git::GitEnv& git_env) {
    // The checkout's remote URLs are read once: they give the origin's URL when no stanza names a
    // remote, and the remote the fetch goes through.
    auto checkout = workspace::repo_checkout_path(workspace, name);
    git::RemoteUrls remotes;
    if (read)
        remotes = *read;
    else if (checkout)
        remotes = git::read_remote_urls(*checkout, git_env);
    auto url = checkout ? git::repo_remote_url(config, name, remotes)
                        : git::repo_remote_url(workspace, name, config, git_env);
    if (!url)
        return {fmt::format("{}: FAILED — no remote (add one with `velto add --remote`)\n", name),
                SyncLine::Kind::failed};
    if (!checkout)
        return {fmt::format("{}: FAILED — {}\n", name, checkout.error().render()), SyncLine::Kind::failed};
    auto outcome = git::sync_default_branch(*checkout, *url, remotes, git_env);
    if (!outcome)
        return {fmt::format("{}: FAILED — {}\n", name, outcome.error().render()), SyncLine::Kind::failed};
    auto kind = outcome->blocked                            ? SyncLine::Kind::behind
                : outcome->ahead > 0 && outcome->behind > 0 ? SyncLine::Kind::diverged
                : outcome->before != outcome->after         ? SyncLine::Kind::updated
                                                            : SyncLine::Kind::none;
    return {fmt::format("{}: {}\n", name, git::branch_status_line(*outcome)), kind};
}

// The state the workers of in_order_with_overlap share with the calling thread.
struct OverlapState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done;
    std::size_t next_chain = 0;
    std::size_t running = 0;
    std::size_t most_running = 0;
    bool waited = false;  // the repository finished last mostly waited
    std::chrono::steady_clock::time_point last_start;
};

std::chrono::microseconds real_children_time() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return {};
    auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

std::size_t in_order_with_overlap(std::size_t count, const std::vector<std::vector<std::size_t>>& chains,
                                  const std::function<void(std::size_t)>& work,
                                  const std::function<void(std::size_t)>& deliver, Overlap overlap) {
    using Clock = std::chrono::steady_clock;
    const auto children_time = overlap.children_time ? overlap.children_time : real_children_time;
    OverlapState state;
    state.done.assign(count, false);
    const std::size_t most = std::max<std::size_t>(overlap.most, 1);

    // The first worker stays until every chain is taken; one that joined later leaves after a chain whose
    // last index did not wait.
    auto worker = [&](bool first) {
        std::unique_lock lock(state.mutex);
        while (state.next_chain < chains.size()) {
            const auto& chain = chains[state.next_chain++];
            bool waited = false;
            for (std::size_t i : chain) {
                const auto started = Clock::now();
                state.last_start = started;
                lock.unlock();
                const auto used_before = children_time();
                try {
                    work(i);
                } catch (...) {
                }
                const auto used = children_time() - used_before;
                const auto took = Clock::now() - started;
                lock.lock();
                // Children that others reaped meanwhile count too: share the time among those running.
                waited = took >= overlap.patience &&
                         used * 4 < std::chrono::duration_cast<std::chrono::microseconds>(took) *
                                        static_cast<long>(state.running);
                state.waited = waited;
                state.done[i] = true;
                state.changed.notify_all();
            }
            if (!first && !waited) break;
        }
        --state.running;
        state.changed.notify_all();
    };

    std::vector<std::jthread> threads;
    auto start_worker = [&](bool first) {
        ++state.running;
        state.most_running = std::max(state.most_running, state.running);
        state.last_start = Clock::now();
        threads.emplace_back(worker, first);
    };
    {
        std::unique_lock lock(state.mutex);
        if (!chains.empty()) start_worker(true);
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock lock(state.mutex);
        while (!state.done[i]) {
            if (state.waited && state.running < most && state.next_chain < chains.size()) {
                const auto due = state.last_start + overlap.patience;
                if (Clock::now() >= due) {
                    start_worker(false);
                    continue;
                }
                state.changed.wait_until(lock, due);
            } else {
                state.changed.wait(lock);
            }
        }
        lock.unlock();
        deliver(i);
    }
    for (auto& thread : threads) thread.join();
    return state.most_running;
}

namespace {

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
    Overlap overlap;
    overlap.most = std::min<std::size_t>(process::available_processors(), 8);
    std::size_t stop = names.size();
    std::vector<char> checked(names.size(), 0);
    std::vector<std::optional<git::RemoteUrls>> remotes(names.size());
    const bool ask_git_alone = git::environment_steers_discovery();
    in_order_with_overlap(
        names.size(), one_chain_each(names.size()),
        [&](std::size_t i) {
            checked[i] = has_checkout(workspace, names[i], git_env, ask_git_alone, remotes[i]);
        },
        [&](std::size_t i) {
            if (!checked[i] && stop == names.size()) stop = i;
        },
        overlap);

    std::size_t updated = 0, behind = 0, diverged = 0, failed = 0;
    std::vector<SyncLine> lines(stop);
    in_order_with_overlap(
        stop, chains_by_checkout(workspace, names, stop),
        [&](std::size_t i) {
            try {
                lines[i] = sync_one(workspace, config, names[i], remotes[i], git_env);
            } catch (const std::exception& error) {
                lines[i] = SyncLine{fmt::format("{}: FAILED — {}\n", names[i], error.what()),
                                    SyncLine::Kind::failed};
            }
        },
        [&](std::size_t i) {
            const SyncLine& line = lines[i];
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
        },
        overlap);
    if (stop < names.size())
        return fail("no such repository `{}` — add it with `velto add {}`", names[stop], names[stop]);
    print_out(fmt::format("\n{} repos · {} updated · {} behind · {} diverged · {} failed\n", stop, updated,
                          behind, diverged, failed));
    if (failed > 0) return fail("{} repositories could not be synced", failed);
    return {};
}

namespace {

// The same merge as a command line to paste.
std::string merge_again(const cli::MergeArgs& args) {
    std::string line = fmt::format("velto merge {}", text::shell_word(args.repo));
    if (args.delete_branch) line += " --delete";
    if (args.branch != "velto")
        line +=
            fmt::format(" {}{}", args.branch.starts_with('-') ? "-- " : "", text::shell_word(args.branch));
    return line;
}

}  // namespace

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
                                                  text::shell_word(checkout.string()), target);
        print_out(fmt::format("{}: {}..{}  ← {}  ({})\n", target,
                              merged.before.empty() ? "(empty)" : short_commit(merged.before),
                              short_commit(merged.after), args.branch, note));
        print_out(
            fmt::format("it is local: `git -C {} push` sends it on\n", text::shell_word(checkout.string())));
    }
    // The tasks in review on the branch are closed as it landed: a reviewer's amend or rebase of the run's
    // commits is ordinary review.
    auto reviews = tasks::close_merged_reviews(workspace.home, args.repo, args.branch);
    for (const auto& id : reviews.closed) print_out(fmt::format("task {}: review → done\n", id));
    std::vector<std::string> unsaved;
    for (const auto& [id, error] : reviews.failed) {
        print_out(fmt::format("task {}: not moved to done — {}\n", id, error.render()));
        unsaved.push_back(id);
    }
    // A task still in review keeps its branch: merging the branch again is what closes it.
    if (args.delete_branch && unsaved.empty()) {
        if (auto deleted = git::delete_branch(checkout, args.branch, git_env))
            print_out(fmt::format("deleted {}\n", args.branch));
        else
            print_out(fmt::format("kept {}: {}\n", args.branch, deleted.error().render()));
    } else if (args.delete_branch) {
        print_out(fmt::format("kept {}: {} still in review on it\n", args.branch, text::join(unsaved, ", ")));
    }
    if (!unsaved.empty())
        return fail("{} {} could not be moved to done — `{}` again closes {} once {} be saved",
                    unsaved.size() == 1 ? "task" : "tasks", text::join(unsaved, ", "), merge_again(args),
                    unsaved.size() == 1 ? "it" : "them", unsaved.size() == 1 ? "it can" : "they can");
    return {};
}

}  // namespace velto::commands
