#pragma once
// The run driver: one unattended run from its settings to its final record. It takes the repository's
// run lock, writes the first record, marks the task doing, hands the context to the engine, then records
// the outcome, merges or requests a review, updates the task, files follow-ups and writes the ledger line.

#include <string_view>

#include "base/error.h"
#include "records/run_record.h"
#include "run/settings.h"
#include "workspace/registry.h"

namespace velto::run {

// An error means the run was not started or its record could not be written; every other outcome,
// an engine failure included, returns the final record.
Result<records::RunRecord> drive_run(RunSettings settings, const workspace::Workspace& workspace,
                                     std::string_view repo);

}  // namespace velto::run
