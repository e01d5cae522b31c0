#pragma once
// The task queue as the loop sees it: reading a repository's list, the checks that hold a workable task
// back, the walk that finds the first free one, and whether a branch still waits to be merged. These
// change nothing; the round, the status screen and the task commands build on them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "git/runner.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/relations.h"
#include "tasks/task.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::loop {

// The clock the hold checks compare with; the real one by default.
using NowFn = std::function<time::TimePoint()>;

// The branch every run builds its work on.
inline constexpr std::string_view shared_run_branch = "velto";

// The result of a walk over the queue.
struct QueuePick {
    std::optional<tasks::Task> task;  // a copy of the first free workable task
    std::vector<std::string> held;    // "{id}: {reason}" per workable task held before the walk stopped
};

// The repository's task list as the loop reads it (read_tasks for the workspace's home). Never fails:
// problems come back as lines of the list.
tasks::TaskList load_task_list(const workspace::Workspace& workspace, std::string_view repo);

// A proposal still waiting for a person: open or doing, assigned to "human", written by the runner
// ("velto" or the older "ornel"); assignee and author trimmed and compared in ASCII lower case.
bool is_open_proposal(const tasks::Task& task);

// True when the branch still has work that is not on the repository's default branch. An empty name, an
// unknown repository or a branch that does not resolve: false. A default branch that does not resolve:
// true. Every git failure is one of these answers, never an error. A name beginning with "-" is never
// handed to git and counts as no such branch.
bool branch_awaiting_merge(const workspace::Workspace& workspace, std::string_view repo,
                           std::string_view branch, const git::GitEnv& git_env = {});

// Why no triage run may start in the repository now: the line naming the shared run branch when it holds
// work that waits to be merged (a triage run rebuilds that branch and would replace the work), else the
// empty text. The loop's idle step and the daily triage log it and skip; the `triage` command refuses.
std::string triage_hold_reason(const workspace::Workspace& workspace, std::string_view repo,
                               const git::GitEnv& git_env = {});

// Why a workable task may not start now; the empty text when it is free. The checks, first hit wins:
// dependencies and children, a child's branch waiting to be merged, a misconfigured last run, attempts
// used up, the task's own run branch waiting, the shared run branch waiting, retried too recently.
std::string task_hold_reason(const workspace::Workspace& workspace, std::string_view repo,
                             const tasks::Task& task, std::span<const tasks::Task> tasks,
                             const tasks::TaskMemory& memory, const workspace::Operator& config,
                             const git::GitEnv& git_env = {}, const NowFn& now = time::now);

// Whether a branch still waits to be merged, as task_hold_reason asks it. A view that asks about every
// task of a list passes one that asks git once per branch.
using BranchWaits = std::function<bool(std::string_view branch)>;

// task_hold_reason with the branch test given.
std::string task_hold_reason(std::string_view repo, const tasks::Task& task,
                             std::span<const tasks::Task> tasks, const tasks::TaskMemory& memory,
                             const workspace::Operator& config, const BranchWaits& branch_waits,
                             const NowFn& now = time::now);

// The same with the list's relations looked up once for the whole list (`tasks::task_relations`), for a
// caller that asks about every task of it.
std::string task_hold_reason(std::string_view repo, const tasks::Task& task,
                             const tasks::TaskRelations& relations, const tasks::TaskMemory& memory,
                             const workspace::Operator& config, const BranchWaits& branch_waits,
                             const NowFn& now = time::now);

// Walks the tasks (in queue order) and picks the first workable task that nothing holds.
QueuePick pick_next_task(const workspace::Workspace& workspace, std::string_view repo,
                         std::span<const tasks::Task> tasks, const tasks::TaskState& state,
                         const workspace::Operator& config, const git::GitEnv& git_env = {},
                         const NowFn& now = time::now);

// The run in flight in a repository, as a look from outside the loop (the status screen) sees it.
struct RunInFlight {
    std::string task;  // the task it works; empty for a run without one
};

// pick_next_task while a run of the repository is in flight: the task it works is running, not next, and
// the shared run branch is that run's work in progress (pushed, maybe about to be merged), not work that
// waits to be merged.
QueuePick pick_next_task_beside(const RunInFlight& running, const workspace::Workspace& workspace,
                                std::string_view repo, std::span<const tasks::Task> tasks,
                                const tasks::TaskState& state, const workspace::Operator& config,
                                const git::GitEnv& git_env = {}, const NowFn& now = time::now);

}  // namespace velto::loop
