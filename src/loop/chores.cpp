/*
 * Runs the daemon's once-a-day chores: scheduled triage, closing stale proposals, a review digest,
 * an escalation warning and a review-debt notification. Each chore is guarded by its own day stamp
 * in the daemon state. Stamps joins the state loaded from the file with an in-memory copy that
 * keeps only what a failed save could not write. run_daily_chores fills in default hooks, works
 * out today and the hour, merges remembered stamps, then calls the chores in a fixed order. Each
 * chore stamps and saves before doing its work, except review_debt, which saves once at the end.
 */
#include "loop/chores.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "git/hook.h"
#include "loop/loop_settings.h"
#include "loop/queue.h"
#include "records/reports.h"
#include "run/notify.h"
#include "tasks/store.h"

namespace velto::loop {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kDigestDays = 3;

void info(const std::string& message) {
    log::info(log::target::daemon, message);
}
void warn(const std::string& message) {
    log::warn(log::target::daemon, message);
}

// Under a day reads "< 1d"; otherwise whole days rounded down, so 90000 seconds gives "1d".
std::string age_text(std::int64_t age_secs) {
    if (age_secs < kDaySecs) return "< 1d";
    return fmt::format("{}d", age_secs / kDaySecs);
}

std::int64_t whole_secs(time::TimePoint from, time::TimePoint to) {
    // duration_cast truncates toward zero, dropping fractions of a second.
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::vector<tasks::Task> open_proposals(const workspace::Workspace& workspace, std::string_view repo) {
    std::vector<tasks::Task> out;
    for (auto& task : load_task_list(workspace, repo).tasks)
        if (is_open_proposal(task)) out.push_back(std::move(task));
    return out;
}

// The chores' shared view of the state: what the file says, raised to what this daemon remembers.
struct Stamps {
    // home is a reference, so Stamps must not outlive the workspace it was built from. memory may
    // be null, in which case nothing is remembered.
    const fs::path& home;
    DaemonState* memory;
    DaemonState state;

    // The daemon's copy holds only what the file could not keep: once a save succeeds the file is the
    // whole truth again (deleting it then makes the chores fall due, as it should).
    void save() {
        bool saved = save_daemon_state(state, home);
        // After a successful save the remembered copy is emptied; after a failed one it holds the
        // full state, for the next run to merge back in.
        if (memory) *memory = saved ? DaemonState{} : state;
    }
};

void daily_triage(const workspace::Workspace& workspace, const workspace::Operator& config, Stamps& stamps,
                  const std::string& today, unsigned hour, const ChoreHooks& hooks) {
    // Without a configured hour, triage never runs; with one, it waits until that hour of the day
    // has been reached.
    if (!config.daemon.triage_hour_utc || hour < *config.daemon.triage_hour_utc) return;
    if (stamps.state.last_triage_day == today) return;
    // Stamped before any run starts: a triage that fails halfway is not paid for twice in a day.
    stamps.state.last_triage_day = today;
    stamps.save();
    for (const auto& [name, repo] : config.repos) {
        // Repositories with triage off, or without a checkout, are skipped silently; held ones are
        // skipped with a log line.
        if (!repo.triage || !workspace::repo_has_checkout(workspace, name)) continue;
        if (auto held = triage_hold_reason(workspace, name, hooks.git_env); !held.empty()) {
            info(fmt::format("{}: {}, not triaging", name, held));
            continue;
        }
        auto outcome = hooks.triage(workspace, config, name);
        // A failed triage is only logged; the other repositories still run, and the day stays
        // stamped.
        if (!outcome) warn(fmt::format("triage {}: {}", name, outcome.error().render()));
    }
}

void close_stale_proposals(const workspace::Workspace& workspace, const workspace::Operator& config,
                           Stamps& stamps, const std::string& today, time::TimePoint now) {
    std::uint64_t stale_days = config.proposals.stale_days;
    // A stale_days of 0 turns the chore off.
    if (stale_days == 0 || stamps.state.last_stale_day == today) return;
    stamps.state.last_stale_day = today;
    stamps.save();
    // A cutoff further back than any time a task can carry closes nothing.
    auto earliest =
        std::chrono::duration_cast<std::chrono::seconds>(time::TimePoint::min().time_since_epoch()).count();
    auto span_back = time::to_unix_seconds(now) - earliest;
    // This ensures now minus stale_days days stays above TimePoint::min. Since stale_days is then
    // below span_back / 86400, the multiplication on the next line cannot overflow either.
    if (span_back <= 0 || stale_days >= static_cast<std::uint64_t>(span_back / kDaySecs)) return;
    auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(stale_days) * kDaySecs);
    for (const auto& repo : workspace::registered_repo_names(workspace)) {
        std::vector<std::string> closed;
        for (auto& task : open_proposals(workspace, repo)) {
            auto created = time::parse_rfc3339(task.created);
            // A created time that cannot be parsed keeps the task open, as does one at or after
            // the cutoff.
            if (!created || *created >= cutoff) continue;
            std::string note = fmt::format("stale: proposed {} and never promoted or dismissed in {} days",
                                           task.created.substr(0, 10), stale_days);
            auto saved =
                tasks::change_task_status(workspace.home, repo, task, tasks::TaskStatus::Wontfix, note);
            // Only proposals whose status change was actually saved are counted in the log line.
            if (saved && saved->left == tasks::SaveLeft::Saved) closed.push_back(task.id);
        }
        if (!closed.empty())
            info(fmt::format("{}: {} proposal(s) older than {} days closed as stale: {}", repo, closed.size(),
                             stale_days, text::join(closed, ", ")));
    }
}

void review_digest(const workspace::Workspace& workspace, Stamps& stamps, const std::string& today,
                   time::TimePoint now) {
    if (stamps.state.last_review_day == today) return;
    stamps.state.last_review_day = today;
    stamps.save();
    for (const auto& repo : workspace::registered_repo_names(workspace)) {
        auto proposals = open_proposals(workspace, repo);
        auto age = oldest_age_days(proposals, 0, now);
        // A repository is listed only when its oldest open proposal is at least kDigestDays old by
        // oldest_age_days.
        if (age < kDigestDays) continue;
        info(fmt::format("{}: {} proposal{} awaiting your review, oldest {}d — `velto task list {}`", repo,
                         proposals.size(), proposals.size() == 1 ? "" : "s", age, repo));
    }
}

void escalation_warning(const workspace::Workspace& workspace, Stamps& stamps, const std::string& today,
                        const ChoreHooks& hooks) {
    if (stamps.state.last_pathological_day == today) return;
    stamps.state.last_pathological_day = today;
    stamps.save();
    // hooks.escalations is run_daily_chores' default unless the caller supplied one; each class it
    // returns is shown as kind/effort.
    auto classes = hooks.escalations(workspace.home);
    if (classes.empty()) return;
    std::vector<std::string> named;
    for (const auto& [kind, effort] : classes) named.push_back(fmt::format("{}/{}", kind, effort));
    warn(fmt::format(
        "pathological buckets: {} escalate in ≥50% of runs — candidates for ladder tuning ([models] "
        "start, or the task's effort/model)",
        text::join(named, ", ")));
}

std::optional<ReviewDebtItem> review_debt_of(const workspace::Workspace& workspace, const std::string& repo,
                                             time::TimePoint now, std::int64_t threshold,
                                             const ChoreHooks& hooks) {
    auto checkout = workspace::repo_checkout_path(workspace, repo);
    // A repository without a checkout has no branches to date and gets no item, even with open
    // proposals.
    if (!checkout) return std::nullopt;
    auto branches = git::unmerged_run_branches(*checkout, hooks.git_env);
    auto proposals = open_proposals(workspace, repo);
    if (branches.empty() && proposals.empty()) return std::nullopt;

    std::optional<std::int64_t> age;
    // The lambda keeps the largest age seen, which belongs to the oldest branch or proposal.
    auto date = [&](time::TimePoint t) {
        auto secs = whole_secs(t, now);
        if (!age || secs > *age) age = secs;
    };
    for (const auto& branch : branches) {
        // This reads the author date of the branch's latest commit in strict ISO form. The
        // trailing "--" keeps git from reading the branch as a path, and a branch git cannot log
        // is skipped.
        auto out = git::run_git(*checkout, {"log", "-1", "--format=%aI", branch, "--"}, hooks.git_env);
        if (!out) continue;
        if (auto t = time::parse_rfc3339(text::trim(*out))) date(*t);
    }
    for (const auto& task : proposals)
        if (auto t = time::parse_rfc3339(task.created)) date(*t);
    // Nothing datable, or an oldest age below the threshold, means no debt for the repository.
    if (!age || *age < threshold) return std::nullopt;
    return ReviewDebtItem{repo, static_cast<std::uint32_t>(branches.size()),
                          static_cast<std::uint32_t>(proposals.size()), *age};
}

void review_debt(const workspace::Workspace& workspace, const workspace::Operator& config, Stamps& stamps,
                 const std::string& today, time::TimePoint now, const ChoreHooks& hooks) {
    // The day is stamped now but saved only at the end, together with the list of indebted
    // repositories.
    if (stamps.state.last_review_debt_day == today) return;
    stamps.state.last_review_debt_day = today;
    std::uint64_t hours = config.notify.review_debt_hours;
    // This converts hours to seconds, saturating at the int64 maximum instead of overflowing.
    std::int64_t threshold =
        hours > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 3600)
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(hours) * 3600;

    std::vector<ReviewDebtItem> items;
    for (const auto& repo : workspace::registered_repo_names(workspace))
        if (auto item = review_debt_of(workspace, repo, now, threshold, hooks))
            items.push_back(std::move(*item));

    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.repo);
    // A notification goes out only when the ordered list of indebted repositories differs from the
    // last one. An empty list is recorded too, so a repository that clears its debt and falls back
    // into it is announced again.
    bool changed = names != stamps.state.last_review_debt_repos;
    stamps.state.last_review_debt_repos = names;
    if (!items.empty() && changed) {
        std::string body = text::join(review_debt_lines(items), ", ");
        hooks.notify("velto: review waiting", body);
        info(fmt::format("review debt notification sent: {}", body));
    }
    stamps.save();
}

}  // namespace

std::vector<std::string> review_debt_lines(const std::vector<ReviewDebtItem>& items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        // Both lines of an item share one age, the oldest across its branches and proposals.
        std::string age = age_text(item.age_secs);
        if (item.proposals != 0)
            lines.push_back(fmt::format("{} {} proposal{} (oldest {})", item.repo, item.proposals,
                                        item.proposals == 1 ? "" : "s", age));
        if (item.branches != 0)
            lines.push_back(fmt::format("{} {} branch{} (oldest {})", item.repo, item.branches,
                                        item.branches == 1 ? "" : "es", age));
    }
    return lines;
}

void run_daily_chores(const workspace::Workspace& workspace, const workspace::Operator& config,
                      DaemonState* memory, const ChoreHooks& given) {
    // Any hook the caller left empty gets its default, so callers can replace only some of them.
    ChoreHooks hooks = given;
    if (!hooks.triage)
        hooks.triage = [](const workspace::Workspace& ws, const workspace::Operator& cfg,
                          std::string_view repo) { return run_repo_triage(ws, cfg, repo, "", "", nullptr); };
    if (!hooks.escalations)
        hooks.escalations = [](const fs::path& home) { return records::escalation_prone_classes(home); };
    if (!hooks.notify)
        hooks.notify = [](std::string_view title, std::string_view body) { run::notify(title, body); };
    if (!hooks.now) hooks.now = time::now;

    auto now = hooks.now();
    std::string today = time::format_day(now);
    // The hour counts the whole hours since the time point's own midnight, and it decides whether
    // triage is due.
    auto since_midnight = now - std::chrono::floor<std::chrono::days>(now);
    auto hour = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::hours>(since_midnight).count());

    Stamps stamps{workspace.home, memory, load_daemon_state(workspace.home)};
    // A non-default remembered state means an earlier save failed. later_stamps combines it with
    // the file's state before anything runs.
    if (memory && *memory != DaemonState{}) {
        // Stamps a failed save left behind: try to put them where they belong now.
        stamps.state = later_stamps(stamps.state, *memory);
        stamps.save();
    }

    // Each chore checks and sets its own stamp, so a later run the same day repeats none of them.
    daily_triage(workspace, config, stamps, today, hour, hooks);
    close_stale_proposals(workspace, config, stamps, today, now);
    review_digest(workspace, stamps, today, now);
    escalation_warning(workspace, stamps, today, hooks);
    review_debt(workspace, config, stamps, today, now, hooks);
}

}  // namespace velto::loop
