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
// cannot tell about is in, with the reason in `unchecked`.
std::vector<records::UnsavedWork> unsaved_clone_work(const fs::path& run_dir, const git::GitEnv& env = {});

// How the sweep saves a task's new status (and note); the real one is tasks::set_task_status.
using SetTaskStatus =
    std::function<Result<fs::path>(const fs::path& home, std::string_view repo, tasks::Task& task,
                                   tasks::TaskStatus status, std::string_view note)>;

// The stale sweep of a home: every running record whose driver is gone is failed, with the commits only
// its clone holds counted in and its ledger line written; a run whose clone holds unsaved work blocks its
// task with a note naming the clone, and a run whose work landed on the default branch already is
// recorded as passed and its task done. Gives the ids reaped. What could not be written is logged as a
// warning and added to `problems` (when given); the next sweep completes it.
std::vector<std::string> reap_stale_runs(const fs::path& home, const git::GitEnv& env = {},
                                         std::vector<std::string>* problems = nullptr,
                                         const SetTaskStatus& set_status = tasks::set_task_status);

// The default branch of the run's checkout, when the run made commits and the tip of its clone is on
// that branch already (it landed: by an auto-merge its driver did not live to record, or by hand). None
// when it is not, or when that cannot be told.
std::optional<std::string> landed_on(const fs::path& home, const records::RunRecord& record,
                                     const git::GitEnv& env = {});

// Strips every finished run but the newest `keep`, leaving whole each run whose clones hold unsaved work;
// those clones are added to `kept` (when given) with the reason. Gives the number of runs stripped.
std::size_t strip_old_runs(const fs::path& home, std::size_t keep, const git::GitEnv& env = {},
                           std::vector<records::KeptClone>* kept = nullptr);

// The note a task blocked by a reaped run carries.
std::string reaped_task_note(const records::RunRecord& record,
                             const std::vector<records::UnsavedWork>& unsaved);

}  // namespace velto::run
