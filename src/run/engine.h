#pragma once
// The run engine: carries one run from a prepared work clone through its turns to its status.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/run_record.h"
#include "run/context.h"
#include "tasks/task.h"

namespace velto::run {

// Prepares the workspace, settles turn 0, runs the turns and pushes the branch. Returns passed,
// exhausted, failed, cancelled or misconfigured; an error ends the run before its status is known.
Result<records::RunStatus> run_engine(RunContext& context);

// The checkpoint: copies the counters into the record and writes run.json; a failure is only logged.
void save_run_progress(RunContext& context);

// The titles of the tasks whose status is neither done nor wontfix, in the order given.
std::vector<std::string> unsettled_task_titles(const std::vector<tasks::Task>& tasks);

}  // namespace velto::run
