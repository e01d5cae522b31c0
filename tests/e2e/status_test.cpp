// `velto status` of the built binary over the report fixture home, with task lists in every status.

#include "e2e/report_fixture.h"
#include "tasks/memory.h"

namespace velto::testing {
namespace {

// Fixture over ReportHome that adds task files for alpha, beta and gamma-service, memory for alpha
// and an unmerged velto branch in alpha's checkout; the tests compare the whole `velto status`
// output against it.
struct StatusFixture : ReportHome {
    StatusFixture() {
        // alpha: a task in every status; every workable one is held, one of them by the run branch that
        // still waits to be merged.
        task("alpha", "0001", "status: review\npriority: 2\n");
        // Three attempts are enough for the next column to hold 0002 back and leave it for a
        // human.
        task("alpha", "0002", "title: Speed up the importer\npriority: 1\nattempts: 3\n");
        task("alpha", "0003",
             "title: Fix the parser's handling of nested tables\nstatus: doing\npriority: 3\n");
        task("alpha", "0004", "status: done\n");
        // 0005 lists 0012 under after:, and 0012 is still doing; alpha's waiting column counts 1.
        task("alpha", "0005", "priority: 2\nafter: ['0012']\n");
        task("alpha", "0006", "status: blocked\n");
        task("alpha", "0007", "status: wontfix\n");
        task("alpha", "0008", "status: paused\n");
        task("alpha", "0009", "author: velto\nassignee: human\n");  // a proposal
        task("alpha", "0010", "assignee: human\nnote: 'intake: touches billing'\n");
        task("alpha", "0011", "priority: 2\n");  // its last run was misconfigured
        task("alpha", "0012", "assignee: human\nstatus: doing\n");
        // Memory gives 0011 a misconfigured last run; it must be saved to alpha's memory path
        // before status reads it.
        tasks::TaskState memory;
        memory.repo = "alpha";
        memory.path = home / "memory" / "alpha.json";
        memory.tasks["0011"] = tasks::TaskMemory{
            0, kMulti, records::RunStatus::Misconfigured, "2026-03-01T00:00:00+00:00", "", "", "sonnet"};
        fs::create_directories(home / "memory");
        tasks::save_task_state(memory).value();
        // A commit on velto that main lacks, and then back to main: the run branch that still
        // waits to be merged.
        git.git(checkouts.at("alpha"), {"checkout", "-q", "-b", "velto"});
        git.commit_file(checkouts.at("alpha"), "work.txt", "work\n", "run work");
        git.git(checkouts.at("alpha"), {"checkout", "-q", "main"});

        // beta: one task for a person, one free for the loop.
        task("beta", "0001", "title: Decide on the logo\nassignee: human\n");
        task("beta", "0002", "title: Tidy the changelog\n");
        // gamma-service: open work, none of it for the loop.
        task("gamma-service", "0001", "title: Pick a hosting plan\nassignee: Human \n");
    }

    // Today's unattended runs of the fixture are the task runs of 90 minutes and 3.5 hours ago (prompt and
    // triage runs do not count, or lie days back); early in the day they fall on the day before.
    std::string runs_line() const {
        // Counts how many of the two runs fall on today's date. At 04:00 both do (2); at 02:00 the
        // 210-minute one lands on the previous day (1); at 01:00 neither does (0).
        int today = 0;
        for (auto age : {std::chrono::nanoseconds(std::chrono::minutes(90)),
                         std::chrono::nanoseconds(std::chrono::minutes(210))})
            today += time::format_day(now - age) == time::format_day(now) ? 1 : 0;
        return fmt::format("runs       {} today · 1 in flight · 1 stale — `velto gc` clears them\n", today);
    }

    // Writes a task file with front matter; a title "Task <id>" is added only when the front text
    // has none, and the id is quoted so it stays a string.
    void task(const std::string& repo, const std::string& id, const std::string& front) {
        std::string title = front.find("title:") == std::string::npos ? "title: Task " + id + "\n" : "";
        write_text(
            home / "tasks" / repo / (id + "-task.md"),
            "---\nid: '" + id + "'\n" + title + front + "created: '2026-03-01T00:00:00Z'\n---\n\nBody.\n");
    }
};

// With no operator.toml and no daemon lock, the screen leads with both hints, and the loop column
// is off for every repo.
TEST_F(StatusFixture, TheWholeScreen) {
    auto r = velto({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out,
        "no operator.toml yet — `velto daemon --init`\n"
        "daemon     not running — `velto daemon --install`, or `velto loop` by hand\n" +
            runs_line() +
            "\n"
            "in flight\n"
            "  00000000000000a1  alpha  task      turn 2   sonnet     1h  #0003 Fix the parser's handling …\n"
            "  00000000000000b2  beta   prompt    turn 1   haiku      2h  Tidy the changelog  (stale — its "
            "process is "
            "gone)\n"
            "\n"
            "repo           loop  open  waiting  last          next\n"
            "alpha          off      7        1  running 1h    0002 held — 3 attempts already — leaving it "
            "for a "
            "human (+2 more held)\n"
            "beta           off      2        -  stale 2h      0002 Tidy the changelog\n"
            "gamma-service  off      1        -  exhausted 2d  nothing assigned to the velto\n"
            "ghost          off      0        -  -             -\n"
            "\n"
            "tuning candidates\n"
            "  bug/small escalates in ≥50% of its runs — `velto metrics` for details, `[models] start` or "
            "the task's "
            "effort/model to tune\n"
            "\n"
            "review\n"
            "  alpha: 1 proposal await your review — velto task list alpha\n"
            "  alpha: 1 question awaits your answer — velto task show alpha <id>, then velto task resume "
            "alpha <id>\n"
            "  alpha: 4 stuck (blocked, intake-held, or given up) — `velto task list alpha --all`, then "
            "`velto task "
            "retry alpha <id>`\n");
    // Read-only: nothing was written or repaired.
    EXPECT_EQ(records::read_run_record(run(kDead))->status, records::RunStatus::Running);
    // Status repaired nothing: the dead run is still recorded as running, and no default
    // operator.toml was written.
    EXPECT_FALSE(fs::exists(home / "operator.toml"));
}

// Named repos limit the table to those rows, in the order given and with a repeated name repeated,
// and drop the review section. The in-flight list and tuning candidates still cover every repo.
TEST_F(StatusFixture, NamedRepositoriesLimitTheTableAndTheReviewOnly) {
    write_text(home / "operator.toml",
               "[daemon]\ninterval_secs = 900\n\n[loop]\nenabled = true\n\n[repos.beta]\nloop = true\n");
    // The lock holds the pid of a live process, so the daemon shows as running with the interval
    // and loop setting from operator.toml.
    write_text(home / "daemon.lock", fmt::format("{}\n", driver.pid()));
    auto r = velto({"status", "beta", "gamma-service", "beta"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        fmt::format("daemon     running (pid {}) — every 900s, loop on\n", driver.pid()) + runs_line() +
            "\n"
            "in flight\n"
            "  00000000000000a1  alpha  task      turn 2   sonnet     1h  #0003 Fix the parser's handling …\n"
            "  00000000000000b2  beta   prompt    turn 1   haiku      2h  Tidy the changelog  (stale — its "
            "process "
            "is gone)\n"
            "\n"
            "repo           loop  open  waiting  last          next\n"
            "beta           on       2        -  stale 2h      0002 Tidy the changelog\n"
            "gamma-service  off      1        -  exhausted 2d  nothing assigned to the velto\n"
            "beta           on       2        -  stale 2h      0002 Tidy the changelog\n"
            "\n"
            "tuning candidates\n"
            "  bug/small escalates in ≥50% of its runs — `velto metrics` for details, `[models] start` or "
            "the "
            "task's effort/model to tune\n");
}

TEST_F(StatusFixture, RefusalsAndABrokenConfiguration) {
    // Both an unknown name and ghost, which does appear in the full table, are refused with exit 1
    // and nothing on stdout.
    for (const char* name : {"nope", "ghost"}) {
        auto r = velto({"status", "alpha", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("error: no such repository `{}`\n", name));
    }
    write_text(home / "operator.toml", "[daemon]\nnot_a_key = 1\n");
    // A config key status cannot parse puts a warning first, and a lock without a pid means no
    // daemon.
    write_text(home / "daemon.lock", "not a pid\n");  // an unparsable lock: no daemon
    auto r = velto({"status", "gamma-service"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("⚠ operator.toml does not parse — a running daemon keeps its last good copy; "
                          "`velto daemon --once` says why\ndaemon     not running"))
        << r.out;
}

// A fresh home with no registry prints only the two hints and still exits 0.
TEST(StatusEndToEnd, EmptyRegistry) {
    TempDir dir;
    auto r = run_velto({"status"}, {{"VELTO_HOME", (dir / "home").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "no operator.toml yet — `velto daemon --init`\n"
              "no repositories yet — add one with `velto add <name> --from <path-or-url>`\n");
}

}  // namespace
}  // namespace velto::testing
