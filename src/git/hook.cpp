/*
 * Builds a pre-receive hook script that refuses any push to one protected branch and any ref
 * bringing in more than a fixed number of bytes of new objects, then installs it where
 * receive-pack will look for it. Installing first asks git for the hooks directory and the common
 * directory, and checks that the first lies inside the second. It then refuses to replace a hook
 * that lacks one of the two markers. Finally it writes the script, forces mode 0755 and checks
 * that an execute bit stayed. The same file also finds registered names whose checkouts share one
 * git repository, and lists run branches not yet merged.
 */
#include "git/hook.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "git/default_branch.h"

namespace velto::git {

namespace {

// Runs after the B and MAX assignments and reads one "old new ref" line per pushed ref. Updates to
// the protected branch are refused before any size check. An all-zero new id (a deletion) matches
// no `*[!0]*` pattern and is skipped. Size counts objects reachable from the new id but from no
// existing ref, and an empty or non-numeric answer counts as 0. status stays 1 once set, so every
// refused ref is reported before the script exits.
constexpr std::string_view kScriptBody =
    "status=0\n"
    "while read -r old new ref; do\n"
    "\tif [ \"$ref\" = \"refs/heads/$B\" ]; then\n"
    "\t\techo \"remote: refusing to update $ref — review the velto's branch and merge it yourself.\" >&2\n"
    "\t\tstatus=1\n"
    "\t\tcontinue\n"
    "\tfi\n"
    "\tcase \"$new\" in\n"
    "\t\t*[!0]*) ;;\n"
    "\t\t*) continue ;;\n"
    "\tesac\n"
    "\tsize=$(git rev-list --objects --disk-usage \"$new\" --not --all 2>/dev/null || echo 0)\n"
    "\tcase \"$size\" in\n"
    "\t\t''|*[!0-9]*) size=0 ;;\n"
    "\tesac\n"
    "\tif [ \"$size\" -gt \"$MAX\" ]; then\n"
    "\t\techo \"remote: refusing $ref — it adds $size bytes of new objects (limit $MAX). Something large was "
    "committed by mistake.\" >&2\n"
    "\t\tstatus=1\n"
    "\tfi\n"
    "done\n"
    "exit $status\n";

// True when `inner` equals `outer` or lies below it, compared component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // Only lexical: "." and ".." are folded (/r/.git/hooks/../hooks becomes /r/.git/hooks), but
    // symlinks are not resolved.
    const fs::path a = inner.lexically_normal();
    const fs::path b = outer.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi) {
        // lexically_normal keeps a trailing separator as an empty last element, so outer
        // "/r/.git/" still contains "/r/.git/hooks".
        if (bi->empty()) continue;  // a trailing separator
        // Whole components are compared, so /r/.githooks is not inside /r/.git, although a plain
        // string-prefix test would accept it.
        if (ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    return true;
}

// Carries only the system message, not the path that failed.
Error system_error_of(const std::error_code& code) {
    return Error::msg(code.message());
}

}  // namespace

// The marker line must stay in the script, because is_own_hook looks for it when the hook is
// installed again and decides from it whether the old hook may be replaced.
std::string pre_receive_hook_script(std::string_view branch) {
    std::string script;
    script += "#!/bin/sh\n";
    script += fmt::format("{}\n", kHookMarker);
    script += "# Installed by `velto`. Refuses updates to the default branch — a run pushes a\n";
    script += fmt::format("# topic branch for review, never {}.\n", branch);
    script += fmt::format("B={}\n", text::shell_quote(branch));
    script += "# Size limit: runs used to push into a throwaway bare origin; they now push into\n";
    script += "# this working repository, where objects stay for good and ride into every backup.\n";
    script += "# A branch that carries a build artefact by accident is refused here rather than\n";
    script += "# discovered later.\n";
    script += fmt::format("MAX={}\n", kHookSizeLimit);
    script += kScriptBody;
    return script;
}

// Accepting the legacy marker lets a hook from the older name be overwritten instead of refused as
// foreign.
bool is_own_hook(std::string_view text) {
    return text.find(kHookMarker) != std::string_view::npos ||
           text.find(kLegacyHookMarker) != std::string_view::npos;
}

Result<fs::path> hooks_dir(const fs::path& checkout, const GitEnv& env) {
    const std::string context = fmt::format("asking git where hooks live in {}", checkout.string());
    // receive-pack runs in the repository's git directory, so ask from there: a relative core.hooksPath
    // is taken relative to it, not to the working tree.
    auto git_dir = run_git(checkout, {"rev-parse", "--absolute-git-dir"}, env);
    if (!git_dir) return std::unexpected(std::move(git_dir.error()).context(context));
    // git's answer ends in a newline, which trim removes before the text is used as a path.
    const fs::path dir(std::string(text::trim(*git_dir)));
    auto hooks = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}, env);
    if (!hooks) return std::unexpected(std::move(hooks.error()).context(context));
    auto path = absolute_path_answer(*hooks);
    if (!path) return std::unexpected(std::move(path.error()).context(context));
    return std::move(*path);
}

Result<std::optional<Refusal>> install_pre_receive_hook(const fs::path& checkout, std::string_view branch,
                                                        const GitEnv& env) {
    const fs::path hooks = TRY(hooks_dir(checkout, env));
    const fs::path common = TRY(git_common_dir(checkout, env));
    // Checked before anything is created, so a refusal here leaves the filesystem untouched.
    if (!lies_inside(hooks, common)) {
        return Refusal{
            fmt::format("core.hooksPath points at {}, outside {}", hooks.string(), common.string()),
            fmt::format(
                "that directory is shared with other repositories — `git -C {} config --local --unset "
                "core.hooksPath` to protect this one",
                text::shell_word(checkout.string()))};
    }
    // The checkout is the user's: a hooks directory made in it gets the usual bits, as git would make it.
    if (auto made = files::create_dirs(hooks, 0777); !made) {
        return std::unexpected(std::move(made.error()).context("creating the hooks dir"));
    }
    const fs::path hook = hooks / "pre-receive";
    // The outer result fails on a read error; an empty inner optional means there is no hook yet.
    auto existing = files::read_file_if_exists(hook);
    if (!existing) {
        return std::unexpected(std::move(existing.error()).context(fmt::format("reading {}", hook.string())));
    }
    // A hook we did not write is never replaced, whether or not it reads as text.
    if (*existing && !is_own_hook(**existing)) {
        return Refusal{
            fmt::format("{} already has a pre-receive hook", checkout.string()),
            "it was not written by `velto`, so it was left alone — move it aside to protect the default "
            "branch"};
    }
    // Git skips a hook the pushing user cannot run, and a checkout may take pushes from other users: the
    // hook is everybody's to run (it holds no secret), whatever the umask and whatever an older hook had.
    if (auto written = files::write_file(hook, pre_receive_hook_script(branch), 0755); !written) {
        return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", hook.string())));
    }
    std::error_code code;
    // replace, not add, so the mode is exactly 0755 whatever write_file left.
    fs::permissions(hook, static_cast<fs::perms>(0755), fs::perm_options::replace, code);
    if (code) return std::unexpected(system_error_of(code));
    // Read back because some filesystems accept the chmod but drop the bits.
    const auto status = fs::status(hook, code);
    if (code) return std::unexpected(system_error_of(code));
    if ((status.permissions() & static_cast<fs::perms>(0111)) == fs::perms::none) {
        return Refusal{fmt::format("{} could not be made executable", hook.string()),
                       "the filesystem does not keep the exec bit, so the hook would never run"};
    }
    // An empty optional means the hook is installed.
    return std::optional<Refusal>{};
}

std::vector<std::string> names_sharing_repository(const workspace::Registry& registry, std::string_view name,
                                                  const fs::path& checkout, const GitEnv& env) {
    // Paths that are not directories or not repositories give nullopt. weakly_canonical resolves
    // symlinks so two routes to one common directory compare equal, with the lexical form used if
    // it fails.
    auto repository_of = [&](const fs::path& dir) -> std::optional<fs::path> {
        std::error_code error;
        if (!fs::is_directory(dir, error)) return std::nullopt;
        auto common = git_common_dir(dir, env);
        if (!common) return std::nullopt;
        auto canonical = fs::weakly_canonical(*common, error);
        return error ? common->lexically_normal() : canonical;
    };
    std::vector<std::string> names;
    auto mine = repository_of(checkout);
    if (!mine) return names;
    for (const auto& [other, entry] : registry.repos) {
        // The caller's own name is skipped even when its registered path matches.
        if (other == name) continue;
        auto theirs = repository_of(workspace::resolve_checkout_path(registry.root, other, entry.path));
        if (theirs && *theirs == *mine) names.push_back(other);
    }
    return names;
}

std::vector<std::string> unmerged_run_branches(const fs::path& checkout, const GitEnv& env) {
    const std::string branch = default_branch(checkout, env);
    // Both ref patterns are listed against the default branch; a failing git call gives an empty
    // list rather than an error.
    auto out = run_git(checkout,
                       {"for-each-ref", "--format=%(refname:short)", "--no-merged", branch,
                        "refs/heads/velto", "refs/heads/ornel/"},
                       env);
    std::vector<std::string> names;
    if (!out) return names;
    // Skips blank lines, such as the one left after the final newline.
    for (const auto& line : text::split(*out, '\n')) {
        const std::string_view trimmed = text::trim(line);
        if (!trimmed.empty()) names.emplace_back(trimmed);
    }
    return names;
}

}  // namespace velto::git
