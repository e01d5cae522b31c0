#pragma once
// The daemon's daily chores, each at most once per UTC day on the first tick that finds it due: the
// daily triage (from a configured hour on), closing stale proposals, the digest of proposals awaiting
// review, the warning about task classes that keep escalating, and the review-debt reminder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "git/runner.h"
#include "loop/daemon_state.h"
#include "records/run_record.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::loop {

// One repository in a review reminder.
struct ReviewDebtItem {
    std::string repo;
    std::uint32_t branches = 0;   // unmerged run branches
    std::uint32_t proposals = 0;  // open proposals
    std::int64_t age_secs = 0;    // since the oldest of them
    bool operator==(const ReviewDebtItem&) const = default;
};

// The reminder's lines, item by item: "{repo} {n} proposal[s] (oldest {age})" then
// "{repo} {n} branch[es] (oldest {age})", each only when its count is not zero; the age reads "< 1d"
// under one day, else "{days}d".
std::vector<std::string> review_debt_lines(const std::vector<ReviewDebtItem>& items);

// What the chores reach outside themselves. Empty members are the real ones.
struct ChoreHooks {
    // One triage run of a repository (no focus, no gate override, no gate slots).
    std::function<Result<std::optional<records::RunRecord>>(const workspace::Workspace&,
                                                            const workspace::Operator&, std::string_view)>
        triage;
    // The (kind, effort) classes that keep escalating, in class order.
    std::function<std::vector<std::pair<std::string, std::string>>(const std::filesystem::path&)> escalations;
    // Posts a desktop notification (title, body).
    std::function<void(std::string_view, std::string_view)> notify;
    std::function<time::TimePoint()> now = time::now;
    git::GitEnv git_env;
};

// Runs the chores that are due. Never fails: failures inside are logged or passed over.
//
// `memory` (may be null) is the daemon's own copy of the stamps that the state file could not keep: the
// stamps read from the file are raised to it, and it receives the stamps of a failed save, so a chore
// that ran is not repeated on the next tick of this daemon even when the file cannot be written.
void run_daily_chores(const workspace::Workspace& workspace, const workspace::Operator& config,
                      DaemonState* memory, const ChoreHooks& hooks = {});

}  // namespace velto::loop
