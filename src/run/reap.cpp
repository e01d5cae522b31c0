#include "run/reap.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "run/followups.h"
#include "tasks/load.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : text::split(text, '\n')) {
        std::string trimmed(text::trim(line));
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    return lines;
}

// The checkout a clone was made from: its origin, when that is a local directory.
std::optional<fs::path> clone_source(const fs::path& clone, const git::GitEnv& env) {
    auto url = git::run_git(clone, {"config", "--get", "remote.origin.url"}, env);
    if (!url) return std::nullopt;
    std::string path(text::trim(*url));
    if (path.starts_with("file://")) path.erase(0, 7);
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return std::nullopt;
    return fs::path(path);
}

// The commits of the clone that are on no branch of its checkout (nor of the checkout's origin, as the
// checkout knows it). The checkout's objects are lent to the clone for the count, so its branches read
// even where they moved on after the clone was made; without a checkout, the clone's own view of it
// stands in.
std::optional<std::uint32_t> commits_only_here(const fs::path& clone, const git::GitEnv& env) {
    std::vector<std::string> args = {"rev-list", "--count",    "--ignore-missing",
                                     "HEAD",     "--branches", "--not"};
    std::optional<std::string> objects;
    std::optional<fs::path> checkout = clone_source(clone, env);
    std::optional<std::vector<std::string>> tips;
    if (checkout) {
        auto common =
            git::run_git(*checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, env);
        auto listed = git::run_git(
            *checkout, {"for-each-ref", "--format=%(objectname)", "refs/heads", "refs/remotes"}, env);
        if (common && listed) {
            objects = (fs::path(std::string(text::trim(*common))) / "objects").string();
            tips = lines_of(*listed);
        }
    }
    if (tips) {
        args.insert(args.end(), tips->begin(), tips->end());
    } else {
        args.emplace_back("--remotes");
    }
    process::Command command = git::git_command(clone, args, env);
    if (objects) command.env.push_back({"GIT_ALTERNATE_OBJECT_DIRECTORIES", *objects});
    auto output = process::run(command);
    if (!output || !output->status.success()) return std::nullopt;
    std::string count(text::trim(text::decode_lossy(output->out)));
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(count));
}

bool has_uncommitted_changes(const fs::path& clone, const git::GitEnv& env) {
    auto status = git::run_git(clone, {"status", "--porcelain", "--untracked-files=normal"}, env);
    return status && !text::is_blank(*status);
}

}  // namespace

std::vector<records::UnsavedWork> unsaved_clone_work(const fs::path& run_dir, const git::GitEnv& env) {
    std::vector<records::UnsavedWork> found;
    std::error_code ec;
    fs::directory_iterator it(run_dir, ec);
    if (ec) return found;
    std::vector<fs::path> clones;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        // A link is never followed: only a directory of the run's own is one of its clones.
        if (!fs::is_directory(fs::symlink_status(it->path(), status_ec))) continue;
        if (!fs::exists(fs::symlink_status(it->path() / ".git", status_ec))) continue;
        clones.push_back(it->path());
    }
    std::sort(clones.begin(), clones.end());
    for (const fs::path& clone : clones) {
        records::UnsavedWork work{clone, commits_only_here(clone, env).value_or(0),
                                  has_uncommitted_changes(clone, env)};
        if (work.commits > 0 || work.uncommitted) found.push_back(std::move(work));
    }
    return found;
}

std::string reaped_task_note(const records::RunRecord& record,
                             const std::vector<records::UnsavedWork>& unsaved) {
    std::vector<std::string> places;
    for (const auto& work : unsaved)
        places.push_back(fmt::format("{} in {}", records::unsaved_reason(work), work.clone.string()));
    return fmt::format("run {} died before its work reached a branch outside its clone: {} (branch {})",
                       record.id, text::join(places, "; "), record.branch);
}

std::vector<std::string> reap_stale_runs(const fs::path& home, const git::GitEnv& env) {
    records::SweepOptions options;
    options.unsaved = [&env](const fs::path& run_dir) { return unsaved_clone_work(run_dir, env); };
    options.reports_dir = workspace::reports_dir(home);
    options.settle = [&home](records::RunRecord& record, const std::vector<records::UnsavedWork>& unsaved) {
        if (!workspace::is_usable_repo_name(record.repo)) return;
        // The follow-ups its last words proposed are filed as a finished run's are (a driver killed after
        // filing them finds them open already, and they are not filed twice).
        if (record.next_filed.empty())
            record.next_filed = file_next_proposals(home, record.repo, workspace::run_dir(home, record.id),
                                                    record, record.final_text);
        if (record.task.empty() || unsaved.empty()) return;
        auto list = tasks::read_tasks(home, record.repo);
        for (auto& task : list.tasks) {
            // Only while the task is still this run's: a later run may have taken it since.
            if (task.id != record.task || task.run != record.id) continue;
            (void)tasks::set_task_status(home, record.repo, task, tasks::TaskStatus::Blocked,
                                         reaped_task_note(record, unsaved));
            return;
        }
    };
    return records::sweep_stale_runs(workspace::runs_dir(home), options);
}

std::size_t strip_old_runs(const fs::path& home, std::size_t keep, const git::GitEnv& env,
                           std::vector<records::KeptClone>* kept) {
    auto probe = [&env](const fs::path& run_dir) { return unsaved_clone_work(run_dir, env); };
    return records::strip_finished_runs(workspace::runs_dir(home), keep, probe, kept);
}

}  // namespace velto::run
