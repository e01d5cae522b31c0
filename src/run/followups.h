#pragma once
// Filing the follow-ups a run's final message asks for: NEXT: lines as proposals for a person (or for the
// runner, when the [proposals] policy promotes them), SUBTASK: lines as chained children of the run's
// task. Problems are only logged in the run's log; neither operation fails.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_record.h"
#include "run/markers.h"
#include "tasks/task.h"

namespace velto::run {

// Gives the ids of the run's proposals, in line order: those filed now, and those this run had filed
// already (a task whose body says this run proposed it, whatever its title is now), which are not filed
// again. A proposal that could not be filed is a warning in the run's log, counted in `unfiled` (when
// given).
std::vector<std::string> file_next_proposals(const std::filesystem::path& home, std::string_view repo,
                                             const std::filesystem::path& run_dir,
                                             const records::RunRecord& record, std::string_view final_text,
                                             std::size_t* unfiled = nullptr);

// Gives the ids of the run's subtasks, in line order: those filed now, and those this run had filed already
// (a child of the task whose body says this run spawned it, whatever its title is now), which are not
// filed again. A line whose title matches another open child of the task is skipped, as is one that could
// not be filed (a line in the run's log). A task that is closed (done or wontfix, as its file says now) or
// deleted gets no new subtask: the log says so.
std::vector<std::string> file_subtasks(const std::filesystem::path& home, std::string_view repo,
                                       const std::filesystem::path& run_dir, const records::RunRecord& record,
                                       const tasks::Task& task, const std::vector<FollowUp>& lines);

}  // namespace velto::run
