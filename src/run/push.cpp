#include "run/push.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "git/forge.h"
#include "git/ref_files.h"
#include "git/runner.h"
#include "records/run_log.h"
#include "run/context.h"

namespace velto::run {

namespace {

// The count of the run's commits up to `head` where it is known without git: none at the base, and the
// last count while HEAD stays where that count was made.
std::optional<std::uint32_t> known_count(const RunContext& context, std::string_view head) {
    if (head == *context.base) return 0;
    if (context.counted_range == fmt::format("{}..{}", *context.base, head)) return context.counted_commits;
    return std::nullopt;
}

}  // namespace

std::uint32_t count_run_commits(RunContext& context) {
    if (!context.base) return 0;
    // Read before git counts: should HEAD move meanwhile, the next count sees another commit and asks again.
    std::optional<std::string> range;
    if (auto head = git::head_commit_from_files(context.clone_dir)) {
        if (auto known = known_count(context, *head)) return *known;
        range = fmt::format("{}..{}", *context.base, *head);
    }
    context.counted_range.reset();
    auto out = git::run_git(context.clone_dir,
                            {"rev-list", "--count", fmt::format("{}..HEAD", *context.base)}, context.git_env);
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
    auto made = git::commit_made_on(context.clone_dir, parent);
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
    if (auto known = git::ref_object_from_files(context.clone_dir, ref)) return *known;
    auto listed = git::run_git(context.clone_dir, {"for-each-ref", "--format=%(objectname) %(refname)", ref},
                               context.git_env);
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

// The commits that pushing would take off the checkout's branch, which holds `expected` (on it, not in
// this run's history), newest first: its tip leads, as a topological order puts every commit before its
// parents. Empty when the branch is missing or nothing would be lost.
std::vector<std::string> commits_push_replaces(const RunContext& context, const std::string& expected) {
    if (expected.empty()) return {};
    auto listed = git::run_git(context.clone_dir,
                               {"rev-list", "--topo-order", "--ignore-missing", expected, "--not", "HEAD"},
                               context.git_env);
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

}  // namespace

void push_run_branch(RunContext& context) {
    auto log = [&](const std::string& line) { records::append_run_log(context.run_dir, line); };
    const std::string& branch = context.record.branch;

    context.record.commits = count_run_commits(context);
    if (context.record.commits == 0) return;

    // Every push names the branch in full on both sides and sends nothing else (no tags, no submodules),
    // the lease names it too with the commit it expects, and the checkout is named by its path: the clone's
    // push.default, upstreams, remote.*.push, push URLs, push remotes and other push.* settings, which the
    // model may have changed, decide nothing.
    const std::string ref = fmt::format("refs/heads/{}", branch);
    const std::string refspec = fmt::format("{}:{}", ref, ref);
    auto expected = expected_checkout_commit(context);
    if (!expected) {
        log(fmt::format("push failed: {}", expected.error().render()));
        return;
    }
    // What the clone's branch holds is what the push sends: the lease of the next push.
    auto sent = clone_ref_object(context, ref);
    std::vector<std::string> replaced = commits_push_replaces(context, *expected);
    auto pushed = git::run_git(context.clone_dir,
                               {"push", fmt::format("--force-with-lease={}:{}", ref, *expected), kNoTags,
                                kNoSubmodules, "--", context.checkout_dir.string(), refspec},
                               context.git_env);
    if (!pushed) {
        log(fmt::format("push failed: {}", pushed.error().render()));
        return;
    }
    context.record.pushed = true;
    context.pushed_commit = sent && !sent->empty() ? std::optional(*sent) : std::nullopt;
    log(fmt::format("pushed {} ({} commits)", branch, context.record.commits));
    warn_if_work_replaced(context, replaced);

    if (!context.settings.push_remote) return;
    const std::string& url = *context.settings.push_remote;
    auto remote = git::retry_transient(
        [&] {
            return git::run_git(context.clone_dir,
                                {"push", "--force", kNoTags, kNoSubmodules, "--", url, refspec},
                                context.git_env);
        },
        context.git_env.sleep);
    if (!remote) {
        log(git::hide_url_credentials(fmt::format("remote push failed: {}", remote.error().render()), url));
        return;
    }
    context.record.remote_pushed = true;
    log(fmt::format("pushed {} to {}", branch, git::mask_url_credentials(url)));
}

}  // namespace velto::run
