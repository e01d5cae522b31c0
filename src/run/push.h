#pragma once
// Counting a run's commits and pushing its branch back to the checkout and, when configured, to a
// remote.

#include <cstdint>

namespace velto::run {

struct RunContext;

// Commits on the run branch since `base`; 0 without a base or when git fails. Asks git only when HEAD has
// moved since the last count (or cannot be read from the clone's files).
std::uint32_t count_run_commits(RunContext& context);

// Counts the commits into `commits`; with any, pushes the run branch to `origin` (the checkout) once,
// then, when a push remote is set, to that remote with retries after transient failures. Sets `pushed`
// and `record.remote_pushed`; every failure is only a run-log line.
void push_run_branch(RunContext& context);

}  // namespace velto::run
