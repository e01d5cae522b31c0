#include "tasks/store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "records/one_line.h"
#include "tasks/readme.h"
#include "tasks/task_file.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/lock.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = log::target::taskstore;

std::string_view trim_line_feeds(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// The four-digit prefix (before the first "-") of a directory entry's name, when it has one.
std::optional<std::string> id_prefix(const std::string& name) {
    std::size_t dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string prefix = name.substr(0, dash);
    if (!is_task_id(prefix)) return std::nullopt;
    return prefix;
}

// Every id that an entry of the directory already claims, whatever the entry is (temporary and backup
// files included). An unreadable or missing directory claims none.
std::set<std::string> taken_ids(const fs::path& dir) {
    std::set<std::string> taken;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return taken;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        if (auto id = id_prefix(entries->path().filename().string())) taken.insert(*id);
    }
    return taken;
}

// True when an entry other than `except` claims the id.
bool id_claimed_elsewhere(const fs::path& dir, std::string_view id, const fs::path& except) {
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return false;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        if (entries->path().filename() == except.filename()) continue;
        auto prefix = id_prefix(entries->path().filename().string());
        if (prefix && *prefix == id) return true;
    }
    return false;
}

Error id_race(const fs::path& path, std::string cause) {
    return Error::msg(std::move(cause)).context(fmt::format("creating {} (id race? re-run)", path.string()));
}

// A claim on an id while its file is created: `NNNN-filing`, created exclusively beside the task files.
// Its four-digit prefix counts as a taken id, so one left behind by a crash only skips that id.
// Removed when filing ends, however it ends, once it has been taken.
struct Reservation {
    fs::path path;
    bool held = false;
    ~Reservation() {
        std::error_code ec;
        if (held) fs::remove(path, ec);
    }
};

void touch(Task& task) {
    task.updated = time::now_rfc3339();
}

// The status a run's verdict gives its task: blocked, wontfix, or paused for a question; none otherwise.
std::optional<TaskStatus> verdict_status(std::string_view verdict) {
    if (verdict == "blocked") return TaskStatus::Blocked;
    if (verdict == "wontfix") return TaskStatus::Wontfix;
    if (verdict == "needs") return TaskStatus::Paused;
    return std::nullopt;
}

}  // namespace

Task new_task(std::string_view id, std::string_view title, std::string_view body) {
    Task task;
    std::string now = time::now_rfc3339();
    task.created = now;
    task.updated = now;
    task.id = std::string(id);
    std::string words = fmt::format("{}", fmt::join(text::split_white_space(title), " "));
    task.title = text::take_chars(words, 120);
    task.body = std::string(trim_line_feeds(body));
    return task;
}

std::set<std::string> taken_task_ids(const fs::path& home, std::string_view repo) {
    auto dir = workspace::repo_tasks_dir(home, repo);
    if (!dir) return {};
    return taken_ids(*dir);
}

Result<fs::path> task_file_path(const fs::path& home, std::string_view repo, const Task& task) {
    fs::path dir = TRY(workspace::repo_tasks_dir(home, repo));
    std::string_view shown = task.path;
    std::size_t slash = shown.rfind('/');
    std::string_view name = slash == std::string_view::npos ? shown : shown.substr(slash + 1);
    if (!name.empty()) return dir / std::string(name);
    return dir / task_file_name(task);
}

Result<std::vector<LeftClaim>> remove_left_claims(const fs::path& home) {
    std::vector<LeftClaim> removed;
    const fs::path root = workspace::tasks_root(home);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return removed;
    // One clean-up at a time: a claim read as left by one must not be removed after another has removed
    // it and a new filing has made its own under the same name.
    files::Descriptor lock = TRY(workspace::lock_for_edit(home, "filings"));
    const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::directory_iterator repos(root, ec); !ec && repos != fs::directory_iterator();
         repos.increment(ec)) {
        std::error_code entry_ec;
        if (!workspace::is_usable_repo_name(repos->path().filename().string()) ||
            !fs::is_directory(fs::symlink_status(repos->path(), entry_ec)))
            continue;
        for (fs::directory_iterator it(repos->path(), entry_ec); !entry_ec && it != fs::directory_iterator();
             it.increment(entry_ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() != 11 || !name.ends_with("-filing") || !is_task_id(name.substr(0, 4))) continue;
            std::error_code file_ec;
            if (!fs::is_regular_file(fs::symlink_status(it->path(), file_ec))) continue;
            std::string why;
            if (std::optional<std::uint32_t> pid = workspace::read_lock_pid(it->path())) {
                if (*pid == static_cast<std::uint32_t>(::getpid()) || workspace::pid_alive(*pid)) continue;
                why = fmt::format("process {} that filed it is gone", *pid);
            } else {
                auto changed = fs::last_write_time(it->path(), file_ec);
                auto text = files::read_file(it->path());
                // A claim that reads but names no process, unchanged for an hour, belongs to nobody.
                if (file_ec || !text || changed >= limit) continue;
                why = "it names no process and has not changed for an hour";
            }
            if (fs::remove(it->path(), file_ec)) removed.push_back(LeftClaim{it->path(), std::move(why)});
        }
    }
    std::sort(removed.begin(), removed.end(),
              [](const LeftClaim& a, const LeftClaim& b) { return a.path < b.path; });
    return removed;
}

Status ensure_tasks_readme(const fs::path& home, const fs::path& task_file) {
    fs::path dir = task_file.parent_path();
    TRY_CTX(files::create_dirs(dir), fmt::format("creating {}", dir.string()));
    fs::path readme = workspace::tasks_root(home) / "README.md";
    std::error_code ec;
    auto status = fs::status(readme, ec);
    if (!ec && fs::exists(status)) return {};
    auto written = files::create_exclusive(readme, tasks_readme_text());
    if (!written) {
        Error error = std::move(written.error()).context(fmt::format("writing {}", readme.string()));
        log::warn(log_target, fmt::format("tasks/README.md not written: {}", error.render()));
    }
    return {};
}

Result<fs::path> file_new_task(const fs::path& home, std::string_view repo, Task& task) {
    // The ids taken and the new file are read and made under one hold of the lock (a refused name has
    // none, and is refused below with the id it would have had).
    auto dir = workspace::repo_tasks_dir(home, repo);
    std::optional<TaskFilesLock> lock;
    if (dir) lock.emplace(TRY(lock_task_files(home, repo)));
    std::set<std::string> taken = dir ? taken_ids(*dir) : std::set<std::string>{};
    if (!is_task_id(task.id) || taken.contains(task.id)) {
        int next = taken.empty() ? 1 : std::stoi(*taken.rbegin()) + 1;
        if (next > 9999)
            return fail("no task id left for `{}`: ids have four digits and 9999 is taken", repo);
        task.id = fmt::format("{:04}", next);
    }
    task.path.clear();
    fs::path path = TRY(create_task_file(home, repo, task));
    task.path = path.string();
    return path;
}

Result<fs::path> create_task_file(const fs::path& home, std::string_view repo, const Task& task) {
    TaskFilesLock lock = TRY(lock_task_files(home, repo));
    fs::path path = TRY(task_file_path(home, repo, task));
    std::string text = TRY(render_task_file(task));
    TRY(ensure_tasks_readme(home, path));

    // Claim the id itself, whatever the slug: two filings with different titles must not share an id.
    Reservation reservation{path.parent_path() / fmt::format("{}-filing", task.id)};
    auto reserved = files::create_exclusive(reservation.path, fmt::format("{}\n", ::getpid()));
    if (!reserved) return fail(reserved.error().context(fmt::format("creating {}", path.string())));
    if (!*reserved)
        return fail(id_race(path, fmt::format("task id {} is being filed by another writer", task.id)));
    reservation.held = true;
    if (id_claimed_elsewhere(path.parent_path(), task.id, reservation.path))
        return fail(id_race(path, fmt::format("task id {} was taken meanwhile", task.id)));

    auto created = files::create_exclusive(path, text);
    if (!created) return fail(created.error().context(fmt::format("creating {}", path.string())));
    if (!*created) return fail(id_race(path, os_error_text(EEXIST)));
    return path;
}

TaskFilesLock& TaskFilesLock::operator=(TaskFilesLock&& other) noexcept {
    if (this != &other) {
        TaskFilesLock dropped(std::move(key));
        key = std::move(other.key);
        other.key.clear();
    }
    return *this;
}

namespace {

// The task-file locks this thread holds, by lock file, with how often each is taken: the flock is held by
// the one descriptor, and dropped when the last taker lets go.
struct HeldLock {
    files::Descriptor descriptor;
    int takers = 0;
};

std::map<std::string, HeldLock>& held_task_locks() {
    thread_local std::map<std::string, HeldLock> held;
    return held;
}

}  // namespace

TaskFilesLock::~TaskFilesLock() {
    if (key.empty()) return;
    auto& held = held_task_locks();
    auto found = held.find(key);
    if (found != held.end() && --found->second.takers <= 0) held.erase(found);
}

Result<TaskFilesLock> lock_task_files(const fs::path& home, std::string_view repo,
                                      const workspace::EditLockWait& wait) {
    TRY(workspace::repo_tasks_dir(home, repo));  // a name that is refused has no lock either
    const std::string name = fmt::format("tasks-{}", repo);
    std::string key = workspace::edit_lock_path(home, name).string();
    auto& held = held_task_locks();
    if (auto found = held.find(key); found != held.end()) {
        ++found->second.takers;
        return TaskFilesLock(std::move(key));
    }
    // A first task filed into a new home makes the home, as it always has; the lock lives under it.
    TRY_CTX(files::create_dirs(home), fmt::format("creating {}", home.string()));
    files::Descriptor descriptor = TRY(workspace::lock_for_edit(home, name, wait));
    held.emplace(key, HeldLock{std::move(descriptor), 1});
    return TaskFilesLock(std::move(key));
}

Result<fs::path> save_task(const fs::path& home, std::string_view repo, const Task& task) {
    TaskFilesLock lock = TRY(lock_task_files(home, repo));
    fs::path path = TRY(task_file_path(home, repo, task));
    auto current = TRY_CTX(files::read_file_if_exists(path), fmt::format("reading {}", path.string()));
    if (current && !text::is_valid_utf8(*current))
        return fail(Error::msg("stream did not contain valid UTF-8")
                        .context(fmt::format("reading {}", path.string())));
    TRY(ensure_tasks_readme(home, path));
    Task copy = task;
    if (current) {
        auto split = split_front_matter(*current);
        copy.body = split ? std::move(split->second) : std::move(*current);
    }
    std::string text = TRY(render_task_file(copy));
    TRY(files::write_file_atomic(path, text));
    return path;
}

namespace {

// Whether the directory entry is a task file that carries the id: named `{id}-….md` and not a directory.
bool carries_id(const fs::path& path, std::string_view id) {
    std::optional<std::string> named = task_id_from_file_name(path.filename().string());
    if (!named || *named != id) return false;
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

// The text of a task file as the loader reads it, or the reason it does not read as a task.
std::expected<Task, std::string> read_task_file(const fs::path& path) {
    auto text = files::read_file(path);
    if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error().render()));
    if (!text::is_valid_utf8(*text))
        return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    return parse_task_file(*text, path.string());
}

}  // namespace

Result<std::optional<fs::path>> file_carrying_id(const fs::path& home, std::string_view repo,
                                                 const Task& task) {
    fs::path dir = TRY(workspace::repo_tasks_dir(home, repo));
    if (!task.path.empty()) {
        fs::path read_from = TRY(task_file_path(home, repo, task));
        if (carries_id(read_from, task.id)) return std::optional<fs::path>(read_from);
    }
    std::vector<fs::path> carrying;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(Error::msg(ec.message()).context(fmt::format("reading {}", dir.string())));
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        fs::path path = dir / entries->path().filename();
        if (path.extension() == ".md" && carries_id(path, task.id)) carrying.push_back(std::move(path));
    }
    if (carrying.empty()) return std::optional<fs::path>();
    std::sort(carrying.begin(), carrying.end());
    // Of several, the one the loader keeps: the earliest created, then the first by name.
    std::optional<std::pair<std::string, fs::path>> kept;
    for (const fs::path& path : carrying) {
        auto read = read_task_file(path);
        if (read && (!kept || read->created < kept->first)) kept.emplace(read->created, path);
    }
    return std::optional<fs::path>(kept ? kept->second : carrying.front());
}

Result<std::optional<Task>> read_task_now(const fs::path& home, std::string_view repo, std::string_view id) {
    Task wanted;
    wanted.id = std::string(id);
    std::optional<fs::path> path = TRY(file_carrying_id(home, repo, wanted));
    if (!path) return std::optional<Task>();
    auto read = read_task_file(*path);
    if (!read) return fail("{} — it is left as it is until it is mended", read.error());
    return std::optional<Task>(std::move(*read));
}

Task merge_task_changes(const Task& before, const Task& mine, const Task& now) {
    Task merged = mine;
    const auto theirs = [&]<typename T>(T Task::*field) {
        if (now.*field != before.*field) merged.*field = now.*field;
    };
    theirs(&Task::title);
    theirs(&Task::status);
    theirs(&Task::kind);
    theirs(&Task::priority);
    theirs(&Task::effort);
    theirs(&Task::author);
    theirs(&Task::assignee);
    theirs(&Task::parent);
    theirs(&Task::after);
    theirs(&Task::created);
    theirs(&Task::labels);
    theirs(&Task::gate);
    theirs(&Task::model);
    theirs(&Task::attempts);
    theirs(&Task::run);
    theirs(&Task::branch);
    theirs(&Task::note);
    if (now.updated != before.updated) {
        // Both changed it: the later change is the last one the record had.
        auto mine_at = time::parse_rfc3339(mine.updated);
        auto now_at = time::parse_rfc3339(now.updated);
        if (mine.updated == before.updated || !mine_at || (now_at && *now_at > *mine_at))
            merged.updated = now.updated;
    }
    merged.body = now.body;
    return merged;
}

namespace {

// Whether a field the writer changed keeps someone else's value in the merged task (`updated`, which both
// sides move, and the body, which is never the writer's, aside).
bool overruled(const Task& before, const Task& mine, const Task& merged) {
    Task a = before, b = mine, c = merged;
    for (Task* task : {&a, &b, &c}) {
        task->updated.clear();
        task->body.clear();
        task->path.clear();
    }
    bool lost = false;
    const auto check = [&]<typename T>(T Task::*field) {
        if (b.*field != a.*field && c.*field != b.*field) lost = true;
    };
    check(&Task::title);
    check(&Task::status);
    check(&Task::kind);
    check(&Task::priority);
    check(&Task::effort);
    check(&Task::author);
    check(&Task::assignee);
    check(&Task::parent);
    check(&Task::after);
    check(&Task::created);
    check(&Task::labels);
    check(&Task::gate);
    check(&Task::model);
    check(&Task::attempts);
    check(&Task::run);
    check(&Task::branch);
    check(&Task::note);
    return lost;
}

}  // namespace

Result<TaskSave> save_task_changes(const fs::path& home, std::string_view repo, const Task& before,
                                   const Task& mine, const TaskSaveHooks& hooks) {
    TaskFilesLock lock = TRY(lock_task_files(home, repo, hooks.wait));
    std::optional<fs::path> path = TRY(file_carrying_id(home, repo, mine));
    if (!path) {
        fs::path read_from = TRY(task_file_path(home, repo, mine));
        return TaskSave{SaveLeft::Deleted, std::move(read_from), mine};
    }
    auto now = read_task_file(*path);
    if (!now) return fail("{} — it is left as it is until it is mended", now.error());
    Task merged = merge_task_changes(before, mine, *now);
    merged.path = path->string();
    std::string text = TRY(render_task_file(merged));
    TRY(ensure_tasks_readme(home, *path));
    if (hooks.between) hooks.between();
    TRY(files::write_file_atomic(*path, text));
    const SaveLeft left = overruled(before, mine, merged) ? SaveLeft::Overruled : SaveLeft::Saved;
    return TaskSave{left, std::move(*path), std::move(merged)};
}

Result<TaskSave> change_task(const fs::path& home, std::string_view repo, const Task& read,
                             const std::function<void(Task&)>& change, const SaveTaskChanges& save) {
    Task mine = read;
    change(mine);
    if (save) return save(home, repo, read, mine);
    return save_task_changes(home, repo, read, mine);
}

std::string describe_task_save(const TaskSave& saved) {
    switch (saved.left) {
        case SaveLeft::Saved:
            return fmt::format("task {} → {}", saved.task.id, saved.task.status);
        case SaveLeft::Overruled:
            return fmt::format("task {} → {} (changed meanwhile: that change stands)", saved.task.id,
                               saved.task.status);
        case SaveLeft::Deleted:
            return fmt::format("task {} was deleted meanwhile ({} is gone) — it stays deleted", saved.task.id,
                               saved.path.string());
    }
    return {};
}

Result<fs::path> write_task_file(const fs::path& home, std::string_view repo, const Task& task) {
    TaskFilesLock lock = TRY(lock_task_files(home, repo));
    fs::path path = TRY(task_file_path(home, repo, task));
    TRY(ensure_tasks_readme(home, path));
    std::string text = TRY(render_task_file(task));
    TRY(files::write_file_atomic(path, text));
    return path;
}

Result<TaskSave> mark_task_doing(const fs::path& home, std::string_view repo, Task& task,
                                 std::string_view run_id) {
    auto saved = change_task(home, repo, task, [&](Task& mine) {
        mine.status = TaskStatus::Doing;
        mine.run = std::string(run_id);
        touch(mine);
    });
    if (saved && saved->left != SaveLeft::Deleted) task = saved->task;
    return saved;
}

Result<fs::path> set_task_status(const fs::path& home, std::string_view repo, Task& task, TaskStatus status,
                                 std::string_view note) {
    task.status = status;
    if (!note.empty()) task.note = std::string(note);
    touch(task);
    return save_task(home, repo, task);
}

Result<TaskSave> change_task_status(const fs::path& home, std::string_view repo, const Task& task,
                                    TaskStatus status, std::string_view note) {
    return change_task(home, repo, task, [&](Task& mine) {
        mine.status = status;
        if (!note.empty()) mine.note = std::string(note);
        touch(mine);
    });
}

Result<fs::path> reset_task_attempts(const fs::path& home, std::string_view repo, Task& task) {
    task.attempts = 0;
    touch(task);
    return save_task(home, repo, task);
}

Result<fs::path> trust_task(const fs::path& home, std::string_view repo, Task& task) {
    task.assignee = "velto";
    bool labelled = false;
    for (const auto& label : task.labels)
        if (text::to_lower_ascii(label) == "trusted") labelled = true;
    if (!labelled) task.labels.push_back("trusted");
    if (task.note.starts_with("intake:")) task.note.clear();
    touch(task);
    return save_task(home, repo, task);
}

void settle_landed_task(Task& task, const records::RunRecord& run) {
    task.run = run.id;
    task.branch = run.branch;
    touch(task);
    if (task.attempts < UINT32_MAX) task.attempts += 1;
    task.status = TaskStatus::Done;
    task.note.clear();
}

void settle_run_outcome(const fs::path& home, std::string_view repo, Task& task,
                        const records::RunRecord& run, bool passed, std::string_view closing_text,
                        bool subtask_lines, bool auto_merged) {
    task.run = run.id;
    task.branch = run.branch;
    touch(task);
    auto closing_note = [&] { return records::one_line(closing_text, 400); };
    if (run.status == records::RunStatus::Misconfigured) {
        task.status = TaskStatus::Open;
        task.note = closing_note();
        return;
    }
    if (records::failed_before_the_assistant_ran(run)) {
        // Nothing was tried: the task is open again as it was, its attempts as they were.
        task.status = TaskStatus::Open;
        return;
    }
    if (auto status = verdict_status(run.verdict)) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        task.status = *status;
        task.note = closing_note();
    } else if (passed && !subtask_lines && records::work_unpushed(run)) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        // Finished work that exists only in the run's clone is not done: say where it is.
        task.status = TaskStatus::Blocked;
        task.note = fmt::format(
            "the push failed: the run's {} commit(s) reached no branch outside its clone; "
            "they are in {} (branch {})",
            run.commits, workspace::run_clone_dir(home, run.id, repo).string(), run.branch);
    } else if (passed && !subtask_lines && auto_merged) {
        settle_landed_task(task, run);
    } else if (passed && !subtask_lines) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        task.status = run.pushed ? TaskStatus::Review : TaskStatus::Done;
        task.note.clear();
    } else {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        task.status = TaskStatus::Open;
    }
}

Result<TaskSave> apply_run_outcome(const fs::path& home, std::string_view repo, const Task& task,
                                   const records::RunRecord& run, bool passed, std::string_view closing_text,
                                   bool subtask_lines, bool auto_merged, const SaveTaskChanges& save) {
    return change_task(
        home, repo, task,
        [&](Task& mine) {
            settle_run_outcome(home, repo, mine, run, passed, closing_text, subtask_lines, auto_merged);
        },
        save);
}

ClosedReviews close_merged_reviews(const fs::path& home, std::string_view repo, std::string_view branch,
                                   const SaveTaskChanges& save, const UnlandedWork& unlanded) {
    ClosedReviews reviews;
    TaskList list = read_tasks(home, repo);
    for (auto& task : list.tasks) {
        if (task.status != TaskStatus::Review || task.branch != branch) continue;
        if (auto reason = unlanded ? unlanded(task) : std::nullopt) {
            reviews.kept.emplace_back(task.id, std::move(*reason));
            continue;
        }
        auto saved = change_task(
            home, repo, task,
            [](Task& mine) {
                mine.note.clear();
                mine.status = TaskStatus::Done;
                touch(mine);
            },
            save);
        if (!saved)
            reviews.failed.emplace_back(task.id, std::move(saved.error()));
        else if (saved->left == SaveLeft::Saved)
            reviews.closed.push_back(task.id);
        // else someone else settled the task otherwise meanwhile (it keeps their status), or deleted it.
    }
    return reviews;
}

std::string normalize_task_id(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed.size() > 3) return std::string(trimmed);
    // Padded to four characters; fmt's widths would count a wide character twice.
    std::size_t count = text::char_count(trimmed);
    return std::string(count < 4 ? 4 - count : 0, '0') + std::string(trimmed);
}

}  // namespace velto::tasks
