#pragma once
// The run's guard filled in: the guard's program with the run's values in it, and the loader written into
// the run's folder that the pre-tool-use hook runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/guard_interpreter.h"
#include "run/run_folder.h"

namespace velto::run {

// The text as a Python string literal: 'a\\b\'c\n\r'. Other bytes stand as they are.
std::string python_str_literal(std::string_view text);

// What a run fills into its guard: its default branch, its own branch and the places it keeps out of.
struct GuardValues {
    std::string branch;
    std::string run_branch;
    std::vector<std::string> roots;
};

// The guard script for a run whose default branch is `branch` and whose own branch is `run_branch`,
// keeping out of `roots`: the whole program with the run's values in it, one file that runs by itself.
std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots);

// The guard's program as every run shares it: the run's values are read from the loader that starts it.
std::string guard_program();

// Writes the run's kGuardScriptName into `run_dir` (0700): a loader with the run's values that runs the
// prepared program, its compiled form only when its bytes are the ones prepared and the interpreter is
// of the kind that compiled it, else its source when that is the one prepared; else it denies every call.
Status install_guard(const std::filesystem::path& run_dir, const PreparedGuard& prepared,
                     const GuardValues& values);

}  // namespace velto::run
