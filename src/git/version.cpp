/*
 * Finds the git on PATH by running `git --version` and parses its major and minor version.
 * program_git_version runs that at most once per process and caches the result, errors included.
 * require_git and require_git_version both read that cache: the first only reports a git that
 * cannot be started. The second also turns a known version older than needed into a failure
 * through too_old.
 */
#include "git/version.h"

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::git {

namespace {

// A run of decimal digits at the start of the text; the text is advanced past it.
std::optional<unsigned> leading_number(std::string_view& text) {
    unsigned value = 0;
    // from_chars fails when no digit starts the text, or when the number does not fit an unsigned.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<GitVersion> parse_git_version(std::string_view text) {
    constexpr std::string_view lead = "git version ";
    // The lead may appear anywhere in the text. "git version 2.39.5" yields major 2, then ".39.5"
    // yields minor 39, and the patch level is ignored.
    auto at = text.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + lead.size());
    auto major = leading_number(text);
    if (!major || !text.starts_with('.')) return std::nullopt;
    text.remove_prefix(1);
    auto minor = leading_number(text);
    if (!minor) return std::nullopt;
    return GitVersion{*major, *minor};
}

Result<std::optional<GitVersion>> git_version(const GitEnv& env) {
    process::Command command = git_command({}, {"--version"}, env);
    // stderr is discarded; only stdout is parsed.
    command.err = process::Stdio::Null;
    auto ran = process::run(command);
    if (!ran) {
        // ENOENT from starting the process means no git was found; any other start failure keeps
        // the system message.
        if (ran.error().system_error == ENOENT) return fail("git is not on PATH");
        return fail("git cannot be started: {}", ran.error().render());
    }
    // A git that starts but exits with failure counts as one of unknown version, not as missing.
    if (!ran->status.success()) return std::optional<GitVersion>();
    return parse_git_version(ran->out);
}

namespace {

// The version of the git on PATH, asked once per process.
const Result<std::optional<GitVersion>>& program_git_version() {
    static std::once_flag asked;
    static Result<std::optional<GitVersion>> version;
    // call_once also caches a failure, so later checks report the same error without starting git
    // again.
    std::call_once(asked, [] { version = git_version(); });
    return version;
}

}  // namespace

Status require_git() {
    const auto& version = program_git_version();
    if (!version) return std::unexpected(version.error());
    return {};
}

Status require_git_version(GitVersion needed, std::string_view what) {
    const auto& version = program_git_version();
    if (!version) return std::unexpected(version.error());
    if (auto old = too_old(*version, needed, what))
        return fail("{} — nothing was done; install a newer git", *old);
    return {};
}

std::optional<std::string> too_old(const std::optional<GitVersion>& version, GitVersion needed,
                                   std::string_view what) {
    // An unknown version passes. Versions compare by major and then minor through the defaulted
    // <=>.
    if (!version || *version >= needed) return std::nullopt;
    return fmt::format("git {}.{} is older than {}.{}, which {} needs", version->major, version->minor,
                       needed.major, needed.minor, what);
}

}  // namespace velto::git
