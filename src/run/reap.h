#pragma once
// Ending what a dead run left behind: failing its record, keeping the work that only its clone holds, and
// handing its task to a person when that work waits there.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "git/runner.h"
#include "records/run_list.h"

namespace velto::run {

namespace fs = std::filesystem;

// What the clones of a run directory (each directory in it that is a git work tree) hold that nothing
// else does: commits reachable from the clone's HEAD or its branches that are on no branch of the checkout
// it was cloned from (its local branches and its view of its own origin), and uncommitted changes. A clone
// whose checkout is gone is measured against what the clone knew of it. Clones with nothing unsaved, and
// clones git cannot read, are left out.
std::vector<records::UnsavedWork> unsaved_clone_work(const fs::path& run_dir, const git::GitEnv& env = {});

// The stale sweep of a home: every running record whose driver is gone is failed, with the commits only
// its clone holds counted in and its ledger line written; a run whose clone holds unsaved work blocks its
// task with a note naming the clone. Gives the ids reaped.
std::vector<std::string> reap_stale_runs(const fs::path& home, const git::GitEnv& env = {});

// Strips every finished run but the newest `keep`, leaving whole each run whose clones hold unsaved work;
// those clones are added to `kept` (when given) with the reason. Gives the number of runs stripped.
std::size_t strip_old_runs(const fs::path& home, std::size_t keep, const git::GitEnv& env = {},
                           std::vector<records::KeptClone>* kept = nullptr);

// The note a task blocked by a reaped run carries.
std::string reaped_task_note(const records::RunRecord& record,
                             const std::vector<records::UnsavedWork>& unsaved);

}  // namespace velto::run
