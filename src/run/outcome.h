#pragma once
// Everything that follows a run's engine, in the run driver's two steps: finish_drive under the run lock
// (status and summary, auto-merge or review request, the final record, the run in its task's memory, the
// task's new status and its notifications, follow-up tasks and the ledger line), then the run's
// notification once the lock is released. Only the run driver calls them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/run_record.h"
#include "run/context.h"

namespace velto::run {

// What the task's new status needs that the finished record does not say, kept in the run's outcome flag
// (records::kOutcomePendingFile) until the driver has given the task its status.
struct OwedOutcome {
    bool passed = false;         // the last gate passed and the work is on commits
    bool subtask_lines = false;  // the final message still asks for subtasks, after the depth cap
    bool merged = false;         // the auto-merge landed the branch
    std::string work_kept;       // where work of the run stays that reached no branch outside its clone
};

std::string render_owed_outcome(const OwedOutcome& owed);
std::optional<OwedOutcome> parse_owed_outcome(std::string_view text);

// Whether no file carries the task's id any more (someone deleted the task while its run worked): such a
// task gets no memory entry and no subtasks. A file that does not read still counts as the task.
bool task_deleted(const std::filesystem::path& home, std::string_view repo, std::string_view id);

// The steps of a run's end, in their order, where a test may stop it as a kill would.
enum class AfterRunStep {
    FinalRecord,  // the record with its final status
    Memory,       // the run in its task's memory
    TaskStatus,   // the task's new status, its notification and its subtasks
    FollowUps,    // the proposals, then the record that names every follow-up
    Ledger,       // the ledger line
};

// Says whether the drive stops (as if killed) before the step; empty: it never does.
using StopAt = std::function<bool(AfterRunStep)>;

// Finishes a run whose engine returned `outcome`: settles the record's status and summary, writes it,
// merges or requests a review, gives the task its new status (and asks the operator when it ends paused
// or blocked), files subtasks and proposals, writes the record again and appends its ledger line. A
// record that cannot be written is returned as the error, but only after the task has its new status:
// a task never stays `doing` once its run has ended.
Status finish_drive(RunContext& context, const Result<records::RunStatus>& outcome,
                    std::string_view notify_program, const StopAt& stop_at = {});

// What follows a record finished by a stand-in for the drive: records the outcome in the task's memory
// (for a task run; a finished drive has done so already) and sends the run's notification.
void record_run_outcome(const std::filesystem::path& home, std::string_view repo,
                        const records::RunRecord& record, std::string_view notify_program = "osascript");

// The run's notification, once the lock is released.
void notify_finished_run(const records::RunRecord& record, std::string_view notify_program = "osascript");

}  // namespace velto::run
