/*
 * Decides which task a repository's loop runs next and says why the others wait. pick_from walks
 * the task list in order, skipping tasks that are not loop-workable and the task already running,
 * and asks task_hold_reason about each one. It takes the first task with no reason and keeps "id:
 * reason" for each earlier task it passed over. A task is held for its dependencies, a child's
 * branch waiting to merge, a misconfigured last run, the attempt cap, its own branch or the shared
 * run branch waiting to merge, or a retry delay. A branch waits when it resolves in the checkout
 * but is not an ancestor of the default branch.
 */
#include "loop/queue.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "git/ancestry.h"
#include "git/default_branch.h"
#include "git/ref_files.h"
#include "tasks/relations.h"

namespace velto::loop {

namespace {

// The commit a revision names in the checkout; empty when git fails or says nothing. A name beginning
// with "-" would be read as an option, so it never reaches git.
std::string resolve_revision(const std::filesystem::path& checkout, std::string_view revision,
                             const git::GitEnv& git_env) {
    if (revision.empty() || revision.front() == '-') return {};
    // A plain name that the checkout's files show no ref for names nothing; git need not be asked.
    if (git::short_name_surely_unresolved(checkout, revision)) return {};
    // `--verify --quiet` makes git print one commit or nothing; the output is trimmed of its
    // trailing newline.
    auto out = git::run_git(checkout, {"rev-parse", "--verify", "--quiet", std::string(revision)}, git_env);
    if (!out) return {};
    return std::string(text::trim(*out));
}

// Whole seconds from `then` to `now`, truncated toward zero; negative when `then` lies ahead. Computed
// wide, so two far-apart times cannot overflow the nanosecond count.
__extension__ typedef __int128 wide_int;

// Example: `now` 2.9 s after `then` gives 2; `then` 2.9 s ahead of `now` gives -2.
wide_int whole_seconds_between(time::TimePoint then, time::TimePoint now) {
    wide_int nanos = static_cast<wide_int>(now.time_since_epoch().count()) -
                     static_cast<wide_int>(then.time_since_epoch().count());
    return nanos / 1'000'000'000;
}

// A missing or unparseable last-run time never holds a task. Example: with retry_after_secs 600, a
// run 599.9 s ago counts as 599 < 600 and is held; a last time in the future is negative and is
// held too.
bool retried_too_recently(std::string_view last_at, std::uint64_t retry_after_secs, const NowFn& now) {
    if (last_at.empty()) return false;
    auto then = time::parse_rfc3339(last_at);
    if (!then) return false;
    return whole_seconds_between(*then, now()) < static_cast<wide_int>(retry_after_secs);
}

}  // namespace

tasks::TaskList load_task_list(const workspace::Workspace& workspace, std::string_view repo) {
    return tasks::read_tasks(workspace.home, repo);
}

// Counts only Open or Doing tasks assigned to "human" (case and surrounding spaces ignored) whose
// author is one of the two names; idle_step compares this count with the proposals cap.
bool is_open_proposal(const tasks::Task& task) {
    if (task.status != tasks::TaskStatus::Open && task.status != tasks::TaskStatus::Doing) return false;
    if (text::to_lower_ascii(text::trim(task.assignee)) != "human") return false;
    std::string author = text::to_lower_ascii(text::trim(task.author));
    return author == "velto" || author == "ornel";
}

bool branch_awaiting_merge(const workspace::Workspace& workspace, std::string_view repo,
                           std::string_view branch, const git::GitEnv& git_env) {
    if (branch.empty()) return false;
    auto checkout = workspace::repo_checkout_path(workspace, repo);
    if (!checkout) return false;
    std::string branch_commit = resolve_revision(*checkout, branch, git_env);
    // A branch that does not resolve holds no commit to merge, so it never waits.
    if (branch_commit.empty()) return false;
    std::string base = git::default_branch(*checkout, git_env);
    std::string base_commit = resolve_revision(*checkout, base, git_env);
    // When the default branch cannot be resolved, landing cannot be checked, so an existing branch
    // is taken to be waiting.
    if (base_commit.empty()) return true;
    // A branch whose landing git cannot tell still waits.
    auto landed = git::is_ancestor(*checkout, branch_commit, base_commit, git_env);
    return !landed || !*landed;
}

std::string triage_hold_reason(const workspace::Workspace& workspace, std::string_view repo,
                               const git::GitEnv& git_env) {
    if (!branch_awaiting_merge(workspace, repo, shared_run_branch, git_env)) return {};
    return fmt::format("branch {} holds work waiting to be merged — a triage run would replace it",
                       shared_run_branch);
}

std::string task_hold_reason(const workspace::Workspace& workspace, std::string_view repo,
                             const tasks::Task& task, std::span<const tasks::Task> tasks,
                             const tasks::TaskMemory& memory, const workspace::Operator& config,
                             const git::GitEnv& git_env, const NowFn& now) {
    // Binds the workspace's git lookups into a BranchWaits callback, so the core check can also
    // run with any other branch test.
    auto branch_waits = [&](std::string_view branch) {
        return branch_awaiting_merge(workspace, repo, branch, git_env);
    };
    return task_hold_reason(repo, task, tasks, memory, config, branch_waits, now);
}

std::string task_hold_reason(std::string_view repo, const tasks::Task& task,
                             std::span<const tasks::Task> tasks, const tasks::TaskMemory& memory,
                             const workspace::Operator& config, const BranchWaits& branch_waits,
                             const NowFn& now) {
    // Builds the relations on each call; pick_from builds them once for the whole list and calls
    // the relations overload directly.
    return task_hold_reason(repo, task, tasks::task_relations(tasks), memory, config, branch_waits, now);
}

std::string task_hold_reason(std::string_view repo, const tasks::Task& task,
                             const tasks::TaskRelations& relations, const tasks::TaskMemory& memory,
                             const workspace::Operator& config, const BranchWaits& branch_waits,
                             const NowFn& now) {
    // The checks run in a fixed order and the first that matches is the only reason given.
    if (auto waiting = tasks::waiting_reason(task, relations)) return *waiting;

    if (!task.id.empty()) {
        for (const tasks::Task* child : tasks::children_of(relations, task.id)) {
            if (branch_waits(child->branch))
                return fmt::format("child {}'s branch {} is waiting to be merged", child->id, child->branch);
        }
    }

    if (memory.last_status == records::RunStatus::Misconfigured)
        return fmt::format(
            "misconfigured — the gate fails on the environment, not the code (see `velto doctor`); fix it, "
            "then `velto task retry {} {}`",
            repo, task.id);

    // A configured cap of 0 counts as 1. Example: with a cap of 3, a task with 3 attempts is held.
    std::uint32_t max_attempts = std::max<std::uint32_t>(1, config.loop.max_attempts);
    if (task.attempts >= max_attempts)
        return fmt::format("{} attempts already — leaving it for a human", task.attempts);

    // The task's own branch is considered only once it has had a run.
    if (memory.attempts != 0 && branch_waits(memory.branch))
        return fmt::format("branch {} is waiting to be merged", memory.branch);

    if (branch_waits(shared_run_branch))
        return fmt::format(
            "branch {} is waiting to be merged — every run rebuilds it, so starting one now would discard "
            "that work",
            shared_run_branch);

    if (retried_too_recently(memory.last_at, config.loop.retry_after_secs, now))
        return fmt::format("retried too recently (last run {})", memory.last_at);

    return {};
}

namespace {

// `running` is null for pick_next_task; when set, the choice is made beside that run.
QueuePick pick_from(const RunInFlight* running, const workspace::Workspace& workspace, std::string_view repo,
                    std::span<const tasks::Task> tasks, const tasks::TaskState& state,
                    const workspace::Operator& config, const git::GitEnv& git_env, const NowFn& now) {
    QueuePick pick;
    tasks::TaskRelations relations = tasks::task_relations(tasks);
    auto branch_waits = [&](std::string_view branch) {
        // Beside a run in flight, the shared run branch is the one that run is building, so it
        // does not count as work waiting to merge.
        if (running && branch == shared_run_branch) return false;
        return branch_awaiting_merge(workspace, repo, branch, git_env);
    };
    for (const auto& task : tasks) {
        if (!tasks::is_loop_workable(task)) continue;
        // Skips the task already running, so the same task is not picked twice at once.
        if (running && !running->task.empty() && task.id == running->task) continue;
        tasks::TaskMemory memory = tasks::task_memory_of(state, task.id);
        std::string reason = task_hold_reason(repo, task, relations, memory, config, branch_waits, now);
        // The first unheld task wins and later tasks are not examined, so `held` lists only the
        // tasks before it in the list.
        if (reason.empty()) {
            pick.task = task;
            break;
        }
        pick.held.push_back(fmt::format("{}: {}", task.id, reason));
    }
    return pick;
}

}  // namespace

QueuePick pick_next_task(const workspace::Workspace& workspace, std::string_view repo,
                         std::span<const tasks::Task> tasks, const tasks::TaskState& state,
                         const workspace::Operator& config, const git::GitEnv& git_env, const NowFn& now) {
    return pick_from(nullptr, workspace, repo, tasks, state, config, git_env, now);
}

QueuePick pick_next_task_beside(const RunInFlight& running, const workspace::Workspace& workspace,
                                std::string_view repo, std::span<const tasks::Task> tasks,
                                const tasks::TaskState& state, const workspace::Operator& config,
                                const git::GitEnv& git_env, const NowFn& now) {
    return pick_from(&running, workspace, repo, tasks, state, config, git_env, now);
}

}  // namespace velto::loop
