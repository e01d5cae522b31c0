/*
 * Keeps the task files of a repository's task directory: it gives out ids, creates files, saves
 * and merges changes, and settles tasks after runs. Writers hold the store lock from
 * lock_task_files while they read and write. file_new_task picks an id under that lock, and
 * create_task_file then claims the id with an exclusive NNNN-filing file and creates the task file
 * exclusively. save_task_changes reads the file again under the lock and merges the caller's edits
 * against what the caller first read, field by field; change_task and the status helpers built on
 * it all go through it. remove_left_claims deletes filing claims that dead processes left behind.
 */
#include "tasks/store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "records/one_line.h"
#include "tasks/readme.h"
#include "tasks/task_fields.h"
#include "tasks/task_file.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/lock.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = log::target::taskstore;

// Only line feeds are trimmed, so leading spaces or a trailing carriage return stay in the body.
std::string_view trim_line_feeds(std::string_view text) {
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// The four-digit prefix (before the first "-") of a directory entry's name, when it has one.
std::optional<std::string> id_prefix(const std::string& name) {
    // Only the text before the first dash is checked, so "0012-filing", "0012-x.md" and
    // "0012-x.md.bak" all claim 0012, while a name without a dash claims nothing.
    std::size_t dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string prefix = name.substr(0, dash);
    if (!is_task_id(prefix)) return std::nullopt;
    return prefix;
}

// Every id that an entry of the directory already claims, whatever the entry is (temporary and backup
// files included). An unreadable or missing directory claims none.
std::set<std::string> taken_ids(const fs::path& dir) {
    // On a listing error, the ids gathered so far are returned; the exclusive creates in
    // create_task_file still refuse an id that was missed.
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
        // Entries are compared by file name alone, so `except` is skipped whatever directory part
        // it was given with.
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
    // The claim is removed only once held is set, so a writer whose exclusive create lost the race
    // never deletes the other writer's claim.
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

// White-space runs in the title collapse to single spaces before take_chars cuts it to 120, e.g. "
// fix\tthe   login " becomes "fix the login".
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
    // An unusable repository name claims no ids instead of failing.
    if (!dir) return {};
    return taken_ids(*dir);
}

Result<fs::path> task_file_path(const fs::path& home, std::string_view repo, const Task& task) {
    fs::path dir = TRY(workspace::repo_tasks_dir(home, repo));
    // A task read from disk keeps its own file name even if its title has changed since; only the
    // directory part of its path is dropped. E.g. "a/b/0007-old-title.md" gives
    // <dir>/0007-old-title.md. An empty path, or one ending in '/', falls back to task_file_name.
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
    // A tasks root that is missing, or is a symlink, leaves nothing to clean.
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
            // Claims are exactly eleven characters, a four-character id plus "-filing", as
            // create_task_file names them.
            if (name.size() != 11 || !name.ends_with("-filing") || !is_task_id(name.substr(0, 4))) continue;
            std::error_code file_ec;
            // Symlinks and other non-regular entries are never removed here.
            if (!fs::is_regular_file(fs::symlink_status(it->path(), file_ec))) continue;
            std::string why;
            // create_task_file writes the filer's pid into the claim. A claim held by this process
            // or by a living process is in use and is kept.
            if (std::optional<std::uint32_t> pid = workspace::read_lock_pid(it->path())) {
                if (*pid == static_cast<std::uint32_t>(::getpid()) || workspace::pid_alive(*pid)) continue;
                why = fmt::format("process {} that filed it is gone", *pid);
            } else {
                // Any failure of the time or read check leaves the claim in place; a claim written
                // thirty minutes ago is newer than the limit and is kept.
                auto changed = fs::last_write_time(it->path(), file_ec);
                auto text = files::read_file(it->path());
                // A claim that reads but names no process, unchanged for an hour, belongs to nobody.
                if (file_ec || !text || changed >= limit) continue;
                why = "it names no process and has not changed for an hour";
            }
            // A claim is reported only when this call removed it.
            if (fs::remove(it->path(), file_ec)) removed.push_back(LeftClaim{it->path(), std::move(why)});
        }
    }
    // Sorted so the report comes out in path order whatever the listing order was.
    std::sort(removed.begin(), removed.end(),
              [](const LeftClaim& a, const LeftClaim& b) { return a.path < b.path; });
    return removed;
}

// The directory of the task file must be created, or the call fails. The README at the tasks root
// is written only when it is absent, using create_exclusive so that a copy written concurrently is
// never replaced. A failure to write the README is only logged and is never returned.
Status ensure_tasks_readme(const fs::path& home, const fs::path& task_file) {
    fs::path dir = task_file.parent_path();
    TRY_CTX(files::create_dirs(dir), fmt::format("creating {}", dir.string()));
    fs::path readme = workspace::tasks_root(home) / "README.md";
    std::error_code ec;
    auto status = fs::status(readme, ec);
    // A failed stat is not taken to mean the README exists; the exclusive create is still tried.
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
    std::optional<StoreLock> lock;
    if (dir) lock.emplace(TRY(lock_task_files(home, repo)));
    std::set<std::string> taken = dir ? taken_ids(*dir) : std::set<std::string>{};
    // A valid id that is not claimed is kept. Otherwise the id after the highest claimed one is
    // used, so gaps are never refilled: taken {0001, 0004} gives 0005.
    if (!is_task_id(task.id) || taken.contains(task.id)) {
        int next = taken.empty() ? 1 : std::stoi(*taken.rbegin()) + 1;
        // Once 9999 is claimed, filing is refused even when lower ids are free.
        if (next > 9999)
            return fail("no task id left for `{}`: ids have four digits and 9999 is taken", repo);
        task.id = fmt::format("{:04}", next);
    }
    // The path is cleared so create_task_file names the file from the id and title, not from any
    // earlier file name.
    task.path.clear();
    fs::path path = TRY(create_task_file(home, repo, task));
    task.path = path.string();
    return path;
}

Result<fs::path> create_task_file(const fs::path& home, std::string_view repo, const Task& task) {
    StoreLock lock = TRY(lock_task_files(home, repo));
    fs::path path = TRY(task_file_path(home, repo, task));
    std::string text = TRY(render_task_file(task));
    TRY(ensure_tasks_readme(home, path));

    // Claim the id itself, whatever the slug: two filings with different titles must not share an id.
    Reservation reservation{path.parent_path() / fmt::format("{}-filing", task.id)};
    // The claim holds this process's pid and a newline, which remove_left_claims reads to decide
    // whether the filer is gone.
    auto reserved = files::create_exclusive(reservation.path, fmt::format("{}\n", ::getpid()));
    if (!reserved) return fail(reserved.error().context(fmt::format("creating {}", path.string())));
    // A false result means the claim file already exists, so another writer is filing the same id.
    if (!*reserved)
        return fail(id_race(path, fmt::format("task id {} is being filed by another writer", task.id)));
    // From here on, every return removes this writer's claim through the destructor.
    reservation.held = true;
    // Checked after claiming, so an id already carried by a task file with another slug, or by a
    // backup, is still refused.
    if (id_claimed_elsewhere(path.parent_path(), task.id, reservation.path))
        return fail(id_race(path, fmt::format("task id {} was taken meanwhile", task.id)));

    // Created exclusively so an existing file is never overwritten; a file already present is
    // reported as an id race.
    auto created = files::create_exclusive(path, text);
    if (!created) return fail(created.error().context(fmt::format("creating {}", path.string())));
    if (!*created) return fail(id_race(path, os_error_text(EEXIST)));
    return path;
}

// Writes the task's fields while keeping the body the file holds now; the task's own body is used
// only when the file is missing. An existing file without front matter keeps its whole text as the
// body.
Result<fs::path> save_task(const fs::path& home, std::string_view repo, const Task& task) {
    StoreLock lock = TRY(lock_task_files(home, repo));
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
    // status follows symlinks, so a link to a file counts and a dangling link does not.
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
    // The task's own recorded file is used when it still carries the id, which saves listing the
    // directory.
    if (!task.path.empty()) {
        fs::path read_from = TRY(task_file_path(home, repo, task));
        if (carries_id(read_from, task.id)) return std::optional<fs::path>(read_from);
    }
    std::vector<fs::path> carrying;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    // A missing directory is no error: the loop does not run, and no file carries the id.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(Error::msg(ec.message()).context(fmt::format("reading {}", dir.string())));
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        fs::path path = dir / entries->path().filename();
        if (path.extension() == ".md" && carries_id(path, task.id)) carrying.push_back(std::move(path));
    }
    if (carrying.empty()) return std::optional<fs::path>();
    std::sort(carrying.begin(), carrying.end());
    // Of several, the one the loader keeps.
    std::optional<Task> kept;
    // Files are read in path order, and a later file replaces the kept one only when kept_over
    // prefers it. When none parses, the first path is returned so the caller reports that file's
    // error.
    for (const fs::path& path : carrying) {
        auto read = read_task_file(path);
        if (read && (!kept || kept_over(*read, *kept))) kept = std::move(*read);
    }
    return std::optional<fs::path>(kept ? fs::path(kept->path) : carrying.front());
}

Result<std::optional<Task>> read_task_now(const fs::path& home, std::string_view repo, std::string_view id) {
    // Only the id is set, so file_carrying_id skips the recorded-path shortcut and searches the
    // directory.
    Task wanted;
    wanted.id = std::string(id);
    std::optional<fs::path> path = TRY(file_carrying_id(home, repo, wanted));
    if (!path) return std::optional<Task>();
    auto read = read_task_file(*path);
    // A file that carries the id but does not parse is an error, not an absent task.
    if (!read) return fail("{} — it is left as it is until it is mended", read.error());
    return std::optional<Task>(std::move(*read));
}

namespace {

// The later of two times the record was changed at: `now`'s when `mine` is not a time.
bool later_than(const std::string& now, const std::string& mine) {
    // Theirs is taken when mine is not a time, including when neither is. When only theirs fails
    // to parse, or the two times are equal, mine stays.
    auto mine_at = time::parse_rfc3339(mine);
    auto now_at = time::parse_rfc3339(now);
    return !mine_at || (now_at && *now_at > *mine_at);
}

struct Merged {
    Task task;
    bool overruled = false;  // a field the writer changed keeps the value someone else gave it meanwhile
};

// Every field of the table settled by its rule; the body is the file's.
Merged merge_changes(const Task& before, const Task& mine, const Task& now) {
    // Starts from mine. For each field someone else changed since before, a Theirs field takes
    // their value and flags an overrule when the writer had set a different one. A string Later
    // field takes theirs unless the writer also changed it to a time at least as late; e.g. before
    // 10:00, mine 10:05, theirs 10:07 gives 10:07.
    Merged merged{mine};
    fields::for_each_field([&](const auto& field) {
        const auto& theirs = now.*field.member;
        // Comparing against before, not against mine, means that a field only the writer changed
        // keeps the writer's value.
        if (theirs == before.*field.member) return;  // nobody else changed it: the writer's stands
        const auto& own = mine.*field.member;
        const bool own_changed = own != before.*field.member;
        switch (field.merge) {
            case fields::Merge::Theirs:
                merged.task.*field.member = theirs;
                // Both sides changing a field to the same value is not an overrule.
                if (own_changed && own != theirs) merged.overruled = true;
                break;
            case fields::Merge::Later:
                if constexpr (std::is_same_v<std::decay_t<decltype(theirs)>, std::string>) {
                    if (!own_changed || later_than(theirs, own)) merged.task.*field.member = theirs;
                } else {
                    merged.task.*field.member = theirs;  // only a time has a later one
                }
                break;
        }
    });
    // The body always comes from the file, so edits to mine.body are never written here.
    merged.task.body = now.body;
    return merged;
}

}  // namespace

Task merge_task_changes(const Task& before, const Task& mine, const Task& now) {
    return merge_changes(before, mine, now).task;
}

Result<TaskSave> save_task_changes(const fs::path& home, std::string_view repo, const Task& before,
                                   const Task& mine, const TaskSaveHooks& hooks) {
    StoreLock lock = TRY(lock_task_files(home, repo, hooks.wait));
    std::optional<fs::path> path = TRY(file_carrying_id(home, repo, mine));
    // No file carries the id any more, so the task was deleted meanwhile. Nothing is written, and
    // the deletion stands.
    if (!path) {
        fs::path read_from = TRY(task_file_path(home, repo, mine));
        return TaskSave{SaveLeft::Deleted, std::move(read_from), mine};
    }
    auto now = read_task_file(*path);
    if (!now) return fail("{} — it is left as it is until it is mended", now.error());
    auto [merged, overruled] = merge_changes(before, mine, *now);
    merged.path = path->string();
    std::string text = TRY(render_task_file(merged));
    TRY(ensure_tasks_readme(home, *path));
    // between runs after the merged text is ready and before the write, while the lock is still
    // held.
    if (hooks.between) hooks.between();
    TRY(files::write_file_atomic(*path, text));
    const SaveLeft left = overruled ? SaveLeft::Overruled : SaveLeft::Saved;
    return TaskSave{left, std::move(*path), std::move(merged)};
}

Result<TaskSave> change_task(const fs::path& home, std::string_view repo, const Task& read,
                             const std::function<void(Task&)>& change, const SaveTaskChanges& save) {
    Task mine = read;
    change(mine);
    // A save given by the caller replaces save_task_changes and receives read as the before.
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

// Unlike save_task, this writes the task's own body over whatever the file holds.
Result<fs::path> write_task_file(const fs::path& home, std::string_view repo, const Task& task) {
    StoreLock lock = TRY(lock_task_files(home, repo));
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
    // The caller's task takes the merged result only when a file was written; after Deleted it
    // keeps its own value.
    if (saved && saved->left != SaveLeft::Deleted) task = saved->task;
    return saved;
}

// Changes the caller's task in place and writes it with save_task, so there is no merge with a
// concurrent edit, unlike change_task_status. An empty note keeps the old one.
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

// The label is matched case-insensitively, so an existing "Trusted" is not added a second time. A
// note starting with "intake:" is cleared.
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

// Counts one attempt, stopping at UINT32_MAX, and closes the task as done with no note.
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
                        bool subtask_lines, bool auto_merged, std::string_view work_kept) {
    task.run = run.id;
    task.branch = run.branch;
    touch(task);
    auto closing_note = [&] { return records::one_line(closing_text, 400); };
    // The cases below are tried in order, and the first that matches decides. A misconfigured run
    // reopens the task with the closing note and counts no attempt.
    if (run.status == records::RunStatus::Misconfigured) {
        task.status = TaskStatus::Open;
        task.note = closing_note();
        return;
    }
    if (records::failed_before_the_assistant_ran(run) && run.verdict.empty()) {
        // Nothing was tried: the task is open again as it was, its attempts as they were. A verdict velto
        // gave (a clone it closed to its own git) still stands.
        task.status = TaskStatus::Open;
        return;
    }
    // A blocked, wontfix or needs verdict sets its status and note whether or not the run passed.
    if (auto status = verdict_status(run.verdict)) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        task.status = *status;
        task.note = closing_note();
    } else if (passed && !subtask_lines && (!work_kept.empty() || records::work_unpushed(run))) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        // Finished work that exists only in the run's clone is not done: say where it is.
        task.status = TaskStatus::Blocked;
        task.note = !work_kept.empty()
                        ? std::string(work_kept)
                        : fmt::format(
                              "the run's {} commit(s) reached no branch outside its clone; they are in "
                              "{} (branch {})",
                              run.commits, workspace::run_clone_dir(home, run.id, repo).string(), run.branch);
    } else if (passed && !subtask_lines && auto_merged) {
        settle_landed_task(task, run);
    } else if (passed && !subtask_lines) {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        // Pushed work waits in review until close_merged_reviews marks it done for its branch.
        task.status = run.pushed ? TaskStatus::Review : TaskStatus::Done;
        task.note.clear();
    } else {
        if (task.attempts < UINT32_MAX) task.attempts += 1;
        // A run that did not pass, or passed with subtask lines, reopens the task and keeps its
        // old note.
        task.status = TaskStatus::Open;
    }
}

// Settles a copy and merges it, so a concurrent edit to the file is weighed by the field rules.
Result<TaskSave> apply_run_outcome(const fs::path& home, std::string_view repo, const Task& task,
                                   const records::RunRecord& run, bool passed, std::string_view closing_text,
                                   bool subtask_lines, bool auto_merged, const SaveTaskChanges& save,
                                   std::string_view work_kept) {
    return change_task(
        home, repo, task,
        [&](Task& mine) {
            settle_run_outcome(home, repo, mine, run, passed, closing_text, subtask_lines, auto_merged,
                               work_kept);
        },
        save);
}

ClosedReviews close_merged_reviews(const fs::path& home, std::string_view repo, std::string_view branch,
                                   const SaveTaskChanges& save) {
    ClosedReviews reviews;
    // Only tasks in review on exactly this branch are closed.
    TaskList list = read_tasks(home, repo);
    for (auto& task : list.tasks) {
        if (task.status != TaskStatus::Review || task.branch != branch) continue;
        auto saved = change_task(
            home, repo, task,
            [](Task& mine) {
                mine.note.clear();
                mine.status = TaskStatus::Done;
                touch(mine);
            },
            save);
        // A failed save is recorded against its task, and the loop goes on with the rest.
        if (!saved)
            reviews.failed.emplace_back(task.id, std::move(saved.error()));
        else if (saved->left == SaveLeft::Saved)
            reviews.closed.push_back(task.id);
        // else someone else settled the task otherwise meanwhile (it keeps their status), or deleted it.
    }
    return reviews;
}

// Text longer than three bytes passes through trimmed. Shorter text is zero-padded on the left to
// four characters, e.g. "7" gives "0007" and " 42 " gives "0042".
std::string normalize_task_id(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed.size() > 3) return std::string(trimmed);
    // Padded to four characters; fmt's widths would count a wide character twice.
    std::size_t count = text::char_count(trimmed);
    return std::string(count < 4 ? 4 - count : 0, '0') + std::string(trimmed);
}

}  // namespace velto::tasks
