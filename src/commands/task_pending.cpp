// Transitional: these subcommands land together with the shared queue and intake pieces.
#include "commands/task.h"

namespace velto::commands {

// Each of these stubs fails with a message naming its subcommand instead of doing any work.
Status task_new(const TaskFrame&, const cli::TaskNewArgs&) { return fail("`velto task new` is not built yet"); }
Status task_retry(const TaskFrame&, const cli::TaskRetryArgs&) { return fail("`velto task retry` is not built yet"); }
Status task_resume(const TaskFrame&, const cli::TaskResumeArgs&) { return fail("`velto task resume` is not built yet"); }
// The two views return a TaskOutput holding only the not-built message, which print_view prints
// before reporting success.
TaskOutput task_list_view(const TaskFrame&, bool) { return {"", "`velto task list` is not built yet\n"}; }
TaskOutput task_board_view(const TaskFrame&, bool, std::size_t) { return {"", "`velto task board` is not built yet\n"}; }
// An empty template, and no warnings for any text.
std::string_view track_template() { return ""; }
std::vector<std::string> d2_fence_warnings(std::string_view) { return {}; }

}  // namespace velto::commands
