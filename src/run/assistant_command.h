#pragma once
// The coding assistant's command line for one unattended turn.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace velto::run {

// The 17 arguments of one turn, in order.
std::vector<std::string> assistant_args(const std::filesystem::path& settings_file,
                                        std::string_view system_prompt, std::string_view model,
                                        double remaining_budget_usd);

// The edits every start of the assistant makes to the program's own environment: the two API credential
// variables are removed (it signs in on its own), nothing is added.
std::vector<process::EnvEdit> assistant_env_edits();

// The child description of one turn: `claude_bin` (looked up on PATH when bare) in the clone, with the
// two API credential variables removed from its environment and all three standard streams piped.
// The prompt is written to standard input by the caller (or through `input` when run to its end).
process::Command assistant_command(std::string_view claude_bin, const std::filesystem::path& clone_dir,
                                   std::string_view system_prompt, std::string_view model,
                                   double remaining_budget_usd);

}  // namespace velto::run
