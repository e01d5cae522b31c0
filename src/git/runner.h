#pragma once
// The one runner of the `git` tool. Every repository operation goes through run_git: the child runs in
// the given directory (never `-C`), with standard input closed, both output streams captured, the
// terminal prompt off, ssh in batch mode unless the program's environment names its own ssh command, and
// the seven repository variables removed. No git command has a time limit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace velto::git {

namespace fs = std::filesystem;

// Waits between retries; the real one sleeps the thread.
using Sleeper = std::function<void(std::chrono::seconds)>;

// How git children are run. `edits` change the program's own environment before the runner's settings
// are applied (so the scrub always wins; tests give git a private HOME and identity here); `sleep` is
// the wait between retries (empty: really sleep).
struct GitEnv {
    std::vector<process::EnvEdit> edits;
    Sleeper sleep;
};

// Runs git with the arguments in the directory. Success: standard output decoded lossily, untrimmed.
// A child that cannot be started: "running git" over the system's message. A failed exit:
// "git {subcommand} failed: {standard error, trimmed}".
Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args,
                            const GitEnv& env = {});

// run_git repeated after transient failures, waiting 1, 2 and 4 seconds: at most four attempts; the
// error returned is that of the last attempt.
Result<std::string> run_git_retrying(const fs::path& dir, const std::vector<std::string>& args,
                                     const GitEnv& env = {});

// The retry loop itself, for an attempt that is not a plain run_git (the push of a run branch).
Result<std::string> retry_transient(const std::function<Result<std::string>()>& attempt,
                                    const Sleeper& sleep);

// True when the text (lower-cased with the full case mapping) holds one of the known network-failure
// phrases.
bool is_transient_git_failure(std::string_view text);

// The value a variable has in the environment a child starts from: the last edit that names it (none for
// an edit that removes it), else the program's own environment.
std::optional<std::string> effective_env(const GitEnv& env, std::string_view name);

// Whether the program's own environment sets one of the variables scrub_git_env removes.
bool environment_sets_repository_variables();

// Whether the program's own environment points git at a repository or changes how git finds one (one of
// those variables, or GIT_DISCOVERY_ACROSS_FILESYSTEM): git run through run_git, whose children go without
// them, may then find another repository than git run in the program's own environment.
bool environment_steers_discovery();

// Removes GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR,
// GIT_CEILING_DIRECTORIES and GIT_ALTERNATE_OBJECT_DIRECTORIES from the child's environment.
void scrub_git_env(process::Command& command);

// True when the path is an existing directory in which `git rev-parse --git-dir` succeeds.
bool is_git_repo(const fs::path& path, const GitEnv& env = {});

// True when the path is a checkout of its own: the top of its own work tree (`git rev-parse
// --show-toplevel` run there names it), or the directory of a bare repository. A directory that merely
// lies inside another repository's work tree is not one.
bool is_checkout_top(const fs::path& path, const GitEnv& env = {});

// The child description run_git uses (program, arguments, directory, environment, streams).
process::Command git_command(const fs::path& dir, const std::vector<std::string>& args,
                             const GitEnv& env = {});

// Runs git and hands back everything it wrote, whatever its exit status. Fails only when git cannot be
// started ("running git" over the system's message).
Result<process::Output> run_git_output(const fs::path& dir, const std::vector<std::string>& args,
                                       const GitEnv& env = {});

// The error of a failed git command: "git {subcommand} failed: {text}".
Error git_failure(const std::vector<std::string>& args, std::string_view text);

// The one absolute path that `git rev-parse --path-format=absolute …` answers (its line end dropped). Any
// other answer is an error, "git rev-parse answered `{}` where it names one absolute path": a git older
// than the option echoes it back and names the path relative to where it ran.
Result<fs::path> absolute_path_answer(std::string_view answer);

}  // namespace velto::git
