#include "run/commit_count.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "git/runner.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/context.h"

namespace velto::run {

namespace {

// What the clone's files say HEAD names, read through the clone's check.
std::optional<std::string> head_from_files(const RunContext& context) {
    auto clone = sealed_clone(context);
    return clone ? clone_head_from_files(*clone) : std::nullopt;
}

}  // namespace

// The count of the run's commits up to `head` where it is known without git: none at the base, and the
// last count while HEAD stays where that count was made.
std::optional<std::uint32_t> known_count(const RunContext& context, std::string_view head) {
    if (head == *context.base) return 0;
    if (context.counted_range == fmt::format("{}..{}", *context.base, head)) return context.counted_commits;
    return std::nullopt;
}

// The commits above the run's base that any of `tips` holds, as git counts them; an error when it cannot.
Result<std::uint32_t> count_above_base(const RunContext& context, const std::vector<std::string>& tips) {
    std::vector<std::string> args = {"rev-list", "--count"};
    args.insert(args.end(), tips.begin(), tips.end());
    args.insert(args.end(), {"--not", *context.base, "--"});
    std::string out = TRY(run_clone_git(context, args));
    std::string_view digits = text::trim(out);
    std::uint32_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return fail("git rev-list printed no count: {}", text::take_chars(std::string(digits), 80));
    return count;
}

Result<std::optional<std::string>> run_head_commit(const RunContext& context) {
    if (auto head = head_from_files(context)) return head;
    const std::vector<std::string> args = {"rev-parse", "--verify", "-q", "HEAD^{commit}"};
    auto named = TRY(run_clone_git_output(context, args));
    if (named.status.success()) {
        std::string commit(text::trim(text::decode_lossy(named.out)));
        if (commit.empty()) return fail("git rev-parse printed no commit for HEAD");
        return std::optional<std::string>(std::move(commit));
    }
    // A HEAD on a branch not made yet names no commit; any other HEAD that does not resolve is not read.
    auto clone = sealed_clone(context);
    if (!clone) return fail("the clone {} was never set up", context.clone_dir.string());
    if (TRY(clone_head_unborn(*clone))) return std::optional<std::string>();
    return std::unexpected(git::git_failure(args, text::trim(text::decode_lossy(named.err)))
                               .context("reading the clone's HEAD"));
}

Result<std::uint32_t> count_run_commits(RunContext& context) {
    if (!context.base) return 0u;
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
    const std::uint32_t count = TRY(count_above_base(context, {head ? *head : "HEAD"}));
    context.counted_range = std::move(range);
    context.counted_commits = count;
    return count;
}

void note_judged_head(RunContext& context) {
    auto head = run_head_commit(context);
    if (!head) {
        context.judged_commit.reset();
        context.head_unread = head.error().render();
        records::append_run_warning(
            context.run_dir,
            fmt::format("the clone's HEAD could not be read: {} — nothing is pushed while so",
                        *context.head_unread));
        return;
    }
    context.head_unread.reset();
    context.judged_commit = std::move(*head);
    if (auto counted = count_run_commits(context))
        context.record.commits = *counted;
    else
        records::append_run_warning(
            context.run_dir, fmt::format("the run's commits could not be counted: {} — the record keeps "
                                         "the last count ({})",
                                         counted.error().render(), context.record.commits));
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

}  // namespace velto::run
