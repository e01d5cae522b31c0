#pragma once
// Everything that follows a run's engine, in the run driver's two steps: finish_drive under the run lock
// (status and summary, auto-merge or review request, the task's new status and its notifications,
// follow-up tasks, the final record and the ledger line), then record_run_outcome once the lock is
// released (task memory and the run's notification). Only the run driver calls them.

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "records/run_record.h"
#include "run/context.h"

namespace velto::run {

// Finishes a run whose engine returned `outcome`: settles the record's status and summary, writes it,
// merges or requests a review, gives the task its new status (and asks the operator when it ends paused
// or blocked), files subtasks and proposals, writes the record again and appends its ledger line. A
// record that cannot be written is returned as the error, but only after the task has its new status:
// a task never stays `doing` once its run has ended.
Status finish_drive(RunContext& context, const Result<records::RunStatus>& outcome,
                    std::string_view notify_program);

// What follows the finished record: records the outcome in the task's memory (for a task run) and sends
// the run's notification.
void record_run_outcome(const std::filesystem::path& home, std::string_view repo,
                        const records::RunRecord& record, std::string_view notify_program = "osascript");

}  // namespace velto::run
