#pragma once
// One loop pass: reap dead runs, then work the repositories side by side, one worker thread per
// repository. A further worker is admitted only while fewer than `[loop].parallel` run and the load per
// processor is at most `[loop].cpu_high_water` (with none running, the next is admitted whatever they
// say). All runs of a pass share one set of gate slots and, when the caller gives one, one run budget.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "loop/loop_settings.h"
#include "loop/run_budget.h"
#include "records/run_record.h"
#include "run/gate_slots.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::loop {

// What a worker reports.
struct RepoPassOutcome {
    std::uint32_t runs = 0;         // rounds that produced a run record
    bool budget_exhausted = false;  // stopped because the run budget had no permit left
};

// One attempt at a run for a repository (a round, or the triage of an idle repository): the record
// when a run was made, none when not, or an error.
using RepoRunFn = std::function<Result<std::optional<records::RunRecord>>(
    const workspace::Workspace&, const workspace::Operator&, std::string_view,
    std::shared_ptr<run::GateSlots>)>;

// What a pass reaches outside itself. The defaults are the real ones.
struct PassHooks {
    std::function<double()> load;  // empty: load_per_cpu
    RepoRunFn round;               // empty: work_next_task
    RepoRunFn triage;              // empty: run_repo_triage, no focus
    std::function<std::vector<std::string>(const std::filesystem::path&)> sweep;  // empty: reap_stale_runs
    RunHooks run;  // for the default round and triage
    // Whether a stop was asked for (a signal to the daemon): from then on no worker is admitted and no
    // round starts, while the runs in flight finish. Empty: never. Called from the workers' threads.
    std::function<bool()> stop_requested;
};

// What a worker is given.
struct PassShare {
    std::shared_ptr<const workspace::Workspace> workspace;
    std::shared_ptr<const workspace::Operator> config;
    std::shared_ptr<RunBudget> budget;  // none: no cap
    std::shared_ptr<run::GateSlots> gate_slots;
    bool triage_allowed = false;
    // The worker was admitted as the pass chose its repositories, so its first run need not ask git
    // again whether the checkout is there.
    bool checkout_seen = false;
};

// The pass. `budget`: the runs it may make (none: no cap). Never fails; gives the number of runs made.
std::uint32_t run_loop_pass(const workspace::Workspace& workspace, const workspace::Operator& config,
                            const std::vector<std::string>& names, std::optional<std::uint32_t> budget,
                            bool triage_allowed, const PassHooks& hooks = {});

// One repository's share of a pass: up to max(1, `[loop].max_tasks_per_pass`) rounds, ending at the
// first that makes no run.
RepoPassOutcome run_repo_pass(const std::string& repo, const PassShare& share, const PassHooks& hooks = {});

// The repositories a pass covers: the names given that have a checkout, each once, in the order given;
// with no names, the stanzas with `loop = true` that have a checkout, in name order.
std::vector<std::string> loop_repos(const workspace::Workspace& workspace, const workspace::Operator& config,
                                    const std::vector<std::string>& names);

// The one-minute load average divided by the online processors (0.0 when the system gives no sample).
double load_per_cpu();

// The same from the parts: no sample gives 0.0; a processor count of 0 counts as 1.
double load_per_cpu_from(std::optional<double> one_minute_load, long processors);

}  // namespace velto::loop
