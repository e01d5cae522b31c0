#pragma once
// The settings of every unattended run the loop starts (a task run or a triage run), the budget by task
// effort, one whole triage run of a repository, and the filing of a new task for the task commands.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "run/driver.h"
#include "run/gate_slots.h"
#include "run/settings.h"
#include "tasks/task.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::loop {

// Carries one run from its settings to its final record.
using DriveFn = run::RunFn;

// How the loop's runs reach the outside world: the environment of its git children, the run itself, the
// program that posts notifications and the clock. The defaults are the real ones.
struct RunHooks {
    git::GitEnv git_env;
    bool checkout_seen = false;  // the pass has just seen the repository's checkout (its first round)
    DriveFn drive;  // empty: the real run; the task's memory and the notification follow it either way
    std::string notify_program = "osascript";
    std::function<time::TimePoint()> now = time::now;
};

// The start of every loop run (a round's task run, a triage run) once its settings are settled: none,
// after a warning, when they have no gate; else the run gets `run_id` and the pass's gate slots, is
// announced with `what` and is driven to its finished record and its task's memory. The run driver's
// errors come back unchanged.
Result<std::optional<records::RunRecord>> drive_loop_run(const workspace::Workspace& workspace,
                                                         std::string_view repo, std::string_view run_id,
                                                         run::RunSettings settings,
                                                         std::shared_ptr<run::GateSlots> gate_slots,
                                                         std::string_view what, const RunHooks& hooks);

// "small" 5.0, "large" 30.0, anything else (or no task) 12.0; the effort trimmed, compared exactly.
double effort_budget_usd(const std::optional<tasks::Task>& task);

// The complete settings of a loop run: gate from the override, the task, the stanza or inference (the
// first that is not blank, trimmed); remote, forge and remotes from the repository; budget by effort;
// the configured ladder, raised to the task's last model; sandbox on; auto-merge by the stanza's policy
// (never for triage). An empty gate is for the caller to refuse. Fails only as settling a run's settings
// fails: a task run with no task, a prompt or incident run with no input.
Result<run::RunSettings> loop_run_settings(std::optional<tasks::Task> task,
                                           const workspace::Workspace& workspace,
                                           const workspace::Operator& config, std::string_view repo,
                                           std::string_view prompt, std::string_view gate_override,
                                           run::RunMode mode, const git::GitEnv& git_env = {});

// One triage run of the repository: none when no gate can be settled (a warning names why), else the
// finished record after its notification. The run driver's errors come back unchanged.
Result<std::optional<records::RunRecord>> run_repo_triage(const workspace::Workspace& workspace,
                                                          const workspace::Operator& config,
                                                          std::string_view repo, std::string_view focus,
                                                          std::string_view gate_override,
                                                          std::shared_ptr<run::GateSlots> gate_slots,
                                                          const RunHooks& hooks = {});

// Files a new task (the next free id when its id is empty or taken); the written path as text.
Result<std::string> create_task(const workspace::Workspace& workspace, std::string_view repo,
                                tasks::Task& task);

// "[{run id}] {repo}:", the start of every log line of a round or a triage run.
std::string round_label(std::string_view run_id, std::string_view repo);

// The warning of a run refused for want of a gate (after the label).
inline constexpr std::string_view kNoGateWarning =
    "no gate could be inferred — refusing an ungated unattended run";

}  // namespace velto::loop
