#pragma once
// How tasks relate through `parent` and `after`: whether the runner may take a task, why it has to wait,
// its children and its depth. Pure functions over loaded tasks; nothing here touches the disk.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tasks/task.h"

namespace velto::tasks {

// Done and wontfix.
bool is_settled_status(TaskStatus status);

// Open or doing, and assigned to the runner ("velto", the older "ornel", or nobody).
bool is_loop_workable(const Task& task);

// The first task whose id is exactly `id`; none when there is none.
const Task* find_task(std::span<const Task> tasks, std::string_view id);

// The next task at or after `from` whose parent is `parent_id`, as an index; none when there is none.
// Iterating from 0 gives the children in list order.
std::optional<std::size_t> next_child_task(std::span<const Task> tasks, std::string_view parent_id,
                                           std::size_t from = 0);

// The children of a task, in list order.
std::vector<const Task*> child_tasks(std::span<const Task> tasks, std::string_view parent_id);

// "{word} {id} is blocked — needs a human" / "… is paused — needs a human answer"; none otherwise.
std::optional<std::string> human_hold_text(std::string_view word, const Task& task);

// The lookups the questions about a list's relations need, built once for the list so that asking about
// every task of it costs time linear in its size: the first task with each id, and each id's children
// in list order. It points into the list, which must outlive it.
struct TaskRelations {
    std::unordered_map<std::string_view, const Task*> by_id;
    std::unordered_map<std::string_view, std::vector<const Task*>> children;
};

TaskRelations task_relations(std::span<const Task> tasks);

// The children of a task in list order; empty when it has none.
std::span<const Task* const> children_of(const TaskRelations& relations, std::string_view parent_id);

// Why the task must wait for a dependency or a child; none when it may run.
std::optional<std::string> waiting_reason(const Task& task, const TaskRelations& relations);

// A root has depth 1; none when the id is unknown, a parent is missing or the chain loops.
std::optional<unsigned> task_depth(std::string_view id, std::span<const Task> tasks);

// A task at this depth takes no children.
inline constexpr unsigned task_depth_cap = 3;

// Rewrites the task's `parent` and `after` ids that `renamed` maps (old id -> new id). True when
// something changed.
bool rename_task_references(Task& task, const std::map<std::string, std::string>& renamed);

// A row of the walk over a set of candidate tasks: the task and its depth (0 for a root).
struct WalkRow {
    const Task* task = nullptr;
    std::size_t depth = 0;
};

// Depth first from each root (a candidate whose parent is empty or not a candidate), children in queue
// order. `candidates` must be in queue order.
std::vector<WalkRow> task_walk(std::span<const Task* const> candidates);

}  // namespace velto::tasks
