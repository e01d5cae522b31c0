#include "loop/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::loop {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::write_text;

time::TimePoint at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

// A registered checkout "app" on `main`, with a pinned clock and the sandbox's git environment.
struct Queue : ::testing::Test {
    GitSandbox sandbox;
    fs::path checkout;
    workspace::Workspace ws;
    workspace::Operator config = workspace::default_operator();
    git::GitEnv git_env;
    NowFn now = [] { return at("2026-05-01T12:00:00Z"); };

    void SetUp() override {
        checkout = sandbox.make_checkout("app");
        ws.home = sandbox.path("home");
        ws.registry.repos["app"].path = checkout.string();
        git_env.edits = sandbox.env;
    }

    // A branch with one commit of its own; with `landed`, merged into main afterwards.
    void make_branch(const std::string& name, bool landed = false) {
        sandbox.git(checkout, {"switch", "--quiet", "-c", name, "main"});
        sandbox.commit_file(checkout, name + ".txt", name + "\n", "work on " + name);
        sandbox.git(checkout, {"switch", "--quiet", "main"});
        if (landed) sandbox.git(checkout, {"merge", "--quiet", "--no-edit", "--no-ff", name});
    }

    bool awaiting(std::string_view branch, std::string_view repo = "app") {
        return branch_awaiting_merge(ws, repo, branch, git_env);
    }

    std::string hold(const tasks::Task& task, const std::vector<tasks::Task>& all,
                     const tasks::TaskMemory& memory = {}) {
        return task_hold_reason(ws, "app", task, all, memory, config, git_env, now);
    }
};

tasks::Task task(std::string id, std::string status = "open") {
    tasks::Task t;
    t.id = std::move(id);
    t.title = "task " + t.id;
    t.status = tasks::parse_task_status(status).value();
    return t;
}

TEST_F(Queue, BranchAwaitingMerge) {
    make_branch("landed", true);
    make_branch("ahead");
    // A real unmerged ref whose name looks like an option.
    sandbox.git(checkout, {"update-ref", "refs/heads/-dashed", "ahead"});
    sandbox.git(checkout, {"tag", "v1", "ahead"});

    struct Case {
        std::string branch;
        std::string repo;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", "app", false},           // no branch named
        {"ahead", "nowhere", false},  // unknown repository
        {"missing", "app", false},    // no such branch
        {"landed", "app", false},     // its commit is on main
        {"main", "app", false},       // the default branch itself
        {"ahead", "app", true},       // work not on main
        {"v1", "app", true},          // any revision that resolves is tested the same way
        {"-dashed", "app", false},    // never handed to git: counts as no such branch
    };
    for (const auto& c : cases)
        EXPECT_EQ(awaiting(c.branch, c.repo), c.expected) << c.branch << " in " << c.repo;
}

TEST_F(Queue, BranchCountsAsWaitingWhenTheDefaultBranchDoesNotResolve) {
    make_branch("landed", true);
    // Pinned before the first lookup, so the process-wide cache learns the unresolvable name.
    sandbox.git(checkout, {"config", "--local", "velto.defaultBranch", "gone"});
    EXPECT_TRUE(awaiting("landed"));
    EXPECT_FALSE(awaiting("missing"));  // a branch that does not exist still does not wait
}

TEST_F(Queue, HoldChecksComeInOrder) {
    make_branch("child-work");
    make_branch("own-work");

    tasks::Task parent = task("0001");
    tasks::Task child = task("0002", "done");
    child.parent = "0001";
    child.branch = "child-work";
    tasks::Task blocker = task("0003");
    tasks::Task waiting = task("0004");
    waiting.after = {"0003"};
    const std::vector<tasks::Task> all = {parent, child, blocker, waiting};

    // Dependencies come first, whatever else holds.
    tasks::TaskMemory misconfigured;
    misconfigured.last_status = records::RunStatus::Misconfigured;
    EXPECT_EQ(hold(waiting, all, misconfigured), "waiting on 0003");

    // A settled child whose branch has not landed.
    EXPECT_EQ(hold(parent, all, misconfigured), "child 0002's branch child-work is waiting to be merged");

    // Then the misconfigured last run, ahead of the attempts and the branches.
    tasks::Task worn = task("0005");
    worn.attempts = 7;
    EXPECT_EQ(hold(worn, all, misconfigured),
              "misconfigured — the gate fails on the environment, not the code (see `velto doctor`); fix it, "
              "then `velto task retry app 0005`");

    // The task's own attempts, ahead of its run branch.
    tasks::TaskMemory ran;
    ran.attempts = 1;
    ran.branch = "own-work";
    ran.last_at = "2026-05-01T11:59:59Z";
    EXPECT_EQ(hold(worn, all, ran), "7 attempts already — leaving it for a human");

    // The run branch of the last counted attempt, ahead of the retry wait.
    tasks::Task fresh = task("0006");
    EXPECT_EQ(hold(fresh, all, ran), "branch own-work is waiting to be merged");
    ran.attempts = 0;  // no counted attempt: its branch is not looked at
    EXPECT_EQ(hold(fresh, all, ran), "retried too recently (last run 2026-05-01T11:59:59Z)");

    // The shared run branch holds every task that nothing earlier holds.
    make_branch("velto");
    EXPECT_EQ(
        hold(fresh, all, ran),
        "branch velto is waiting to be merged — every run rebuilds it, so starting one now would discard "
        "that work");
    EXPECT_EQ(hold(worn, all, ran), "7 attempts already — leaving it for a human");
    sandbox.git(checkout, {"merge", "--quiet", "--no-edit", "--no-ff", "velto"});
    EXPECT_EQ(hold(fresh, all), "");
}

TEST_F(Queue, AttemptLimit) {
    struct Case {
        std::uint32_t max_attempts;
        std::uint32_t attempts;
        bool held;
    };
    const std::vector<Case> cases = {
        {3, 2, false}, {3, 3, true}, {3, 4, true}, {0, 0, false}, {0, 1, true}, {1, 1, true},
    };
    for (const auto& c : cases) {
        config.loop.max_attempts = c.max_attempts;
        tasks::Task t = task("0001");
        t.attempts = c.attempts;
        std::string reason = hold(t, {t});
        EXPECT_EQ(!reason.empty(), c.held) << c.max_attempts << "/" << c.attempts << ": " << reason;
        if (c.held) {
            EXPECT_EQ(reason, fmt::format("{} attempts already — leaving it for a human", c.attempts));
        }
    }
}

TEST_F(Queue, RetryWait) {
    struct Case {
        std::uint64_t retry_after_secs;
        std::string last_at;
        bool held;
    };
    // The clock reads 2026-05-01T12:00:00Z.
    const std::vector<Case> cases = {
        {3600, "2026-05-01T11:00:00Z", false},        // exactly the wait
        {3600, "2026-05-01T11:00:00.5+00:00", true},  // 3599.5 s truncates to 3599
        {3600, "2026-05-01T13:00:01+02:00", true},    // offsets are honoured: 3599 s ago
        {3600, "2026-05-01T12:59:59+02:00", false},   // 3601 s ago
        {0, "2026-05-01T11:59:59Z", false},           // no wait: a past run never holds
        {0, "2026-05-01T12:00:00Z", false},
        {0, "2026-05-01T12:00:00.5Z", false},  // half a second ahead truncates to 0
        {0, "2026-05-01T12:00:01Z", true},     // a time in the future holds
        {3600, "", false},
        {3600, "yesterday", false},
        {18446744073709551615u, "1700-01-01T00:00:00Z", true},  // far apart, the widest wait
        {3600, "1700-01-01T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        config.loop.retry_after_secs = c.retry_after_secs;
        tasks::TaskMemory memory;
        memory.last_at = c.last_at;
        tasks::Task t = task("0001");
        std::string reason = hold(t, {t}, memory);
        EXPECT_EQ(!reason.empty(), c.held) << c.retry_after_secs << " " << c.last_at << ": " << reason;
        if (c.held) {
            EXPECT_EQ(reason, "retried too recently (last run " + c.last_at + ")");
        }
    }
}

TEST_F(Queue, WalkPicksTheFirstFreeWorkableTask) {
    tasks::Task settled = task("0001", "done");
    tasks::Task person = task("0002");
    person.assignee = "human";
    tasks::Task used_up = task("0003");
    used_up.attempts = 3;
    tasks::Task recent = task("0004");
    tasks::Task free = task("0005", "doing");
    free.assignee = " Ornel ";
    tasks::Task later = task("0006");
    const std::vector<tasks::Task> all = {settled, person, used_up, recent, free, later};

    tasks::TaskState state;
    state.tasks["0004"].last_at = "2026-05-01T11:30:00Z";

    QueuePick pick = pick_next_task(ws, "app", all, state, config, git_env, now);
    ASSERT_TRUE(pick.task.has_value());
    EXPECT_EQ(pick.task->id, "0005");
    EXPECT_EQ(pick.held, (std::vector<std::string>{
                             "0003: 3 attempts already — leaving it for a human",
                             "0004: retried too recently (last run 2026-05-01T11:30:00Z)",
                         }));

    // With the shared run branch waiting, nothing starts and every workable task says why.
    make_branch("velto");
    pick = pick_next_task(ws, "app", all, state, config, git_env, now);
    EXPECT_FALSE(pick.task.has_value());
    const std::string velto_reason =
        "branch velto is waiting to be merged — every run rebuilds it, so starting one now would discard "
        "that work";
    EXPECT_EQ(pick.held, (std::vector<std::string>{
                             "0003: 3 attempts already — leaving it for a human",
                             "0004: " + velto_reason,
                             "0005: " + velto_reason,
                             "0006: " + velto_reason,
                         }));

    // An empty list picks nothing.
    pick = pick_next_task(ws, "app", {}, state, config, git_env, now);
    EXPECT_FALSE(pick.task.has_value());
    EXPECT_TRUE(pick.held.empty());
}

// The walk asks about every task of the list; its relation lookups are built once, so a list chained
// from end to end costs time linear in its length. Sixteen times the tasks take about sixteen times as
// long, where lookups that searched the list for every task took some two hundred and fifty times.
TEST(QueueScale, WalkingALongChainTakesLinearTime) {
    velto::testing::TempDir home;
    workspace::Workspace ws;
    ws.home = home.path();  // "app" is not registered: no branch is ever waiting, and git is never asked
    workspace::Operator config = workspace::default_operator();
    NowFn now = [] { return at("2026-05-01T12:00:00Z"); };

    struct Case {
        std::string name;
        bool by_parent;  // each task the parent of the next; else each waits on the one before
    };
    for (const Case& c : {Case{"after chain", false}, Case{"parent chain", true}}) {
        // Every task is held by its neighbour but the one free task, which comes last in queue order.
        auto chain = [&](int count) {
            std::vector<tasks::Task> all;
            for (int i = 1; i <= count; ++i) {
                tasks::Task t = task(fmt::format("{:04}", i));
                t.priority = 1;
                if (i > 1 && c.by_parent) t.parent = fmt::format("{:04}", i - 1);
                if (i > 1 && !c.by_parent) t.after = {fmt::format("{:04}", i - 1)};
                all.push_back(std::move(t));
            }
            tasks::Task& free = c.by_parent ? all.back() : all.front();
            free.priority = 4;
            tasks::sort_queue(all);
            return all;
        };
        auto seconds = [&](const std::vector<tasks::Task>& all) {
            return velto::testing::least_cpu_seconds(
                [&] {
                    QueuePick pick = pick_next_task(ws, "app", all, {}, config, {}, now);
                    EXPECT_TRUE(pick.task.has_value()) << c.name;
                    EXPECT_EQ(pick.held.size(), all.size() - 1) << c.name;
                },
                5);
        };
        // Four times the tasks: linear time is about four times as long, quadratic sixteen. Both chains are
        // long enough that a moment of a busy machine is small beside either.
        double short_chain = seconds(chain(2000));
        double long_chain = seconds(chain(8000));
        EXPECT_LT(long_chain, 8 * short_chain)
            << c.name << ": " << long_chain << " s against " << short_chain;
    }
}

TEST(QueueProposals, OpenProposal) {
    struct Case {
        std::string status;
        std::string assignee;
        std::string author;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"open", "human", "velto", true},    {"doing", " Human ", "ORNEL ", true},
        {"open", "human", "human", false},   {"open", "velto", "velto", false},
        {"review", "human", "velto", false}, {"paused", "human", "velto", false},
        {"open", "humans", "velto", false},
    };
    for (const auto& c : cases) {
        tasks::Task t;
        t.status = tasks::parse_task_status(c.status).value();
        t.assignee = c.assignee;
        t.author = c.author;
        EXPECT_EQ(is_open_proposal(t), c.expected) << c.status << "/" << c.assignee << "/" << c.author;
    }
}

TEST(QueueList, LoadsTheRepositoryListFromTheHome) {
    velto::testing::TempDir home;
    workspace::Workspace ws;
    ws.home = home.path();
    write_text(home.path() / "tasks" / "app" / "0002-b.md", "---\ntitle: B\npriority: 1\n---\n\nBody.\n");
    write_text(home.path() / "tasks" / "app" / "0001-a.md", "---\ntitle: A\n---\n\nBody.\n");
    write_text(home.path() / "tasks" / "app" / "0003-c.md", "no front matter\n");

    tasks::TaskList list = load_task_list(ws, "app");
    ASSERT_EQ(list.tasks.size(), 2u);
    EXPECT_EQ(list.tasks[0].id, "0002");  // queue order: priority first
    EXPECT_EQ(list.tasks[1].id, "0001");
    ASSERT_EQ(list.problems.size(), 1u);
    EXPECT_NE(list.problems[0].find("0003-c.md"), std::string::npos) << list.problems[0];

    // A name that cannot be a directory of the home comes back as a problem, not a read elsewhere.
    list = load_task_list(ws, "../app");
    EXPECT_TRUE(list.tasks.empty());
    EXPECT_EQ(list.problems.size(), 1u);
    EXPECT_TRUE(load_task_list(ws, "other").problems.empty());
}

}  // namespace
}  // namespace velto::loop

namespace velto::loop {
namespace {

// The hold checks with the branch test given: each branch the checks name is asked in their order, and the
// answers decide as git's would.
TEST(QueueBranchTest, HoldChecksAskTheGivenBranchTest) {
    workspace::Operator config = workspace::default_operator();
    tasks::Task parent = task("0001");
    tasks::Task child = task("0002", "done");
    child.parent = "0001";
    child.branch = "child-work";
    std::vector<tasks::Task> all{parent, child};
    tasks::TaskMemory memory;
    memory.attempts = 1;
    memory.branch = "own-work";
    NowFn now = [] { return at("2026-05-01T12:00:00Z"); };

    struct Case {
        std::vector<std::string> waiting;
        std::string reason;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {{"child-work", "own-work", "velto"},
         "child 0002's branch child-work is waiting to be merged",
         {"child-work"}},
        {{"own-work", "velto"}, "branch own-work is waiting to be merged", {"child-work", "own-work"}},
        {{"velto"},
         "branch velto is waiting to be merged — every run rebuilds it, so starting one now would discard "
         "that work",
         {"child-work", "own-work", "velto"}},
        {{}, "", {"child-work", "own-work", "velto"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        BranchWaits waits = [&](std::string_view branch) {
            asked.emplace_back(branch);
            return std::find(c.waiting.begin(), c.waiting.end(), branch) != c.waiting.end();
        };
        EXPECT_EQ(task_hold_reason("app", parent, all, memory, config, waits, now), c.reason);
        EXPECT_EQ(asked, c.asked) << c.reason;
    }
}

}  // namespace
}  // namespace velto::loop
