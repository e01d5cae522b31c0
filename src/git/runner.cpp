/*
 * Every git child is built by git_command and started through run_git_output; run_git turns a
 * failed exit into an error carrying trimmed standard error. retry_transient wraps any attempt,
 * repeating it only while its rendered error contains a known network phrase, and waits between
 * tries with the GitEnv's sleeper or a real thread sleep. The repository variable list is shared
 * by the scrub and by the checks on the program's own environment, so both always agree on which
 * seven names matter.
 */
#include "git/runner.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::git {

namespace {

// Each needle is matched as a substring of the lower-cased error text, so each must be lowercase.
constexpr std::array<std::string_view, 25> kTransientNeedles = {
    "could not resolve host",
    "connection timed out",
    "connection reset",
    "connection refused",
    "operation timed out",
    "timed out",
    "failed to connect",
    "early eof",
    "unable to access",
    "the remote end hung up unexpectedly",
    "recv failure",
    "send failure",
    "empty reply from server",
    "ssh_exchange_identification",
    "kex_exchange_identification",
    "too many authentication failures",
    "rate limit",
    "network is unreachable",
    "temporary failure in name resolution",
    "could not read from remote repository",
    "remote hung up",
    "http 500",
    "http 502",
    "http 503",
    "http 429",
};

// One delay per retry. After the fourth failed attempt, all three delays are used and that error
// is returned.
constexpr std::array<int, 3> kRetryDelaysSecs = {1, 2, 4};

// The same list feeds scrub_git_env and environment_sets_repository_variables.
constexpr std::array<std::string_view, 7> kRepositoryVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR",
    "GIT_CEILING_DIRECTORIES",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

void real_sleep(std::chrono::seconds seconds) {
    std::this_thread::sleep_for(seconds);
}

}  // namespace

// The value a variable has in the environment the child starts from: the last edit that names it, else
// the program's own environment.
std::optional<std::string> effective_env(const GitEnv& env, std::string_view name) {
    // Walks backwards so the last edit naming the variable wins. A removing edit yields none here
    // and does not fall back to the process environment.
    for (auto it = env.edits.rbegin(); it != env.edits.rend(); ++it) {
        if (it->name == name) return it->value;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool environment_sets_repository_variables() {
    for (auto name : kRepositoryVariables)
        if (std::getenv(std::string(name).c_str()) != nullptr) return true;
    return false;
}

bool environment_steers_discovery() {
    return environment_sets_repository_variables() ||
           std::getenv("GIT_DISCOVERY_ACROSS_FILESYSTEM") != nullptr;
}

void scrub_git_env(process::Command& command) {
    for (auto name : kRepositoryVariables) command.env.push_back({std::string(name), std::nullopt});
}

process::Command git_command(const fs::path& dir, const std::vector<std::string>& args, const GitEnv& env) {
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = dir;
    // The caller's edits go first and the runner's own entries are appended after them, matching
    // GitEnv's rule that edits are applied before the runner's settings.
    command.env = env.edits;
    command.env.push_back({"GIT_TERMINAL_PROMPT", "0"});
    std::string ssh = "ssh -o BatchMode=yes";
    // A custom ssh command replaces the batch-mode default only when it is valid UTF-8 and not
    // blank. An edit that removes it leaves the default in place.
    if (auto own = effective_env(env, "GIT_SSH_COMMAND");
        own && text::is_valid_utf8(*own) && !text::is_blank(*own)) {
        ssh = *own;
    }
    command.env.push_back({"GIT_SSH_COMMAND", ssh});
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    // Scrubbing comes last, after the edits, so an edit that sets GIT_DIR or a similar variable is
    // still removed.
    scrub_git_env(command);
    return command;
}

Error git_failure(const std::vector<std::string>& args, std::string_view text) {
    // Only the subcommand is named. Empty arguments give an empty name.
    return Error::msg(fmt::format("git {} failed: {}", args.empty() ? std::string() : args.front(), text));
}

Result<fs::path> absolute_path_answer(std::string_view answer) {
    std::string_view path = answer;
    // Only one trailing line feed is dropped. For example, "/repo\n" yields "/repo", while "sub\n"
    // (relative) or two lines is an error.
    if (path.ends_with('\n')) path.remove_suffix(1);
    if (!path.starts_with('/') || path.find('\n') != std::string_view::npos)
        return fail("git rev-parse answered `{}` where it names one absolute path",
                    text::inert(text::trim(answer), text::Breaks::Show));
    return fs::path(std::string(path));
}

Result<process::Output> run_git_output(const fs::path& dir, const std::vector<std::string>& args,
                                       const GitEnv& env) {
    auto output = process::run(git_command(dir, args, env));
    if (!output) return std::unexpected(std::move(output.error()).context("running git"));
    return output;
}

Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args, const GitEnv& env) {
    auto output = TRY(run_git_output(dir, args, env));
    // On a failed exit, standard output is discarded and only trimmed standard error reaches the
    // message.
    if (!output.status.success()) {
        return std::unexpected(git_failure(args, text::trim(text::decode_lossy(output.err))));
    }
    return text::decode_lossy(output.out);
}

bool is_transient_git_failure(std::string_view text) {
    const std::string lowered = text::lower_for_ascii_needles(text);
    for (auto needle : kTransientNeedles) {
        if (lowered.find(needle) != std::string::npos) return true;
    }
    return false;
}

Result<std::string> retry_transient(const std::function<Result<std::string>()>& attempt,
                                    const Sleeper& sleep) {
    // Counts the delays already used. It doubles as the index into kRetryDelaysSecs.
    std::size_t used = 0;
    while (true) {
        auto result = attempt();
        if (result) return result;
        // A non-transient error returns at once, without any wait.
        if (!is_transient_git_failure(result.error().render())) return result;
        if (used == kRetryDelaysSecs.size()) return result;
        const auto delay = std::chrono::seconds(kRetryDelaysSecs[used++]);
        // An empty sleeper means a real sleep. An injected one lets tests skip the wait.
        if (sleep) {
            sleep(delay);
        } else {
            real_sleep(delay);
        }
    }
}

Result<std::string> run_git_retrying(const fs::path& dir, const std::vector<std::string>& args,
                                     const GitEnv& env) {
    return retry_transient([&] { return run_git(dir, args, env); }, env.sleep);
}

bool is_git_repo(const fs::path& path, const GitEnv& env) {
    struct stat info {};
    // Uses stat, not lstat, so a symbolic link to a directory passes this check.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return run_git(path, {"rev-parse", "--git-dir"}, env).has_value();
}

bool is_checkout_top(const fs::path& path, const GitEnv& env) {
    if (!is_git_repo(path, env)) return false;
    // git names the directory with its symbolic links resolved: compare the directories, not the texts.
    auto same_directory = [&](const Result<std::string>& named) {
        if (!named) return false;
        // Only the first line of git's answer is compared. An empty line counts as no match.
        auto line = named->substr(0, named->find('\n'));
        std::error_code error;
        return !line.empty() && fs::equivalent(line, path, error) && !error;
    };
    // A bare repository has no work tree top, so its git directory is compared with the path
    // instead.
    if (auto bare = run_git(path, {"rev-parse", "--is-bare-repository"}, env);
        bare && text::trim(*bare) == "true")
        return same_directory(run_git(path, {"rev-parse", "--absolute-git-dir"}, env));
    return same_directory(run_git(path, {"rev-parse", "--show-toplevel"}, env));
}

}  // namespace velto::git
