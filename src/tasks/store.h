#pragma once
// Writing task files: a new task, filing it under the next free id, saving a task's front matter while
// keeping the body that is on disk, writing a task whole, and the status changes made through them.
// New files are created exclusively; existing files are replaced through a temporary file and a rename.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/run_record.h"
#include "tasks/load.h"
#include "tasks/locks.h"
#include "tasks/task.h"
#include "workspace/edit_lock.h"

namespace velto::tasks {

// A fresh task: title white space collapsed and cut to 120 characters, body trimmed of line feeds,
// created and updated now, every other field at its default. Touches nothing on disk.
Task new_task(std::string_view id, std::string_view title, std::string_view body);

// Files the task under `<home>/tasks/<repo>/`: keeps its id when that is a free four-digit id, else takes
// the highest id in use plus one; creates the file exclusively and sets the task's id and path.
// Errors: "creating {} (id race? re-run)" when the name (or the id) is taken at the same moment,
// "creating {}" with the system's reason when the file cannot be written; ids past 9999 are refused.
Result<std::filesystem::path> file_new_task(const std::filesystem::path& home, std::string_view repo,
                                            Task& task);

// Creates the task's file exclusively under the task's own id (a four-digit one), named as
// `task_file_path` names it; the task is left as it is. Errors as for `file_new_task`: the id-race error
// when the name or the id is taken at the same moment.
Result<std::filesystem::path> create_task_file(const std::filesystem::path& home, std::string_view repo,
                                               const Task& task);

// A filing's claim on an id (`<repo>/NNNN-filing`) removed because the filing it belonged to is over.
struct LeftClaim {
    std::filesystem::path path;
    std::string why;  // one line: "process {pid} that filed it is gone", ...
};

// Removes the claims on ids that filings left behind in every repository's task directory: a claim whose
// filer (the pid it holds) is no longer alive, or one that holds no pid and has stood unchanged for an
// hour (a filer writes its pid the moment it creates the claim). A claim whose filer still runs, or that
// cannot be read, stays. Concurrent clean-ups queue on one lock (locks/.filings.lock); a clean-up that
// cannot take it removes nothing and says why. Gives what was removed.
Result<std::vector<LeftClaim>> remove_left_claims(const std::filesystem::path& home);

// Every id that an entry of the repository's task directory claims, whatever the entry is (temporary and
// backup files included): the four-digit prefix of its name. A directory that is missing or cannot be
// read claims none.
std::set<std::string> taken_task_ids(const std::filesystem::path& home, std::string_view repo);

// The task's file: the file it was read from, else `{id}-{slug}.md`, in the repository's task directory.
Result<std::filesystem::path> task_file_path(const std::filesystem::path& home, std::string_view repo,
                                             const Task& task);

// Creates the task file's directory and, when it is missing, `<home>/tasks/README.md` (a failure to
// write the README is only logged).
Status ensure_tasks_readme(const std::filesystem::path& home, const std::filesystem::path& task_file);

// Rewrites the task's front matter, keeping the body that is in its file; the task's own body is used
// only when the file does not exist. Holds the lock on the task files.
Result<std::filesystem::path> save_task(const std::filesystem::path& home, std::string_view repo,
                                        const Task& task);

// The file that carries the task's id now, in the repository's task directory: the file the task was read
// from while it still carries the id, else the `{id}-….md` file it was renamed to (of several, the one the
// loader keeps). None when no file carries it (the task was deleted).
Result<std::optional<std::filesystem::path>> file_carrying_id(const std::filesystem::path& home,
                                                              std::string_view repo, const Task& task);

// The task with the id as its file reads now; none when no file carries the id. A file that carries the id
// but does not read as a task is an error naming it and why.
Result<std::optional<Task>> read_task_now(const std::filesystem::path& home, std::string_view repo,
                                          std::string_view id);

// The task a writer saves when it read `before`, changed it into `mine`, and finds `now` in the file: every
// front-matter field someone else changed meanwhile (`now` differs from `before`) keeps their value, every
// other one is the writer's. So a title, priority, effort or labels edited during a run stand, and a task
// someone closed meanwhile stays closed, while the writer's own changes (the run and its attempt) land.
// `updated` is the later of the two when both changed it; the body is the file's, the path the writer's.
Task merge_task_changes(const Task& before, const Task& mine, const Task& now);

// What saving a writer's changes left on disk, said once so that no caller reads the task again to find out.
enum class SaveLeft {
    Saved,      // the file holds every change the writer made
    Overruled,  // the file is written, but a field the writer changed had been changed meanwhile and keeps
                // that value (a task closed meanwhile stays closed)
    Deleted,    // no file carries the task's id any more: nothing is written, and the task stays deleted
};

struct TaskSave {
    SaveLeft left = SaveLeft::Saved;
    std::filesystem::path path;  // the file written; when Deleted, the file the task was read from
    Task task;                   // the task as its file holds it now; when Deleted, the writer's, unwritten
};

// What a test may do inside a save: `between` runs after the file is read and before the new text is
// renamed over it (the window another writer must not land in); `wait` is how a wait for the lock goes.
struct TaskSaveHooks {
    std::function<void()> between;
    workspace::EditLockWait wait;
};

// Saves what a writer changed of a task it read before a wait (the driver at a run's end, the sweep, the
// loop, merge): `mine` is `before` with its changes, applied with `merge_task_changes` to the file that
// carries the task's id now, under the lock on the task files. A file renamed meanwhile is written under
// its new name; one deleted meanwhile stays deleted. A file that carries the id but cannot be read or does
// not read as a task is never overwritten: it is left as it is, and the error names it and why.
Result<TaskSave> save_task_changes(const std::filesystem::path& home, std::string_view repo,
                                   const Task& before, const Task& mine, const TaskSaveHooks& hooks = {});

// How a writer that read a task before a wait saves its changes (`mine`, made to `before`); the real one is
// `save_task_changes`. Tests put a stand-in here.
using SaveTaskChanges = std::function<Result<TaskSave>(
    const std::filesystem::path& home, std::string_view repo, const Task& before, const Task& mine)>;

// Copies the task as the writer read it, makes the writer's change to the copy, and saves that change
// (`save`: empty is save_task_changes).
Result<TaskSave> change_task(const std::filesystem::path& home, std::string_view repo, const Task& read,
                             const std::function<void(Task&)>& change, const SaveTaskChanges& save = {});

// What a save's outcome means to a log line: "task 0003 → review", "task 0003 → done (changed meanwhile:
// kept)", "task 0003 was deleted meanwhile — it stays deleted".
std::string describe_task_save(const TaskSave& saved);

// Writes the task whole, its own body included.
Result<std::filesystem::path> write_task_file(const std::filesystem::path& home, std::string_view repo,
                                              const Task& task);

// The status changes. Each sets `updated` to now, changes the caller's record, then saves it.
// Marking a task doing applies only that change to the file as it is now (change_task): a run starts on a
// task it read a while before. The caller's record becomes the task as written (left as it was when
// nothing was written).
Result<TaskSave> mark_task_doing(const std::filesystem::path& home, std::string_view repo, Task& task,
                                 std::string_view run_id);
// The note replaces the old one only when it is not empty. A status a person typed is checked first
// with `task_status_named`.
Result<std::filesystem::path> set_task_status(const std::filesystem::path& home, std::string_view repo,
                                              Task& task, TaskStatus status, std::string_view note);
Result<std::filesystem::path> reset_task_attempts(const std::filesystem::path& home, std::string_view repo,
                                                  Task& task);
// Hands a task that intake gave to a person back to the runner.
Result<std::filesystem::path> trust_task(const std::filesystem::path& home, std::string_view repo,
                                         Task& task);

// What a finished run means for its task: new status, note and attempt count. `passed`: the run's last
// gate passed; `closing_text`: the model's final message; `subtask_lines`: that message still carries
// SUBTASK: lines for the task; `auto_merged`: the run's branch was merged into the default branch. The
// caller's record is the task as the run read it, and stays so: only the outcome's changes are applied to
// the file as it is now (change_task).
// `work_kept`, when not empty, says where work of the run stays that reached no branch outside its clone:
// a passed run then leaves its task `blocked` with that note, never `done` or in review.
Result<TaskSave> apply_run_outcome(const std::filesystem::path& home, std::string_view repo, const Task& task,
                                   const records::RunRecord& run, bool passed, std::string_view closing_text,
                                   bool subtask_lines, bool auto_merged, const SaveTaskChanges& save = {},
                                   std::string_view work_kept = {});

// The same change to the task in memory alone, for a caller that saves it its own way.
void settle_run_outcome(const std::filesystem::path& home, std::string_view repo, Task& task,
                        const records::RunRecord& run, bool passed, std::string_view closing_text,
                        bool subtask_lines, bool auto_merged, std::string_view work_kept = {});

// What a run whose work landed on the default branch means for its task, wherever the landing is found
// (the auto-merge, or after a driver died): `done`, its note emptied, the run and its branch recorded and
// one attempt counted. In memory alone.
void settle_landed_task(Task& task, const records::RunRecord& run);

// set_task_status for a writer that read the task before a wait (the loop's reconciling, the daemon's
// chores): only this change is applied to the file as it is now (change_task).
Result<TaskSave> change_task_status(const std::filesystem::path& home, std::string_view repo,
                                    const Task& task, TaskStatus status, std::string_view note);

// What closing a merged branch's reviews came to, in queue order: the ids saved as `done`, and the tasks
// that could not be saved, each with the save's error.
struct ClosedReviews {
    std::vector<std::string> closed;
    std::vector<std::pair<std::string, Error>> failed;
};

// Sets every `review` task on the branch to `done`, each change applied to its file as it is now (`save`:
// empty is save_task_changes).
ClosedReviews close_merged_reviews(const std::filesystem::path& home, std::string_view repo,
                                   std::string_view branch, const SaveTaskChanges& save = {});

// " 12 " gives "0012"; texts longer than three bytes after trimming are returned trimmed.
std::string normalize_task_id(std::string_view text);

}  // namespace velto::tasks
