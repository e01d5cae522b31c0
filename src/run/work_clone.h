#pragma once
// A run's work clone, the fresh clone inside its run directory that the run works in: the clone itself
// (after an optional sync of the checkout), sibling clones, the committer identity, the trailer hook, the
// run branch, the base commit, the guard script, the assistant's settings file and its exclude entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/run_folder.h"

namespace velto::run {

struct RunContext;

// The committer of every run commit.
inline constexpr std::string_view kRunCommitterName = "ornel";
inline constexpr std::string_view kRunCommitterEmail = "velto@localhost";

// The line appended to the clone's .git/info/exclude.
inline constexpr std::string_view kExcludeEntry =
    "\n# ornel — not part of this repository\n.claude/settings.local.json\n";

// Writes the base commit into the run's directory ("writing {}" on failure).
Status record_run_base(const std::filesystem::path& run_dir, std::string_view base);

// The base commit the run's directory names; none when it names none (a run that never made its branch).
std::optional<std::string> recorded_run_base(const std::filesystem::path& run_dir);

// Prepares the clone, sets `base` and `lease` and records both in the run's directory. Every failure other
// than the sync's ends preparation.
Status prepare_work_clone(RunContext& context);

// The trailers every commit of the run carries, in order: "Velto-Run: {run}", then "Velto-Task: {task}" when
// `task_id` is not empty.
std::vector<std::string> run_trailers(std::string_view run_id, std::string_view task_id);

// The commit-msg hook that stamps every commit with "Velto-Run: {run}" and, when `task_id` is not empty,
// "Velto-Task: {task}", each once.
std::string commit_msg_hook_script(std::string_view run_id, std::string_view task_id);

}  // namespace velto::run
