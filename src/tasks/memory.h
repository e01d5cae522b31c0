#pragma once
// Per-repository task memory, `<home>/memory/<repo>.json`: what the runs did to each task. Advisory: a
// missing or unreadable file reads as an empty memory, and a failure to save it is only logged by
// record_task_outcome. An unreadable file is set aside, never overwritten, by the next save.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "records/run_record.h"
#include "tasks/locks.h"
#include "workspace/edit_lock.h"

namespace velto::tasks {

struct TaskMemory {
    std::uint32_t attempts = 0;  // finished runs, misconfigured ones not counted
    std::string last_run;
    records::RecordedStatus last_status;  // empty before the first run
    std::string last_at;                  // RFC 3339 with "+00:00"
    std::string branch;                   // the run's branch when it pushed, else empty
    std::string verdict;
    std::string last_model;
};

struct TaskState {
    std::string repo;
    std::map<std::string, TaskMemory> tasks;  // by id, ascending
    std::filesystem::path path;               // the file it was loaded from; not written
    // Why the file, which exists, could not be read or parsed (it then loaded as an empty memory); empty
    // when it was read or is missing. Not written.
    std::string unreadable;
};

TaskState load_task_state(const std::filesystem::path& home, std::string_view repo);

// The file text: pretty JSON, keys in their fixed order, no final line end.
std::string task_state_json(const TaskState& state);

// Writes the memory; the caller holds lock_task_state from its load on. A file that loaded as unreadable is
// never overwritten: it is first kept under a new name beside it (`<repo>.json.unreadable`, or with `.2`,
// `.3`, ... when taken), which a warning names; when it cannot be kept, nothing is written and the error says
// why.
Status save_task_state(const TaskState& state);

// What a test may do inside a change of the memory: `between` runs after the file is read and before it is
// written (the window another writer must not land in); `wait` is how a wait for the lock goes.
struct TaskStateHooks {
    std::function<void()> between;
    workspace::EditLockWait wait;
};

// Reads the memory, makes the change and saves it, all under the lock. Errors: the lock's, the save's.
Status change_task_state(const std::filesystem::path& home, std::string_view repo,
                         const std::function<void(TaskState&)>& change, const TaskStateHooks& hooks = {});

// Records a finished run of a task and saves (change_task_state); a failed save is logged, never returned.
// Recording the run that is recorded last already counts no second attempt.
void record_task_outcome(const std::filesystem::path& home, std::string_view repo, std::string_view task_id,
                         const records::RunRecord& run, const TaskStateHooks& hooks = {});

// A copy of the task's entry, or an empty one.
TaskMemory task_memory_of(const TaskState& state, std::string_view task_id);

}  // namespace velto::tasks
