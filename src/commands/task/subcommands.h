#pragma once
// What the task subcommands share: their handlers, and the lookups each of them starts with.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "commands/output.h"
#include "commands/task.h"
#include "tasks/boards.h"
#include "tasks/load.h"
#include "tasks/task.h"
#include "workspace/layout.h"

namespace velto::commands {

// Loads the list (its problem lines logged as warnings), normalises the id and finds the task; error
// "no task `{}` in {}".
Result<tasks::Task> find_task(const TaskFrame& frame, std::string_view id);

// The value a `--kind` or `--effort` names, trimmed of surrounding white space and with letter case
// ignored (`Bug` gives `bug`); else the error "kind must be one of: {}" / "effort must be one of: {}"
// listing them. A value a person typed is checked, never replaced by the default.
Result<std::string> kind_option(std::string_view typed);
Result<std::string> effort_option(std::string_view typed);

// Why the loop would not start each workable task of the list now, by id (tasks that are free are left
// out); empty without an operator configuration. Each branch is asked of git once.
tasks::HoldMap hold_reasons(const TaskFrame& frame, const tasks::TaskList& list);

// What `task edit` reaches outside itself. The defaults are the real ones.
struct TaskEditHooks {
    using Save = std::function<Result<std::filesystem::path>(const std::filesystem::path& home,
                                                             std::string_view repo, const tasks::Task& task)>;
    // EDITOR and TMPDIR; empty: the program's environment.
    workspace::EnvLookup env;
    // The next name to try for the file handed to the editor; empty: a random one.
    std::function<std::string()> file_name;
    // Writes the task whole; empty: tasks::write_task_file.
    Save save;
    // Reads back the file the editor was given; empty: files::read_file.
    std::function<Result<std::string>(const std::filesystem::path&)> read;
};

// The subcommands.
Status task_new(const TaskFrame& frame, const cli::TaskNewArgs& args);
Status task_show(const TaskFrame& frame, const cli::TaskShowArgs& args);
Status task_edit(const TaskFrame& frame, const cli::TaskEditArgs& args, const TaskEditHooks& hooks = {});
Status task_close(const TaskFrame& frame, const cli::TaskCloseArgs& args);
Status task_retry(const TaskFrame& frame, const cli::TaskRetryArgs& args);
Status task_resume(const TaskFrame& frame, const cli::TaskResumeArgs& args);
Status task_import(const TaskFrame& frame, const cli::TaskImportArgs& args);
Status task_repair(const TaskFrame& frame, const cli::TaskRepairArgs& args);

}  // namespace velto::commands
