#include "tasks/load.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "tasks/task_file.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

std::string_view file_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_readme_name(std::string_view name) {
    if (name.size() < 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "README"[i]) return false;
    }
    return true;
}

// One task per id, the one `kept_over` the others.
void drop_duplicates(std::vector<Task>& tasks, std::vector<std::string>& problems) {
    std::unordered_map<std::string, std::size_t> held;  // id -> index of the task kept
    std::vector<bool> dropped(tasks.size(), false);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto [it, fresh] = held.try_emplace(tasks[i].id, i);
        if (fresh) continue;
        std::size_t kept = it->second;
        const Task& earlier = tasks[kept];
        const Task& later = tasks[i];
        bool later_wins = kept_over(later, earlier);
        std::size_t loser = later_wins ? kept : i;
        std::size_t winner = later_wins ? i : kept;
        problems.push_back(fmt::format("{}: duplicate id `{}` (also at {}); keeping the earlier one",
                                       tasks[loser].path, tasks[loser].id, tasks[winner].path));
        dropped[loser] = true;
        it->second = winner;
    }
    // Closed up in place: a list of thousands of tasks is not moved into fresh memory.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (dropped[i]) continue;
        if (kept != i) tasks[kept] = std::move(tasks[i]);
        ++kept;
    }
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
}

constexpr std::size_t no_task = static_cast<std::size_t>(-1);

// Parents that do not exist, then parent cycles, become roots.
void repair_parents(std::vector<Task>& tasks, const std::unordered_map<std::string, std::size_t>& index,
                    std::vector<std::string>& problems) {
    for (auto& task : tasks) {
        if (task.parent.empty() || index.contains(task.parent)) continue;
        problems.push_back(
            fmt::format("{}: parent {} does not exist — treated as a root", task.path, task.parent));
        task.parent.clear();
    }

    std::vector<std::size_t> parent(tasks.size(), no_task);
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (!tasks[i].parent.empty()) parent[i] = index.at(tasks[i].parent);

    // Each task has at most one parent, so a walk up from a task either ends at a root, runs into a task
    // an earlier walk settled, or comes back to a task of its own walk: then that task and those after it
    // on the walk form a cycle. Every task is walked over once.
    enum class Mark : unsigned char { Unseen, OnWalk, Settled };
    std::vector<Mark> mark(tasks.size(), Mark::Unseen);
    std::vector<std::size_t> place(tasks.size(), 0);  // a task's position on the walk that reached it
    std::vector<bool> on_cycle(tasks.size(), false);
    std::vector<std::size_t> walk;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        walk.clear();
        std::size_t current = i;
        while (current != no_task && mark[current] == Mark::Unseen) {
            mark[current] = Mark::OnWalk;
            place[current] = walk.size();
            walk.push_back(current);
            current = parent[current];
        }
        if (current != no_task && mark[current] == Mark::OnWalk)
            for (std::size_t k = place[current]; k < walk.size(); ++k) on_cycle[walk[k]] = true;
        for (std::size_t task : walk) mark[task] = Mark::Settled;
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!on_cycle[i]) continue;
        problems.push_back(fmt::format("{}: parent chain cycles through {} — treated as a root",
                                       tasks[i].path, tasks[i].parent));
        tasks[i].parent.clear();
    }
}

// The tasks that lie on a cycle of `after` edges: those in a strongly connected component of more than
// one task (an edge to the task itself is gone by now). Tarjan's algorithm with an explicit stack, so a
// long chain neither recurses deeply nor is walked more than once.
std::vector<bool> on_after_cycles(const std::vector<std::vector<std::size_t>>& edges) {
    std::size_t count = edges.size();
    std::vector<bool> on_cycle(count, false);
    std::vector<std::size_t> order(count, no_task);  // visiting order; no_task while unvisited
    std::vector<std::size_t> low(count, 0);
    std::vector<bool> held(count, false);  // on the component stack
    std::vector<std::size_t> component;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (task, next edge to follow)
    std::size_t visited = 0;
    for (std::size_t root = 0; root < count; ++root) {
        if (order[root] != no_task) continue;
        calls.emplace_back(root, 0);
        order[root] = low[root] = visited++;
        component.push_back(root);
        held[root] = true;
        while (!calls.empty()) {
            auto& [task, next] = calls.back();
            if (next < edges[task].size()) {
                std::size_t target = edges[task][next++];
                if (order[target] == no_task) {
                    order[target] = low[target] = visited++;
                    component.push_back(target);
                    held[target] = true;
                    calls.emplace_back(target, 0);
                } else if (held[target]) {
                    low[task] = std::min(low[task], order[target]);
                }
                continue;
            }
            std::size_t done = task;
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            if (low[done] != order[done]) continue;
            // `done` roots a component: everything above it on the stack.
            std::size_t size = 0;
            std::size_t member = no_task;
            auto first = component.end();
            do {
                --first;
                member = *first;
                held[member] = false;
                ++size;
            } while (member != done);
            if (size > 1)
                for (auto it = first; it != component.end(); ++it) on_cycle[*it] = true;
            component.erase(first, component.end());
        }
    }
    return on_cycle;
}

// Dangling `after` entries go, repeats in a row go, and `after` cycles are cut.
void repair_after(std::vector<Task>& tasks, const std::unordered_map<std::string, std::size_t>& index,
                  std::vector<std::string>& problems) {
    for (auto& task : tasks) {
        if (task.after.empty()) continue;
        std::vector<std::string> kept;
        bool removed = false;
        for (auto& entry : task.after) {
            if (entry.empty() || entry == task.id || !index.contains(entry)) {
                removed = true;
                continue;
            }
            kept.push_back(std::move(entry));
        }
        if (removed)
            problems.push_back(fmt::format(
                "{}: an `after` id does not exist (or names the task itself) — edge dropped", task.path));
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        task.after = std::move(kept);
    }

    std::vector<std::vector<std::size_t>> edges(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
        for (const auto& entry : tasks[i].after) edges[i].push_back(index.at(entry));

    std::vector<bool> on_cycle = on_after_cycles(edges);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!on_cycle[i]) continue;
        problems.push_back(fmt::format("{}: `after` edges cycle through {} — edges dropped", tasks[i].path,
                                       fmt::join(tasks[i].after, ", ")));
        tasks[i].after.clear();
    }
}

}  // namespace

bool kept_over(const Task& a, const Task& b) {
    return a.created < b.created || (a.created == b.created && a.path < b.path);
}

QueueKey queue_key(const Task& task) {
    std::string_view created =
        task.created.empty() ? std::string_view("9999") : std::string_view(task.created);
    return {task.priority, created, task.id};
}

bool queue_before(const Task& a, const Task& b) {
    return queue_key(a) < queue_key(b);
}

void sort_queue(std::vector<Task>& tasks) {
    // Sorting positions by their keys moves a few words per step instead of whole tasks. The tasks then
    // move in place, one cycle of the permutation at a time, each once: a list of thousands of tasks is
    // not moved into fresh memory.
    std::vector<std::pair<QueueKey, std::size_t>> order;
    order.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) order.emplace_back(queue_key(tasks[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> source(order.size());  // position -> where its task is now
    for (std::size_t p = 0; p < order.size(); ++p) source[p] = order[p].second;
    order.clear();  // its keys point into the tasks, which move now
    std::vector<bool> placed(source.size(), false);
    for (std::size_t start = 0; start < source.size(); ++start) {
        if (placed[start] || source[start] == start) continue;
        Task held = std::move(tasks[start]);
        std::size_t p = start;
        while (source[p] != start) {
            tasks[p] = std::move(tasks[source[p]]);
            placed[p] = true;
            p = source[p];
        }
        tasks[p] = std::move(held);
        placed[p] = true;
    }
}

TaskList read_tasks(const fs::path& home, std::string_view repo) {
    TaskList list;
    auto dir = workspace::repo_tasks_dir(home, repo);
    if (!dir) {
        list.problems.push_back(dir.error().render());
        return list;
    }
    std::error_code ec;
    fs::directory_iterator entries(*dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            list.problems.push_back(fmt::format("reading {}: {}", dir->string(), ec.message()));
        return list;
    }
    std::vector<TaskFileText> files;
    std::vector<std::string> read_problems;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const fs::path& path = entries->path();
        if (path.extension() != ".md") continue;
        std::string shown = (*dir / path.filename()).string();
        auto text = files::read_file(path);
        if (!text) {
            read_problems.push_back(fmt::format("{}: {}", shown, text.error().render()));
            continue;
        }
        if (!text::is_valid_utf8(*text)) {
            read_problems.push_back(fmt::format("{}: stream did not contain valid UTF-8", shown));
            continue;
        }
        files.push_back({std::move(shown), std::move(*text)});
    }
    list = load_task_tree(std::move(files));
    read_problems.insert(read_problems.end(), std::make_move_iterator(list.problems.begin()),
                         std::make_move_iterator(list.problems.end()));
    list.problems = std::move(read_problems);
    return list;
}

TaskList load_task_tree(std::vector<TaskFileText> files) {
    TaskList list;
    std::stable_sort(files.begin(), files.end(),
                     [](const TaskFileText& a, const TaskFileText& b) { return a.path < b.path; });

    std::vector<Task> tasks;
    tasks.reserve(files.size());
    for (auto& file : files) {
        std::string_view name = file_name_of(file.path);
        if (!name.ends_with(".md") || is_readme_name(name)) continue;
        if (!task_id_from_file_name(name)) {
            list.problems.push_back(fmt::format("{}: file name must be `NNNN-slug.md`", file.path));
            continue;
        }
        auto task = parse_task_file(file.text, file.path);
        if (!task) {
            list.problems.push_back(std::move(task.error()));
            continue;
        }
        tasks.push_back(std::move(*task));
    }

    drop_duplicates(tasks, list.problems);

    std::unordered_map<std::string, std::size_t> index;
    index.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) index.emplace(tasks[i].id, i);

    repair_parents(tasks, index, list.problems);
    repair_after(tasks, index, list.problems);

    sort_queue(tasks);
    list.tasks = std::move(tasks);
    return list;
}

}  // namespace velto::tasks
