#pragma once
// Ending what a dead run left behind: failing its record, keeping the work that only its clone holds, and
// handing its task to a person when that work waits there.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.h"
#include "records/run_list.h"
#include "tasks/store.h"

namespace velto::run {

namespace fs = std::filesystem;

// What the clones of a run directory (each directory in it that is a git work tree) hold that nothing
// else does: commits reachable from the clone's HEAD, branches or tags that are on no branch or tag of the
// checkout it was cloned from (its local branches and its view of its own origin), stash entries, and
// uncommitted changes (none in a clone that was never checked out). A clone whose checkout is gone is
// measured against what the clone knew of it. Clones with nothing unsaved are left out; a clone git
// cannot tell about is in, with the reason in `unchecked`. The run's marked processes that are still alive
// are ended first: nothing of a run is at work in its clones while git looks at them.
std::vector<records::UnsavedWork> unsaved_clone_work(const fs::path& run_dir, const git::GitEnv& env = {});

// How the sweep saves a task it settles: its changes to the task as it read it, applied to the file that
// carries the task now. Empty: tasks::save_task_changes.
using SaveTask = tasks::SaveTaskChanges;

// The stale sweep of a home: every running record whose driver is gone is failed, with the commits only
// its clone holds counted in and its ledger line written; its task, while still `doing` for it, is settled
// as a failed run's (its attempt counted in its file and its memory), `blocked` with a note naming the
// clone when that holds unsaved work, `done` when its work landed on the default branch already (the
// record's detail says so). A finished run whose driver died before the end of its outcome gets that
// completed: its task's status while the task is still `doing`, and every subtask the run still owes while
// the task's `run` is this run and it is not closed (those the driver filed are found by the run their
// body names, not filed again), all named in the record, as are its proposals. Gives the ids reaped. What
// could not be written is logged as a warning and added to `problems` (when given); the next sweep completes
// it.
std::vector<std::string> reap_stale_runs(const fs::path& home, const git::GitEnv& env = {},
                                         std::vector<std::string>* problems = nullptr,
                                         const SaveTask& save = {});

// The default branch of the run's checkout, when the run's work landed there: the run made commits of its
// own (its clone's HEAD is not the base its directory records, nor behind it) and HEAD is on that branch
// (by an auto-merge its driver did not live to record, or by hand). None when it is not, or when that
// cannot be told.
std::optional<std::string> landed_on(const fs::path& home, const records::RunRecord& record,
                                     const git::GitEnv& env = {});

// A run's work landed, so its task is done: the one way every finder of a landing after the fact (the
// sweep, the loop's reconciling) closes it. The run is recorded in the task's memory (one attempt, however
// often recorded), then the task is saved `done` as tasks::settle_landed_task has it.
// `task` is the task as the finder read it; only the closing is applied to the file as it is now.
Result<tasks::TaskSave> close_landed_task(const fs::path& home, std::string_view repo,
                                          const tasks::Task& task, const records::RunRecord& run,
                                          const SaveTask& save = {});

// Strips every finished run but the newest `keep`, leaving whole each run whose clones hold unsaved work;
// those clones are added to `kept` (when given) with the reason. Gives the number of runs stripped.
std::size_t strip_old_runs(const fs::path& home, std::size_t keep, const git::GitEnv& env = {},
                           std::vector<records::KeptClone>* kept = nullptr);

// The note a task blocked by a reaped run carries.
std::string reaped_task_note(const records::RunRecord& record,
                             const std::vector<records::UnsavedWork>& unsaved);

}  // namespace velto::run
