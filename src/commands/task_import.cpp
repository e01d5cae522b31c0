// `velto task import`: copy the task files a repository has committed under `tasks/` on its default
// branch into the store. Never writes to the repository; run again, it skips every title it already has.

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/task.h"
#include "git/default_branch.h"
#include "git/files_at.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace {

// Every id the store's directory claims: the parsed tasks' ids and the four-digit prefix of every entry
// name, so a task file that does not load (or a backup beside one) is never overwritten by an import.
std::set<std::string> store_ids(const TaskFrame& frame, const tasks::TaskList& store) {
    std::set<std::string> ids;
    for (const auto& task : store.tasks) ids.insert(task.id);
    auto dir = workspace::repo_tasks_dir(frame.workspace.home, frame.repo);
    if (!dir) return ids;
    std::error_code ec;
    std::filesystem::directory_iterator entries(*dir, ec);
    if (ec) return ids;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        std::string name = entries->path().filename().string();
        std::size_t dash = name.find('-');
        if (dash != std::string::npos && tasks::is_task_id(name.substr(0, dash)))
            ids.insert(name.substr(0, dash));
    }
    return ids;
}

}  // namespace

Status task_import(const TaskFrame& frame, const cli::TaskImportArgs&) {
    std::filesystem::path checkout = TRY(workspace::repo_checkout_path(frame.workspace, frame.repo));
    std::string branch = git::default_branch(checkout);

    std::vector<tasks::TaskFileText> committed;
    for (const auto& path : git::list_tree_files(checkout, branch, "tasks")) {
        if (!path.ends_with(".md")) continue;
        if (auto text = git::show_file_at_rev(checkout, branch, path))
            committed.push_back({path, std::move(*text)});
    }
    tasks::TaskList imported = tasks::load_task_tree(std::move(committed));
    std::string warnings;
    for (const auto& problem : imported.problems) warnings += fmt::format("warning: {}\n", problem);
    print_err(warnings);
    if (imported.tasks.empty()) {
        print_out(
            fmt::format("{}: no committed tasks/ tree on {} — nothing to import\n", frame.repo, branch));
        return {};
    }

    tasks::TaskList store = load_repo_tasks(frame);
    std::set<std::string> ids = store_ids(frame, store);
    std::set<std::string> slugs;
    for (const auto& task : store.tasks) slugs.insert(tasks::title_slug(task.title));

    std::size_t skipped = 0;
    std::size_t written = 0;
    std::vector<tasks::Task> renumber;
    std::vector<tasks::Task> keep_id;
    for (auto& task : imported.tasks) {
        if (slugs.contains(tasks::title_slug(task.title)))
            ++skipped;
        else if (ids.contains(task.id))
            renumber.push_back(std::move(task));
        else
            keep_id.push_back(std::move(task));
    }
    for (const auto& task : keep_id) {
        TRY(tasks::write_task_file(frame.workspace.home, frame.repo, task));
        ++written;
    }
    for (auto& task : renumber) {
        std::string old_id = task.id;
        task.id.clear();
        task.path.clear();
        auto path = TRY_CTX(tasks::file_new_task(frame.workspace.home, frame.repo, task),
                            fmt::format("filing task {}", task.id));
        print_out(fmt::format("  {} → {} (id taken) — {}\n", old_id, task.id, path.string()));
    }
    print_out(fmt::format("{}: imported {}, skipped {}, renumbered {}\n", frame.repo, written, skipped,
                          renumber.size()));
    return {};
}

}  // namespace velto::commands
