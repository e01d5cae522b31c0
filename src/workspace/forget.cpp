/*
 * Lists what forgetting a registered repository would take out and what it would leave, then turns
 * that list into summary lines. forget_inventory fails when a run is in flight, the checkout path
 * cannot be found, or a file to rewrite is write-protected. It fills counts through optional
 * probes, and an empty probe leaves its field at its default. kept_hook_text decides whether the
 * hook shows as removed or as kept, and forget_summary_lines uses it to place the hook line.
 */
#include "workspace/forget.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/lock.h"
#include "workspace/operator.h"
#include "workspace/stanza_edit.h"

namespace velto::workspace {

namespace {

std::size_t count_task_files(const fs::path& home, std::string_view repo) {
    auto dir = repo_tasks_dir(home, repo);
    // No tasks directory (none or unreadable) counts as zero files.
    if (!dir) return 0;
    std::error_code error;
    fs::directory_iterator it(*dir, error);
    if (error) return 0;
    std::size_t count = 0;
    // A failed step stops the scan, keeping the count so far; only ".md" entries count.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->path().extension() == ".md") ++count;
    }
    return count;
}

}  // namespace

Result<ForgetInventory> forget_inventory(const Workspace& workspace, std::string_view name,
                                         const ForgetProbes& probes, const std::string& kill_program) {
    ForgetInventory inventory;
    inventory.repo = std::string(name);
    inventory.checkout = TRY(repo_checkout_path(workspace, name));
    // A live run is checked before anything is read or counted.
    if (auto holder = run_lock_holder(workspace.home, name, kill_program); holder.alive)
        return fail("a run for `{}` is in flight (pid {}) — wait for it, or `velto cancel`", name,
                    holder.pid);

    // A name that breaks the name rule was never given a stanza, a memory file or a hook by this program,
    // and no path is built from it: forgetting it takes only its registry entry.
    bool usable = is_usable_repo_name(name);
    // The stanza is what the removal itself would take out, and a file it could not rewrite fails here
    // as it would there.
    if (usable) inventory.has_config = TRY(repo_config_removal(workspace.home, name)).has_value();
    // operator.toml is checked only when a stanza would be removed; repos.toml always, since its
    // entry is always removed.
    if (inventory.has_config) TRY(refuse_write_protected(operator_path(workspace.home)));
    TRY(refuse_write_protected(registry_path(workspace.home)));
    if (probes.run_records) inventory.run_records = probes.run_records(workspace.home, name);
    inventory.task_files = count_task_files(workspace.home, name);
    if (auto memory = repo_memory_path(workspace.home, name)) {
        std::error_code error;
        // An error from exists counts as no memory file.
        inventory.has_memory = fs::exists(*memory, error) && !error;
    }
    if (usable && probes.has_own_hook) inventory.has_hook = probes.has_own_hook(inventory.checkout);
    if (probes.unmerged_branches) inventory.unmerged_branches = probes.unmerged_branches(inventory.checkout);
    // Sharing is asked only when there is a hook to keep or remove.
    if (inventory.has_hook && probes.sharing)
        inventory.sharing = probes.sharing(workspace.registry, name, inventory.checkout);
    return inventory;
}

std::string kept_hook_text(const ForgetInventory& inventory) {
    // Empty text means the hook goes with the repository.
    if (!inventory.has_hook || inventory.sharing.empty()) return {};
    std::vector<std::string> quoted;
    for (const auto& other : inventory.sharing) quoted.push_back(fmt::format("`{}`", other));
    // For sharing {"a", "b"}: "`a`, `b` are registered on this checkout too"; with one name, "is".
    return fmt::format(
        "the pre-receive hook and the pinned default branch — {} {} registered on this checkout too",
        text::join(quoted, ", "), quoted.size() == 1 ? "is" : "are");
}

std::vector<std::string> forget_summary_lines(const ForgetInventory& inventory) {
    std::vector<std::string> lines{"registry     repos.toml — the entry"};
    if (inventory.has_config)
        lines.push_back(fmt::format("config       operator.toml — [repos.{}]", inventory.repo));
    if (inventory.has_memory)
        lines.push_back(
            fmt::format("memory       memory/{}.json — attempts, pending branches", inventory.repo));
    auto kept_hook = kept_hook_text(inventory);
    // The hook is listed as removed only when no other repository shares it; otherwise it appears
    // among the kept lines.
    if (inventory.has_hook && kept_hook.empty())
        lines.push_back("hook         the pre-receive protecting the default branch");
    // The checkout is always left in place.
    lines.push_back(fmt::format("kept         {} — untouched", inventory.checkout.string()));
    if (!kept_hook.empty()) lines.push_back("kept         " + kept_hook);
    // Zero counts leave their lines out.
    if (inventory.run_records != 0)
        lines.push_back(
            fmt::format("kept         {} run record(s) — history, not registry", inventory.run_records));
    if (inventory.task_files != 0)
        lines.push_back(fmt::format("kept         tasks/{} — {} task file(s), the work list", inventory.repo,
                                    inventory.task_files));
    if (inventory.unmerged_branches != 0)
        lines.push_back(fmt::format("⚠ {} run branch(es) are unmerged — that work is only in the checkout",
                                    inventory.unmerged_branches));
    return lines;
}

}  // namespace velto::workspace
