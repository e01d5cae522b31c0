#include "run/reap.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "git/ancestry.h"
#include "git/default_branch.h"
#include "records/one_line.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/followups.h"
#include "run/markers.h"
#include "run/outcome.h"
#include "run/run_processes.h"
#include "run/work_clone.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : text::split(text, '\n')) {
        std::string trimmed(text::trim(line));
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    return lines;
}

// The checkout a clone was made from: its origin as set-up wrote it, when that is a local directory.
std::optional<fs::path> clone_source(const SealedClone& clone) {
    auto url = clone_git(clone, {"config", "--get", "remote.origin.url"});
    if (!url) return std::nullopt;
    std::string path(text::trim(*url));
    if (path.starts_with("file://")) path.erase(0, 7);
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return std::nullopt;
    return fs::path(path);
}

// The tips of every branch, remote-tracking branch and tag of the checkout, one "^<id>" line each, as
// `git rev-list --stdin` reads them: any number of them, with no argument-length limit.
Result<std::string> checkout_tips(const fs::path& checkout, const git::GitEnv& env) {
    return git::run_git(
        checkout, {"for-each-ref", "--format=^%(objectname)", "refs/heads", "refs/remotes", "refs/tags"},
        env);
}

// A count git printed, or an error naming what came instead.
Result<std::uint32_t> parse_count(const std::string& printed) {
    std::string count(text::trim(printed));
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9)
        return fail(fmt::format("git printed no count: {}", text::take_chars(count, 80)));
    return static_cast<std::uint32_t>(std::stoul(count));
}

// The commits reachable from the clone's HEAD, branches and tags that are on no branch or tag of its
// checkout (nor of the checkout's origin, as the checkout knows it). A name that does not resolve is an
// error, never a count of 0. The checkout's objects are lent to the
// clone for the count, so its branches read even where they moved on after the clone was made; without a
// checkout, the clone's own view of it stands in.
Result<std::uint32_t> commits_only_here(const SealedClone& clone, bool unborn) {
    std::vector<std::string> args = {"rev-list", "--count", "--stdin", "--branches", "--tags"};
    if (!unborn) args.insert(args.begin() + 3, "HEAD");
    CloneGitExtras extras;
    if (std::optional<fs::path> checkout = clone_source(clone)) {
        auto common = git::git_common_dir(*checkout, clone.env);
        if (!common) return std::unexpected(common.error());
        extras.env.push_back({"GIT_ALTERNATE_OBJECT_DIRECTORIES", (*common / "objects").string()});
        auto tips = checkout_tips(*checkout, clone.env);
        if (!tips) return std::unexpected(tips.error());
        extras.input = std::move(*tips);
    } else {
        args.insert(args.end(), {"--not", "--remotes"});
    }
    auto output = clone_git_output(clone, args, extras);
    if (!output) return std::unexpected(output.error());
    if (output->input_error) return fail(fmt::format("git rev-list: {}", *output->input_error));
    if (!output->status.success())
        return fail(fmt::format("git rev-list failed: {}", text::trim(text::decode_lossy(output->err))));
    return parse_count(text::decode_lossy(output->out));
}

// The entries of the clone's stash (refs/stash and its reflog): work put aside, never on any branch.
Result<std::uint32_t> stash_entries(const SealedClone& clone) {
    auto listed = clone_git(clone, {"stash", "list", "--format=%H"});
    if (!listed) return std::unexpected(listed.error());
    return static_cast<std::uint32_t>(lines_of(*listed).size());
}

// Changes in the clone's work tree against its checked-out commit. A clone that was never checked out
// (set-up ended after the clone) has no index and holds no changes, whatever `git status` makes of it;
// in a clone whose HEAD was never born there is nothing to check out, and any file in its work tree is
// somebody's. A nested repository counts by the commit it is at, never by what its own work tree holds.
Result<bool> has_uncommitted_changes(const SealedClone& clone, bool unborn) {
    bool checked_out = TRY(clone_has(clone, "index"));
    if (!checked_out && !unborn) return false;
    auto status =
        clone_git(clone, {"status", "--porcelain", "--untracked-files=normal", "--ignore-submodules=dirty"});
    if (!status) return std::unexpected(status.error());
    return !text::is_blank(*status);
}

// The clone as velto's git sees it after its run: the seal kept beside it, or, for a clone whose set-up
// never finished (the run's record shows no turn, so nothing but set-up ever had it), the clone as it stands.
// A clone without its seal after a turn is the model's as it left it: velto runs no git there.
Result<SealedClone> kept_clone(const fs::path& clone, const git::GitEnv& env, bool had_turns) {
    std::optional<CloneSeal> seal = TRY(kept_clone_seal(clone));
    if (!seal && had_turns)
        return fail(
            "velto runs no git in {}: the seal set-up kept beside it is missing, and the run had turns there",
            clone.string());
    if (!seal) seal = TRY(read_clone_seal(clone));
    return SealedClone{clone, std::move(*seal), env};
}

// Whether the run got past set-up to a turn, as its record says.
bool had_turns(const records::RunRecord& record) {
    return record.iteration > 0 || !record.turns.empty() || record.claude_pid.has_value();
}

// The same for the run of the directory; an error when its record does not read.
Result<bool> run_had_turns(const fs::path& run_dir) {
    return had_turns(TRY(records::read_run_record(run_dir)));
}

// A reason on one line, whatever git printed (its errors run over several).
std::string reason_line(const Error& error) {
    return records::one_line(error.render(), 300);
}

}  // namespace

namespace {

// Why no git of velto's runs in the clones of a run that is not driven any more: processes of it may still
// be at work there (its driver was killed, they left the assistant's process group). They are ended first;
// none when none is left alive.
std::optional<std::string> run_processes_alive(const fs::path& run_dir) {
    std::string id = run_dir.filename().string();
    if (!records::is_run_id_text(id)) return std::nullopt;
    process::EndedSet ended = end_dead_run_processes(id);
    if (ended.unknown)
        return fmt::format("velto could not tell whether processes of the run are alive: {}", *ended.unknown);
    if (!ended.left.empty())
        return fmt::format("{} process(es) of the run were still alive after SIGKILL", ended.left.size());
    return std::nullopt;
}

// The run's clones: its own directories (a link is never followed) that hold a .git, in name order.
std::vector<fs::path> run_clone_dirs(const fs::path& run_dir) {
    std::vector<fs::path> clones;
    std::error_code ec;
    fs::directory_iterator it(run_dir, ec);
    if (ec) return clones;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        if (!fs::is_directory(fs::symlink_status(it->path(), status_ec))) continue;
        if (!fs::exists(fs::symlink_status(it->path() / ".git", status_ec))) continue;
        clones.push_back(it->path());
    }
    std::sort(clones.begin(), clones.end());
    return clones;
}

// What the clone holds that is found nowhere else. Whatever cannot be told counts as work: the clone is
// kept and `unchecked` says why.
records::UnsavedWork clone_work(const fs::path& clone, const Result<bool>& had_turns,
                                const git::GitEnv& env) {
    records::UnsavedWork work;
    work.clone = clone;
    std::vector<std::string> unknown;
    // The clone's git reads what velto wrote there, whatever the model left in it; a clone that fails
    // its check is not read at all.
    auto sealed = had_turns ? kept_clone(clone, env, *had_turns)
                            : Result<SealedClone>(std::unexpected(had_turns.error()));
    // The model's own files that a velto killed while its git ran there left set aside go back first.
    if (sealed)
        if (auto back = put_back_model_files(*sealed); !back)
            sealed = std::unexpected(std::move(back.error()));
    auto unborn = sealed ? clone_head_unborn(*sealed) : Result<bool>(std::unexpected(sealed.error()));
    if (!unborn) {
        unknown.push_back(reason_line(unborn.error()));
    } else {
        if (auto commits = commits_only_here(*sealed, *unborn))
            work.commits = *commits;
        else
            unknown.push_back(reason_line(commits.error()));
        if (auto stashes = stash_entries(*sealed))
            work.stashes = *stashes;
        else
            unknown.push_back(reason_line(stashes.error()));
        if (auto changes = has_uncommitted_changes(*sealed, *unborn))
            work.uncommitted = *changes;
        else
            unknown.push_back(reason_line(changes.error()));
    }
    work.unchecked = text::join(unknown, "; ");
    return work;
}

}  // namespace

std::vector<records::UnsavedWork> unsaved_clone_work(const fs::path& run_dir, const git::GitEnv& env) {
    std::vector<records::UnsavedWork> found;
    // Where some of the run's processes may still be alive, or velto cannot tell, no git runs in its
    // clones: each is kept, saying why.
    const std::optional<std::string> alive = run_processes_alive(run_dir);
    const std::vector<fs::path> clones = run_clone_dirs(run_dir);
    const Result<bool> had_turns = clones.empty() ? Result<bool>(false) : run_had_turns(run_dir);
    for (const fs::path& clone : clones) {
        if (alive) {
            records::UnsavedWork work;
            work.clone = clone;
            work.unchecked = "velto ran no git there: " + *alive;
            found.push_back(std::move(work));
            continue;
        }
        records::UnsavedWork work = clone_work(clone, had_turns, env);
        if (work.commits > 0 || work.stashes > 0 || work.uncommitted || !work.unchecked.empty())
            found.push_back(std::move(work));
    }
    return found;
}

std::string reaped_task_note(const records::RunRecord& record,
                             const std::vector<records::UnsavedWork>& unsaved) {
    std::vector<std::string> places;
    for (const auto& work : unsaved)
        places.push_back(fmt::format("{} in {}", records::unsaved_reason(work), work.clone.string()));
    return fmt::format("run {} died before its work reached a branch outside its clone: {} (branch {})",
                       record.id, text::join(places, "; "), record.branch);
}

std::optional<std::string> landed_on(const fs::path& home, const records::RunRecord& record,
                                     const git::GitEnv& env) {
    if (!records::is_run_id_text(record.id) || !workspace::is_usable_repo_name(record.repo))
        return std::nullopt;
    const fs::path run_dir = workspace::run_dir(home, record.id);
    const fs::path clone_dir = workspace::run_clone_dir(home, record.id, record.repo);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(clone_dir, ec))) return std::nullopt;
    auto clone = kept_clone(clone_dir, env, had_turns(record));
    if (!clone) return std::nullopt;
    // Without the commit the run started from, what it committed of its own cannot be told.
    std::optional<std::string> base = recorded_run_base(run_dir);
    if (!base) return std::nullopt;
    std::optional<fs::path> checkout = clone_source(*clone);
    if (!checkout) return std::nullopt;
    auto tip = clone_git(*clone, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (!tip) return std::nullopt;
    const std::string head(text::trim(*tip));
    // A HEAD that is the base, or behind it, holds no commit of the run's own: nothing of it landed (a
    // model that reset its branch to where it started). A failing test is no proof of the opposite.
    auto in_clone = [&](const std::vector<std::string>& args) { return clone_git_output(*clone, args); };
    auto behind = git::is_ancestor(in_clone, head, *base);
    if (!behind || *behind) return std::nullopt;
    const std::string branch = git::default_branch(*checkout, env);
    auto contained = git::is_ancestor(*checkout, head, "refs/heads/" + branch, env);
    if (!contained || !*contained) return std::nullopt;
    return branch;
}

Result<tasks::TaskSave> close_landed_task(const fs::path& home, std::string_view repo,
                                          const tasks::Task& task, const records::RunRecord& run,
                                          const SaveTask& save) {
    // The memory first: a kill before the task is saved leaves the task to the next finder, which records
    // the run again without counting it twice.
    tasks::record_task_outcome(home, repo, task.id, run);
    return tasks::change_task(
        home, repo, task, [&run](tasks::Task& mine) { tasks::settle_landed_task(mine, run); }, save);
}

namespace {

// The run's task, while its `run` is this run (a later run may have taken it since), whatever its status;
// none when it is not, or no file carries it any more. A file that carries it but does not read is an error:
// the task is settled once it is mended.
Result<std::optional<tasks::Task>> task_of_run(const fs::path& home, const records::RunRecord& record) {
    if (record.task.empty()) return std::optional<tasks::Task>();
    std::optional<tasks::Task> task = TRY(tasks::read_task_now(home, record.repo, record.task));
    if (!task)
        records::append_run_log(workspace::run_dir(home, record.id),
                                fmt::format("task {} was deleted — it stays deleted", record.task));
    else if (task->run != record.id)
        task.reset();
    return task;
}

// The reaped run's task, when it is still this run's and still `doing` (an earlier sweep may have settled
// it already).
Result<std::optional<tasks::Task>> task_left_doing(const fs::path& home, const records::RunRecord& record) {
    std::optional<tasks::Task> task = TRY(task_of_run(home, record));
    if (task && task->status != tasks::TaskStatus::Doing) task.reset();
    return task;
}

// Hands the reaped run's task on as any failed run's: its attempt counted in its file and its memory,
// `done` when the run's work landed, `blocked` with a note naming the clone when the clone holds work found
// nowhere else, otherwise as the outcome table has it for a failed run.
Status settle_reaped_task(const fs::path& home, const records::RunRecord& record,
                          const std::vector<records::UnsavedWork>& unsaved, bool landed,
                          const SaveTask& save) {
    std::optional<tasks::Task> task =
        TRY_CTX(task_left_doing(home, record), fmt::format("settling task {}", record.task));
    if (!task) return {};
    if (landed) {
        auto saved = close_landed_task(home, record.repo, *task, record, save);
        if (!saved)
            return std::unexpected(
                std::move(saved.error()).context(fmt::format("settling task {}", task->id)));
        return {};
    }
    tasks::record_task_outcome(home, record.repo, task->id, record);
    const bool block = !unsaved.empty();
    auto saved = tasks::change_task(
        home, record.repo, *task,
        [&](tasks::Task& mine) {
            tasks::settle_run_outcome(home, record.repo, mine, record, false, record.final_text, false,
                                      false);
            if (block) {
                mine.status = tasks::TaskStatus::Blocked;
                mine.note = reaped_task_note(record, unsaved);
            }
        },
        save);
    if (!saved)
        return std::unexpected(
            std::move(saved.error())
                .context(fmt::format("{} task {}", block ? "blocking" : "settling", task->id)));
    if (saved->left == tasks::SaveLeft::Deleted)
        records::append_run_log(workspace::run_dir(home, record.id), tasks::describe_task_save(*saved));
    return {};
}

// Files the proposals of the run's final text that its record does not name yet; those that cannot be
// filed now are owed, as a finished run's are.
Status file_owed_proposals(const fs::path& home, records::RunRecord& record) {
    if (!record.next_filed.empty()) return {};
    const fs::path dir = workspace::run_dir(home, record.id);
    std::size_t unfiled = 0;
    record.next_filed = file_next_proposals(home, record.repo, dir, record, record.final_text, &unfiled);
    if (unfiled > 0) TRY(files::write_file(dir / std::string(records::kFollowUpsPendingFile), ""));
    return {};
}

// What a driver killed after its final record did not live to do: the run in its task's memory, the
// task's new status as the driver had settled it (while the task is still `doing`: a driver killed after
// saving it left it settled), and the subtasks the run owes while the task is still this run's and not
// closed; then the proposals.
Status finish_outcome(const fs::path& home, records::RunRecord& record, const SaveTask& save) {
    const fs::path dir = workspace::run_dir(home, record.id);
    const fs::path flag = records::own_run_file(dir, records::kOutcomePendingFile);
    auto text = files::read_file(flag);
    if (!text) return std::unexpected(std::move(text.error()));
    std::optional<OwedOutcome> owed = parse_owed_outcome(*text);
    if (!owed) return fail("{} does not say how the run ended", flag.string());
    if (!record.task.empty() && !task_deleted(home, record.repo, record.task))
        tasks::record_task_outcome(home, record.repo, record.task, record);
    std::optional<tasks::Task> task =
        TRY_CTX(task_of_run(home, record), fmt::format("settling task {}", record.task));
    if (task) {
        if (task->status == tasks::TaskStatus::Doing) {
            auto saved =
                tasks::apply_run_outcome(home, record.repo, *task, record, owed->passed, record.final_text,
                                         owed->subtask_lines, owed->merged, save, owed->work_kept);
            if (!saved)
                return std::unexpected(
                    std::move(saved.error()).context(fmt::format("settling task {}", task->id)));
            if (saved->left == tasks::SaveLeft::Deleted) {
                records::append_run_log(dir, tasks::describe_task_save(*saved));
                return file_owed_proposals(home, record);
            }
            *task = std::move(saved->task);
        }
        // Those a driver killed while filing them had filed are found and named again, not filed twice.
        if (owed->subtask_lines)
            record.subtasks_filed =
                file_subtasks(home, record.repo, dir, record, *task, subtask_lines(record.final_text));
    }
    return file_owed_proposals(home, record);
}

}  // namespace

std::vector<std::string> reap_stale_runs(const fs::path& home, const git::GitEnv& env,
                                         std::vector<std::string>* problems, const SaveTask& save) {
    std::vector<std::string> unwritten;
    records::SweepOptions options;
    options.unsaved = [&env](const fs::path& run_dir) { return unsaved_clone_work(run_dir, env); };
    options.reports_dir = workspace::reports_dir(home);
    options.problems = &unwritten;
    options.settle = [&home, &env, &save](records::RunRecord& record,
                                          const std::vector<records::UnsavedWork>& unsaved) -> Status {
        if (!workspace::is_usable_repo_name(record.repo)) return {};
        // A reaped run never saw its end, so it is failed whatever happened; when its work landed on the
        // default branch (an auto-merge its driver did not live to record, or by hand) the detail says so
        // and its task is done, not run again.
        std::optional<std::string> landed = unsaved.empty() ? landed_on(home, record, env) : std::nullopt;
        if (landed) record.detail = fmt::format("{}; its work landed on {}", records::kStaleDetail, *landed);
        // The follow-ups its last words proposed are filed as a finished run's are (a driver killed after
        // filing them finds them open already, and they are not filed twice).
        TRY(file_owed_proposals(home, record));
        TRY(settle_reaped_task(home, record, unsaved, landed.has_value(), save));
        // The task is settled as a failed run's: an outcome the driver had settled before it was killed
        // is not owed any more.
        std::error_code ec;
        fs::remove(records::own_run_file(workspace::run_dir(home, record.id), records::kOutcomePendingFile),
                   ec);
        return {};
    };
    options.outcome = [&home, &save](records::RunRecord& record) -> Status {
        if (!workspace::is_usable_repo_name(record.repo)) return {};
        return finish_outcome(home, record, save);
    };
    options.follow_ups = [&home](records::RunRecord& record) -> Status {
        if (!workspace::is_usable_repo_name(record.repo)) return {};
        std::size_t unfiled = 0;
        // Those filed before are found and named again, with the ones filed now, in line order.
        record.next_filed = file_next_proposals(home, record.repo, workspace::run_dir(home, record.id),
                                                record, record.final_text, &unfiled);
        if (unfiled > 0) return fail("{} NEXT: proposal(s) could not be filed", unfiled);
        return {};
    };
    auto reaped = records::sweep_stale_runs(workspace::runs_dir(home), options);
    for (const std::string& line : unwritten)
        log::warn(log::target::velto_cli, fmt::format("stale sweep: {}", line));
    if (problems) problems->insert(problems->end(), unwritten.begin(), unwritten.end());
    return reaped;
}

std::size_t strip_old_runs(const fs::path& home, std::size_t keep, const git::GitEnv& env,
                           std::vector<records::KeptClone>* kept) {
    auto probe = [&env](const fs::path& run_dir) { return unsaved_clone_work(run_dir, env); };
    return records::strip_finished_runs(workspace::runs_dir(home), keep, probe, kept);
}

}  // namespace velto::run
