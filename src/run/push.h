#pragma once
// Pushing the run's branch back to the checkout and, when configured, to a remote.

namespace velto::run {

struct RunContext;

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
