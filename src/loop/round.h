#pragma once
// One round of a repository's worker: bring the task list in line with what really happened, walk the
// workable tasks in queue order past the held ones, hand the first free task to a person when intake says
// so, and otherwise run it unattended and record its outcome.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "loop/loop_settings.h"
#include "records/run_record.h"
#include "run/gate_slots.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::loop {

// Reconciles the repository's tasks: a `doing` task whose run is not running and alive goes back to
// `open`; a `review` task whose branch has landed on the default branch becomes `done`. Gives one line
// per change that was saved, in queue order. A task's `run` is read as a run directory only when it is a
// well-formed run id.
std::vector<std::string> reconcile_tasks(const workspace::Workspace& workspace, std::string_view repo,
                                         const git::GitEnv& git_env = {});

// A run record when the round made a run; none when nothing was runnable, the picked task had no gate or
// a hand-off to a person could not be saved; the run driver's error otherwise.
Result<std::optional<records::RunRecord>> work_next_task(const workspace::Workspace& workspace,
                                                         const workspace::Operator& config,
                                                         std::string_view repo,
                                                         std::shared_ptr<run::GateSlots> gate_slots,
                                                         const RunHooks& hooks = {});

}  // namespace velto::loop
