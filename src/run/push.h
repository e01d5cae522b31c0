#pragma once
// Counting a run's commits and pushing its branch back to the checkout and, when configured, to a
// remote.

#include <cstdint>
#include <string_view>

namespace velto::run {

struct RunContext;

// Commits on the run branch since `base`; 0 without a base or when git fails. Asks git only when HEAD has
// moved since the last count (or cannot be read from the clone's files).
std::uint32_t count_run_commits(RunContext& context);

// After the run's own commit on top of `parent` (HEAD as git::parent_of_next_commit read it just before):
// when the last count stood at `parent` and HEAD's reflog shows that one commit made since, the count is
// one more and git is not asked.
void count_commit_made_on(RunContext& context, std::string_view parent);

// Counts the commits into `commits`; with any, pushes the run branch to the checkout once, then, when a
// push remote is set, to that remote with retries after transient failures. Each push sends
// refs/heads/<branch> to refs/heads/<branch> at the checkout's path or the remote's URL, whatever the
// clone's push settings; the push to the checkout leases the branch at the commit this run last knew there.
// Sets `pushed` and `record.remote_pushed`; every failure is only a run-log line.
void push_run_branch(RunContext& context);

}  // namespace velto::run
