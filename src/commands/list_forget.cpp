/*
 * Runs the list and forget commands. list prints each registered repository padded to the longest
 * name, with its remote URL (credentials masked) and a forge label. forget first builds an
 * inventory with forget_inventory and the probes from forget_probes; a dry run prints its summary,
 * otherwise it removes the operator.toml stanza, the memory file and the registry entry, then the
 * pre-receive hook when it is the program's own and no other name shares the checkout.
 * remove_own_hook uses lies_inside to act only on a hooks directory inside the repository's common
 * git directory.
 */
#include "commands/list_forget.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/output.h"
#include "git/default_branch.h"
#include "git/forge.h"
#include "git/hook.h"
#include "git/sync.h"
#include "records/run_list.h"
#include "workspace/layout.h"
#include "workspace/operator.h"
#include "workspace/stanza_edit.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `dir`, compared component by component after normalising both.
bool lies_inside(const fs::path& path, const fs::path& dir) {
    // Symlinks on the existing part are resolved; if that fails, lexical normalisation is used
    // instead.
    std::error_code error;
    auto p = fs::weakly_canonical(path, error);
    if (error) p = path.lexically_normal();
    auto d = fs::weakly_canonical(dir, error);
    if (error) d = dir.lexically_normal();
    auto relative = p.lexically_relative(d);
    // Empty means no relative path exists (e.g. different roots). Example: /r/.git/hooks in
    // /r/.git gives "hooks" (true), /r/.git itself gives "." (true), /r/hooks gives "../hooks"
    // (false).
    return !relative.empty() && *relative.begin() != "..";
}

// Removes the checkout's pre-receive hook when it is the program's own; answers the note to print,
// empty when there was nothing of ours to remove.
std::string remove_own_hook(const fs::path& checkout, const git::GitEnv& git_env) {
    auto still_there = [&](const Error& error) {
        return fmt::format(
            "⚠ the pre-receive hook is still in {} ({}) — it will keep refusing pushes to the default "
            "branch",
            checkout.string(), error.render());
    };
    // No repository there (the checkout was moved or deleted): no hook of ours can be left behind.
    if (!git::is_git_repo(checkout, git_env)) return {};
    auto hooks = git::hooks_dir(checkout, git_env);
    if (!hooks) return still_there(hooks.error());
    auto common = git::git_common_dir(checkout, git_env);
    if (!common) return still_there(common.error());
    // A hooks directory outside the common git directory is left alone, with no note.
    if (!lies_inside(*hooks, *common)) return {};
    auto hook = *hooks / "pre-receive";
    auto text = files::read_file(hook);
    // An unreadable hook, or one that is not the program's, leaves nothing to remove and no note.
    if (!text || !git::is_own_hook(*text)) return {};
    std::error_code error;
    // fs::remove answers false without an error when the file vanished in between; that is
    // reported as already gone.
    if (!fs::remove(hook, error) || error) {
        auto cause = Error::msg(error ? error.message() : "the file was already gone")
                         .context(fmt::format("removing {}", hook.string()));
        return still_there(cause);
    }
    return "the pre-receive hook removed";
}

}  // namespace

workspace::ForgetProbes forget_probes(const git::GitEnv& git_env) {
    workspace::ForgetProbes probes;
    // Scans every run record on each call and counts those for this repository.
    probes.run_records = [](const fs::path& home, std::string_view repo) {
        auto records = records::list_run_records(workspace::runs_dir(home));
        return static_cast<std::size_t>(std::count_if(
            records.begin(), records.end(), [&](const auto& record) { return record.repo == repo; }));
    };
    // git_env is captured by value, so the probes stay valid after this function returns.
    probes.has_own_hook = [git_env](const fs::path& checkout) {
        auto hooks = git::hooks_dir(checkout, git_env);
        if (!hooks) return false;
        auto text = files::read_file(*hooks / "pre-receive");
        return text && text::is_valid_utf8(*text) && git::is_own_hook(*text);
    };
    probes.unmerged_branches = [git_env](const fs::path& checkout) {
        return git::unmerged_run_branches(checkout, git_env).size();
    };
    probes.sharing = [git_env](const workspace::Registry& registry, std::string_view repo,
                               const fs::path& checkout) {
        return git::names_sharing_repository(registry, repo, checkout, git_env);
    };
    return probes;
}

Status list_command(const workspace::Workspace& workspace, const git::GitEnv& git_env) {
    auto names = workspace::registered_repo_names(workspace);
    if (names.empty()) {
        print_out("no repositories yet — add one with `velto add <name> --from <path-or-url>`\n");
        return {};
    }
    auto loaded = workspace::load_operator(workspace.home);
    // A config that fails to load becomes null; listing still goes ahead with the lookups given
    // null.
    const workspace::Operator* config = loaded ? &*loaded : nullptr;
    std::size_t width = 0;
    // Width is counted in characters, not bytes: "ållo" counts 4 though it is 5 bytes, so such
    // names still line up.
    for (const auto& name : names) width = std::max(width, text::char_count(name));
    std::string out;
    for (const auto& name : names) {
        auto padded = text::pad_right(name, width);
        auto url = git::repo_remote_url(workspace, name, config, git_env);
        if (!url) {
            out += padded + "  (no remote)\n";
            continue;
        }
        auto forge = git::forge_for_repo(config, name, *url);
        std::string label =
            forge == git::ForgeKind::other ? "" : fmt::format("  ({})", git::forge_name(forge));
        out += fmt::format("{}  {}{}\n", padded, git::mask_url_credentials(*url), label);
    }
    print_out(out);
    return {};
}

Status forget_command(workspace::Workspace& workspace, const cli::ForgetArgs& args,
                      const git::GitEnv& git_env) {
    const std::string& name = args.name;
    // The inventory is taken before anything changes, so a dry run and a real run report the same
    // findings; its errors end the command.
    auto inventory = TRY(workspace::forget_inventory(workspace, name, forget_probes(git_env)));
    // A dry run prints the summary lines indented by two spaces and returns before anything is
    // written.
    if (args.dry_run) {
        std::string out = fmt::format("forget `{}` — nothing was written:\n", name);
        for (const auto& line : workspace::forget_summary_lines(inventory))
            out += fmt::format("  {}\n", line);
        print_out(out);
        return {};
    }

    // A name that breaks the name rule has nothing but its registry entry to remove: no path is built
    // from it (see forget_inventory).
    bool usable = workspace::is_usable_repo_name(name);
    std::vector<std::string> notes;
    // Order matters: the stanza and memory go before deregistration, so an error there returns
    // with the name still registered and forget can be run again.
    if (usable && TRY(workspace::remove_repo_config(workspace.home, name)))
        notes.push_back(fmt::format("[repos.{}] removed from operator.toml", name));
    if (usable) {
        auto memory = TRY(workspace::repo_memory_path(workspace.home, name));
        std::error_code error;
        // An error from exists leaves it false, and removal is skipped.
        if (fs::exists(memory, error)) {
            // A false result with no error means the file was already gone and is not treated as a
            // failure.
            if (!fs::remove(memory, error) && error)
                return fail(Error::msg(error.message()).context(fmt::format("removing {}", memory.string())));
            notes.push_back("the loop's memory removed");
        }
    }
    if (TRY(workspace::deregister_repo(workspace, name)))
        notes.push_back(fmt::format("`{}` deregistered — the operator no longer sees it", name));
    if (usable) {
        // Asked again of the registry as it is now: the hook goes only with the last name on the checkout.
        if (inventory.has_hook)
            inventory.sharing =
                git::names_sharing_repository(workspace.registry, name, inventory.checkout, git_env);
        // Non-empty kept text means the hook stays (its note is printed); only otherwise is
        // removal attempted.
        if (auto kept = workspace::kept_hook_text(inventory); !kept.empty())
            notes.push_back("kept " + kept);
        else if (auto hook_note = remove_own_hook(inventory.checkout, git_env); !hook_note.empty())
            notes.push_back(hook_note);
    }

    std::string out;
    for (const auto& note : notes) out += note + "\n";
    // Unmerged run branches are only warned about; forget never deletes them.
    if (inventory.unmerged_branches != 0)
        out += fmt::format("⚠ {} run branch(es) in {} were never merged — that work is only there\n",
                           inventory.unmerged_branches, inventory.checkout.string());
    out += fmt::format("re-add it with `velto add {}`\n", name);
    print_out(out);
    return {};
}

}  // namespace velto::commands
