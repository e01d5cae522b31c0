/*
 * Tests run_loop_pass, which runs one worker per repository. Each worker takes rounds until a
 * round finds nothing, returns an error or throws, its max_tasks_per_pass rounds are used up, the
 * shared run budget is met, or a stop is asked for; an idle round may fall back to triage. The
 * LoopPass fixture replaces every outside effect through PassHooks (load reading, stale-run sweep,
 * round and triage) and records calls under a mutex, because workers run on their own threads.
 * Other tests cover loop_repos, which selects and orders repositories and checks their checkouts
 * concurrently, and the load-per-processor helper that admission uses.
 */
#include "loop/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "loop_test_support.h"
#include "support/support.h"

namespace velto::loop {
namespace {

using velto::testing::LogCapture;
using velto::testing::LoopWorkspace;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using RunResult = Result<std::optional<records::RunRecord>>;

// A successful round that produced a run record; the pass counts these and checks them against the
// budget.
RunResult made_run(const std::string& repo) {
    records::RunRecord record;
    record.repo = repo;
    return std::optional(record);
}

// A successful round with no run, meaning the repository had nothing to do.
RunResult no_run() {
    return std::optional<records::RunRecord>{};
}

// Counts what the pass asked of its rounds and triages.
struct Calls {
    // One mutex guards all three containers. The accessors lock it themselves, while the hooks
    // lock it directly when they write.
    std::mutex mutex;
    std::map<std::string, int> rounds;
    std::map<std::string, int> triages;
    // The gate-slot pointer from each round, kept so a test can check that every worker received
    // the same shared object.
    std::vector<std::shared_ptr<run::GateSlots>> slots_seen;
    // operator[] inserts a zero for a repository that was never called, so such a repository reads
    // as 0.
    int rounds_of(const std::string& repo) {
        std::lock_guard lock(mutex);
        return rounds[repo];
    }
    int triages_of(const std::string& repo) {
        std::lock_guard lock(mutex);
        return triages[repo];
    }
};

// Defaults are zero load, a sweep that reaps nothing, and a triage that counts itself and finds no
// run. The fixture sets no round hook, so each test installs its own.
struct LoopPass : ::testing::Test {
    LoopWorkspace w;
    LogCapture log;
    Calls calls;
    PassHooks hooks;

    LoopPass() {
        hooks.load = [] { return 0.0; };
        hooks.sweep = [](const fs::path&) { return std::vector<std::string>{}; };
        hooks.triage = [this](const workspace::Workspace&, const workspace::Operator&, std::string_view repo,
                              std::shared_ptr<run::GateSlots>) {
            std::lock_guard lock(calls.mutex);
            calls.triages[std::string(repo)] += 1;
            return no_run();
        };
    }

    // Rounds that behave by repository: "runs" makes a run, anything else finds nothing.
    void rounds_by(std::map<std::string, std::string> behaviour) {
        // behaviour is captured by value, so the hook stays usable after the caller's map is gone.
        hooks.round = [this, behaviour](const workspace::Workspace&, const workspace::Operator&,
                                        std::string_view repo,
                                        std::shared_ptr<run::GateSlots> slots) -> RunResult {
            {
                std::lock_guard lock(calls.mutex);
                calls.rounds[std::string(repo)] += 1;
                calls.slots_seen.push_back(slots);
            }
            auto it = behaviour.find(std::string(repo));
            std::string what = it == behaviour.end() ? "idle" : it->second;
            if (what == "runs") return made_run(std::string(repo));
            // "fails" and "throws" let tests tell apart how the pass handles an error result and
            // how it handles an exception escaping a worker.
            if (what == "fails") return fail("boom in {}", repo);
            if (what == "throws") throw std::runtime_error("worker exploded");
            return no_run();
        };
    }

    // Forwards to run_loop_pass with the fixture's workspace, config and hooks; the result is the
    // number of runs made.
    std::uint32_t pass(std::optional<std::uint32_t> budget, bool triage,
                       std::vector<std::string> names = {}) {
        return run_loop_pass(w.ws, w.config, names, budget, triage, hooks);
    }
};

// The number of workers at once is parallel, with 0 treated as 1, and drops to one when the
// per-processor load is above cpu_high_water; a load exactly at the mark still admits all of them.
TEST_F(LoopPass, AdmitsWorkersByParallelismAndLoad) {
    struct Case {
        std::size_t parallel;
        double load;
        double high_water;
        int most_at_once;
    };
    const std::vector<Case> cases = {
        {0, 0.0, 0.75, 1},  // 0 behaves as 1
        {1, 0.0, 0.75, 1},  {3, 0.0, 0.75, 3},
        {3, 2.0, 0.75, 1},   // load above the high water: one at a time, each admitted after the last
        {3, 0.75, 0.75, 3},  // at the high water still admits
    };
    for (const char* repo : {"a", "b", "c"}) w.add_repo(repo);
    for (const auto& c : cases) {
        w.config.loop.parallel = c.parallel;
        w.config.loop.cpu_high_water = c.high_water;
        hooks.load = [load = c.load] { return load; };
        // A round stays until as many rounds as may run at once have begun, so the overlap the pass allows
        // is certain however the threads are scheduled; then it stays a while longer, so that a round
        // admitted beyond the limit would show.
        std::mutex mutex;
        std::condition_variable arrived;
        int running = 0, most = 0, begun = 0, total = 0;
        hooks.round = [&](const workspace::Workspace&, const workspace::Operator&, std::string_view,
                          std::shared_ptr<run::GateSlots>) -> RunResult {
            {
                std::unique_lock lock(mutex);
                // Records the peak overlap: running goes up on entry and comes down on exit.
                most = std::max(most, ++running);
                ++begun;
                arrived.notify_all();
                // Bounded only so that a pass admitting too few fails instead of hanging.
                arrived.wait_for(lock, 60s, [&] { return begun >= c.most_at_once; });
            }
            std::this_thread::sleep_for(150ms);
            std::lock_guard lock(mutex);
            --running;
            ++total;
            return no_run();
        };
        // No round makes a run, so the pass returns 0, yet each of the three repositories still
        // gets exactly one round.
        EXPECT_EQ(pass(std::nullopt, false), 0u);
        EXPECT_EQ(total, 3) << "parallel " << c.parallel << " load " << c.load;
        EXPECT_EQ(most, c.most_at_once) << "parallel " << c.parallel << " load " << c.load;
    }
}

// The budget caps runs across all workers of a pass. Idle rounds do not use it up, and when it is
// met one cap line is logged and no further round starts.
TEST_F(LoopPass, RunBudgetIsSharedAndCountsOnlyRuns) {
    w.add_repo("a");
    w.add_repo("b");
    struct Case {
        std::string name;
        std::optional<std::uint32_t> budget;
        std::uint32_t rounds_per_pass;
        std::map<std::string, std::string> behaviour;
        std::uint32_t runs;
        int rounds_a, rounds_b;
        std::size_t cap_lines;
    };
    // In the third case a's idle round does not spend the single run, so b still gets its round
    // and makes it. In the fourth, two rounds each for two repositories give 4 runs.
    const std::vector<Case> cases = {
        {"budget 0: the first worker reports, nobody else is admitted",
         0,
         1,
         {{"a", "runs"}, {"b", "runs"}},
         0,
         0,
         0,
         1},
        {"budget 1 over two rounds: one run, then the cap", 1, 2, {{"a", "runs"}, {"b", "runs"}}, 1, 1, 0, 1},
        {"an idle repository returns its permit", 1, 1, {{"b", "runs"}}, 1, 1, 1, 0},
        {"no budget: no cap line", std::nullopt, 2, {{"a", "runs"}, {"b", "runs"}}, 4, 2, 2, 0},
        {"budget larger than the work", 9, 2, {{"a", "runs"}}, 2, 2, 1, 0},
    };
    for (const auto& c : cases) {
        Calls fresh;
        // Calls holds a mutex and cannot be reassigned, so its round map is swapped for an empty
        // one to reset the counts between cases.
        std::swap(calls.rounds, fresh.rounds);
        LogCapture local;
        // The number of rounds one worker may take in a single pass.
        w.config.loop.max_tasks_per_pass = c.rounds_per_pass;
        rounds_by(c.behaviour);
        EXPECT_EQ(pass(c.budget, false), c.runs) << c.name;
        EXPECT_EQ(calls.rounds_of("a"), c.rounds_a) << c.name;
        EXPECT_EQ(calls.rounds_of("b"), c.rounds_b) << c.name;
        EXPECT_EQ(local.count("loop: the day's run cap is reached — stopping this pass"), c.cap_lines)
            << c.name;
    }
}

// Once a stop is asked for, no worker is admitted and no further round starts; the rounds in flight finish
// and their runs count.
TEST_F(LoopPass, AStopAskedForDuringAPassStartsNoNewRun) {
    for (const char* repo : {"a", "b", "c"}) w.add_repo(repo);
    w.config.loop.max_tasks_per_pass = 3;
    struct Case {
        std::size_t parallel;
        std::uint32_t runs;  // the rounds in flight when the stop came
    };
    // With parallel 1 only one round begins before the stop; with 2, two are in flight. The
    // remaining repositories of the three are reported as not started.
    for (const Case& c : {Case{1, 1}, Case{2, 2}}) {
        w.config.loop.parallel = c.parallel;
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t in_flight = 0;
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        hooks.stop_requested = [&] { return stop.load(); };
        hooks.round = [&](const workspace::Workspace&, const workspace::Operator&, std::string_view repo,
                          std::shared_ptr<run::GateSlots>) -> RunResult {
            ++rounds;
            std::unique_lock lock(mutex);
            ++in_flight;
            changed.notify_all();
            // The stop comes while every admitted worker is in its first round.
            changed.wait(lock, [&] { return in_flight == c.parallel || stop.load(); });
            // The first round past the wait raises the stop, and that also releases any round
            // still waiting, so every round in flight returns its run.
            stop = true;
            changed.notify_all();
            return made_run(std::string(repo));
        };
        LogCapture local;
        EXPECT_EQ(pass(std::nullopt, false), c.runs) << "parallel " << c.parallel;
        // Each admitted worker took exactly one round: after the stop none takes a second, even
        // though max_tasks_per_pass would allow three.
        EXPECT_EQ(rounds.load(), static_cast<int>(c.runs)) << "parallel " << c.parallel;
        // The log names how many of the three repositories never started, which is 3 minus the
        // workers admitted.
        EXPECT_EQ(
            local.count(fmt::format("loop: stopping — {} repo(s) not started; the runs in flight finish "
                                    "first",
                                    3 - c.parallel)),
            1u)
            << local.text();
    }
}

// Triage after an idle round needs both the caller's triage argument and [loop].triage_when_idle
// to be true.
TEST_F(LoopPass, IdleRepositoriesTriageWhenAllowed) {
    w.add_repo("a");
    w.config.repos["a"].triage = false;  // the stanza's own key plays no part here
    w.config.loop.max_tasks_per_pass = 2;
    rounds_by({});

    EXPECT_EQ(pass(std::nullopt, false), 0u);
    EXPECT_EQ(calls.triages_of("a"), 0) << "the caller did not allow triage";

    w.config.loop.triage_when_idle = false;
    EXPECT_EQ(pass(std::nullopt, true), 0u);
    EXPECT_EQ(calls.triages_of("a"), 0) << "[loop].triage_when_idle is off";

    w.config.loop.triage_when_idle = true;
    EXPECT_EQ(pass(std::nullopt, true), 0u);
    EXPECT_EQ(calls.triages_of("a"), 1) << "a triage that makes no run ends the worker";

    // A triage that makes a run counts and lets the worker take its next round.
    hooks.triage = [this](const workspace::Workspace&, const workspace::Operator&, std::string_view repo,
                          std::shared_ptr<run::GateSlots>) {
        std::lock_guard lock(calls.mutex);
        calls.triages[std::string(repo)] += 1;
        return made_run(std::string(repo));
    };
    // Budget 2 with two rounds per worker: an idle round, a triage that makes run 1, another idle
    // round, and a triage that makes run 2. Together with the three earlier passes' one round
    // each, that gives 5 rounds and 3 triages.
    EXPECT_EQ(pass(2, true), 2u);
    EXPECT_EQ(calls.triages_of("a"), 3);
    EXPECT_EQ(calls.rounds_of("a"), 5);
}

// Proposals are tasks written by velto and assigned to a human. When their count reaches
// proposals.max_open, triage is skipped and the skip is logged; 2 open proposals against a cap of
// 2 already blocks triage, and a cap of 0 turns the check off.
TEST_F(LoopPass, ProposalsCapStopsTriage) {
    w.add_repo("a");
    rounds_by({});
    auto proposal = [&](const std::string& file) {
        w.write_task("a", file, "title: idea\nauthor: velto\nassignee: human\n");
    };
    proposal("0001-one.md");
    w.write_task("a", "0002-mine.md", "title: mine\nauthor: human\nassignee: human\n");  // not a proposal
    proposal("0003-three.md");

    w.config.proposals.max_open = 2;
    EXPECT_EQ(pass(std::nullopt, true), 0u);
    EXPECT_EQ(calls.triages_of("a"), 0);
    EXPECT_EQ(log.count("a: 2 proposals await review — at the [proposals] cap of 2, not triaging"), 1u);

    w.config.proposals.max_open = 3;
    pass(std::nullopt, true);
    EXPECT_EQ(calls.triages_of("a"), 1);

    w.config.proposals.max_open = 0;  // no cap: nothing is counted
    pass(std::nullopt, true);
    EXPECT_EQ(calls.triages_of("a"), 2);
}

// Each error stays with its own worker. An error result is logged as a warning and ends that
// worker without triage. An exception is caught and reported once as a worker that did not finish.
// c carries on and makes all three runs.
TEST_F(LoopPass, FailuresStayInTheirWorker) {
    for (const char* repo : {"a", "b", "c"}) w.add_repo(repo);
    w.config.loop.parallel = 3;
    w.config.loop.max_tasks_per_pass = 3;
    rounds_by({{"a", "fails"}, {"b", "throws"}, {"c", "runs"}});
    EXPECT_EQ(pass(std::nullopt, true), 3u);
    EXPECT_EQ(log.count(" WARN velto_cli::queue: loop a: boom in a"), 1u);
    EXPECT_EQ(
        log.count("loop: a repo worker did not finish cleanly: the worker for b failed: worker exploded"),
        1u);
    EXPECT_EQ(calls.rounds_of("a"), 1) << "an error ends the worker";
    EXPECT_EQ(calls.triages_of("a"), 0) << "an error is not an idle repository";
}

// With no names, loop_repos returns the registered repositories with loop on, sorted by name. With
// names, it keeps their given order, drops repeats and names without a checkout, and keeps
// repositories whose loop flag is off.
TEST_F(LoopPass, CoversEachRepositoryOnceAndSharesOneSetOfGateSlots) {
    w.add_repo("b");
    w.add_repo("a");
    w.add_repo("off", false);
    w.config.repos["ghost"].loop = true;  // a stanza without a registered checkout
    w.config.loop.gate_slots = 0;
    w.config.loop.parallel = 4;
    rounds_by({});

    EXPECT_EQ(loop_repos(w.ws, w.config, {}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(loop_repos(w.ws, w.config, {"off", "ghost", "b", "off", "a"}),
              (std::vector<std::string>{"off", "b", "a"}));

    // After the repeat and ghost are dropped, b and off get one round each, and a, which is not
    // named, gets none.
    pass(std::nullopt, false, {"b", "b", "off", "ghost"});
    EXPECT_EQ(calls.rounds_of("b"), 1);
    EXPECT_EQ(calls.rounds_of("off"), 1);
    EXPECT_EQ(calls.rounds_of("a"), 0);
    ASSERT_EQ(calls.slots_seen.size(), 2u);
    ASSERT_TRUE(calls.slots_seen[0]);
    // Both rounds received the very same GateSlots object, so gate capacity is shared across the
    // whole pass rather than given to each worker.
    EXPECT_EQ(calls.slots_seen[0], calls.slots_seen[1]);
    EXPECT_EQ(calls.slots_seen[0]->available, 1u) << "gate_slots = 0 gives one slot";
}

// A stand-in git first on PATH that answers only once another copy of it runs at the same time (or after
// 30 seconds), and notes how many it saw: the pass asks about its repositories' checkouts side by side.
TEST_F(LoopPass, AsksWhetherTheRepositoriesHaveCheckoutsSideBySide) {
    // On one processor the checks are made one after another and could never overlap, so the test
    // is skipped.
    if (process::available_processors() < 2) GTEST_SKIP() << "one processor: asked one after another";
    w.add_repo("a");
    w.add_repo("b");
    testing::FakeBin fakes;
    const fs::path started = fakes.dir / "started";
    const fs::path seen = fakes.dir / "seen.log";
    fs::create_directories(started);
    // The git script creates a file named after its process id in started, polls every tenth of a
    // second until two such files exist or 300 polls have passed, then appends the count it saw to
    // seen.log.
    fakes.add(
        "git",
        fmt::format(
            "touch '{0}/'$$\ni=0\n"
            "while [ \"$(ls '{0}' | wc -l)\" -lt 2 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
            "ls '{0}' | wc -l >> '{1}'\n",
            started.string(), seen.string()));
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", fakes.path_value().c_str(), 1);
    // PATH is replaced only around loop_repos and restored straight after, so the assertions below
    // run with the normal PATH.
    auto repos = loop_repos(w.ws, w.config, {});
    ::setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(repos, (std::vector<std::string>{"a", "b"}));
    // Each question found the other one under way.
    EXPECT_EQ(testing::read_text(seen), "2\n2\n");
}

// A sweep's result is logged as a count line followed by one line per reaped id, in the order
// returned; an empty sweep logs nothing at all.
TEST_F(LoopPass, LogsWhatTheSweepReaped) {
    rounds_by({});
    EXPECT_EQ(pass(std::nullopt, true), 0u);
    EXPECT_EQ(log.text(), "") << "an empty list with nothing reaped logs nothing";

    hooks.sweep = [](const fs::path&) {
        return std::vector<std::string>{"00000000000000aa", "00000000000000bb"};
    };
    pass(std::nullopt, true);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               " INFO velto_cli::queue: loop: checked for stale runs, found 2 to reap",
                               " INFO velto_cli::queue: loop: reaped stale run 00000000000000aa",
                               " INFO velto_cli::queue: loop: reaped stale run 00000000000000bb",
                           }));
}

// 3.0 over 4 processors gives 0.75. A missing load reading gives 0, and a zero or negative
// processor count leaves the load undivided.
TEST(LoadPerCpu, DividesTheOneMinuteLoadByTheProcessors) {
    EXPECT_DOUBLE_EQ(load_per_cpu_from(3.0, 4), 0.75);
    EXPECT_DOUBLE_EQ(load_per_cpu_from(std::nullopt, 4), 0.0);
    EXPECT_DOUBLE_EQ(load_per_cpu_from(2.5, 0), 2.5);
    EXPECT_DOUBLE_EQ(load_per_cpu_from(2.5, -1), 2.5);
    // Only the sign of the live reading is checked, since the host's load is unknown.
    EXPECT_GE(load_per_cpu(), 0.0);
}

}  // namespace
}  // namespace velto::loop
