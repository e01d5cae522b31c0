/*
 * Builds the status screen in two steps: gather_status collects everything into a StatusScreen,
 * then render_status_screen turns it into text without touching the workspace again. Run records
 * arrive newest first. Each running run is probed once for liveness. That result and each
 * repository's newest run are shared with summarize_repo, which loads the repository's tasks, asks
 * the queue what it would pick next and counts what waits for a person. status_command passes one
 * `now` to both steps, so every age on the screen is measured from the same instant.
 */
#include "commands/status.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/output.h"
#include "git/hook.h"
#include "loop/daemon_lock.h"
#include "loop/queue.h"
#include "records/one_line.h"
#include "records/reports.h"
#include "records/run_list.h"
#include "tasks/memory.h"
#include "workspace/lock.h"
#include "workspace/operator.h"

namespace velto::commands {

namespace {

// Two 64-bit nanosecond counts can differ by more than a 64-bit value holds, so age_text subtracts
// them in 128 bits.
__extension__ typedef __int128 wide_int;

bool is_running(const records::RunRecord& record) {
    return record.status == records::RunStatus::Running;
}

// The model a run is on now: its last turn's, else the one it started on.
std::string current_model(const records::RunRecord& record) {
    return record.turns.empty() ? record.model : record.turns.back().model;
}

// Only open or doing tasks qualify. The assignee is compared after trimming and lowercasing, so "
// Human " matches, and the note must begin exactly with "intake:".
bool is_intake_held(const tasks::Task& task) {
    if (task.status != tasks::TaskStatus::Open && task.status != tasks::TaskStatus::Doing) return false;
    return text::to_lower_ascii(text::trim(task.assignee)) == "human" && task.note.starts_with("intake:");
}

// A picked task with two held ones gives "{id} {title cut to 44} (+2 held)". With no pick, the
// held reasons are summarized. With neither, "-" means the repository has no open task at all.
std::string next_text(const loop::QueuePick& pick, std::size_t open) {
    if (pick.task) {
        std::string suffix = pick.held.empty() ? "" : fmt::format(" (+{} held)", pick.held.size());
        return fmt::format("{} {}{}", pick.task->id, records::one_line(pick.task->title, 44), suffix);
    }
    if (!pick.held.empty()) return held_summary(pick.held);
    return open == 0 ? "-" : "nothing assigned to the velto";
}

// One task can count in more than one tally. An intake-held open task counts in both open and
// stuck, and a held queue line mentioning misconfiguration or earlier attempts adds to stuck as
// well. So stuck can exceed the number of blocked tasks.
RepoSummary summarize_repo(const workspace::Workspace& workspace, const std::string& name,
                           const workspace::Operator& config, const records::RunRecord* newest,
                           const std::map<std::string, bool>& live, time::TimePoint now,
                           const git::GitEnv& env) {
    RepoSummary summary;
    summary.name = name;
    tasks::TaskList list = loop::load_task_list(workspace, name);
    for (const tasks::Task& task : list.tasks) {
        if (task.status == tasks::TaskStatus::Open || task.status == tasks::TaskStatus::Doing) ++summary.open;
        if (loop::is_open_proposal(task)) ++summary.proposals;
        if (task.status == tasks::TaskStatus::Paused) ++summary.questions;
        if (task.status == tasks::TaskStatus::Blocked || is_intake_held(task)) ++summary.stuck;
    }
    tasks::TaskState state = tasks::load_task_state(workspace.home, name);
    // One run per repository: when one is in flight it is the newest, and the queue is seen beside it.
    const bool in_flight = newest && is_running(*newest) && live.contains(newest->id) && live.at(newest->id);
    // The queue reads the clock through this lambda, so its time checks use the same instant as
    // the rest of the screen.
    auto at_now = [now] { return now; };
    loop::QueuePick pick =
        in_flight ? loop::pick_next_task_beside(loop::RunInFlight{newest->task}, workspace, name, list.tasks,
                                                state, config, env, at_now)
                  : loop::pick_next_task(workspace, name, list.tasks, state, config, env, at_now);
    for (const std::string& line : pick.held)
        if (line.find("misconfigured") != std::string::npos ||
            line.find("attempts already") != std::string::npos)
            ++summary.stuck;
    summary.next = next_text(pick, summary.open);

    if (auto stanza = config.repos.find(name); stanza != config.repos.end())
        summary.loop = stanza->second.loop;
    // waiting stays 0 when the checkout path does not resolve; the table then shows "-".
    if (auto checkout = workspace::repo_checkout_path(workspace, name))
        summary.waiting = git::unmerged_run_branches(*checkout, env).size();
    // live holds entries only for running runs, so contains is checked before at, which would
    // otherwise throw.
    summary.last = newest ? run_status_word(*newest, live.contains(newest->id) && live.at(newest->id), now)
                          : std::string(1, '-');
    return summary;
}

// Widths count characters rather than bytes, so text such as "—" pads correctly. `least` keeps a
// column at least as wide as its header.
std::size_t width_of(std::size_t least, const std::vector<std::string>& texts) {
    std::size_t width = least;
    for (const std::string& text : texts) width = std::max(width, text::char_count(text));
    return width;
}

std::string plural(std::size_t count, std::string_view ending) {
    return count == 1 ? "" : std::string(ending);
}

}  // namespace

// The nanosecond difference is truncated toward zero. A clock 3700 s ahead gives "1h", 90000 s
// gives "1d", and half a second behind still gives "0s"; only a full second or more behind gives
// "now".
std::string age_text(std::string_view instant, time::TimePoint now) {
    auto then = time::parse_rfc3339(instant);
    if (!then) return "?";
    wide_int nanos = static_cast<wide_int>(now.time_since_epoch().count()) -
                     static_cast<wide_int>(then->time_since_epoch().count());
    auto seconds = static_cast<long long>(nanos / 1'000'000'000);
    if (seconds < 0) return "now";
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m", seconds / 60);
    if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
    return fmt::format("{}d", seconds / 86400);
}

std::string run_status_word(const records::RunRecord& record, bool live, time::TimePoint now) {
    // "stale" replaces the status word only for a run still marked running whose liveness probe
    // failed.
    std::string word = is_running(record) && !live ? "stale" : std::string(to_text(record.status));
    return fmt::format("{} {}", word, age_text(record.created_at, now));
}

std::string run_label(const records::RunRecord& record) {
    if (record.task.empty()) return records::one_line(record.prompt, 32);
    return fmt::format("#{} {}", record.task, records::one_line(record.prompt, 26));
}

// The first held line is split at its first ": ". For ["T1: waits", "T2: x"] this gives "T1 held —
// waits (+1 more held)". With no ": " the prefix is empty and the whole line is the reason.
// held.front() requires a non-empty vector.
std::string held_summary(const std::vector<std::string>& held) {
    std::string_view first = held.front();
    std::string_view left, right = first;
    if (auto colon = first.find(": "); colon != std::string_view::npos) {
        left = first.substr(0, colon);
        right = first.substr(colon + 2);
    }
    std::string more = held.size() >= 2 ? fmt::format(" (+{} more held)", held.size() - 1) : "";
    return fmt::format("{} held — {}{}", left, right, more);
}

// An empty list means every registered repository. Otherwise names are checked in order, the first
// without a checkout fails the call, and duplicates are kept.
Result<std::vector<std::string>> select_status_repos(const workspace::Workspace& workspace,
                                                     const std::vector<std::string>& names) {
    std::vector<std::string> registered = workspace::registered_repo_names(workspace);
    if (names.empty()) return registered;
    for (const std::string& name : names)
        if (!workspace::repo_has_checkout(workspace, name)) return fail("no such repository `{}`", name);
    return names;
}

// A missing or unparsable operator.toml does not stop the screen. Defaults stand in for it, and
// the note says which case occurred.
Result<StatusScreen> gather_status(const workspace::Workspace& workspace,
                                   const std::vector<std::string>& names, time::TimePoint now,
                                   const git::GitEnv& env) {
    StatusScreen screen;
    workspace::Operator config;
    if (auto loaded = workspace::load_operator(workspace.home)) {
        config = std::move(*loaded);
    } else {
        config = workspace::default_operator();
        std::error_code ec;
        // The error_code keeps exists from throwing; a failed check reads as "no file", so the "no
        // operator.toml yet" message is chosen.
        screen.note =
            std::filesystem::exists(workspace::operator_path(workspace.home), ec)
                ? "⚠ operator.toml does not parse — a running daemon keeps its last good copy; `velto "
                  "daemon --once` says why"
                : "no operator.toml yet — `velto daemon --init`";
    }
    screen.daemon_interval_secs = config.daemon.interval_secs;
    screen.loop_enabled = config.loop.enabled;

    std::vector<std::string> selected = TRY(select_status_repos(workspace, names));

    // Every run, newest first; liveness is asked once per running run (it costs a process or two).
    std::vector<records::RunRecord> runs = records::list_run_records(workspace::runs_dir(workspace.home));
    std::map<std::string, bool> live;
    std::map<std::string, const records::RunRecord*> newest;
    // newest holds pointers into runs. They stay valid only while runs lives, which covers the
    // summarize_repo calls below. in_flight copies each record instead.
    for (const records::RunRecord& record : runs) {
        if (is_running(record)) {
            bool in_flight = records::is_run_live(record);
            live[record.id] = in_flight;
            screen.in_flight.push_back(InFlight{record, in_flight});
        }
        newest.emplace(record.repo, &record);  // the first met is the newest
    }

    for (const std::string& name : selected) {
        auto found = newest.find(name);
        screen.repos.push_back(summarize_repo(
            workspace, name, config, found == newest.end() ? nullptr : found->second, live, now, env));
    }

    screen.tuning = records::escalation_prone_classes(runs);
    loop::DaemonPid daemon = loop::running_daemon_pid(workspace.home);
    screen.daemon = DaemonState{daemon.alive, daemon.pid};
    screen.runs_today = records::runs_started_on(runs, time::format_day(now));
    screen.no_repositories = selected.empty() && workspace::registered_repo_names(workspace).empty();
    return screen;
}

// The note always comes first. When nothing is registered, only the hint to add a repository
// follows.
std::string render_status_screen(const StatusScreen& screen, time::TimePoint now) {
    std::string out;
    if (!screen.note.empty()) out += screen.note + "\n";
    if (screen.no_repositories) {
        out += "no repositories yet — add one with `velto add <name> --from <path-or-url>`\n";
        return out;
    }

    out += screen.daemon.alive
               ? fmt::format("daemon     running (pid {}) — every {}s, loop {}\n", screen.daemon.pid,
                             screen.daemon_interval_secs, screen.loop_enabled ? "on" : "off")
               : "daemon     not running — `velto daemon --install`, or `velto loop` by hand\n";
    // Runs marked running that failed the probe count as stale. Three in flight with one live
    // prints "1 in flight · 2 stale".
    std::size_t live = 0;
    for (const InFlight& run : screen.in_flight) live += run.live ? 1 : 0;
    std::string stale = screen.in_flight.size() > live ? fmt::format(" · {} stale — `velto gc` clears them",
                                                                     screen.in_flight.size() - live)
                                                       : "";
    out += fmt::format("runs       {} today · {} in flight{}\n", screen.runs_today, live, stale);

    if (!screen.in_flight.empty()) {
        out += "\nin flight\n";
        std::vector<std::string> repos;
        for (const InFlight& run : screen.in_flight) repos.push_back(run.record.repo);
        std::size_t width = width_of(0, repos);
        for (const InFlight& run : screen.in_flight) {
            const records::RunRecord& r = run.record;
            out += fmt::format("  {}  {}  {}  turn {} {} {}  {}{}\n", r.id, text::pad_right(r.repo, width),
                               text::pad_right(r.mode, 8), text::pad_right(fmt::format("{}", r.iteration), 3),
                               text::pad_right(current_model(r), 8),
                               text::pad_left(age_text(r.created_at, now), 4), run_label(r),
                               run.live ? "" : "  (stale — its process is gone)");
        }
    }

    std::vector<std::string> names, lasts;
    for (const RepoSummary& repo : screen.repos) {
        names.push_back(repo.name);
        lasts.push_back(repo.last);
    }
    // A minimum width of 4 matches the "repo" and "last" headers, so short names still line up
    // under them.
    std::size_t name_width = width_of(4, names);
    std::size_t last_width = width_of(4, lasts);
    out += fmt::format("\n{}  loop  open  waiting  {}  next\n", text::pad_right("repo", name_width),
                       text::pad_right("last", last_width));
    for (const RepoSummary& repo : screen.repos) {
        out += fmt::format("{}  {}  {}  {}  {}  {}\n", text::pad_right(repo.name, name_width),
                           text::pad_right(repo.loop ? "on" : "off", 4),
                           text::pad_left(fmt::format("{}", repo.open), 4),
                           text::pad_left(repo.waiting == 0 ? "-" : fmt::format("{}", repo.waiting), 7),
                           text::pad_right(repo.last, last_width), repo.next);
    }

    if (!screen.tuning.empty()) {
        out += "\ntuning candidates\n";
        for (const auto& [kind, effort] : screen.tuning)
            out += fmt::format(
                "  {}/{} escalates in ≥50% of its runs — `velto metrics` for details, `[models] start` "
                "or the task's effort/model to tune\n",
                kind, effort);
    }

    // The review heading is printed only when at least one repository has proposals, questions or
    // stuck tasks.
    std::string review;
    for (const RepoSummary& repo : screen.repos) {
        const std::string& n = repo.name;
        if (repo.proposals > 0)
            review += fmt::format("  {}: {} proposal{} await your review — velto task list {}\n", n,
                                  repo.proposals, plural(repo.proposals, "s"), n);
        if (repo.questions > 0) {
            std::string count = repo.questions == 1
                                    ? "1 question awaits your answer"
                                    : fmt::format("{} questions await your answer", repo.questions);
            review += fmt::format("  {}: {} — velto task show {} <id>, then velto task resume {} <id>\n", n,
                                  count, n, n);
        }
        if (repo.stuck > 0)
            review += fmt::format(
                "  {}: {} stuck (blocked, intake-held, or given up) — `velto task list {} --all`, "
                "then `velto task retry {} <id>`\n",
                n, repo.stuck, n, n);
    }
    if (!review.empty()) out += "\nreview\n" + review;
    return out;
}

// One `now` is passed to both gather and render, so the queue decisions and the printed ages
// agree. Git uses the default environment here.
Status status_command(const workspace::Workspace& workspace, const cli::StatusArgs& args) {
    time::TimePoint now = time::now();
    StatusScreen screen = TRY(gather_status(workspace, args.repos, now));
    print_out(render_status_screen(screen, now));
    return {};
}

}  // namespace velto::commands
