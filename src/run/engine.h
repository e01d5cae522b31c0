#pragma once
// The run engine: carries one run from a prepared work clone through its turns to its status.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/run_record.h"
#include "run/context.h"
#include "tasks/task.h"

namespace velto::run {

// Lines of the assistant's standard error kept per turn (the newest).
inline constexpr std::size_t kStderrLinesKept = 200;
// Prompt tokens from which a turn counts as close to the context window.
inline constexpr std::uint64_t kContextWindowTokens = 200000;
inline constexpr std::uint64_t kContextPressureTokens = 160000;
// How long the engine waits for the rest of the assistant's standard error once the assistant has
// ended. A process it started may still hold the stream open; the engine then goes on without it.
inline constexpr std::chrono::milliseconds kStderrGrace{2000};

// Prepares the work clone, settles turn 0, runs the turns and pushes the branch. Returns passed,
// exhausted, failed, cancelled or misconfigured; an error ends the run before its status is known.
Result<records::RunStatus> run_engine(RunContext& context);

// Ends a run whose clone failed its check (or may hold live processes of the run) before velto's git:
// nothing is committed, counted or pushed, the clone is kept and the run's task is blocked with a note
// naming what was found. The error is the run's outcome.
Error refuse_clone(RunContext& context, const CloneFault& fault);

// The checkpoint: writes run.json with the counters the record holds; a failure is only logged.
void save_run_progress(RunContext& context);

// Reads the assistant's standard error line by line until it ends and keeps the newest 200 lines (one
// trailing carriage return removed from each). A read error or a line that is not UTF-8 ends the
// reading. When `give_up` is given and becomes true, the reading stops within a short while with the
// lines read so far. The descriptor is not closed.
std::vector<std::string> read_claude_stderr(int fd, const std::atomic<bool>* give_up = nullptr);

// The titles of the tasks whose status is neither done nor wontfix, in the order given.
std::vector<std::string> unsettled_task_titles(const std::vector<tasks::Task>& tasks);

}  // namespace velto::run
