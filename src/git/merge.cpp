#include "git/merge.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "git/ancestry.h"
#include "git/default_branch.h"
#include "git/files_at.h"
#include "git/sync.h"
#include "git/version.h"

namespace velto::git {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOperations = {{
    {"MERGE_HEAD", "a merge"},
    {"CHERRY_PICK_HEAD", "a cherry-pick"},
    {"REVERT_HEAD", "a revert"},
    {"rebase-merge", "a rebase"},
    {"rebase-apply", "a rebase"},
    {"BISECT_LOG", "a bisect"},
}};

// The checkout's (or worktree's) own git directory, where git keeps what an operation under way leaves.
// Asked in the form every git velto works with knows; any answer but one absolute path is an error.
Result<fs::path> absolute_git_dir(const fs::path& dir, const GitEnv& env) {
    return absolute_path_answer(TRY(run_git(dir, {"rev-parse", "--absolute-git-dir"}, env)));
}

// A merge command that failed: git's error text, or what it reported on standard output (merge-tree
// and merge print their conflict report there) when standard error is empty.
Result<std::string> run_merge_command(const fs::path& dir, const std::vector<std::string>& args,
                                      const GitEnv& env) {
    auto output = TRY(run_git_output(dir, args, env));
    if (output.status.success()) return text::decode_lossy(output.out);
    std::string said(text::trim(text::decode_lossy(output.err)));
    if (said.empty()) said = std::string(text::trim(text::decode_lossy(output.out)));
    return std::unexpected(git_failure(args, said));
}

// merge-tree's conflict report: its output without the first line (the tree id).
std::string merge_tree_report(std::string_view out) {
    const auto newline = out.find('\n');
    if (newline == std::string_view::npos) return {};
    return std::string(text::trim(out.substr(newline + 1)));
}

MergeOutcome refused(std::string message, std::string detail) {
    return MergeRefused{Refusal{std::move(message), std::move(detail)}};
}

// A refusal when the checkout has an operation under way; an error when git cannot say whether it has.
Result<std::optional<MergeOutcome>> in_progress_refusal(const fs::path& dir, const GitEnv& env) {
    auto operation = operation_in_progress(dir, env);
    if (!operation) {
        return std::unexpected(
            std::move(operation.error())
                .context(fmt::format("looking for an operation in progress in {}", dir.string())));
    }
    if (*operation) {
        return refused(fmt::format("{} has {} in progress", dir.string(), **operation),
                       "finish or abort it first");
    }
    return std::nullopt;
}

// Aborts the merge in the worktree only when it is the one we started: MERGE_HEAD names our tip. Fails
// when git could not abort it (the merge is then still under way in the worktree).
Status abort_our_merge(const fs::path& worktree, const std::string& tip, const GitEnv& env) {
    const fs::path dir = TRY(absolute_git_dir(worktree, env));
    std::ifstream in(dir / "MERGE_HEAD");
    if (!in) return {};
    std::string first;
    std::getline(in, first);
    if (text::trim(first) != tip) return {};
    TRY(run_git(worktree, {"merge", "--abort"}, env));
    return {};
}

// A file's content at a commit: its mode as git writes it ("100644", "100755", "120000" for a link) and
// its bytes (a link's target).
struct Blob {
    std::string mode;
    std::string bytes;
    bool link() const { return mode == "120000"; }
};

// One path the branch changes, with its content on the target and on the branch (none where it has no file).
struct ChangedPath {
    std::string path;
    std::optional<Blob> base;
    std::optional<Blob> tip;
};

// The objects' contents by id, read in one `git cat-file --batch`.
Result<std::map<std::string, std::string>> read_blobs(const fs::path& dir, const std::set<std::string>& ids,
                                                      const GitEnv& env) {
    const std::vector<std::string> requests(ids.begin(), ids.end());
    auto answer = read_objects(dir, requests, env);
    if (answer.error) return std::unexpected(std::move(*answer.error));
    std::map<std::string, std::string> blobs;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!answer.objects[i])
            return fail("git cat-file gave an answer it does not explain: {}", requests[i]);
        blobs.emplace(requests[i], std::move(answer.objects[i]->bytes));
    }
    return blobs;
}

// The paths the branch changes against the target, with both contents. Submodules are left out: a
// merge writes none of their files.
Result<std::vector<ChangedPath>> changed_paths(const fs::path& dir, const std::string& base,
                                               const std::string& tip, const GitEnv& env) {
    const auto raw =
        TRY(run_git(dir, {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", base, tip}, env));
    struct Entry {
        std::string path, base_mode, base_id, tip_mode, tip_id;
    };
    std::vector<Entry> entries;
    std::set<std::string> ids;
    const auto fields = text::split(raw, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        // ":100644 100755 <id> <id> M" then the path.
        const auto parts = text::split(fields[i].starts_with(':') ? fields[i].substr(1) : fields[i], ' ');
        if (parts.size() < 5) return fail("git diff gave a line it does not explain: {}", fields[i]);
        Entry entry{std::string(fields[i + 1]), std::string(parts[0]), std::string(parts[2]),
                    std::string(parts[1]), std::string(parts[3])};
        if (entry.base_mode == "160000" || entry.tip_mode == "160000") continue;
        for (auto* id : {&entry.base_id, &entry.tip_id})
            if (id->find_first_not_of('0') == std::string::npos)
                id->clear();
            else
                ids.insert(*id);
        entries.push_back(std::move(entry));
    }
    const auto blobs = TRY(read_blobs(dir, ids, env));
    auto blob = [&](const std::string& mode, const std::string& id) -> std::optional<Blob> {
        if (id.empty()) return std::nullopt;
        return Blob{mode, blobs.at(id)};
    };
    std::vector<ChangedPath> changed;
    for (const auto& entry : entries)
        changed.push_back(
            {entry.path, blob(entry.base_mode, entry.base_id), blob(entry.tip_mode, entry.tip_id)});
    return changed;
}

// What the work tree holds at a path: nothing, a file's bytes, a link's target, or something else (a
// directory, or what could not be read).
struct OnDisk {
    enum class Kind { absent, file, link, other } kind = Kind::absent;
    std::string bytes;
    unsigned mode = 0;  // a file's permission bits
};

OnDisk on_disk(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? OnDisk::Kind::absent : OnDisk::Kind::other, {}, 0};
    if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        auto target = fs::read_symlink(path, error);
        if (error) return {OnDisk::Kind::other, {}, 0};
        return {OnDisk::Kind::link, target.string(), 0};
    }
    if (!S_ISREG(st.st_mode)) return {OnDisk::Kind::other, {}, 0};
    auto bytes = files::read_file(path);
    if (!bytes) return {OnDisk::Kind::other, {}, 0};
    return {OnDisk::Kind::file, std::move(*bytes), static_cast<unsigned>(st.st_mode & 07777)};
}

// Whether the work tree holds exactly the content (nothing where there is none).
bool holds(const OnDisk& disk, const std::optional<Blob>& blob) {
    if (!blob) return disk.kind == OnDisk::Kind::absent;
    return disk.kind == (blob->link() ? OnDisk::Kind::link : OnDisk::Kind::file) && disk.bytes == blob->bytes;
}

// Whether the work tree holds what a merge writing the content may have left when it was cut short: the
// content itself, a file cut short of it, or nothing yet (git removes the old file before it writes the
// new one).
bool holds_part_of(const OnDisk& disk, const std::optional<Blob>& blob) {
    if (disk.kind == OnDisk::Kind::absent) return true;
    if (!blob) return false;
    if (blob->link()) return disk.kind == OnDisk::Kind::link && disk.bytes == blob->bytes;
    return disk.kind == OnDisk::Kind::file && blob->bytes.starts_with(disk.bytes);
}

// Puts the target's content (as the file was before the merge) back at the path; a file's bytes go
// through `write_back`.
Status put_back(const fs::path& path, const std::optional<Blob>& base, unsigned mode,
                const FileWriter& write_back) {
    std::error_code error;
    if (!base) {
        fs::remove(path, error);
        if (error) return fail("{}", error.message());
        return {};
    }
    fs::create_directories(path.parent_path(), error);
    if (base->link()) {
        fs::remove(path, error);
        if (!error) fs::create_symlink(base->bytes, path, error);
        if (error) return fail("{}", error.message());
        return {};
    }
    return write_back ? write_back(path, base->bytes, mode)
                      : files::write_file_atomic(path, base->bytes, mode);
}

// What a fast-forward in a worktree may touch, read before it runs: the paths the branch changes and, of
// those, the ones the worktree holds as the target has them (git writes none of the others: it refuses
// to overwrite a change of the person's).
struct MergeWrites {
    std::vector<ChangedPath> paths;
    std::map<std::string, unsigned> clean;  // path → the file's permission bits (0 where there was none)
};

Result<MergeWrites> merge_writes(const fs::path& worktree, const std::string& base, const std::string& tip,
                                 const GitEnv& env) {
    MergeWrites writes;
    writes.paths = TRY(changed_paths(worktree, base, tip, env));
    for (const auto& changed : writes.paths) {
        const OnDisk disk = on_disk(worktree / changed.path);
        if (holds(disk, changed.base)) writes.clean.emplace(changed.path, disk.mode);
    }
    return writes;
}

// After a fast-forward that failed part-way (a full disk), git leaves the files it had written: new ones
// where there were none, changed ones cut short. They would make the next merge refuse. Each path the
// branch changes that held the target's content before is looked at as it is now: a path that holds the
// branch's content or a part of it (what the merge wrote) gets the target's content back; one that holds
// something else changed meanwhile by someone else and is left as it is. The files the branch adds are
// removed before any content is written back: on a full disk, the room a write-back needs is the room
// those files hold. The detail names what was left.
std::string take_back_merge_writes(const fs::path& worktree, const MergeWrites& writes,
                                   const FileWriter& write_back) {
    enum class Left { nothing, stuck, other };
    std::vector<Left> left(writes.paths.size(), Left::nothing);
    for (const bool adds : {true, false})
        for (std::size_t i = 0; i < writes.paths.size(); ++i) {
            const auto& changed = writes.paths[i];
            if (changed.base.has_value() == adds) continue;
            const auto clean = writes.clean.find(changed.path);
            if (clean == writes.clean.end()) continue;
            const fs::path path = worktree / changed.path;
            const OnDisk now = on_disk(path);
            if (holds(now, changed.base)) continue;
            if (!holds_part_of(now, changed.tip))
                left[i] = Left::other;
            else if (!put_back(path, changed.base, clean->second, write_back))
                left[i] = Left::stuck;
        }
    std::vector<std::string> stuck;
    std::vector<std::string> others;
    for (std::size_t i = 0; i < writes.paths.size(); ++i)
        if (left[i] == Left::stuck)
            stuck.push_back(writes.paths[i].path);
        else if (left[i] == Left::other)
            others.push_back(writes.paths[i].path);
    std::string said;
    if (!stuck.empty())
        said += fmt::format(
            "; the failed merge left {} half-written in {}: before merging again, remove what is untracked "
            "and "
            "restore what is tracked (`git checkout -- <file>`)",
            text::join(stuck, ", "), worktree.string());
    if (!others.empty())
        said +=
            fmt::format("; {} changed in {} while the merge ran, not to the branch's content: left as it is",
                        text::join(others, ", "), worktree.string());
    return said;
}

Result<MergeOutcome> fast_forward(const fs::path& checkout, std::string_view branch,
                                  std::optional<std::string_view> given_target, const GitEnv& env,
                                  const FileWriter& write_back) {
    const std::string target = given_target ? std::string(*given_target) : default_branch(checkout, env);
    const std::string tip = branch_commit(checkout, branch, env);
    if (tip.empty()) return fail("no branch `{}` in {}", branch, checkout.string());
    const std::string base = branch_commit(checkout, target, env);
    if (tip == base) return MergeAlready{base};
    if (!base.empty() && !TRY(is_ancestor(checkout, base, tip, env))) {
        return refused(fmt::format("`{}` has diverged from `{}`", branch, target),
                       "rebase or merge it in your own checkout first");
    }
    if (auto refusal = TRY(in_progress_refusal(checkout, env))) return *refusal;

    const auto worktree = worktree_with_branch(checkout, target, env);
    if (!worktree) {
        auto moved = run_git(checkout, {"update-ref", fmt::format("refs/heads/{}", target), tip, base}, env);
        if (!moved) {
            return std::unexpected(
                std::move(moved.error()).context(fmt::format("moving {} to {}", target, branch)));
        }
        return MergeDone{base, tip, std::nullopt};
    }
    if (*worktree != checkout) {
        if (auto refusal = TRY(in_progress_refusal(*worktree, env))) return *refusal;
    }
    // What the merge may write, read before it runs, so that what a failed one leaves can be told from
    // what the person has.
    auto writes = merge_writes(*worktree, base, tip, env);
    auto merged = run_merge_command(*worktree, {"merge", "--ff-only", "--quiet", tip}, env);
    if (!merged) {
        std::string detail = merged.error().render();
        if (writes)
            detail += take_back_merge_writes(*worktree, *writes, write_back);
        else
            detail += fmt::format(
                "; what the failed merge wrote could not be told ({}): look at `git status` in {} before "
                "merging again",
                writes.error().render(), worktree->string());
        return refused(fmt::format("{} could not fast-forward", worktree->string()), detail);
    }
    return MergeDone{base, tip, *worktree};
}

}  // namespace

Result<std::optional<std::string>> operation_in_progress(const fs::path& checkout, const GitEnv& env) {
    const fs::path dir = TRY(absolute_git_dir(checkout, env));
    for (const auto& [file, description] : kOperations) {
        std::error_code error;
        if (fs::exists(dir / file, error)) return std::optional<std::string>(description);
        if (error) return fail("looking at {}: {}", (dir / file).string(), error.message());
    }
    return std::optional<std::string>();
}

Result<MergeOutcome> merge_branch(const fs::path& checkout, std::string_view branch,
                                  std::optional<std::string_view> given_target, const GitEnv& env,
                                  const FileWriter& write_back) {
    const std::string target = given_target ? std::string(*given_target) : default_branch(checkout, env);
    const std::string tip = branch_commit(checkout, branch, env);
    if (tip.empty()) return fail("no branch `{}` in {}", branch, checkout.string());
    const std::string base = branch_commit(checkout, target, env);
    if (tip == base) return MergeAlready{base};
    if (!base.empty()) {
        // A merge is decided on a known answer only: git that cannot tell stops it with its words.
        if (TRY(is_ancestor(checkout, tip, base, env))) return MergeAlready{base};
        if (TRY(is_ancestor(checkout, base, tip, env)))
            return fast_forward(checkout, branch, given_target, env, write_back);
    }
    if (auto refusal = TRY(in_progress_refusal(checkout, env))) return *refusal;

    const auto worktree = worktree_with_branch(checkout, target, env);
    if (!worktree) {
        // An older git takes --write-tree for a usage error, which would read as a conflict.
        auto version = TRY(git_version(env));
        if (auto old = too_old(version, kMergeTreeWriteGit,
                               fmt::format("merging `{}` into `{}` without a working tree", branch, target)))
            return fail("{} — update git, or merge with `{}` checked out", *old, target);
        const std::vector<std::string> args = {"merge-tree", "--write-tree", base, tip};
        const std::string conflicts = fmt::format("merging `{}` into `{}` conflicts", branch, target);
        auto output = run_git_output(checkout, args, env);
        if (!output) return refused(conflicts, output.error().render());
        const std::string out = text::decode_lossy(output->out);
        if (!output->status.success()) {
            std::string said(text::trim(text::decode_lossy(output->err)));
            if (said.empty()) said = merge_tree_report(out);
            return refused(conflicts, git_failure(args, said).render());
        }
        const auto lines = text::split(out, '\n');
        const std::string tree = lines.empty() ? std::string() : std::string(text::trim(lines.front()));
        if (tree.empty()) return fail("merge-tree produced no tree merging `{}` into `{}`", branch, target);

        auto sealed = run_git(
            checkout,
            {"commit-tree", tree, "-p", base, "-p", tip, "-m", fmt::format("Merge branch '{}'", branch)},
            env);
        if (!sealed) {
            return std::unexpected(
                std::move(sealed.error()).context(fmt::format("sealing the merge of {}", branch)));
        }
        const std::string merge_commit(text::trim(*sealed));
        auto moved =
            run_git(checkout, {"update-ref", fmt::format("refs/heads/{}", target), merge_commit, base}, env);
        if (!moved) {
            return std::unexpected(std::move(moved.error())
                                       .context(fmt::format("moving {} to the merge of {}", target, branch)));
        }
        return MergeDone{base, merge_commit, std::nullopt};
    }

    if (*worktree != checkout) {
        if (auto refusal = TRY(in_progress_refusal(*worktree, env))) return *refusal;
    }
    auto merged = run_merge_command(*worktree, {"merge", "--no-edit", "--quiet", tip}, env);
    if (!merged) {
        std::string detail = merged.error().render();
        if (auto aborted = abort_our_merge(*worktree, tip, env); !aborted)
            detail += fmt::format(
                "; the merge is still under way in {} and could not be aborted ({}) — run "
                "`git merge --abort` there",
                worktree->string(), aborted.error().render());
        return refused(fmt::format("merging `{}` into `{}` needs a human", branch, target), detail);
    }
    return MergeDone{base, branch_commit(checkout, target, env), *worktree};
}

Status delete_branch(const fs::path& checkout, std::string_view branch, const GitEnv& env) {
    auto out = run_git(checkout, {"branch", "-q", "-D", "--", std::string(branch)}, env);
    if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("deleting {}", branch)));
    return {};
}

}  // namespace velto::git
