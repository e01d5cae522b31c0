#include "run/push.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "git/forge.h"
#include "git/runner.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/context.h"
#include "run/work_clone.h"

namespace velto::run {

namespace {

// The count of the run's commits up to `head` where it is known without git: none at the base, and the
// last count while HEAD stays where that count was made.
std::optional<std::uint32_t> known_count(const RunContext& context, std::string_view head) {
    if (head == *context.base) return 0;
    if (context.counted_range == fmt::format("{}..{}", *context.base, head)) return context.counted_commits;
    return std::nullopt;
}

// What the clone's files say HEAD names, read through the clone's check.
std::optional<std::string> head_from_files(const RunContext& context) {
    auto clone = sealed_clone(context);
    return clone ? clone_head_from_files(*clone) : std::nullopt;
}

std::string short_commit(std::string_view commit) {
    return std::string(commit.substr(0, 12));
}

}  // namespace

std::optional<std::string> run_head_commit(const RunContext& context) {
    if (auto head = head_from_files(context)) return head;
    auto named = run_clone_git(context, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (!named) return std::nullopt;
    std::string commit(text::trim(*named));
    if (commit.empty()) return std::nullopt;
    return commit;
}

std::uint32_t count_run_commits(RunContext& context) {
    if (!context.base) return 0;
    // The commit the gate judged, else HEAD as the files name it; read before git counts: should HEAD move
    // meanwhile, the next count sees another commit and asks again.
    std::optional<std::string> head =
        context.judged_commit ? context.judged_commit : head_from_files(context);
    std::optional<std::string> range;
    if (head) {
        if (auto known = known_count(context, *head)) return *known;
        range = fmt::format("{}..{}", *context.base, *head);
    }
    context.counted_range.reset();
    auto out = run_clone_git(
        context, {"rev-list", "--count", fmt::format("{}..{}", *context.base, head ? *head : "HEAD")});
    if (!out) return 0;
    std::string_view digits = text::trim(*out);
    std::uint32_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    context.counted_range = std::move(range);
    context.counted_commits = count;
    return count;
}

void count_commit_made_on(RunContext& context, std::string_view parent) {
    if (!context.base) return;
    auto before = known_count(context, parent);
    if (!before) return;
    auto clone = sealed_clone(context);
    auto made = clone ? clone_commit_made_on(*clone, parent) : std::nullopt;
    if (!made) return;
    context.counted_range = fmt::format("{}..{}", *context.base, *made);
    context.counted_commits = *before + 1;
}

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
// what the clone was made with (empty when the checkout had no such branch). The clone's remote-tracking ref
// is read by its name, so no fetch setting of the clone can make another ref answer.
Result<std::string> expected_checkout_commit(const RunContext& context) {
    if (context.pushed_commit) return *context.pushed_commit;
    return clone_ref_object(context, fmt::format("refs/remotes/origin/{}", context.record.branch));
}

// The commits that pushing `work` would take off the checkout's branch, which holds `expected` (on it, not
// in the work's history), newest first: its tip leads, as a topological order puts every commit before its
// parents. Empty when the branch is missing or nothing would be lost.
std::vector<std::string> commits_push_replaces(const RunContext& context, const std::string& expected,
                                               const std::string& work) {
    if (expected.empty()) return {};
    auto listed =
        run_clone_git(context, {"rev-list", "--topo-order", "--ignore-missing", expected, "--not", work});
    std::vector<std::string> commits;
    if (!listed) return commits;
    for (std::string& line : text::split(*listed, '\n'))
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

// Where the clone's HEAD is: "branch `<name>`" or "a detached HEAD"; none when it is on the run branch.
std::optional<std::string> head_elsewhere(const RunContext& context) {
    // The usual answer is in the file; git is asked only for anything else.
    const std::string own = fmt::format("refs/heads/{}", context.record.branch);
    auto clone = sealed_clone(context);
    if (auto file = clone ? clone_head_text(*clone) : std::nullopt;
        file && text::trim(*file) == "ref: " + own)
        return std::nullopt;
    auto named = run_clone_git(context, {"symbolic-ref", "-q", "HEAD"});
    if (!named) return std::string("a detached HEAD");
    std::string ref(text::trim(*named));
    if (ref == own) return std::nullopt;
    constexpr std::string_view heads = "refs/heads/";
    std::string_view name = ref;
    if (name.starts_with(heads)) name.remove_prefix(heads.size());
    return fmt::format("branch `{}`", name);
}

// Whether `commit` descends from the run's base (is it or has it among its ancestors).
Result<bool> descends_from_base(const RunContext& context, const std::string& commit) {
    std::vector<std::string> args{"merge-base", "--is-ancestor", *context.base, commit};
    auto output = TRY(run_clone_git_output(context, args));
    if (output.status.code == 0) return true;
    if (output.status.code == 1) return false;
    return fail(git::git_failure(args, text::trim(text::decode_lossy(output.err))));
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

// What the checkout's run branch holds now, read in the checkout itself (empty when it has none).
std::string checkout_branch_commit(const RunContext& context, const std::string& ref) {
    auto named = git::run_git(context.checkout_dir, {"rev-parse", "--verify", "-q", ref}, context.git_env);
    return named ? std::string(text::trim(*named)) : std::string();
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

void push_run_branch(RunContext& context) {
    auto log = [&](const std::string& line) { records::append_run_log(context.run_dir, line); };
    const std::string& branch = context.record.branch;

    context.record.commits = count_run_commits(context);
    if (context.record.commits == 0) return;

    // What is pushed is the commit the gate judged (HEAD, when no gate has judged one), wherever the model
    // left HEAD: when it descends from the run's base it is the run's work and becomes the run branch.
    std::optional<std::string> work =
        context.judged_commit ? context.judged_commit : run_head_commit(context);
    if (!work) {
        log("push failed: the clone's HEAD names no commit");
        return;
    }
    auto descends = descends_from_base(context, *work);
    if (!descends) {
        log(fmt::format("push failed: {}", descends.error().render()));
        return;
    }
    const std::string ref = fmt::format("refs/heads/{}", branch);
    if (!*descends) {
        log(fmt::format(
            "nothing pushed: the clone's HEAD is at {}, which does not descend from the run's base "
            "{} — the work stays in {}",
            short_commit(*work), short_commit(*context.base), context.clone_dir.string()));
        return;
    }
    if (auto elsewhere = head_elsewhere(context)) {
        log(fmt::format("the model left its work on {}, not on {}: {} takes it ({})", *elsewhere, branch,
                        branch, short_commit(*work)));
        if (auto moved = run_clone_git(context, {"update-ref", ref, *work}); !moved) {
            log(fmt::format("push failed: {}", moved.error().render()));
            return;
        }
    }

    // Every push names the commit and the branch in full and sends nothing else (no tags, no submodules),
    // the lease names the branch too with the commit it expects, and the checkout is named by its path; the
    // clone's config is velto's own again (run_clone_git), so no setting the model wrote decides anything.
    const std::string refspec = fmt::format("{}:{}", *work, ref);
    auto expected = expected_checkout_commit(context);
    if (!expected) {
        log(fmt::format("push failed: {}", expected.error().render()));
        return;
    }
    std::vector<std::string> replaced = commits_push_replaces(context, *expected, *work);
    auto pushed =
        push_from_clone(context, {"push", fmt::format("--force-with-lease={}:{}", ref, *expected), kNoTags,
                                  kNoSubmodules, "--", context.checkout_dir.string(), refspec});
    if (!pushed) {
        log(fmt::format("push failed: {}", pushed.error().render()));
        return;
    }
    // Pushed is what the checkout holds, read there.
    if (std::string landed = checkout_branch_commit(context, ref); landed != *work) {
        log(fmt::format("push failed: {} holds {} on {}, not the {} sent ({})", context.checkout_dir.string(),
                        landed.empty() ? std::string("nothing") : short_commit(landed), branch,
                        short_commit(*work), git_said(*pushed)));
        return;
    }
    context.record.pushed = true;
    context.pushed_commit = *work;
    log(fmt::format("pushed {} ({} commits)", branch, context.record.commits));
    if (auto kept = record_run_pushed(context.run_dir, *work); !kept)
        // `velto merge` then tells the run's work by its base alone.
        log(fmt::format("the pushed commit could not be noted: {}", kept.error().render()));
    warn_if_work_replaced(context, replaced);

    if (!context.settings.push_remote) return;
    const std::string& url = *context.settings.push_remote;
    auto remote = git::retry_transient(
        [&]() -> Result<std::string> {
            auto output =
                push_from_clone(context, {"push", "--force", kNoTags, kNoSubmodules, "--", url, refspec});
            if (!output) return std::unexpected(std::move(output.error()));
            return git_said(*output);
        },
        context.git_env.sleep);
    if (!remote) {
        log(git::hide_url_credentials(fmt::format("remote push failed: {}", remote.error().render()), url));
        return;
    }
    auto there = remote_branch_commit(context, url, ref);
    if (!there || *there != *work) {
        std::string holds = !there           ? fmt::format("could not be read ({})", there.error().render())
                            : there->empty() ? "holds nothing on " + branch
                                             : fmt::format("holds {} on {}", short_commit(*there), branch);
        log(git::hide_url_credentials(
            fmt::format("remote push failed: {} {}, not the {} sent ({})", git::mask_url_credentials(url),
                        holds, short_commit(*work), *remote),
            url));
        return;
    }
    context.record.remote_pushed = true;
    log(fmt::format("pushed {} to {}", branch, git::mask_url_credentials(url)));
}

}  // namespace velto::run
