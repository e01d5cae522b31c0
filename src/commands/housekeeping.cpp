/*
 * Runs the gc and cancel commands and sweeps merged run branches. gc_command reaps stale runs,
 * removes abandoned run directories, strips old finished runs (keeping some clones), removes
 * leftover task claims and prints a line for each, then calls sweep_merged_run_branches on every
 * registered checkout. Problems met along the way are printed rather than returned, except stale
 * runs that could not be settled, which fail the command at the end. cancel_command checks the run
 * id and that its directory exists before write_cancel_flag creates the flag file there.
 */
#include "commands/housekeeping.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "commands/output.h"
#include "git/default_branch.h"
#include "git/merge.h"
#include "git/sync.h"
#include "records/one_line.h"
#include "records/run_list.h"
#include "run/reap.h"
#include "run/run_folder.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::commands {

std::size_t sweep_merged_run_branches(const std::filesystem::path& checkout, const git::GitEnv& env) {
    const std::string base = git::default_branch(checkout, env);
    // Lists the short names of local branches under refs/heads/ornel/ whose tips are reachable
    // from the default branch, one per line.
    auto listed = git::run_git(
        checkout, {"for-each-ref", "--format=%(refname:short)", "--merged=" + base, "refs/heads/ornel/"},
        env);
    // A failed listing sweeps nothing and reports zero.
    if (!listed) return 0;
    std::size_t deleted = 0;
    for (const std::string& line : text::split(*listed, '\n')) {
        std::string branch(text::trim(line));
        if (branch.empty()) continue;
        if (git::worktree_with_branch(checkout, branch, env)) continue;  // somebody has it checked out
        // Only branches git actually deleted are counted; a failed deletion moves on to the next
        // name.
        if (git::delete_branch(checkout, branch, env)) ++deleted;
    }
    return deleted;
}

namespace {

// The line gc prints for a clone it left in place: why, and how to let it go once its work is safe.
std::string kept_clone_line(const records::KeptClone& clone) {
    // Shell-quoted so the suggested rm -rf can be pasted as is, even for a path with spaces or
    // quotes.
    const std::string pasted = text::shell_word(clone.clone.string());
    // Unchecked clones get the cautious wording that they may hold the only copy; the others are
    // stated to hold it.
    if (clone.unchecked)
        return fmt::format(
            "kept {}: {} — it may hold the only copy of some work; look into it, and once "
            "nothing in it is needed, remove it (rm -rf {}) and gc strips the run\n",
            clone.clone.string(), clone.reason, pasted);
    return fmt::format(
        "kept {}: {} — its only copy is there; once you have that work (pushed, merged or "
        "squashed), remove the clone (rm -rf {}) and gc strips the run\n",
        clone.clone.string(), clone.reason, pasted);
}

}  // namespace

Status gc_command(const workspace::Workspace& workspace, const cli::GcArgs& args, const git::GitEnv& env) {
    std::vector<std::string> unwritten;  // logged as warnings as they happen
    // Only the count of reaped runs is kept; runs that could not be settled land in `unwritten`,
    // which decides the final status.
    std::size_t reaped = run::reap_stale_runs(workspace.home, env, &unwritten).size();
    // Clamped before narrowing, so a keep above records::kNoLimit becomes kNoLimit instead of
    // wrapping where size_t is narrower than 64 bits.
    auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(args.keep, records::kNoLimit));
    const auto runs_dir = workspace::runs_dir(workspace.home);
    std::vector<std::string> dead_starts = records::remove_abandoned_run_dirs(runs_dir);
    std::vector<records::KeptClone> kept;
    // Clones left in place are collected into `kept` and each gets its own line below.
    std::size_t stripped = run::strip_old_runs(workspace.home, keep, env, &kept);
    auto left_claims = tasks::remove_left_claims(workspace.home);
    print_out(
        fmt::format("{} stale run(s) reaped, {} finished run(s) stripped to their records (run.json, "
                    "log.txt and transcript.jsonl are kept permanently)\n",
                    reaped, stripped));
    for (const auto& clone : kept) print_out(kept_clone_line(clone));
    for (const std::string& id : dead_starts)
        print_out(
            fmt::format("removed {}: a run that never wrote its first record\n", (runs_dir / id).string()));
    // A failure to remove claims is reported as one line capped at 300 characters and does not
    // fail gc.
    if (!left_claims)
        print_out(fmt::format("left claims on task ids not looked for: {}\n",
                              records::one_line(left_claims.error().render(), 300)));
    else
        for (const auto& claim : *left_claims)
            print_out(fmt::format("removed {}: a claim on a task id left by a filing that is over ({})\n",
                                  claim.path.string(), claim.why));

    std::size_t deleted_total = 0;
    for (const std::string& name : workspace::registered_repo_names(workspace)) {
        auto checkout = workspace::repo_checkout_path(workspace, name);
        // A registered name without a checkout path is skipped silently.
        if (!checkout) continue;
        std::size_t deleted = sweep_merged_run_branches(*checkout, env);
        if (deleted == 0) continue;
        print_out(fmt::format("{}: deleted {} merged run branch(es)\n", name, deleted));
        deleted_total += deleted;
    }
    if (deleted_total == 0) print_out("no merged run branches to sweep\n");
    // Every step above has already run and been reported; only unsettled stale runs make the
    // command fail.
    if (!unwritten.empty())
        return fail(
            "{} stale run(s) could not be settled completely (see the warnings above); the next gc "
            "completes them",
            unwritten.size());
    return {};
}

Status write_cancel_flag(const std::filesystem::path& run_dir) {
    const auto path = run_dir / run::kRunCancelFile;
    // At most one retry: only attempt 0 may unlink, so a link that reappears makes the second open
    // fail instead of looping.
    for (int attempt = 0;; ++attempt) {
        // O_NOFOLLOW makes the open fail with ELOOP when the flag's name is a symlink; O_TRUNC
        // empties a flag that already exists.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        files::private_file_mode);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        int error = errno;
        // A link in the flag's place is replaced, never followed: it could point at anything.
        if (error == ELOOP && attempt == 0 && ::unlink(path.c_str()) == 0) continue;
        // Any other errno, an ELOOP on the retry, or a failed unlink is returned as the OS error
        // text.
        return fail(os_error_text(error));
    }
}

Status cancel_command(const workspace::Workspace& workspace, const cli::CancelArgs& args) {
    // The id is checked as run-id text before it is used to build a path under the home.
    if (!records::is_run_id_text(args.id)) return fail("not a run id");
    const auto dir = workspace::run_dir(workspace.home, args.id);
    std::error_code ec;
    // A missing directory and an error while checking it both report "no such run".
    if (!std::filesystem::is_directory(dir, ec)) return fail("no such run");
    TRY_CTX(write_cancel_flag(dir), "writing the cancel flag");
    print_out(fmt::format("cancel requested — {} stops after its current turn\n", args.id));
    return {};
}

}  // namespace velto::commands
