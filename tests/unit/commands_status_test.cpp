/*
 * Tests the status command from its small formatters up to the whole screen. age_text,
 * run_status_word, run_label and held_summary are checked on fixed inputs. render_status_screen is
 * checked on hand-built StatusScreen values against exact text. gather_status is run against a
 * real git workspace with a live or finished run. runs_started_on is checked for which modes and
 * days it counts.
 */
#include "commands/status.h"

#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loop_test_support.h"
#include "records/reports.h"
#include "records/run_list.h"
#include "records/run_record.h"
#include "workspace/layout.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;

// Assumes the literal parses; the tests only pass well-formed instants here.
time::TimePoint at(std::string_view text) {
    return time::parse_rfc3339(text).value();
}

// Fixed reference instant, so every expected age is independent of the wall clock.
const time::TimePoint kNow = at("2026-03-10T12:00:00Z");

TEST(CommandsStatus, AgeText) {
    // Ages are truncated to the largest whole unit: 59s stays seconds, 60s becomes 1m, 3599s is
    // 59m, 86399s is 23h. Days never roll into a larger unit, so a year reads 365d. 13:00+02:00 is
    // 11:00Z, one hour back. Up to a second ahead truncates to 0s, one whole second ahead reads
    // "now", and unparsable text reads "?".
    const std::pair<const char*, const char*> cases[] = {
        {"2026-03-10T12:00:00Z", "0s"},
        {"2026-03-10T11:59:01Z", "59s"},
        {"2026-03-10T11:59:00.5+00:00", "59s"},  // 59.5 seconds: whole seconds, truncated
        {"2026-03-10T11:59:00Z", "1m"},
        {"2026-03-10T11:00:01Z", "59m"},
        {"2026-03-10T11:00:00Z", "1h"},
        {"2026-03-09T12:00:01Z", "23h"},
        {"2026-03-09T12:00:00Z", "1d"},
        {"2026-03-10T13:00:00+02:00", "1h"},  // an offset counts
        {"2025-03-10T12:00:00Z", "365d"},
        {"2026-03-10T12:00:00.5Z", "0s"},  // half a second ahead truncates to 0
        {"2026-03-10T12:00:01Z", "now"},   // in the future
        {"yesterday", "?"},
        {"", "?"},
    };
    for (const auto& [instant, expected] : cases) EXPECT_EQ(age_text(instant, kNow), expected) << instant;
}

// created_at is two minutes before kNow, so every word built from this record ends in "2m".
records::RunRecord record(std::string status, std::string task, std::string prompt) {
    records::RunRecord r;
    r.id = "0123456789abcdef";
    r.status = records::recorded_status(status);
    r.task = std::move(task);
    r.prompt = std::move(prompt);
    r.created_at = "2026-03-10T11:58:00+00:00";
    return r;
}

TEST(CommandsStatus, RunWordsAndLabels) {
    // A finished status ignores the liveness flag. A running record reads "running" only when its
    // process is live, otherwise "stale".
    EXPECT_EQ(run_status_word(record("passed", "", ""), false, kNow), "passed 2m");
    EXPECT_EQ(run_status_word(record("running", "", ""), true, kNow), "running 2m");
    EXPECT_EQ(run_status_word(record("running", "", ""), false, kNow), "stale 2m");
    // Labels are cut to 32 characters plus an ellipsis, counting the "#0007 " task prefix. Here
    // that leaves "Make the date parser accep".
    EXPECT_EQ(run_label(record("passed", "0007", "Make the date parser accept ISO week dates")),
              "#0007 Make the date parser accep…");
    EXPECT_EQ(run_label(record("passed", "", "Make the date parser accept ISO week dates")),
              "Make the date parser accept ISO …");
    // Whitespace, including the newline, is collapsed and trimmed before the label is built.
    EXPECT_EQ(run_label(record("passed", "", "  short\n prompt ")), "short prompt");
}

TEST(CommandsStatus, HeldSummary) {
    // The text before the first colon is taken as the task id and the rest as the reason, so later
    // colons survive. Entries after the first are only counted.
    EXPECT_EQ(held_summary({"0004: waiting on 0003"}), "0004 held — waiting on 0003");
    EXPECT_EQ(held_summary({"0004: branch velto is waiting: to be merged", "0005: x", "0006: y"}),
              "0004 held — branch velto is waiting: to be merged (+2 more held)");
    // With no colon the id comes out empty, leaving a leading space.
    EXPECT_EQ(held_summary({"no colon here", "0005: x"}), " held — no colon here (+1 more held)");
}

// Builds a running record with model sonnet, so the screen's model column falls back to it when
// there are no turns.
records::RunRecord flying(std::string id, std::string repo, std::string mode, std::uint32_t iteration,
                          std::string created, std::string task, std::string prompt) {
    records::RunRecord r;
    r.id = std::move(id);
    r.repo = std::move(repo);
    r.mode = std::move(mode);
    r.iteration = iteration;
    r.model = "sonnet";
    r.status = records::RunStatus::Running;
    r.created_at = std::move(created);
    r.task = std::move(task);
    r.prompt = std::move(prompt);
    return r;
}

TEST(CommandsStatus, ScreenWithEverySection) {
    StatusScreen screen;
    screen.note = "no operator.toml yet — `velto daemon --init`";
    screen.daemon = DaemonState{true, 4242};
    screen.daemon_interval_secs = 600;
    screen.loop_enabled = false;
    screen.runs_today = 3;
    records::RunRecord first =
        flying("00000000000000a1", "alpha-service", "task", 2, "2026-03-10T11:57:30+00:00", "0003",
               "Fix the parser's handling of nested tables");
    // With a turn recorded, the row shows that turn's model (opus) instead of the record's sonnet.
    // The "turn" column shows the record's iteration (2, 11), not the number of turns.
    first.turns.push_back(records::Turn{1, "opus", 0, true, "fail", 0, {}, false});
    records::RunRecord second = flying("00000000000000b2", "b", "incident", 11, "2026-03-09T01:00:00+00:00",
                                       "", "Payments fail since the deploy");
    // The second run is not live. It is marked stale in its row and counted as "1 stale" in the
    // runs line with the `velto gc` hint. Its age from 03-09T01:00 to kNow is 35h, so it reads 1d.
    screen.in_flight = {{first, true}, {second, false}};
    // Zero waiting renders as "-". Proposals and questions feed the review section with singular
    // or plural wording, and stuck feeds its own review line. Column widths count characters, not
    // bytes, so the multibyte "café-repo" still aligns.
    screen.repos = {
        RepoSummary{"ab", true, 0, 0, 1, 1, 0, "-", "-"},
        RepoSummary{"café-repo", false, 12, 3, 2, 2, 4, "stale 1d",
                    "0002 held — waiting on 0001 (+1 more held)"},
    };
    // Each pair renders as a "kind/size" tuning line.
    screen.tuning = {{"bug", "small"}, {"docs", "unknown"}};

    EXPECT_EQ(
        render_status_screen(screen, kNow),
        "no operator.toml yet — `velto daemon --init`\n"
        "daemon     running (pid 4242) — every 600s, loop off\n"
        "runs       3 today · 1 in flight · 1 stale — `velto gc` clears them\n"
        "\n"
        "in flight\n"
        "  00000000000000a1  alpha-service  task      turn 2   opus       2m  #0003 Fix the parser's "
        "handling …\n"
        "  00000000000000b2  b              incident  turn 11  sonnet     1d  Payments fail since the deploy "
        " "
        "(stale — its process is gone)\n"
        "\n"
        "repo       loop  open  waiting  last      next\n"
        "ab         on       0        -  -         -\n"
        "café-repo  off     12        3  stale 1d  0002 held — waiting on 0001 (+1 more held)\n"
        "\n"
        "tuning candidates\n"
        "  bug/small escalates in ≥50% of its runs — `velto metrics` for details, `[models] start` or the "
        "task's "
        "effort/model to tune\n"
        "  docs/unknown escalates in ≥50% of its runs — `velto metrics` for details, `[models] start` or the "
        "task's effort/model to tune\n"
        "\n"
        "review\n"
        "  ab: 1 proposal await your review — velto task list ab\n"
        "  ab: 1 question awaits your answer — velto task show ab <id>, then velto task resume ab <id>\n"
        "  café-repo: 2 proposals await your review — velto task list café-repo\n"
        "  café-repo: 2 questions await your answer — velto task show café-repo <id>, then velto task resume "
        "café-repo <id>\n"
        "  café-repo: 4 stuck (blocked, intake-held, or given up) — `velto task list café-repo --all`, then "
        "`velto task retry café-repo <id>`\n");
}

// While a run is in flight, its task is running, not next, and the run branch it pushed (on its way to
// being merged) is its work in progress, not work that holds the queue. Once the run is over, the branch
// holds the queue again.
TEST(CommandsStatus, TheRunInFlightIsNeitherNextNorHeldForMerging) {
    velto::testing::LoopWorkspace w;
    fs::path checkout = w.add_repo("app");
    // The run pushed its commit to the checkout's velto branch.
    w.git.git(checkout, {"branch", "velto"});
    w.git.git(checkout, {"checkout", "-q", "velto"});
    w.git.commit_file(checkout, "done.txt", "ok\n", "Add done.txt");
    w.git.git(checkout, {"checkout", "-q", "main"});
    const std::string run_id = "00000000000000a1";
    // Task 0001 is marked doing and points at the run, so the run's state decides whether its
    // branch holds the queue.
    w.write_task("app", "0001-first.md",
                 fmt::format("id: '0001'\ntitle: First\nstatus: doing\nrun: '{}'\n", run_id));
    w.write_task("app", "0002-second.md", "id: '0002'\ntitle: Second\n");

    // A real sleeping child supplies a live pid, so gather_status can see the run as in flight.
    auto sleeper = velto::testing::spawn_sleeper(60);
    ASSERT_TRUE(sleeper) << sleeper.error().render();
    struct Case {
        std::string name;
        bool live;
        std::string next;
    };
    const std::vector<Case> cases = {
        {"in flight", true, "0002 Second"},
        {"over", false,
         "0001 held — branch velto is waiting to be merged — every run rebuilds it, so starting one now "
         "would "
         "discard that work (+1 more held)"},
    };
    for (const Case& c : cases) {
        records::RunRecord record = records::new_run_record(run_id, "app", "task", "First", "true", "sonnet");
        record.task = "0001";
        if (c.live) {
            record.pid = static_cast<std::uint32_t>(sleeper->pid);
            // The start time and mark are recorded with the pid and identify that particular
            // process.
            record.pid_started = records::process_start_time(*record.pid);
            record.pid_start_mark = records::process_start_mark(*record.pid);
        } else {
            // No pid and a finished status: the run is over.
            record.status = records::RunStatus::Passed;
        }
        fs::path dir = workspace::run_dir(w.ws.home, run_id);
        fs::create_directories(dir);
        ASSERT_TRUE(records::write_run_record(record, dir));
        // Uses the real clock, since liveness is judged against the running sleeper.
        auto screen = gather_status(w.ws, {"app"}, time::now(), {});
        ASSERT_TRUE(screen) << screen.error().render();
        ASSERT_EQ(screen->repos.size(), 1u);
        EXPECT_EQ(screen->repos[0].next, c.next) << c.name;
    }
    // Kills the sleeper and reaps it so no child outlives the test.
    process::kill_child(*sleeper, SIGKILL);
    process::wait_child(*sleeper);
}

TEST(CommandsStatus, QuietScreens) {
    // With no repositories only the note and the add hint are printed, with no daemon or runs
    // lines.
    StatusScreen empty;
    empty.no_repositories = true;
    empty.note =
        "⚠ operator.toml does not parse — a running daemon keeps its last good copy; `velto daemon --once` "
        "says why";
    EXPECT_EQ(render_status_screen(empty, kNow),
              empty.note + "\nno repositories yet — add one with `velto add <name> --from <path-or-url>`\n");

    StatusScreen idle;
    // A repository with nothing to report prints only the daemon and runs lines and the repo
    // table. The runs line has no stale part, and the in-flight, tuning and review sections are
    // omitted.
    idle.repos = {RepoSummary{"r", false, 0, 0, 0, 0, 0, "-", "-"}};
    EXPECT_EQ(render_status_screen(idle, kNow),
              "daemon     not running — `velto daemon --install`, or `velto loop` by hand\n"
              "runs       0 today · 0 in flight\n"
              "\n"
              "repo  loop  open  waiting  last  next\n"
              "r     off      0        -  -     -\n");
}

// The day is the date part of created_at, so 23:59:59.5 still falls on 03-10.
TEST(CommandsStatus, RunsStartedOnADayCountOnlyUnattendedModes) {
    auto run = [](std::string mode, std::string created) {
        records::RunRecord r;
        r.mode = std::move(mode);
        r.created_at = std::move(created);
        return r;
    };
    std::vector<records::RunRecord> runs{
        run("triage", "2026-03-10T00:00:00+00:00"), run("task", "2026-03-10T23:59:59.5+00:00"),
        run("fix", "2026-03-10T08:00:00+00:00"),    run("incident", "2026-03-10T09:00:00+00:00"),
        run("prompt", "2026-03-10T10:00:00+00:00"), run("task", "2026-03-09T23:59:59+00:00"),
        run("plan", "2026-03-10T10:00:00+00:00"),
    };
    // triage, task, fix and incident count; prompt and plan do not. That gives four on 03-10 and
    // only the late task on 03-09.
    EXPECT_EQ(records::runs_started_on(runs, "2026-03-10"), 4u);
    EXPECT_EQ(records::runs_started_on(runs, "2026-03-09"), 1u);
}

}  // namespace
}  // namespace velto::commands
