/*
 * Diagnoses the velto home and each registered repository, printing every finding with a ⚠ and a
 * count of things to fix at the end. home_findings checks git's presence and version and the
 * home's permission bits. doctor_findings then checks one checkout: its name, git setup,
 * pre-receive hook, committed tasks, Cargo path dependencies, gate, and task store. doctor_command
 * ties these together, skips the per-repository checks when git is unusable, and adds notes on
 * blocked tasks and intake holds only for repositories with no findings. Findings are printed,
 * never returned as an error.
 */
#include "commands/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/output.h"
#include "git/cargo.h"
#include "git/default_branch.h"
#include "git/files_at.h"
#include "git/hook.h"
#include "loop/queue.h"
#include "run/gate.h"
#include "run/run_folder.h"
#include "tasks/intake.h"
#include "tasks/relations.h"
#include "tasks/repair.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

std::string trimmed_output(const Result<std::string>& out) {
    // A failed git call reads as empty output, so a key git could not read is treated like one
    // that is unset.
    return out ? std::string(text::trim(*out)) : std::string();
}

// The repository-relative directory of a path ("" at the root) and its components.
std::string parent_text(std::string_view path) {
    // Example: "crates/a/src/lib.rs" gives "crates/a/src", and "lib.rs" gives "".
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::vector<std::string> dir_components(std::string_view path) {
    // Example: "crates/a/Cargo.toml" gives {"crates", "a"}.
    auto parts = text::split(path, '/');
    parts.pop_back();  // the file name
    return parts;
}

std::vector<std::string> lines_of(std::string_view text) {
    // A trailing carriage return is dropped, so files with CRLF line endings match the same
    // patterns.
    auto lines = text::split(text, '\n');
    for (auto& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

void check_hook(const fs::path& checkout, const std::string& branch, const git::GitEnv& git_env,
                std::vector<std::string>& issues) {
    auto hooks = git::hooks_dir(checkout, git_env);
    if (!hooks) {
        issues.push_back(fmt::format("cannot locate the hooks dir: {}", hooks.error().render()));
        return;
    }
    auto hook = *hooks / "pre-receive";
    auto text = files::read_file(hook);
    // A hook that cannot be read, or that is not valid UTF-8, counts as missing.
    if (!text || !text::is_valid_utf8(*text)) {
        issues.push_back(
            fmt::format("no pre-receive hook at {} — the default branch is UNPROTECTED", hook.string()));
    } else if (git::is_own_hook(*text)) {
        // Velto's own hook is matched by its `B=` assignment to the shell-quoted branch, so a hook
        // written for another branch asks to be reinstalled.
        if (text->find("B=" + text::shell_quote(branch)) == std::string::npos)
            issues.push_back(
                fmt::format("the pre-receive hook protects a different branch than `{}` —{}reinstall it",
                            branch, std::string(26, ' ')));
    } else {
        issues.push_back(
            fmt::format("{} was not written by velto — left alone, and the default branch is{}UNPROTECTED",
                        hook.string(), std::string(22, ' ')));
    }
    struct stat st {};
    // Runs whatever the hook check found; when the file is absent, stat fails and nothing more is
    // added. Having any execute bit set is enough to pass.
    if (::stat(hook.c_str(), &st) == 0 && (st.st_mode & 0111) == 0)
        issues.push_back(fmt::format("{} is not executable — it never runs", hook.string()));
}

bool workspace_has_tasks(const fs::path& home, std::string_view name) {
    // True only for an existing directory with at least one entry; any filesystem error counts as
    // no tasks.
    auto dir = workspace::repo_tasks_dir(home, name);
    if (!dir) return false;
    std::error_code error;
    if (!fs::is_directory(*dir, error)) return false;
    fs::directory_iterator it(*dir, error);
    return !error && it != fs::directory_iterator();
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The committed files whose path ends with the suffix, with their texts, read in one batch.
Files files_ending(const fs::path& checkout, const std::string& branch, const std::vector<std::string>& tree,
                   std::string_view suffix, const git::GitEnv& git_env) {
    std::vector<std::string> paths;
    for (const auto& path : tree)
        if (path.ends_with(suffix)) paths.push_back(path);
    // The texts come back in the same order as `paths`, and a path whose text could not be read is
    // dropped from the result.
    auto texts = git::read_files_at_rev(checkout, branch, paths, git_env);
    Files out;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (texts[i]) out.emplace_back(paths[i], std::move(*texts[i]));
    return out;
}

void check_path_deps(std::string_view name, const fs::path& checkout, const workspace::Repo* stanza,
                     bool configured, const Files& manifests, std::vector<std::string>& issues) {
    // Runs only when operator.toml loaded. Each path dependency that reaches a sibling checkout
    // names it. The names are deduplicated, then those the repository covers itself are removed;
    // whatever is left is reported.
    if (configured) {
        std::vector<std::string> reached;
        for (const auto& [path, text] : manifests)
            for (const auto& dep : git::cargo_path_deps(text))
                if (auto sibling = git::path_dep_sibling(dir_components(path), dep))
                    reached.push_back(*sibling);
        std::sort(reached.begin(), reached.end());
        reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
        auto siblings = sibling_dir_names(stanza != nullptr ? stanza->siblings : std::vector<std::string>{});
        uncovered_dep_names(reached, name, checkout, siblings);
        if (!reached.empty())
            issues.push_back(fmt::format(
                "path deps reach {} sibling checkout(s) [repos.{}] does not declare — a run's "
                "gate cannot resolve them: `velto config {} {}`",
                reached.size(), name, name, text::join(sibling_flag_suggestions(siblings, reached), " ")));
    }

    // A dependency that does not reach a sibling is resolved against its manifest's directory.
    // Example: "../b" in "crates/a/Cargo.toml" becomes <checkout>/crates/b, which must hold a
    // Cargo.toml.
    std::vector<BrokenPathDep> broken;
    for (const auto& [path, text] : manifests) {
        auto components = dir_components(path);
        for (const auto& dep : git::cargo_path_deps(text)) {
            if (git::path_dep_sibling(components, dep)) continue;
            fs::path target = checkout;
            for (const auto& component : components) target /= component;
            target = git::normalize_path(target / dep);
            std::error_code error;
            if (!fs::is_regular_file(target / "Cargo.toml", error)) broken.push_back({path, dep, target});
        }
    }
    // One finding per manifest, dependency and target, even when one manifest lists the same path
    // twice.
    std::sort(broken.begin(), broken.end());
    broken.erase(std::unique(broken.begin(), broken.end()), broken.end());
    for (const auto& b : broken)
        issues.push_back(
            fmt::format("{}: path dep `{}` resolves to {} — no Cargo.toml there, so every cargo command "
                        "in this repo fails at manifest load",
                        b.manifest, b.dep, b.resolved.string()));
}

}  // namespace

std::vector<std::string> home_findings(const fs::path& home,
                                       const Result<std::optional<git::GitVersion>>& git) {
    std::vector<std::string> issues;
    // Only the first failing check is reported: no git at all, then too old for a run, then too
    // old for a merge without a worktree.
    if (!git)
        issues.push_back(
            fmt::format("{} — no repository can be checked or run without git", git.error().render()));
    else if (auto too_old_to_run = git::too_old(*git, git::kRunGit, "a run"))
        issues.push_back(
            fmt::format("{} — `velto add`, `adopt`, `run` and `triage`, the loop and the daemon refuse it, "
                        "and a merge without a working tree needs 2.38",
                        *too_old_to_run));
    else if (auto old = git::too_old(*git, git::kMergeTreeWriteGit, "a merge without a working tree"))
        issues.push_back(
            fmt::format("{} — `velto merge` and auto-merge fail where a branch needs a true "
                        "merge and no worktree has its target checked out; the rest works",
                        *old));
    struct stat st {};
    // Any group or other bit counts. Example: mode 0755 & 077 = 055, which is not zero, so it is
    // reported.
    if (::stat(home.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        issues.push_back(fmt::format(
            "other users can read this home (mode {:04o}) — its transcripts, run records and operator.toml "
            "may hold secrets: `chmod 700 {}` makes it private",
            st.st_mode & 07777, text::shell_word(home.string())));
    return issues;
}

std::set<std::string> sibling_dir_names(const std::vector<std::string>& siblings) {
    std::set<std::string> names;
    for (const auto& sibling : siblings) {
        // Example: "~/src/foo" gives "foo". An empty or non-UTF-8 last component is dropped.
        auto name = workspace::expand_tilde(sibling).filename().string();
        if (!name.empty() && text::is_valid_utf8(name)) names.insert(name);
    }
    return names;
}

void uncovered_dep_names(std::vector<std::string>& names, std::string_view repo, const fs::path& checkout,
                         const std::set<std::string>& sibling_names) {
    auto own = checkout.filename().string();
    // The checkout's directory name falls back to the repository name when it is empty or not
    // valid UTF-8.
    if (own.empty() || !text::is_valid_utf8(own)) own = std::string(repo);
    // Removes, in place, every name that is the repository itself, its checkout's directory, or a
    // declared sibling.
    std::erase_if(names, [&](const std::string& name) {
        return name == repo || name == own || sibling_names.contains(name);
    });
}

std::vector<std::string> sibling_flag_suggestions(const std::set<std::string>& sibling_names,
                                                  const std::vector<std::string>& uncovered) {
    std::vector<std::string> flags;
    // The leading "~/" stays outside any quotes, so the shell expands it; only a name that needs quoting
    // is quoted.
    for (const auto& name : sibling_names) flags.push_back("--sibling ~/halvorix/" + text::shell_word(name));
    for (const auto& name : uncovered) flags.push_back("--sibling ~/halvorix/" + text::shell_word(name));
    return flags;
}

// Finds the Cargo features that are not on by default for their crate yet gate a `mod` whose tests
// exist, either inline or in the module's own file. The result is sorted and holds no duplicates.
std::vector<std::string> feature_gated_test_features(const Files& sources, const Files& manifests) {
    std::set<std::string> with_tests;
    for (const auto& [path, text] : sources)
        if (text.find("#[cfg(test)]") != std::string::npos) with_tests.insert(path);
    std::map<std::string, std::set<std::string>> crate_defaults;
    for (const auto& [path, text] : manifests) {
        auto defaults = git::default_cargo_features(text);
        // "default" always counts as enabled, next to the features the manifest turns on by
        // default.
        defaults.insert("default");
        crate_defaults[parent_text(path)] = std::move(defaults);
    }

    std::set<std::string> collected;
    for (const auto& [path, text] : sources) {
        const std::set<std::string>* defaults = nullptr;
        // Walks up to the nearest directory with a manifest. Example: "crates/a/src/lib.rs" tries
        // "crates/a/src", then "crates/a", and stops at "" after checking it. A source with no
        // manifest above it keeps `defaults` null, so every feature counts.
        for (std::string dir = parent_text(path);; dir = parent_text(dir)) {
            if (auto found = crate_defaults.find(dir); found != crate_defaults.end()) {
                defaults = &found->second;
                break;
            }
            if (dir.empty()) break;
        }
        auto lines = lines_of(text);
        auto dir = parent_text(path);
        auto separator = dir.empty() ? "" : "/";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto feature = git::cfg_feature_name(lines[i]);
            if (!feature || (defaults != nullptr && defaults->contains(*feature))) continue;
            // Skips blank lines, attributes and comments to reach the item the cfg line applies
            // to; running off the end of the file finds no item.
            std::size_t j = i + 1;
            while (j < lines.size()) {
                auto line = text::trim(lines[j]);
                if (!line.empty() && !line.starts_with("#[") && !line.starts_with("//")) break;
                ++j;
            }
            if (j == lines.size()) continue;
            std::string_view module_line = text::trim(lines[j]);
            std::string_view rest;
            if (module_line.starts_with("pub mod "))
                rest = module_line.substr(8);
            else if (module_line.starts_with("mod "))
                rest = module_line.substr(4);
            else
                continue;
            // The name ends at the first '{', ';' or space. Example: "mod foo;" gives "foo", and
            // "pub mod bar {" gives "bar".
            auto module = std::string(text::trim(rest.substr(0, rest.find_first_of("{; "))));
            bool inline_tests = module_line.ends_with("{") && git::block_has_cfg_test(lines, i + 1);
            // The module's files are looked up beside the declaring source. Example: in "src" the
            // module "foo" is "src/foo.rs" or "src/foo/mod.rs".
            if (inline_tests || with_tests.contains(fmt::format("{}{}{}.rs", dir, separator, module)) ||
                with_tests.contains(fmt::format("{}{}{}/mod.rs", dir, separator, module)))
                collected.insert(*feature);
        }
    }
    return {collected.begin(), collected.end()};
}

std::vector<std::string> doctor_findings(const workspace::Workspace& workspace, std::string_view name,
                                         const fs::path& checkout, const workspace::Operator* config,
                                         const git::GitEnv& git_env) {
    std::vector<std::string> issues;
    // A name that clashes with run folders is reported, and the remaining checks still run.
    if (auto clash = run::run_folder_clash(name))
        issues.push_back(
            fmt::format("`{0}` cannot name a repository: {1}, so every run of it fails — `velto "
                        "forget {0}`, then add the checkout under another name",
                        name, *clash));
    // Null when operator.toml did not load or has no stanza for this name.
    const workspace::Repo* stanza = nullptr;
    if (config != nullptr)
        if (auto found = config->repos.find(std::string(name)); found != config->repos.end())
            stanza = &found->second;

    // Only the git configuration checks depend on this; the tree, gate and task checks below run
    // either way.
    if (!git::is_git_repo(checkout, git_env)) {
        issues.push_back(fmt::format("{} is not a git repository", checkout.string()));
    } else {
        auto branch = git::default_branch(checkout, git_env);
        auto pinned = trimmed_output(
            git::run_git(checkout, {"config", "--local", "--get", "velto.defaultBranch"}, git_env));
        // Empty when the key is unset or the git call failed.
        if (pinned.empty())
            issues.push_back(fmt::format(
                "velto.defaultBranch is unset — `{0}` was discovered, not recorded;{2}`git -C {1} "
                "config --local velto.defaultBranch {0}` to pin it",
                branch, text::shell_word(checkout.string()), std::string(14, ' ')));
        check_hook(checkout, branch, git_env, issues);
        // Anything but exactly "false", an unset key included, is a finding.
        if (trimmed_output(
                git::run_git(checkout, {"config", "--local", "--get", "receive.autogc"}, git_env)) != "false")
            issues.push_back(
                "receive.autogc is not false — a run's push can start a gc inside this checkout");
        // Any ref listed under refs/heads/velto/ counts.
        if (auto refs = git::run_git(checkout, {"for-each-ref", "refs/heads/velto/"}, git_env);
            refs && !text::is_blank(*refs))
            issues.push_back(fmt::format(
                "branches exist under `velto/` — they make the `velto` run branch impossible{}(git's "
                "directory/file ref conflict), so every push will fail",
                std::string(14, ' ')));
    }

    // Found again here, so the checks below use it even when the checkout is not a git repository.
    auto branch = git::default_branch(checkout, git_env);
    auto committed_tasks = git::list_tree_files(checkout, branch, "tasks", git_env);
    // Counts .md files whose path, upper-cased in ASCII, does not contain README. Example:
    // "tasks/readme.md" is left out.
    auto task_count =
        std::count_if(committed_tasks.begin(), committed_tasks.end(), [](const std::string& path) {
            std::string upper = path;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            });
            return path.ends_with(".md") && upper.find("README") == std::string::npos;
        });
    if (task_count > 0 && !workspace_has_tasks(workspace.home, name))
        issues.push_back(
            fmt::format("a committed tasks/ tree ({} file(s)) but no workspace tasks — the loop reads "
                        "~/.velto/tasks; run `velto task import {}`",
                        task_count, name));

    // One listing of the whole tree feeds both the manifest and the Rust source lookups.
    auto tree = git::list_tree_files(checkout, branch, {}, git_env);
    auto manifests = files_ending(checkout, branch, tree, "Cargo.toml", git_env);
    check_path_deps(name, checkout, stanza, config != nullptr, manifests, issues);

    // A non-blank gate in the stanza wins over the inferred one.
    std::string gate = stanza != nullptr && !text::is_blank(stanza->gate)
                           ? stanza->gate
                           : git::infer_gate(workspace, name, git_env);
    if (text::is_blank(gate)) {
        // A missing gate is reported only for a stanza with the loop on.
        if (stanza != nullptr && stanza->loop)
            issues.push_back(
                fmt::format("no gate, and none can be inferred — no manifest at the root of `{}`, so every "
                            "unattended run is refused: pin one with `velto config {} --gate '<command>'`",
                            branch, name));
    } else {
        if (!run::gate_runs_tests(gate))
            issues.push_back(
                fmt::format("the gate runs no tests (`{}`) — a run reports `passed` on code the project's "
                            "own suite rejects",
                            gate));
        auto sources = files_ending(checkout, branch, tree, ".rs", git_env);
        // Asks which of the features that gate tests the gate command leaves off.
        auto missing = run::gate_cargo_features(gate, feature_gated_test_features(sources, manifests));
        if (!missing.empty()) {
            std::vector<std::string> named;
            for (const auto& feature : missing) named.push_back(fmt::format("`{}`", feature));
            issues.push_back(
                fmt::format("the gate never enables {} — the modules behind those features hold tests, and "
                            "they are not compiled rather than skipped, so they report nothing at all: no "
                            "count, no `filtered out`, no warning. Add them to whichever cargo command in "
                            "the gate covers their crate",
                            text::join(named, ", ")));
        }
    }

    auto problems = tasks::scan_task_files(workspace.home, name, std::nullopt);
    if (!problems) {
        issues.push_back(fmt::format("cannot read the task store: {}", problems.error().render()));
    } else {
        for (const auto& problem : *problems) {
            auto file = problem.path.filename().string();
            // A file name that is not valid UTF-8 is printed empty.
            if (!text::is_valid_utf8(file)) file.clear();
            auto remedy = problem.fix.kind == tasks::RepairKind::NeedsPerson
                              ? std::string("needs a person")
                              : fmt::format("`velto task repair {} --write` can fix it", name);
            issues.push_back(
                fmt::format("{}: {} — the loop cannot see this task ({})", file, problem.problem, remedy));
        }
    }
    return issues;
}

Status doctor_command(const workspace::Workspace& workspace, const git::GitEnv& git_env) {
    std::size_t fix_count = 0;
    auto git = git::git_version(git_env);
    auto general = home_findings(workspace.home, git);
    if (!general.empty()) {
        fix_count += general.size();
        std::string out = fmt::format("velto: {}\n", workspace.home.string());
        for (const auto& issue : general) out += fmt::format("  ⚠ {}\n", issue);
        print_out(out);
    }
    auto names = workspace::registered_repo_names(workspace);
    // The home's findings, if any, are already printed; with no repositories the count line is
    // left out.
    if (names.empty()) {
        print_out("no repositories registered\n");
        return {};
    }
    // Without a usable git every check of a repository would only repeat that.
    if (!git) {
        print_out(fmt::format("\n{} thing(s) to fix\n", fix_count));
        return {};
    }
    auto loaded = workspace::load_operator(workspace.home);
    // With no operator file, the stanza-based checks, the sibling check among them, are skipped,
    // and no intake content list is used.
    const workspace::Operator* config = loaded ? &*loaded : nullptr;
    for (const auto& name : names) {
        auto checkout = workspace::repo_checkout_path(workspace, name);
        // A repository whose checkout path cannot be found counts as one thing to fix and gets no
        // further checks.
        if (!checkout) {
            ++fix_count;
            print_out(fmt::format("{}: {}\n", name, checkout.error().render()));
            continue;
        }
        auto issues = doctor_findings(workspace, name, *checkout, config, git_env);
        // A repository with findings gets no blocked-task or intake notes; those appear only under
        // "ok" and are not added to the count.
        if (!issues.empty()) {
            fix_count += issues.size();
            std::string out = fmt::format("{}: {}\n", name, checkout->string());
            for (const auto& issue : issues) out += fmt::format("  ⚠ {}\n", issue);
            print_out(out);
            continue;
        }
        std::string out = fmt::format("{}: ok  ({})\n", name, checkout->string());
        auto list = loop::load_task_list(workspace, name);
        std::vector<std::string> blocked;
        for (const auto& task : list.tasks)
            if (task.status == tasks::TaskStatus::Blocked) blocked.push_back(task.id);
        if (!blocked.empty())
            out += fmt::format(
                "  ⚠ {} blocked task(s) ({}) — their recorded causes may be stale; reopen with `velto "
                "task close {} <id> --status open`\n",
                blocked.size(), text::join(blocked, ", "), name);
        std::vector<std::string> content;
        if (config != nullptr)
            if (auto found = config->repos.find(name); found != config->repos.end())
                content = found->second.content;
        for (const auto& task : list.tasks) {
            // Only tasks the loop could work are run through intake, with the stanza's content
            // list when there is one.
            if (!tasks::is_loop_workable(task)) continue;
            if (auto hold = tasks::intake_verdict(task, name, names, content))
                out += fmt::format("  ℹ task {} would be handed to a person by intake ({}): {}\n", task.id,
                                   tasks::intake_reason_word(hold->reason), hold->message);
        }
        print_out(out);
    }
    // No summary line when nothing needs fixing.
    if (fix_count > 0) print_out(fmt::format("\n{} thing(s) to fix\n", fix_count));
    return {};
}

}  // namespace velto::commands
