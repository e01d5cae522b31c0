#pragma once
// `velto plan`: an attended session of the assistant in a repository's checkout, with the terminal handed
// over to it, followed by a receipt of the tasks it filed and one ledger line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "records/run_record.h"
#include "tasks/task.h"
#include "workspace/registry.h"

namespace velto::commands {

// The ids of the tasks, in the list's order.
std::vector<std::string> task_ids(const std::vector<tasks::Task>& tasks);

// The session's ledger record: mode "plan", no branch, the focus as its prompt, "passed" or "failed",
// started and ended at the given times, the filed tasks' ids as `next_filed`.
records::RunRecord plan_ledger_record(std::string_view run_id, std::string_view repo, std::string_view focus,
                                      std::string_view model, bool succeeded, std::string_view started_at,
                                      std::string_view ended_at, const std::vector<tasks::Task>& filed);

// What the session left behind, for standard output. `filed` is in id order; each task is indented two
// spaces for every ancestor that was filed in the same session (at most three).
std::string plan_receipt_text(std::string_view run_id, std::string_view repo,
                              const std::vector<tasks::Task>& filed);

// The handler. Succeeds whether or not the assistant did; its failure is a note on standard error.
Status plan_command(const workspace::Workspace& workspace, const cli::PlanArgs& args);

}  // namespace velto::commands
