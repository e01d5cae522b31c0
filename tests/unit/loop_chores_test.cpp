/*
 * Tests run_daily_chores, which on each daemon tick does once-a-day work and records the day of
 * each chore in the daemon state file. The chores are triage of opted-in repositories from a
 * configured UTC hour, closing stale proposals, a review digest, an escalation warning and a
 * review-debt notification. The Chores fixture builds a home in a git sandbox, registers
 * checkouts, writes task files with front matter, and passes ChoreHooks whose triage, escalation,
 * notify and clock members are stubs that record what they are asked. Each test sets now, calls
 * chores(), and checks those records, the captured log and the DaemonState read back from disk. An
 * optional DaemonState pointer holds the stamps when the file cannot be saved.
 */
#include "loop/chores.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "loop/queue.h"
#include "loop_test_support.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::loop {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

// Dereferences the parse result without checking it, so only well-formed literals belong here.
time::TimePoint at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

using Logged = velto::testing::LogCapture;

// A home with registered checkouts, recorded triage runs, notifications and escalation classes.
struct Chores : ::testing::Test {
    GitSandbox git;
    workspace::Workspace ws;
    workspace::Operator config = workspace::default_operator();
    git::GitEnv git_env;
    Logged logged;
    time::TimePoint now = at("2026-05-10T12:00:00Z");
    // Repositories the triage hook was asked for, in call order.
    std::vector<std::string> triaged;
    // Repositories whose triage stub returns an error instead of a run.
    std::vector<std::string> triage_fails;
    std::vector<std::pair<std::string, std::string>> notified;
    // What the escalations hook returns; the warning joins each pair with '/'.
    std::vector<std::pair<std::string, std::string>> classes;
    // Counts calls to the escalations hook, to show that the check runs once a day.
    int escalation_asks = 0;

    void SetUp() override {
        ws.home = git.path("home");
        fs::create_directories(ws.home / "runs");
        // Git commands run by the chores use the sandbox's environment.
        git_env.edits = git.env;
    }

    fs::path add_repo(const std::string& name) {
        auto checkout = git.make_checkout(name);
        // Only the registry entry is written; opting a repository into triage is a separate config
        // change.
        ws.registry.repos[name].path = checkout.string();
        return checkout;
    }

    void write_task(const std::string& repo, const std::string& id, const std::string& front) {
        // Tasks live at tasks/<repo>/<id>-task.md, with front matter between --- lines; front must
        // end with a newline.
        write_text(ws.home / "tasks" / repo / (id + "-task.md"),
                   "---\ntitle: task " + id + "\n" + front + "---\n\nDo it.\n");
    }

    // An open proposal: filed by the runner for a person.
    void write_proposal(const std::string& repo, const std::string& id, const std::string& created) {
        // A proposal needs all of these together: status open, author velto and assignee human.
        // Tasks 0004 and 0005 below miss one of them and are left alone.
        write_task(repo, id, "status: open\nauthor: velto\nassignee: human\ncreated: '" + created + "'\n");
    }

    // The lambdas capture this, so changes to now, triage_fails or classes between calls are seen.
    ChoreHooks hooks() {
        ChoreHooks h;
        h.triage = [this](const workspace::Workspace&, const workspace::Operator&,
                          std::string_view repo) -> Result<std::optional<records::RunRecord>> {
            triaged.emplace_back(repo);
            for (const auto& failing : triage_fails)
                if (failing == repo)
                    return fail(Error::msg("the checkout is gone").context("driving the run"));
            // An empty optional stands for a triage that ran but produced no run record.
            return std::optional<records::RunRecord>();
        };
        h.escalations = [this](const fs::path&) {
            ++escalation_asks;
            return classes;
        };
        h.notify = [this](std::string_view title, std::string_view body) {
            notified.emplace_back(std::string(title), std::string(body));
        };
        h.now = [this] { return now; };
        h.git_env = git_env;
        return h;
    }

    // Passing nullptr gives the chores no in-memory copy of the stamps.
    void chores(DaemonState* memory = nullptr) { run_daily_chores(ws, config, memory, hooks()); }
    // Reads the file every time, so each check sees what the last call saved.
    DaemonState state() const { return load_daemon_state(ws.home); }
};

// quiet is registered but not opted in. gone is opted in but has no checkout, so it is skipped.
// alpha fails, yet bravo still runs and the day is stamped anyway. At 12:30 the next day both run
// again, bringing the total to 4.
TEST_F(Chores, DailyTriageFromTheConfiguredHourOnceADay) {
    add_repo("bravo");
    add_repo("alpha");
    add_repo("quiet");
    ws.registry.repos["gone"].path = git.path("no-checkout").string();
    for (const char* name : {"alpha", "bravo", "gone"}) config.repos[name].triage = true;
    triage_fails = {"alpha"};

    config.daemon.triage_hour_utc = 13;
    chores();
    EXPECT_TRUE(triaged.empty());  // 12:00 is before the hour
    EXPECT_EQ(state().last_triage_day, "");

    config.daemon.triage_hour_utc = 12;
    chores();
    // Name order; the one without a checkout is passed over; a failing one does not stop the next.
    EXPECT_EQ(triaged, (std::vector<std::string>{"alpha", "bravo"}));
    EXPECT_NE(
        logged.text().find("WARN velto_cli::daemon: triage alpha: driving the run: the checkout is gone"),
        std::string::npos)
        << logged.text();
    EXPECT_EQ(state().last_triage_day, "2026-05-10");

    chores();
    EXPECT_EQ(triaged.size(), 2u);  // once a day
    now = at("2026-05-11T12:30:00Z");
    chores();
    EXPECT_EQ(triaged.size(), 4u);
}

// Hours run from 0 to 23, so 24 is never reached. A state file holding only last_scout_day counts
// as today's triage. Triage therefore waits until midnight the next day.
TEST_F(Chores, TriageHourBoundsAndTheOlderStampKey) {
    add_repo("alpha");
    config.repos["alpha"].triage = true;

    config.daemon.triage_hour_utc = 24;
    now = at("2026-05-10T23:59:59Z");
    chores();
    EXPECT_TRUE(triaged.empty());  // 24 and above never come

    config.daemon.triage_hour_utc = 0;
    write_text(daemon_state_path(ws.home), R"({"last_scout_day": "2026-05-10"})");
    chores();
    EXPECT_TRUE(triaged.empty());  // the older key stamps today's triage
    now = at("2026-05-11T00:00:00Z");
    chores();
    EXPECT_EQ(triaged, std::vector<std::string>{"alpha"});
}

// With stale_days 14 and now at noon, 0001, exactly 14 days old, stays open, while 0002, one
// second older, becomes wontfix with a note. Closing therefore needs an age strictly over the
// limit. An unparseable created date is kept open.
TEST_F(Chores, StaleProposalsAreClosedPastTheirDays) {
    add_repo("app");
    config.proposals.stale_days = 14;
    write_proposal("app", "0001", "2026-04-26T12:00:00Z");  // exactly 14 days
    write_proposal("app", "0002", "2026-04-26T11:59:59Z");  // a second more
    write_proposal("app", "0003", "long ago");              // no date to judge by
    write_task("app", "0004",
               "status: open\nauthor: human\nassignee: human\ncreated: '2026-01-01T00:00:00Z'\n");
    write_task("app", "0005",
               "status: review\nauthor: velto\nassignee: human\ncreated: '2026-01-01T00:00:00Z'\n");
    chores();

    std::map<std::string, tasks::Task> by_id;
    for (auto& task : load_task_list(ws, "app").tasks) by_id[task.id] = task;
    EXPECT_EQ(by_id["0001"].status, tasks::TaskStatus::Open);
    EXPECT_EQ(by_id["0002"].status, tasks::TaskStatus::Wontfix);
    EXPECT_EQ(by_id["0002"].note, "stale: proposed 2026-04-26 and never promoted or dismissed in 14 days");
    EXPECT_EQ(by_id["0003"].status, tasks::TaskStatus::Open);
    EXPECT_EQ(by_id["0004"].status, tasks::TaskStatus::Open);
    EXPECT_EQ(by_id["0005"].status, tasks::TaskStatus::Review);
    EXPECT_NE(logged.text().find(
                  "INFO velto_cli::daemon: app: 1 proposal(s) older than 14 days closed as stale: 0002"),
              std::string::npos)
        << logged.text();
    EXPECT_EQ(state().last_stale_day, "2026-05-10");

    // A number of days reaching back past any date closes nothing and does not fail.
    config.proposals.stale_days = 18'000'000'000'000'000'000ull;
    now = at("2026-05-11T12:00:00Z");
    chores();
    EXPECT_EQ(load_task_list(ws, "app").tasks.size(), 5u);
    EXPECT_EQ(state().last_stale_day, "2026-05-11");
}

// A repository is named once its oldest proposal is at least 3 days old. app, at 3d 1h, is named,
// and web, at 2d 23h, is not. A day later web's oldest is 3d 23h, which is shown as 3d, and its
// count of 2 takes the plural.
TEST_F(Chores, ReviewDigestNamesRepositoriesWithProposalsThreeDaysOld) {
    add_repo("app");
    add_repo("web");
    write_proposal("app", "0001", "2026-05-07T11:00:00Z");  // 3 days and 1 hour
    write_proposal("web", "0001", "2026-05-07T13:00:00Z");  // 2 days and 23 hours
    write_proposal("web", "0002", "2026-05-09T13:00:00Z");
    chores();
    EXPECT_NE(logged.text().find("app: 1 proposal awaiting your review, oldest 3d — `velto task list app`"),
              std::string::npos)
        << logged.text();
    EXPECT_EQ(logged.text().find("web: "), std::string::npos);

    now = at("2026-05-11T12:00:00Z");
    chores();
    EXPECT_NE(logged.text().find("web: 2 proposals awaiting your review, oldest 3d — `velto task list web`"),
              std::string::npos);
}

TEST_F(Chores, EscalatingClassesAreWarnedOnceADay) {
    classes = {{"bug", "large"}, {"chore", "unknown"}};
    chores();
    chores();
    EXPECT_EQ(escalation_asks, 1);
    EXPECT_NE(logged.text().find(
                  "WARN velto_cli::daemon: pathological buckets: bug/large, chore/unknown escalate in "
                  "≥50% of runs — candidates for ladder tuning ([models] start, or the task's "
                  "effort/model)"),
              std::string::npos)
        << logged.text();
}

// Two branches hold a commit that main lacks, which makes "app 2 branches". calm has no debt and
// is absent from the message. The proposal is stamped with the real time, and the chores' clock
// runs 30 hours later, so both ages floor to 1d.
TEST_F(Chores, ReviewDebtNotifiesWhenTheIndebtedRepositoriesChange) {
    auto checkout = add_repo("app");
    add_repo("calm");
    git.git(checkout, {"switch", "--quiet", "-c", "velto"});
    git.commit_file(checkout, "work.txt", "work\n", "run work");
    git.git(checkout, {"branch", "ornel/run-1"});
    git.git(checkout, {"switch", "--quiet", "main"});
    auto made = time::now();
    write_proposal("app", "0001", time::rfc3339_z(made));
    now = made + std::chrono::hours(30);

    chores();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, "velto: review waiting");
    EXPECT_EQ(notified[0].second, "app 1 proposal (oldest 1d), app 2 branches (oldest 1d)");
    EXPECT_NE(logged.text().find("review debt notification sent: app 1 proposal (oldest 1d), app 2 branches"),
              std::string::npos);
    EXPECT_EQ(state().last_review_debt_repos, std::vector<std::string>{"app"});

    // The same debt the next day: stamped, not notified again.
    now += std::chrono::hours(24);
    chores();
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_EQ(state().last_review_debt_day, time::format_day(now));

    // A day without debt clears the record, so debt that comes back is told again.
    config.notify.review_debt_hours = 24 * 30;
    now += std::chrono::hours(24);
    chores();
    EXPECT_TRUE(state().last_review_debt_repos.empty());
    config.notify.review_debt_hours = 24;
    now += std::chrono::hours(24);
    chores();
    EXPECT_EQ(notified.size(), 2u);
}

// The item fields read as repo, branches, proposals and oldest age in seconds. The proposal line
// comes before the branch line, and a zero count gives no line. Ages floor to whole days, so 86399
// shows as "< 1d" and 86400*9+5 shows as "9d".
TEST(ReviewDebt, LinesPerCountWithAges) {
    struct Case {
        std::vector<ReviewDebtItem> items;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{{"app", 2, 1, 30 * 3600}}, {"app 1 proposal (oldest 1d)", "app 2 branches (oldest 1d)"}},
        {{{"app", 1, 0, 10 * 3600}}, {"app 1 branch (oldest < 1d)"}},
        {{{"app", 0, 3, 86400 * 9 + 5}, {"web", 1, 0, 86399}},
         {"app 3 proposals (oldest 9d)", "web 1 branch (oldest < 1d)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(review_debt_lines(c.items), c.lines);
}

TEST_F(Chores, StampsHeldInMemoryWhenTheStateFileCannotBeWritten) {
    add_repo("alpha");
    config.repos["alpha"].triage = true;
    config.daemon.triage_hour_utc = 0;
    // A directory where the file belongs: every save fails, every load gives the default state.
    fs::create_directories(daemon_state_path(ws.home));

    // The daemon's own copy starts empty and takes the stamps that the file cannot keep.
    DaemonState memory;
    chores(&memory);
    chores(&memory);
    EXPECT_EQ(triaged, std::vector<std::string>{"alpha"});  // paid for once
    EXPECT_EQ(memory.last_triage_day, "2026-05-10");
    EXPECT_NE(logged.text().find(fmt::format("ERROR velto_cli::daemon: daemon state not saved to {}",
                                             daemon_state_path(ws.home).string())),
              std::string::npos);
    // The message says what happens now: the stamps are held, not repeated on every tick.
    EXPECT_NE(logged.text().find("— this daemon remembers today's chores until the write succeeds, but a new "
                                 "daemon would run them again"),
              std::string::npos);

    // Without the daemon's own copy the chore would fall due again on every tick.
    chores(nullptr);
    EXPECT_EQ(triaged.size(), 2u);

    // Once the file can be written again it keeps the stamps, and the copy is no longer needed: a
    // deleted state file makes the day's chores fall due once more.
    fs::remove(daemon_state_path(ws.home));
    chores(&memory);
    EXPECT_EQ(triaged.size(), 2u);
    EXPECT_EQ(state().last_triage_day, "2026-05-10");
    // Once the file holds the stamps, the in-memory copy is reset to the default.
    EXPECT_EQ(memory, DaemonState{});
    fs::remove(daemon_state_path(ws.home));
    chores(&memory);
    EXPECT_EQ(triaged.size(), 3u);
}

}  // namespace
}  // namespace velto::loop
