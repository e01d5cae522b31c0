#pragma once
// Counting a run's commits and pushing its branch back to the checkout and, when configured, to a
// remote.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::run {

struct RunContext;

// The commit the clone's HEAD names: from its files where they tell, else from git; none when HEAD is
// unborn (on a branch not made yet); an error when it cannot be told.
Result<std::optional<std::string>> run_head_commit(const RunContext& context);

// Commits since `base` up to the commit the gate judged last (`judged_commit`), else up to HEAD; 0 without a
// base; an error when git cannot count them. Asks git only when HEAD has moved since the last count (or
// cannot be read from the clone's files).
Result<std::uint32_t> count_run_commits(RunContext& context);

// After a turn's sweep: HEAD is what the gate judges next (`judged_commit`), counted into the record. When
// HEAD cannot be read, `head_unread` says why (and the run's log), and nothing is pushed while it stands; a
// count that fails is said in the run's log and leaves the last count.
void note_judged_head(RunContext& context);

// After the run's own commit on top of `parent` (HEAD as git::parent_of_next_commit read it just before):
// when the last count stood at `parent` and HEAD's reflog shows that one commit made since, the count is
// one more and git is not asked.
void count_commit_made_on(RunContext& context, std::string_view parent);

// Pushes the run's work to the checkout once, then, when a push remote is set, to that remote with retries
// after transient failures. The work is, of the clone's HEAD (as the gate judged it last) and its run
// branch, the one that descends from the other and from the run's base: the run branch takes a HEAD the
// model left elsewhere, and stays where it is when HEAD was left behind it. When they diverged, when
// the work does not descend from the base, or when git cannot tell, nothing is pushed. `commits` counts
// the commits from the base up to the work. Each push sends that commit to refs/heads/<branch> at the
// checkout's path or the remote's URL with the clone's config as velto wrote it; the push to the checkout
// leases the branch at what set-up found there (then at what this run last pushed). A push counts only once
// the destination's branch, read back, holds the commit sent (in the checkout: as a commit it has). Sets
// `pushed` and `record.remote_pushed`; when any of the run's commits stays in the clone alone (not pushed,
// or on a ref of the clone that the push did not carry), `work_kept` says where and why. Every failure is
// only a run-log line.
void push_run_branch(RunContext& context);

}  // namespace velto::run
