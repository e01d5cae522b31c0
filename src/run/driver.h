#pragma once
// The run driver: one unattended run from its settings to its final record and its task's memory. It takes
// the repository's run lock, writes the first record, marks the task doing, hands the context to the
// engine, then records the outcome, merges or requests a review, writes the final record, records the run
// in the task's memory, updates the task, files follow-ups and writes the ledger line; once the lock is
// released it sends the run's notification. Every run goes this one way: `velto run`, the loop's rounds and
// triage runs.

#include <functional>
#include <string_view>

#include "base/error.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "run/outcome.h"
#include "run/settings.h"
#include "workspace/registry.h"

namespace velto::run {

// The run itself, from its settings to its final record (the task's memory and the notification follow
// it). Callers' tests put a stand-in here.
using RunFn =
    std::function<Result<records::RunRecord>(RunSettings, const workspace::Workspace&, std::string_view)>;

// An error means the run was not started or its record could not be written; every other outcome,
// an engine failure included, returns the final record.
Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo);

// The same, with the environment every git child of the run gets (tests: a private home and identity), the
// program that posts desktop notifications, when given, a stand-in for the run itself, and where the end
// of the run stops as a kill would stop it (tests).
Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo, const git::GitEnv& git_env,
                                     std::string_view notify_program, const RunFn& stand_in = {},
                                     const StopAt& stop_at = {});

}  // namespace velto::run
