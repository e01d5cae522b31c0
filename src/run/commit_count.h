#pragma once
// The run's commits as counted after every turn: the commit the clone's HEAD names, the count from the
// run's base up to it, and the commit the gate judges next. Asked of git only where the clone's files do
// not tell.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The count of the run's commits up to `head` where it is known without git: none at the base, and the
// last count while HEAD stays where that count was made.
std::optional<std::uint32_t> known_count(const RunContext& context, std::string_view head);

// The commits above the run's base that any of `tips` holds, as git counts them; an error when it cannot.
Result<std::uint32_t> count_above_base(const RunContext& context, const std::vector<std::string>& tips);

}  // namespace velto::run
