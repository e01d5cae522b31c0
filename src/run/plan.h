#pragma once
// The attended planning session: what `velto plan` computes around the interactive assistant it hands
// the terminal to. The model and program to start, the work list shown to the model, the system prompt
// and first message, the ids that existed before the session and, afterwards, the tasks filed during it.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "tasks/load.h"
#include "tasks/task.h"

namespace velto::run {

// The requested model trimmed when it is not blank; else `[models].plan` of operator.toml, trimmed (the
// section's default when the file is missing or does not load; nothing is said about that).
std::string plan_model(const std::filesystem::path& home, std::string_view requested);

// The ids of the list's tasks, each once, in byte order.
std::set<std::string> task_id_snapshot(const tasks::TaskList& list);

// "{id} {title}" for every task that is not done, in list order.
std::vector<std::string> open_work_lines(const tasks::TaskList& list);

// Appended to the assistant's own system prompt for the session.
std::string plan_system_prompt(std::string_view repo, std::string_view assignee);

// The first message of the conversation: the focus (or a request to be asked) and the open work list.
std::string plan_opening_message(std::string_view focus, const std::vector<std::string>& work_lines);

// The tasks of the list whose id is not in the snapshot, in ascending byte order of their ids.
std::vector<tasks::Task> newly_filed_tasks(const std::set<std::string>& snapshot,
                                           const tasks::TaskList& list);

// The session's child: `program` in the checkout with the assistant's environment edits, the terminal's
// three standard streams inherited, in the program's own process group (an interrupt typed at the
// terminal reaches both), and the arguments "--model", the model, "--append-system-prompt", the system
// prompt, then the opening message.
process::Command plan_assistant_command(std::string_view program, const std::filesystem::path& checkout,
                                        std::string_view model, std::string_view system_prompt,
                                        std::string_view opening_message);

}  // namespace velto::run
