#pragma once
// Every text the run engine sends to the model.

#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.h"

namespace velto::run {

// Appended to the assistant's own system prompt on every turn of every run.
const std::string& unattended_system_prompt();

// The turn prompt when the last gate run failed; `output` is the gate's trimmed, cut output.
std::string failing_gate_prompt(std::string_view gate, std::string_view output);

// The first prompt of a task run, given the task and the repository's task list as read afresh.
std::string task_prompt(const tasks::Task& task, const std::vector<tasks::Task>& list);

// The first prompt of a triage run: the focus (the run's prompt) and the titles of the unsettled tasks.
std::string triage_prompt(std::string_view focus, const std::vector<std::string>& work_lines);

// The first prompt of an incident run, with the gathered evidence.
std::string incident_prompt(std::string_view evidence);

}  // namespace velto::run
