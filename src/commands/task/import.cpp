// `velto task import`: copy the task files a repository has committed under `tasks/` on its default
// branch into the store. Never writes to the repository; run again, it skips every title it already has.

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/task/subcommands.h"
#include "git/default_branch.h"
#include "git/files_at.h"
#include "loop/loop_settings.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::commands {

Status task_import(const TaskFrame& frame, const cli::TaskImportArgs&) {
    std::filesystem::path checkout = TRY(workspace::repo_checkout_path(frame.workspace, frame.repo));
    std::string branch = git::default_branch(checkout);

    std::vector<tasks::TaskFileText> committed;
    std::vector<std::string> problems;
    for (const auto& path : git::list_tree_files(checkout, branch, "tasks")) {
        if (!path.ends_with(".md")) continue;
        auto text = git::show_file_at_rev(checkout, branch, path);
        if (!text) continue;
        // Refused like the store's own files: a task file is UTF-8 text.
        if (!text::is_valid_utf8(*text)) {
            problems.push_back(fmt::format("{}: stream did not contain valid UTF-8", path));
            continue;
        }
        committed.push_back({path, std::move(*text)});
    }
    tasks::TaskList imported = tasks::load_task_tree(std::move(committed));
    problems.insert(problems.end(), imported.problems.begin(), imported.problems.end());
    std::string warnings;
    for (const auto& problem : problems) warnings += fmt::format("warning: {}\n", problem);
    print_err(warnings);
    if (imported.tasks.empty()) {
        print_out(
            fmt::format("{}: no committed tasks/ tree on {} — nothing to import\n", frame.repo, branch));
        return {};
    }

    tasks::TaskList store = tasks::read_tasks(frame.workspace.home, frame.repo);
    // Every id the store claims: its tasks' ids and the id of every entry of its directory, so a task
    // file that does not load (or a backup beside one) is never overwritten by an import.
    std::set<std::string> ids = tasks::taken_task_ids(frame.workspace.home, frame.repo);
    for (const auto& task : store.tasks) ids.insert(task.id);
    std::map<std::string, std::string> slugs;  // slug of a stored title -> the first task with it
    for (const auto& task : store.tasks) slugs.try_emplace(tasks::title_slug(task.title), task.id);

    // Where references among the imported tasks must point instead: a skipped task is the stored task
    // with its title, a renumbered one its new id.
    std::map<std::string, std::string> renamed;
    std::size_t skipped = 0;
    std::size_t written = 0;
    std::vector<tasks::Task> renumber;
    std::vector<tasks::Task> keep_id;
    for (auto& task : imported.tasks) {
        auto same_title = slugs.find(tasks::title_slug(task.title));
        if (same_title != slugs.end()) {
            ++skipped;
            if (same_title->second != task.id) renamed[task.id] = same_title->second;
        } else if (ids.contains(task.id))
            renumber.push_back(std::move(task));
        else
            keep_id.push_back(std::move(task));
    }

    // A renumbered task's children and dependents among the imported tasks follow it to its new id;
    // left alone, they would name whatever task of the store holds the old one. The new ids are the
    // ones filing gives: counting on from the highest id that the store and the tasks written first take.
    int next = 1;
    for (const auto& id : ids) next = std::max(next, std::stoi(id) + 1);
    for (const auto& task : keep_id) next = std::max(next, std::stoi(task.id) + 1);
    std::vector<std::string> old_ids;
    for (auto& task : renumber) {
        old_ids.push_back(task.id);
        std::string wanted = next <= 9999 ? fmt::format("{:04}", next++) : std::string();
        if (!wanted.empty()) renamed[task.id] = wanted;
        task.id = wanted;
        task.path.clear();
    }
    for (auto& task : keep_id) tasks::rename_task_references(task, renamed);
    for (auto& task : renumber) tasks::rename_task_references(task, renamed);

    for (const auto& task : keep_id) {
        TRY(tasks::create_task_file(frame.workspace.home, frame.repo, task));
        ++written;
    }
    // Filing keeps a wanted id that is still free; for one taken meanwhile it gives the next free id, and
    // the references to it are written again.
    std::map<std::string, std::string> moved;
    for (std::size_t i = 0; i < renumber.size(); ++i) {
        tasks::Task& task = renumber[i];
        std::string wanted = task.id;
        auto path = TRY(loop::create_task(frame.workspace, frame.repo, task));
        if (!wanted.empty() && task.id != wanted) moved[wanted] = task.id;
        print_out(fmt::format("  {} → {} (id taken) — {}\n", old_ids[i], task.id, path));
    }
    for (auto* group : {&keep_id, &renumber})
        for (auto& task : *group)
            if (!moved.empty() && tasks::rename_task_references(task, moved))
                TRY(tasks::write_task_file(frame.workspace.home, frame.repo, task));
    print_out(fmt::format("{}: imported {}, skipped {}, renumbered {}\n", frame.repo, written, skipped,
                          renumber.size()));
    return {};
}

}  // namespace velto::commands
