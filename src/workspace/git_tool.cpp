/*
 * Checks that the git on PATH starts and is at least min_git_major.min_git_minor. git_tool_problem
 * runs `git --version` and reads its output with parse_git_version. require_git asks it once per
 * process and keeps the answer for every later call.
 */
#include "workspace/git_tool.h"

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::workspace {

namespace {

// A run of decimal digits at the start of the text; the text is advanced past it.
std::optional<unsigned> leading_number(std::string_view& text) {
    unsigned value = 0;
    // from_chars stops at the first non-digit and fails on text that does not start with a digit
    // or on a value too large for unsigned, so the text is left untouched then.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<GitVersion> parse_git_version(std::string_view text) {
    constexpr std::string_view lead = "git version ";
    auto at = text.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    // The lead is searched for anywhere, so text before it is skipped.
    text.remove_prefix(at + lead.size());
    auto major = leading_number(text);
    // "git version 2.39.5" leaves "2" then ".39.5": major 2, minor 39, and the patch number is
    // ignored; "git version 2" without a dot gives none.
    if (!major || !text.starts_with('.')) return std::nullopt;
    text.remove_prefix(1);
    auto minor = leading_number(text);
    if (!minor) return std::nullopt;
    return GitVersion{*major, *minor};
}

std::optional<std::string> git_tool_problem(const std::vector<process::EnvEdit>& env) {
    process::Command command;
    command.program = "git";
    command.args = {"--version"};
    command.env = env;
    command.err = process::Stdio::Null;
    auto ran = process::run(command);
    if (!ran) {
        // ENOENT from starting the program means no git was found on PATH; any other start failure
        // is reported with its own error.
        if (ran.error().root() == os_error_text(ENOENT)) return std::string("git is not on PATH");
        return fmt::format("git cannot be started: {}", ran.error().render());
    }
    auto version = parse_git_version(ran->out);
    // A failed exit or unreadable output is not called a problem, so the git commands themselves
    // report what is wrong.
    if (!ran->status.success() || !version) return std::nullopt;
    // For example, 2.37 keeps major 2 but minor 37 < 38, so it is refused; 3.0 passes on the major
    // alone.
    if (version->major > min_git_major ||
        (version->major == min_git_major && version->minor >= min_git_minor))
        return std::nullopt;
    return fmt::format("git {}.{} is older than {}.{}, which velto needs", version->major, version->minor,
                       min_git_major, min_git_minor);
}

Status require_git() {
    // call_once makes concurrent first callers wait for the single probe, and an empty answer is
    // cached too.
    static std::once_flag asked;
    static std::optional<std::string> problem;
    std::call_once(asked, [] { problem = git_tool_problem(); });
    if (problem) return fail(*problem);
    return {};
}

}  // namespace velto::workspace
