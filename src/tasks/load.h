#pragma once
// Loading a repository's work list: every task file read from disk, repaired in memory where the list
// would be inconsistent (duplicate ids, missing parents, cycles, dangling dependencies), and put into
// queue order. Loading never fails and never writes; every skipped file and repaired edge becomes one
// problem line.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tasks/task.h"

namespace velto::tasks {

struct TaskList {
    std::vector<Task> tasks;            // queue order, ids unique, edges consistent
    std::vector<std::string> problems;  // one line per skipped file or repaired edge
};

// One task file as read.
struct TaskFileText {
    std::string path;  // the task directory joined with the file name, as text
    std::string text;
};

// (priority, created or "9999" when empty, id), compared ascending.
using QueueKey = std::tuple<std::uint8_t, std::string_view, std::string_view>;
QueueKey queue_key(const Task& task);

// True when `a` comes before `b` in queue order.
bool queue_before(const Task& a, const Task& b);

// Stable sort into queue order.
void sort_queue(std::vector<Task>& tasks);

// Of two tasks read from files that carry the same id, whether `a` is the one kept: the smaller `created`
// (compared as text, so an empty one comes first), then the smaller path. The loader keeps that one, and a
// writer looking for the task's file takes it.
bool kept_over(const Task& a, const Task& b);

// Reads `<home>/tasks/<repo>/*.md` and loads them. A missing directory is an empty list.
TaskList read_tasks(const std::filesystem::path& home, std::string_view repo);

// Turns file texts into the task list (README files are passed over without a line).
TaskList load_task_tree(std::vector<TaskFileText> files);

}  // namespace velto::tasks
