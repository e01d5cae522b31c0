#pragma once
// `velto loop`: loop passes one after another with a wait between them, until an interrupt during the
// wait, the run cap, or `--once`; `--dry-run` shows what a pass would do. `velto triage`: one triage run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::commands {

// The floor of the wait between passes.
inline constexpr std::uint64_t kLoopWaitFloorSecs = 60;

// Waits for the interval or an interrupt (SIGINT), listening for the interrupt only during this wait;
// true when the interrupt came first. `listening`, when given, is called once the interrupt is caught,
// just before the wait begins (it is not called when nobody can listen).
bool wait_ctrl_c_or_tick(std::chrono::seconds interval, const std::function<void()>& listening = {});

// max(`[loop].interval_secs`, 60), at most a century.
std::chrono::seconds loop_wait(const workspace::Operator& config);

// What the `loop` command reaches outside itself. The defaults are the real ones.
struct LoopCommandHooks {
    // One pass: workspace, configuration, names, run budget, triage allowed; the runs it made.
    std::function<std::uint32_t(const workspace::Workspace&, const workspace::Operator&,
                                const std::vector<std::string>&, std::optional<std::uint32_t>, bool)>
        pass;
    std::function<bool(std::chrono::seconds)> wait;       // true: interrupted; empty: wait_ctrl_c_or_tick
    std::function<Result<workspace::Operator>()> reload;  // empty: load_operator of the home
    std::function<void(std::string_view)> print;          // empty: standard output, flushed
    git::GitEnv git_env;                                  // the dry run's git children
};

// The run budget of the next pass: none without a cap, else what is left of it (never below 0).
std::optional<std::uint32_t> pass_budget(std::uint32_t max, std::uint32_t runs_so_far);

// The dry-run report for these repositories (already chosen and de-duplicated). Writes nothing.
std::string dry_run_report(const workspace::Workspace& workspace, const workspace::Operator& config,
                           const std::vector<std::string>& repos, bool no_triage,
                           const git::GitEnv& git_env = {});

Status loop_command(workspace::Workspace& workspace, const cli::LoopArgs& args,
                    const LoopCommandHooks& hooks = {});

// The finished-triage line: "\n{id} — {status} · {commits} commits · {models joined by " → "}\n".
std::string triage_summary_text(const records::RunRecord& record);

Status triage_command(workspace::Workspace& workspace, const cli::TriageArgs& args);

}  // namespace velto::commands
