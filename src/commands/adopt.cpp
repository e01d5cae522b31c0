/*
 * Moves a workspace from bare origins under home/repos to checkouts under a root directory. For
 * each `<name>.git` found there, it checks the name and a checkout at root/name, fetches into that
 * checkout any branch it lacks, records its default branch, sets the receive options and installs
 * the pre-receive hook. It then writes a registry that lists only the names it accepted, and
 * renames home/repos aside with a time stamp. A dry run skips the daemon and lock checks and every
 * change, and prints the registry it would write.
 */
#include "commands/adopt.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/output.h"
#include "git/default_branch.h"
#include "git/hook.h"
#include "loop/daemon_lock.h"
#include "run/run_folder.h"
#include "workspace/layout.h"
#include "workspace/lock.h"
#include "workspace/registry.h"
#include "workspace/toml_reader.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// The first lock under home/locks naming a live process; none when there is none (or no readable
// directory).
std::optional<fs::path> live_run_lock(const fs::path& home) {
    std::error_code error;
    // A missing or unreadable locks directory counts as no live run, not as an error.
    fs::directory_iterator it(workspace::locks_dir(home), error);
    if (error) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        // An error while stepping stops the scan with none, even if later entries could have named
        // a live process.
        if (error) return std::nullopt;
        auto text = files::read_file(it->path());
        // A lock that cannot be read is passed over, not treated as live.
        if (!text) continue;
        auto pid = workspace::parse_lock_pid(*text);
        if (pid && workspace::pid_alive(*pid)) return it->path();
    }
    return std::nullopt;
}

// The names of the bare origins (<name>.git) in the directory, sorted.
Result<std::vector<std::string>> origin_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return fail(error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(error.message());
        auto file = it->path().filename().string();
        if (!text::is_valid_utf8(file) || !file.ends_with(".git")) continue;
        // The ".git" suffix is cut by its four characters: "app.git" becomes "app". Names that are
        // not valid UTF-8 were skipped above and never reach here.
        names.push_back(file.substr(0, file.size() - 4));
    }
    // Sorting fixes the order of both the printed report and the written registry entries,
    // whatever order the directory listing returns.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Status adopt_command(const workspace::Workspace& workspace, const cli::AdoptArgs& args,
                     const git::GitEnv& git_env) {
    const auto& home = workspace.home;
    auto repos_dir = home / "repos";
    std::error_code error;
    if (!fs::is_directory(repos_dir, error)) {
        print_out(fmt::format("nothing to adopt — {} does not exist\n", repos_dir.string()));
        return {};
    }
    // Only a real migration needs a quiet workspace; a dry run changes nothing, so it may run
    // beside the daemon or a run.
    if (!args.dry_run) {
        if (auto daemon = loop::running_daemon_pid(home); daemon.alive)
            return fail(
                "the daemon is running (pid {}) — stop it before adopting, or a tick will run against a "
                "half-migrated workspace",
                daemon.pid);
        if (auto lock = live_run_lock(home))
            return fail("a run is in flight ({}) — wait for it to finish", lock->string());
    }
    // The root as the registry keeps it: absolute (or "~/" as typed), whatever directory the daemon and
    // later commands start from.
    auto root_text = workspace::path_to_store(args.root);
    auto root = workspace::expand_tilde(root_text);
    auto names = TRY(origin_names(repos_dir));
    if (names.empty()) {
        print_out(fmt::format("nothing to adopt — no bare origins in {}\n", repos_dir.string()));
        return {};
    }

    // Counts the names that need a person: a skip, a branch list that could not be read, or a hook
    // that was refused. It is reported once at the end.
    std::size_t attention = 0;
    // The registry is built as text: the root line and the `[repos]` header first, then one entry
    // for each name that is not skipped.
    std::vector<std::string> registry{
        fmt::format("root = {}\n\n[repos]", workspace::toml_text::basic_string(root_text))};
    for (const auto& name : names) {
        // A name the registry cannot hold (or that would lead a path out of the root) is left for a person.
        if (!workspace::is_usable_repo_name(name)) {
            print_out(fmt::format("{}: SKIPPED — `{}` is not a usable repository name\n", name, name));
            ++attention;
            continue;
        }
        if (auto clash = run::run_folder_clash(name)) {
            print_out(fmt::format("{}: SKIPPED — `{}` cannot name a repository: {}\n", name, name, *clash));
            ++attention;
            continue;
        }
        auto bare = repos_dir / (name + ".git");
        auto checkout = root / name;
        if (!git::is_checkout_top(checkout, git_env)) {
            print_out(fmt::format("{}: SKIPPED — no checkout at {}\n", name, checkout.string()));
            ++attention;
            continue;
        }
        // In a dry run this counts the branches that would be fetched; otherwise it counts only
        // the fetches that succeeded.
        std::size_t rescued = 0;
        auto branches =
            git::run_git(bare, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}, git_env);
        // A failed listing is reported but does not skip the name: the loop below sees no
        // branches, and the rest of the setup still runs.
        if (!branches) {
            print_out(fmt::format("{}: could not list the branches of {} to rescue: {}\n", name,
                                  bare.string(), branches.error().render()));
            ++attention;
        }
        for (const auto& line : text::split(branches ? *branches : std::string(), '\n')) {
            std::string branch(text::trim(line));
            if (branch.empty()) continue;
            // rev-parse succeeds when the checkout already has the branch, so only branches it
            // lacks are fetched and none is overwritten.
            if (git::run_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, git_env))
                continue;
            if (args.dry_run) {
                ++rescued;
                continue;
            }
            if (!text::is_valid_utf8(bare.string())) return fail("non-utf8 path");
            // Each branch keeps its name: "feature/x" gives
            // "refs/heads/feature/x:refs/heads/feature/x".
            auto refspec = fmt::format("refs/heads/{0}:refs/heads/{0}", branch);
            if (auto fetched =
                    git::run_git(checkout, {"fetch", "--no-tags", "--", bare.string(), refspec}, git_env))
                ++rescued;
            else
                print_out(
                    fmt::format("{}: could not rescue {}: {}\n", name, branch, fetched.error().render()));
        }
        auto branch = git::default_branch(checkout, git_env);
        std::vector<std::string> notes{fmt::format("default {}", branch)};
        if (rescued > 0)
            notes.push_back(fmt::format("rescued {} branch(es) the checkout did not have", rescued));
        // The default branch is read from the checkout, not from the bare origin, and in a dry run
        // it is only reported.
        if (!args.dry_run) {
            TRY(git::record_default_branch(checkout, branch, git_env));
            // Only a hint for finding the default branch, which is recorded above; it needs the remote, so
            // it fails offline without harm.
            (void)git::run_git(checkout, {"remote", "set-head", "origin", "-a"}, git_env);
            TRY_CTX(git::run_git(checkout, {"config", "--local", "receive.autogc", "false"}, git_env),
                    fmt::format("configuring {}", checkout.string()));
            TRY_CTX(
                git::run_git(checkout, {"config", "--local", "receive.denyCurrentBranch", "refuse"}, git_env),
                fmt::format("configuring {}", checkout.string()));
            // A refused hook still registers the name. It only adds a warning note and one to the
            // attention count.
            auto refusal = TRY(git::install_pre_receive_hook(checkout, branch, git_env));
            if (refusal) {
                notes.push_back(fmt::format("NOT protected — {}", git::display(*refusal)));
                ++attention;
            } else {
                notes.push_back("protected");
            }
        }
        print_out(fmt::format("{}: {} ({})\n", name, checkout.string(), text::join(notes, ", ")));
        // Every name that reaches this line is written as an empty table, in a dry run too, so
        // that the dry run prints the same text.
        registry.push_back(fmt::format("{} = {{}}", workspace::toml_text::key(name)));
    }

    auto registry_file = workspace::registry_path(home);
    auto registry_text = text::join(registry, "\n") + "\n";
    if (args.dry_run) {
        print_out(fmt::format("\n--dry-run: would write {}\n\n{}", registry_file.string(), registry_text));
        return {};
    }
    // The registry is written before the old origins are moved, so a failed rename leaves the new
    // registry in place and the bare origins still under repos.
    TRY(workspace::replace_registry_text(home, registry_text));
    print_out(fmt::format("\nwrote {}\n", registry_file.string()));

    // "2026-12-13T00:45:00Z" becomes "2026-12-13T004500Z".
    auto stamp = text::replace_all(time::rfc3339_z(time::now()), ":", "");
    auto retired = home / fmt::format("repos.retired-{}", stamp);
    // A rename, not a delete: the bare origins stay on disk for the user to check and remove.
    fs::rename(repos_dir, retired, error);
    if (error)
        return fail(Error::msg(error.message())
                        .context(fmt::format("renaming {} out of the way", repos_dir.string())));
    print_out(fmt::format("moved the old bare origins to {}\n", retired.string()));
    print_out("check `velto status`, then remove that directory yourself when you are happy\n");
    if (attention > 0)
        print_out(fmt::format("\n⚠ {} repositor(ies) need attention — see above\n", attention));
    return {};
}

}  // namespace velto::commands
