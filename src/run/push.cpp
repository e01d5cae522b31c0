#include "run/push.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "git/ancestry.h"
#include "git/forge.h"
#include "git/runner.h"
#include "records/one_line.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/commit_count.h"
#include "run/context.h"
#include "run/work_clone.h"

namespace velto::run {

namespace {

std::string short_commit(std::string_view commit) {
    return std::string(commit.substr(0, 12));
}

}  // namespace

namespace {

// A push sends the refspec it is given and nothing more, whatever push.followTags and push.recurseSubmodules
// say.
constexpr const char* kNoTags = "--no-follow-tags";
constexpr const char* kNoSubmodules = "--recurse-submodules=no";

// What the full ref name holds in the clone: its object name, or an empty text when there is no such ref.
// The files answer where they can; git otherwise.
Result<std::string> clone_ref_object(const RunContext& context, const std::string& ref) {
    if (auto clone = sealed_clone(context))
        if (auto known = clone_ref_from_files(*clone, ref)) return *known;
    auto listed = run_clone_git(context, {"for-each-ref", "--format=%(objectname) %(refname)", ref});
    if (!listed) return std::unexpected(std::move(listed.error()).context(fmt::format("reading {}", ref)));
    for (std::string_view line : text::split(*listed, '\n')) {
        auto blank = line.find(' ');
        if (blank != std::string_view::npos && line.substr(blank + 1) == ref)
            return std::string(line.substr(0, blank));
    }
    return std::string();
}

// What the checkout's run branch holds as far as this run knows: what its own last push left there, else
// what set-up found there (empty when the checkout had no such branch). Never the clone's remote-tracking
// ref, which a fetch by the model moves.
std::string expected_checkout_commit(const RunContext& context) {
    return context.pushed_commit ? *context.pushed_commit : context.lease;
}

// The commits that pushing `work` would take off the checkout's branch, which holds `expected` (on it, not
// in the work's history), newest first: its tip leads, as a topological order puts every commit before its
// parents. Empty when the branch is missing or nothing would be lost; an error when git cannot tell.
Result<std::vector<std::string>> commits_push_replaces(const RunContext& context, const std::string& expected,
                                                       const std::string& work) {
    if (expected.empty()) return std::vector<std::string>{};
    std::string listed = TRY(
        run_clone_git(context, {"rev-list", "--topo-order", "--ignore-missing", expected, "--not", work}));
    std::vector<std::string> commits;
    for (std::string& line : text::split(listed, '\n'))
        if (!text::is_blank(line)) commits.emplace_back(text::trim(line));
    return commits;
}

// Warns when the push replaced commits that are neither on the default branch (this run was built on it)
// nor in this run's history: nothing but the checkout's reflog holds them any more.
void warn_if_work_replaced(const RunContext& context, const std::vector<std::string>& replaced) {
    if (replaced.empty()) return;
    const std::string& earlier = replaced.front();
    records::append_run_warning(
        context.run_dir,
        fmt::format(
            "pushing {} replaced {} commit(s) there that are on neither the default branch nor this run "
            "(the branch was at {}) — get them back with `git -C {} branch <name> {}`",
            context.record.branch, replaced.size(), earlier, text::shell_word(context.checkout_dir.string()),
            earlier));
}

// Where the clone's HEAD is: "branch `<name>`" or "a detached HEAD"; none when it is on the run branch; an
// error when git cannot tell.
Result<std::optional<std::string>> head_elsewhere(const RunContext& context) {
    // The usual answer is in the file; git is asked only for anything else.
    const std::string own = fmt::format("refs/heads/{}", context.record.branch);
    auto clone = sealed_clone(context);
    if (auto file = clone ? clone_head_text(*clone) : std::nullopt;
        file && text::trim(*file) == "ref: " + own)
        return std::nullopt;
    const std::vector<std::string> args = {"symbolic-ref", "-q", "HEAD"};
    auto named = TRY(run_clone_git_output(context, args));
    // With -q, git says a HEAD that is no symbolic ref by its exit status 1 alone.
    if (named.status.code == 1 && text::is_blank(text::decode_lossy(named.err)))
        return std::optional<std::string>("a detached HEAD");
    if (!named.status.success())
        return std::unexpected(git::git_failure(args, text::trim(text::decode_lossy(named.err))));
    std::string ref(text::trim(text::decode_lossy(named.out)));
    if (ref == own) return std::nullopt;
    constexpr std::string_view heads = "refs/heads/";
    std::string_view name = ref;
    if (name.starts_with(heads)) name.remove_prefix(heads.size());
    return std::optional<std::string>(fmt::format("branch `{}`", name));
}

// Whether `older` is `newer` or one of its ancestors, asked in the clone.
Result<bool> clone_is_ancestor(const RunContext& context, const std::string& older,
                               const std::string& newer) {
    return git::is_ancestor(
        [&](const std::vector<std::string>& args) { return run_clone_git_output(context, args); }, older,
        newer);
}

// What the run's work is, of the clone's HEAD and its run branch: the commit to push, or why there is
// none to push (`kept`, naming where the work stays). No commit and no reason: the run has no work.
struct RunWork {
    std::optional<std::string> commit;
    std::string kept;
    bool behind_branch = false;  // the work is the run branch, which HEAD was left behind
    // Without a commit to push: the commits whose history above the base stays in the clone, when more
    // than HEAD holds it (HEAD and the run branch diverged).
    std::vector<std::string> stays{};
};

// The work, `behind` the run branch or not, when it descends from the run's base; else why there is none.
RunWork work_on_base(const RunContext& context, const std::string& work, bool behind) {
    const std::string& base = *context.base;
    const std::string clone = context.clone_dir.string();
    if (work == base) return {work, {}, behind};
    auto descends = clone_is_ancestor(context, base, work);
    if (!descends)
        return {std::nullopt,
                fmt::format("whether {} descends from the run's base {} could not be told ({}) "
                            "— nothing was pushed; the work stays in {}",
                            short_commit(work), short_commit(base), descends.error().render(), clone)};
    if (!*descends)
        return {std::nullopt,
                fmt::format("the clone's HEAD is at {}, which does not descend from the run's base {} — "
                            "nothing was pushed; the work stays in {}",
                            short_commit(work), short_commit(base), clone)};
    return {work, {}, behind};
}

RunWork choose_work(const RunContext& context) {
    const std::string& branch = context.record.branch;
    const std::string clone = context.clone_dir.string();
    if (context.head_unread)
        return {std::nullopt, fmt::format("the clone's HEAD could not be read before the last gate ({}) — "
                                          "nothing was pushed; the work stays in {}",
                                          *context.head_unread, clone)};
    // HEAD as the gate judged it (else as it is now), and the run branch as it is now.
    std::optional<std::string> head = context.judged_commit;
    if (!head) {
        auto now = run_head_commit(context);
        if (!now)
            return {std::nullopt,
                    fmt::format("the clone's HEAD could not be read ({}) — nothing was pushed; the "
                                "work stays in {}",
                                now.error().render(), clone)};
        head = std::move(*now);
    }
    auto tip = clone_ref_object(context, fmt::format("refs/heads/{}", branch));
    if (!tip)
        return {std::nullopt, fmt::format("{} could not be read in the clone ({}) — the work stays in {}",
                                          branch, tip.error().render(), clone)};
    std::string work;
    if (!head || tip->empty() || *head == *tip) {
        if (!head && tip->empty())
            return {std::nullopt, fmt::format("the clone's HEAD names no commit and it has no branch {} — "
                                              "whatever the run made stays in {}",
                                              branch, clone)};
        work = head ? *head : *tip;
    } else {
        // One descends from the other: the descendant is the work. Neither: they diverged.
        auto tip_under_head = clone_is_ancestor(context, *tip, *head);
        auto head_under_tip = tip_under_head && !*tip_under_head ? clone_is_ancestor(context, *head, *tip)
                                                                 : Result<bool>(false);
        if (!tip_under_head || !head_under_tip) {
            const Error& error = !tip_under_head ? tip_under_head.error() : head_under_tip.error();
            return {
                std::nullopt,
                fmt::format("whether HEAD ({}) and {} ({}) hold one line of work could not be told ({}) — "
                            "nothing was pushed; both stay in {}",
                            short_commit(*head), branch, short_commit(*tip), error.render(), clone)};
        }
        if (!*tip_under_head && !*head_under_tip)
            return {std::nullopt,
                    fmt::format("the clone's HEAD ({}) and {} ({}) have diverged — nothing was pushed; both "
                                "stay in {}",
                                short_commit(*head), branch, short_commit(*tip), clone),
                    false,
                    {*head, *tip}};
        work = *tip_under_head ? *head : *tip;
    }
    return work_on_base(context, work, !head || work != *head);
}

// A commit above the base that the clone's HEAD or one of its branches holds and no branch outside it
// does: not in `pushed` (the commit that reached the checkout, when one did), not on a remote-tracking
// branch. None when there is no such commit; an error when git cannot tell. (Tags are the checkout's,
// copied by the clone, which may name commits on no branch.)
Result<std::optional<std::string>> commit_left_in_clone(const RunContext& context,
                                                        const std::optional<std::string>& pushed) {
    std::vector<std::string> args{"rev-list", "-n", "1", "HEAD", "--branches", "--not", *context.base};
    if (pushed) args.push_back(*pushed);
    args.push_back("--remotes");
    std::string out = TRY(run_clone_git(context, args));
    std::string_view commit = text::trim(out);
    if (commit.empty()) return std::optional<std::string>();
    return std::optional<std::string>(commit);
}

// The commits from the base up to `work`; none when git cannot count them.
std::optional<std::uint32_t> count_up_to(RunContext& context, const std::string& work) {
    if (work == *context.base) return 0u;
    if (auto known = known_count(context, work)) return *known;
    auto counted = count_above_base(context, {work});
    if (!counted) return std::nullopt;
    return *counted;
}

// The last line git wrote on its standard error, as its own words for a push that did not land.
std::string git_said(const process::Output& output) {
    std::string said(text::trim(text::decode_lossy(output.err)));
    if (said.empty()) return "git said nothing";
    return fmt::format("git said: {}", text::join(text::split(said, '\n'), " | "));
}

// Runs one push from the clone; git's failure as an error, its words on success.
Result<process::Output> push_from_clone(const RunContext& context, std::vector<std::string> args) {
    auto output = TRY(run_clone_git_output(context, args));
    if (!output.status.success())
        return fail(git::git_failure(args, text::trim(text::decode_lossy(output.err))));
    return output;
}

// What the checkout's run branch holds now, read in the checkout itself as a commit the checkout has
// (empty when it has no such branch, or the branch names an object it lacks); an error when git fails
// otherwise.
Result<std::string> checkout_branch_commit(const RunContext& context, const std::string& ref) {
    const std::uint64_t before = process::children_started();
    const std::vector<std::string> args = {"rev-parse", "--verify", "-q", ref + "^{commit}"};
    auto named = git::run_git_output(context.checkout_dir, args, context.git_env);
    if (context.clone_quiet) carry_quiet(*context.clone_quiet, before);
    if (!named) return std::unexpected(std::move(named.error()));
    if (named->status.success()) return std::string(text::trim(text::decode_lossy(named->out)));
    if (named->status.code == 1 && text::is_blank(text::decode_lossy(named->err))) return std::string();
    return std::unexpected(git::git_failure(args, text::trim(text::decode_lossy(named->err))));
}

// What the remote's run branch holds now, as the remote answers (empty when it has none).
Result<std::string> remote_branch_commit(const RunContext& context, const std::string& url,
                                         const std::string& ref) {
    auto listed = TRY(git::retry_transient(
        [&] {
            return run_clone_git(context, {"ls-remote", "--", url, ref});
        },
        context.git_env.sleep));
    for (std::string_view line : text::split(listed, '\n')) {
        auto tab = line.find('\t');
        if (tab != std::string_view::npos && line.substr(tab + 1) == ref)
            return std::string(line.substr(0, tab));
    }
    return std::string();
}

}  // namespace

namespace {

void log_line(const RunContext& context, const std::string& line) {
    records::append_run_log(context.run_dir, line);
}

// Says where the run's work stays when it did not all reach a branch outside the clone.
void keep(RunContext& context, std::string where) {
    log_line(context, where);
    context.work_kept = std::move(where);
}

// Work on some ref of the clone that nothing pushed carries out of it (a branch the model made aside).
void check_nothing_left(RunContext& context, const std::optional<std::string>& pushed) {
    auto left = commit_left_in_clone(context, pushed);
    if (!left)
        keep(context,
             fmt::format("whether the clone holds commits found nowhere else could not be told ({}) — it "
                         "stays in {}",
                         left.error().render(), context.clone_dir.string()));
    else if (*left)
        keep(context,
             fmt::format("commits above the run's base (such as {}) reached no branch outside the clone — "
                         "they stay in {}",
                         short_commit(**left), context.clone_dir.string()));
}

// Nothing is pushed: the commits counted are those that stay, HEAD's as after every turn, and the run
// branch's too where the two diverged. A count that fails leaves the last one, and says so.
void count_staying(RunContext& context, const std::vector<std::string>& stays, std::string where) {
    auto counted = stays.empty() ? count_run_commits(context) : count_above_base(context, stays);
    if (counted)
        context.record.commits = *counted;
    else
        where += fmt::format(" (the commits could not be counted: {})", counted.error().render());
    keep(context, std::move(where));
}

// The run branch takes the work when the model left it elsewhere (HEAD on another branch or detached
// ahead of it); a HEAD left behind the branch leaves the branch as it is. False when nothing is pushed.
[[nodiscard]] bool put_work_on_branch(RunContext& context, const RunWork& work) {
    const std::string& branch = context.record.branch;
    if (work.behind_branch) {
        log_line(context, fmt::format("the model left HEAD behind {}: {} ({}) is the work", branch, branch,
                                      short_commit(*work.commit)));
        return true;
    }
    auto elsewhere = head_elsewhere(context);
    if (!elsewhere) {
        keep(context,
             fmt::format("where the clone's HEAD is could not be told ({}) — nothing was pushed; the work "
                         "stays in {}",
                         elsewhere.error().render(), context.clone_dir.string()));
        return false;
    }
    if (!*elsewhere) return true;
    log_line(context, fmt::format("the model left its work on {}, not on {}: {} takes it ({})", **elsewhere,
                                  branch, branch, short_commit(*work.commit)));
    if (auto moved =
            run_clone_git(context, {"update-ref", fmt::format("refs/heads/{}", branch), *work.commit});
        !moved) {
        keep(context,
             fmt::format("{} could not be moved to the work ({}) — nothing was pushed; the work stays in {}",
                         branch, moved.error().render(), context.clone_dir.string()));
        return false;
    }
    return true;
}

// Pushes `work` to the checkout's run branch, leased at what this run expects there, and reads it back.
// False when it did not land.
[[nodiscard]] bool push_to_checkout(RunContext& context, const std::string& work) {
    const std::string& branch = context.record.branch;
    const std::string ref = fmt::format("refs/heads/{}", branch);
    const std::string expected = expected_checkout_commit(context);
    auto replaced = commits_push_replaces(context, expected, work);
    if (!replaced) {
        keep(context, fmt::format("what the push would replace on {} in {} could not be told ({}) — nothing "
                                  "was pushed; the work stays in {}",
                                  branch, context.checkout_dir.string(), replaced.error().render(),
                                  context.clone_dir.string()));
        return false;
    }
    auto failed = [&](const std::string& why) {
        log_line(context, fmt::format("push failed: {}", why));
        keep(context,
             fmt::format("the push to {} failed ({}): the run's {} commit(s) are in {} (branch {} at {})",
                         context.checkout_dir.string(), records::one_line(why, 300), context.record.commits,
                         context.clone_dir.string(), branch, short_commit(work)));
        return false;
    };
    auto pushed = push_from_clone(
        context, {"push", fmt::format("--force-with-lease={}:{}", ref, expected), kNoTags, kNoSubmodules,
                  "--", context.checkout_dir.string(), fmt::format("{}:{}", work, ref)});
    if (!pushed) return failed(pushed.error().render());
    // Pushed is what the checkout holds, read there as a commit it has.
    auto landed = checkout_branch_commit(context, ref);
    if (!landed)
        return failed(fmt::format("{} on {} could not be read back ({}) ({})", branch,
                                  context.checkout_dir.string(), landed.error().render(), git_said(*pushed)));
    if (*landed != work)
        return failed(fmt::format("{} holds {} on {}, not the {} sent ({})", context.checkout_dir.string(),
                                  landed->empty() ? std::string("nothing") : short_commit(*landed), branch,
                                  short_commit(work), git_said(*pushed)));
    context.record.pushed = true;
    context.pushed_commit = work;
    log_line(context, fmt::format("pushed {} ({} commits)", branch, context.record.commits));
    warn_if_work_replaced(context, *replaced);
    return true;
}

// Pushes `work` to the push remote's run branch, with retries after transient failures, and reads it back.
void push_to_remote(RunContext& context, const std::string& url, const std::string& work) {
    const std::string& branch = context.record.branch;
    const std::string ref = fmt::format("refs/heads/{}", branch);
    const std::string refspec = fmt::format("{}:{}", work, ref);
    auto remote = git::retry_transient(
        [&]() -> Result<std::string> {
            auto output =
                push_from_clone(context, {"push", "--force", kNoTags, kNoSubmodules, "--", url, refspec});
            if (!output) return std::unexpected(std::move(output.error()));
            return git_said(*output);
        },
        context.git_env.sleep);
    if (!remote) {
        log_line(context, git::hide_url_credentials(
                              fmt::format("remote push failed: {}", remote.error().render()), url));
        return;
    }
    auto there = remote_branch_commit(context, url, ref);
    if (!there || *there != work) {
        std::string holds = !there           ? fmt::format("could not be read ({})", there.error().render())
                            : there->empty() ? "holds nothing on " + branch
                                             : fmt::format("holds {} on {}", short_commit(*there), branch);
        log_line(context, git::hide_url_credentials(
                              fmt::format("remote push failed: {} {}, not the {} sent ({})",
                                          git::mask_url_credentials(url), holds, short_commit(work), *remote),
                              url));
        return;
    }
    context.record.remote_pushed = true;
    log_line(context, fmt::format("pushed {} to {}", branch, git::mask_url_credentials(url)));
}

}  // namespace

void push_run_branch(RunContext& context) {
    if (!context.base) return;
    RunWork work = choose_work(context);
    if (!work.commit) {
        count_staying(context, work.stays, work.kept);
        return;
    }
    auto counted = count_up_to(context, *work.commit);
    if (!counted) {
        count_staying(
            context, {},
            fmt::format(
                "the commits up to {} could not be counted — nothing was pushed; the work stays in {}",
                short_commit(*work.commit), context.clone_dir.string()));
        return;
    }
    context.record.commits = *counted;
    if (context.record.commits == 0) {
        check_nothing_left(context, std::nullopt);
        return;
    }
    // Every push names the commit and the branch in full and sends nothing else (no tags, no submodules),
    // the lease names the branch too with the commit it expects, and the checkout is named by its path; the
    // clone's config is velto's own again (run_clone_git), so no setting the model wrote decides anything.
    if (!put_work_on_branch(context, work) || !push_to_checkout(context, *work.commit)) return;
    check_nothing_left(context, *work.commit);
    if (context.settings.push_remote) push_to_remote(context, *context.settings.push_remote, *work.commit);
}

}  // namespace velto::run
