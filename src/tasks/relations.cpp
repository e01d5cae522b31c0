/*
 * Answers questions about how loaded tasks relate through `parent` and `after`, working only on
 * spans of tasks and on pointers into them. The plain scans (find_task, next_child_task,
 * child_tasks, task_depth) walk the whole list on each call. task_relations builds its id and
 * children maps once, so that waiting_reason and children_of can be asked about every task
 * cheaply. Those maps hold string_views and pointers into the list, so the list must stay alive
 * and unchanged while they are in use. task_walk turns a queue-ordered set of candidates into a
 * depth-first listing of their trees.
 */
#include "tasks/relations.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "tasks/load.h"

namespace velto::tasks {

bool is_settled_status(TaskStatus status) {
    return status == TaskStatus::Done || status == TaskStatus::Wontfix;
}

// Status is checked first. The assignee is trimmed and lower-cased before comparing, so " Velto "
// counts, and an assignee of only spaces counts as nobody.
bool is_loop_workable(const Task& task) {
    if (task.status != TaskStatus::Open && task.status != TaskStatus::Doing) return false;
    std::string assignee = text::to_lower_ascii(text::trim(task.assignee));
    return assignee == "velto" || assignee == "ornel" || assignee.empty();
}

// A linear scan, so with duplicate ids the earliest task in the list wins; task_relations' by_id
// keeps the first task in the same way.
const Task* find_task(std::span<const Task> tasks, std::string_view id) {
    for (const Task& task : tasks)
        if (task.id == id) return &task;
    return nullptr;
}

std::optional<std::size_t> next_child_task(std::span<const Task> tasks, std::string_view parent_id,
                                           std::size_t from) {
    for (std::size_t i = from; i < tasks.size(); ++i)
        if (tasks[i].parent == parent_id) return i;
    return std::nullopt;
}

std::vector<const Task*> child_tasks(std::span<const Task> tasks, std::string_view parent_id) {
    std::vector<const Task*> children;
    // Each search resumes one past the last hit, so the list is scanned once in total. An empty
    // parent_id yields the roots here, unlike children_of.
    for (auto i = next_child_task(tasks, parent_id); i; i = next_child_task(tasks, parent_id, *i + 1))
        children.push_back(&tasks[*i]);
    return children;
}

// Only blocked and paused give text; every other status, settled ones included, gives none, so
// callers skip settled tasks before asking.
std::optional<std::string> human_hold_text(std::string_view word, const Task& task) {
    if (task.status == TaskStatus::Blocked)
        return fmt::format("{} {} is blocked — needs a human", word, task.id);
    if (task.status == TaskStatus::Paused)
        return fmt::format("{} {} is paused — needs a human answer", word, task.id);
    return std::nullopt;
}

TaskRelations task_relations(std::span<const Task> tasks) {
    TaskRelations relations;
    relations.by_id.reserve(tasks.size());
    for (const Task& task : tasks) {
        // try_emplace keeps the first task when ids repeat. Every task, roots included, is filed
        // under its parent, which makes an entry for the empty parent until the erase below.
        relations.by_id.try_emplace(task.id, &task);
        relations.children[task.parent].push_back(&task);
    }
    // Without this erase, children_of with an empty id would return every root.
    relations.children.erase(std::string_view());  // the roots are no one's children
    return relations;
}

std::span<const Task* const> children_of(const TaskRelations& relations, std::string_view parent_id) {
    auto found = relations.children.find(parent_id);
    // An id with no children has no entry in the map, and the empty span stands for it.
    if (found == relations.children.end()) return {};
    return found->second;
}

std::optional<std::string> waiting_reason(const Task& task, const TaskRelations& relations) {
    // Dependencies are checked in listed order and the first unsettled one decides; an id that
    // names no task is skipped rather than held against the task. E.g. after = [0003, 0009] with
    // 0003 done and 0009 paused gives "dependency 0009 is paused — needs a human answer".
    for (const auto& entry : task.after) {
        auto found = relations.by_id.find(entry);
        if (found == relations.by_id.end() || is_settled_status(found->second->status)) continue;
        if (auto hold = human_hold_text("dependency", *found->second)) return hold;
        return fmt::format("waiting on {}", found->second->id);
    }
    if (task.id.empty()) return std::nullopt;
    auto listed = children_of(relations, task.id);
    // Copied so that the map's list order is left as it is. stable_sort keeps list order among
    // children that queue_before ranks as equal, so the subtask reported is the first in that
    // order.
    std::vector<const Task*> children(listed.begin(), listed.end());
    std::stable_sort(children.begin(), children.end(),
                     [](const Task* a, const Task* b) { return queue_before(*a, *b); });
    for (const Task* child : children) {
        if (is_settled_status(child->status)) continue;
        if (auto hold = human_hold_text("child", *child)) return hold;
        return fmt::format("waiting on subtask {}", child->id);
    }
    return std::nullopt;
}

std::optional<unsigned> task_depth(std::string_view id, std::span<const Task> tasks) {
    std::unordered_map<std::string_view, std::string_view> parents;
    for (const auto& task : tasks) parents.emplace(task.id, task.parent);
    auto found = parents.find(id);
    if (found == parents.end()) return std::nullopt;
    // Counts one level per parent followed: for a chain 0003 → 0002 → 0001, where 0001 has no
    // parent, 0003 gets depth 3.
    unsigned depth = 1;
    std::unordered_set<std::string_view> visited{found->first};
    std::string_view parent = found->second;
    while (!parent.empty()) {
        // A parent met a second time means a loop, e.g. 0002 whose parent is 0001 whose parent is
        // 0002; the answer is then none rather than an endless walk.
        if (!visited.insert(parent).second) return std::nullopt;
        auto next = parents.find(parent);
        // A parent id that names no task makes the depth unknown.
        if (next == parents.end()) return std::nullopt;
        ++depth;
        parent = next->second;
    }
    return depth;
}

bool rename_task_references(Task& task, const std::map<std::string, std::string>& renamed) {
    bool changed = false;
    auto rename = [&](std::string& id) {
        auto found = renamed.find(id);
        if (found == renamed.end()) return;
        id = found->second;
        changed = true;
    };
    // Only the references are rewritten; the task's own id is left to the caller.
    rename(task.parent);
    for (auto& id : task.after) rename(id);
    return changed;
}

std::vector<WalkRow> task_walk(std::span<const Task* const> candidates) {
    std::unordered_set<std::string_view> ids;
    for (const Task* task : candidates) ids.insert(task->id);
    // Candidates are in queue order, so each parent's list of children is too.
    std::unordered_map<std::string_view, std::vector<const Task*>> children;
    std::vector<const Task*> roots;
    for (const Task* task : candidates) {
        // A candidate whose parent is not itself a candidate becomes a root, so a filtered set
        // still shows every candidate.
        if (task->parent.empty() || !ids.contains(task->parent))
            roots.push_back(task);
        else
            children[task->parent].push_back(task);
    }
    std::vector<WalkRow> rows;
    rows.reserve(candidates.size());
    std::unordered_set<const Task*> emitted;
    // An explicit stack: (task, depth), the next sibling popped after a task's whole subtree.
    std::vector<WalkRow> stack;
    // Roots are pushed in reverse so the first root is popped first; children are pushed in
    // reverse below for the same reason.
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.push_back({*root, 0});
    while (!stack.empty()) {
        WalkRow row = stack.back();
        stack.pop_back();
        // If the same task pointer appears twice in the candidates, it is emitted only once, at
        // its first pop.
        if (!emitted.insert(row.task).second) continue;
        rows.push_back(row);
        auto found = children.find(row.task->id);
        if (found == children.end()) continue;
        for (auto child = found->second.rbegin(); child != found->second.rend(); ++child)
            stack.push_back({*child, row.depth + 1});
    }
    return rows;
}

}  // namespace velto::tasks
