/*
 * Tests loop_command, which repeats passes over repositories, together with its helpers
 * pass_budget, loop_wait and wait_ctrl_c_or_tick. The LoopCommand fixture replaces the pass, the
 * wait, the reload of operator.toml and the print with hooks that record what they receive. Each
 * test can therefore script how many runs a pass reports, which wait is interrupted and what each
 * reload returns. After each wait the loop reloads its configuration. --once stops after one pass,
 * and a dry run prints a plan without starting any pass. The last tests check the wait arithmetic
 * for huge intervals and that the SIGINT handler is in place only while a wait runs.
 */
#include "commands/loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "loop_test_support.h"

namespace velto::commands {
namespace {

using velto::testing::LogCapture;
using velto::testing::LoopWorkspace;
using velto::testing::write_text;
namespace fs = std::filesystem;
using std::chrono::seconds;

// The arguments of `velto loop`.
cli::LoopArgs args(std::vector<std::string> repos = {}, bool once = false, std::uint32_t max = 0,
                   bool no_triage = false, bool dry_run = false) {
    cli::LoopArgs a;
    a.repos = std::move(repos);
    a.once = once;
    a.max = max;
    a.no_triage = no_triage;
    a.dry_run = dry_run;
    return a;
}

// A home with operator.toml and registered checkouts; the pass, the wait and the reload scripted.
struct LoopCommand : ::testing::Test {
    LoopWorkspace w;
    LogCapture log;
    LoopCommandHooks hooks;
    std::string printed;
    // One entry per pass started, in order, in each of these three lists: the budget, the names
    // and the triage flag that pass was handed.
    std::vector<std::optional<std::uint32_t>> budgets;
    std::vector<std::vector<std::string>> names_seen;
    std::vector<bool> triage_seen;
    std::vector<std::uint32_t> pass_runs;  // what each pass reports (the last repeats)
    std::vector<seconds> waits;
    std::size_t interrupt_on_wait = 0;  // 0: never
    // Scripted reload results, taken from the front; once the list is empty, a reload reads
    // operator.toml from disk.
    std::vector<Result<workspace::Operator>> reloads;

    // Registers app and lib but marks only app for looping.
    LoopCommand() {
        w.add_repo("app");
        w.add_repo("lib");
        write_operator("[repos.app]\nloop = true\n");
        hooks.print = [this](std::string_view text) { printed += text; };
        hooks.pass = [this](const workspace::Workspace&, const workspace::Operator&,
                            const std::vector<std::string>& names, std::optional<std::uint32_t> budget,
                            bool triage) {
            std::size_t n = budgets.size();
            budgets.push_back(budget);
            names_seen.push_back(names);
            triage_seen.push_back(triage);
            // The nth pass reports pass_runs[n], clamped to the last entry: with {2, 1}, passes
            // report 2, 1, 1, and so on; with no entries every pass reports 0.
            return pass_runs.empty() ? 0u : pass_runs[std::min(n, pass_runs.size() - 1)];
        };
        hooks.wait = [this](seconds interval) {
            waits.push_back(interval);
            // Returning true means interrupted; with interrupt_on_wait = 3, the third wait ends
            // the loop.
            return interrupt_on_wait != 0 && waits.size() == interrupt_on_wait;
        };
        hooks.reload = [this]() -> Result<workspace::Operator> {
            if (reloads.empty()) return workspace::load_operator(w.ws.home);
            auto next = reloads.front();
            reloads.erase(reloads.begin());
            return next;
        };
    }

    void write_operator(const std::string& text) { write_text(w.ws.home / "operator.toml", text); }

    Status loop(cli::LoopArgs args) { return loop_command(w.ws, args, hooks); }
};

// With --once there is no wait, and the tally prints even for zero runs; without --max the budget
// is uncapped, and without --no-triage triage stays on.
TEST_F(LoopCommand, OncePrintsTheTallyEvenWhenNothingRan) {
    ASSERT_TRUE(loop(args({}, true)));
    EXPECT_EQ(printed, "0 run(s)\n");
    EXPECT_EQ(budgets, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(triage_seen, std::vector<bool>{true});
}

// Worked example with max 3: the first pass gets budget 3 and reports 2; the second gets 3 − 2 = 1
// and reports 1, reaching 3, so the loop stops on its own after one wait. The given names keep
// their order, and --no-triage reaches every pass.
TEST_F(LoopCommand, MaxIsSpentAcrossPasses) {
    pass_runs = {2, 1};
    ASSERT_TRUE(loop(args({"lib", "app"}, false, 3, true)));
    EXPECT_EQ(budgets, (std::vector<std::optional<std::uint32_t>>{3, 1}));
    EXPECT_EQ(printed, "3 run(s)\n");
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(names_seen[1], (std::vector<std::string>{"lib", "app"}));
    EXPECT_EQ(triage_seen, (std::vector<bool>{false, false}));
}

// Each pass reports one run and the third wait is interrupted, so three passes ran, and the tally
// follows a blank line.
TEST_F(LoopCommand, AnInterruptDuringTheWaitEndsWithTheTally) {
    pass_runs = {1};
    interrupt_on_wait = 3;
    ASSERT_TRUE(loop(args()));
    EXPECT_EQ(printed, "\n3 run(s)\n");
    EXPECT_EQ(budgets.size(), 3u);
    EXPECT_EQ(budgets[2], std::nullopt) << "--max 0 never caps";
    EXPECT_EQ(names_seen[0], std::vector<std::string>{}) << "no names: each pass picks its own repositories";
}

// The configured 10 s is raised to the 60 s floor. The failed reload keeps that value for the
// second wait, and the successful one brings 900 s to the third.
TEST_F(LoopCommand, WaitsAtLeastAMinuteAndReloadsBetweenPasses) {
    write_operator("[loop]\ninterval_secs = 10\n[repos.app]\nloop = true\n");
    // Parsed from text, so the reload hook can hand it back without writing the file.
    auto longer = workspace::validate_operator("[loop]\ninterval_secs = 900\n");
    ASSERT_TRUE(longer);
    reloads.push_back(fail("parsing operator.toml: broken"));
    reloads.push_back(*longer);
    interrupt_on_wait = 3;
    ASSERT_TRUE(loop(args()));
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(60), seconds(60), seconds(900)}))
        << "a failed reload keeps the running configuration";
    // The failure is logged exactly once as a warning, with the reload error appended to it.
    EXPECT_EQ(log.count(" WARN velto: operator.toml reload failed, keeping the running config: parsing "
                        "operator.toml: broken"),
              1u);
}

// Cases in order: an unknown named repository, no repository looping, a looping stanza for an
// unregistered repository, and an unknown key in [loop] that fails the parse.
TEST_F(LoopCommand, RefusesToStartWithoutWork) {
    struct Case {
        std::string operator_text;
        std::vector<std::string> repos;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[repos.app]\nloop = true\n", {"app", "ghost"}, "no such repository `ghost`"},
        {"[repos.app]\nloop = false\n",
         {},
         "no repository has `loop = true` in operator.toml — name one on the "
         "command line, or turn it on there"},
        {"[repos.ghost]\nloop = true\n",
         {},
         "no repository has `loop = true` in operator.toml — name one on the "
         "command line, or turn it on there"},
        {"[loop]\nnope = 1\n", {"app"}, "parsing "},
    };
    for (const auto& c : cases) {
        write_operator(c.operator_text);
        auto status = loop(args(c.repos, true));
        ASSERT_FALSE(status) << c.error;
        EXPECT_TRUE(status.error().render().starts_with(c.error)) << status.error().render();
    }
    // With no operator.toml at all, the error names its path and the command that writes one.
    fs::remove(w.ws.home / "operator.toml");
    auto missing = loop(args({}, true));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().render().starts_with("no operator config at " +
                                                     (w.ws.home / "operator.toml").string() +
                                                     " — write one with `velto daemon --init` and edit it"))
        << missing.error().render();
    EXPECT_TRUE(budgets.empty()) << "no pass ran";

    write_operator("[repos.app]\nloop = false\n");
    ASSERT_TRUE(loop(args({"app"}, true))) << "named repositories need no `loop = true`";
}

// The dry run lists app once, though it is named twice. Its broken front matter gives a warning
// first, the task with 3 attempts is skipped, the small task is picked with its model, and the run
// is refused for lack of a gate. lib, which has a gate but no tasks, would triage.
TEST_F(LoopCommand, DryRunReportsEachRepositoryOnce) {
    // Gives the hooks the sandbox's git environment, so the dry run's git calls work on the
    // sandbox checkouts.
    hooks.git_env.edits = w.git.env;
    write_operator("[repos.app]\nloop = true\n[repos.lib]\nloop = true\ngate = \"make check\"\n");
    w.write_task("app", "0001-held.md", "title: Held\nattempts: 3\n");
    w.write_task("app", "0002-small.md", "title: Small one\neffort: small\n");
    w.write_task("app", "0003-broken.md", "title: [oops\n");
    ASSERT_TRUE(loop(args({"app", "lib", "app"}, false, 0, false, true)));
    const std::string held = "  skip 0001: 3 attempts already — leaving it for a human\n";
    const std::string work = "  work #0002 — Small one (model: haiku)\n";
    const std::string no_gate = "    ⚠ no gate could be inferred — refusing an ungated unattended run\n";
    ASSERT_TRUE(printed.starts_with("app:\n  warning: ")) << printed;
    EXPECT_TRUE(printed.ends_with(held + work + no_gate + "\nlib:\n  triage (proposing new tasks)\n\n"))
        << printed;
    EXPECT_TRUE(budgets.empty()) << "a dry run starts no pass";

    printed.clear();
    // With --no-triage and no tasks, lib has nothing to do.
    ASSERT_TRUE(loop(args({"lib"}, false, 0, true, true)));
    EXPECT_EQ(printed, "lib:\n  nothing to do\n\n");

    printed.clear();
    w.write_task("lib", "0001-x.md", "title: Gated\neffort: large\n");
    // With no names, both looping repositories are listed, and lib's large task is shown with a
    // model of its own.
    ASSERT_TRUE(loop(args({}, false, 0, false, true)));
    EXPECT_TRUE(printed.ends_with("lib:\n  work #0001 — Gated (model: opus)\n\n")) << printed;
}

// pass_budget(max, spent): max 0 means no cap; otherwise it is the remainder, floored at 0, so 3
// and 5 give 0 rather than wrapping. loop_wait raises the interval to at least 60 s and keeps
// anything longer.
TEST(LoopCommandParts, PassBudgetAndWait) {
    EXPECT_EQ(pass_budget(0, 7), std::nullopt);
    EXPECT_EQ(pass_budget(3, 0), std::optional<std::uint32_t>(3));
    EXPECT_EQ(pass_budget(3, 2), std::optional<std::uint32_t>(1));
    EXPECT_EQ(pass_budget(3, 5), std::optional<std::uint32_t>(0));
    auto config = workspace::default_operator();
    config.loop.interval_secs = 0;
    EXPECT_EQ(loop_wait(config), seconds(60));
    config.loop.interval_secs = 61;
    EXPECT_EQ(loop_wait(config), seconds(61));
}

// An interval too long for the millisecond clock of the wait must still wait, never wrap around to no
// wait at all (which would run passes back to back, each one paying for its runs).
TEST(LoopCommandParts, HugeIntervalsStillWait) {
    // The wait ends at the steady clock's now plus the interval, counted in nanoseconds.
    const auto longest = std::chrono::duration_cast<seconds>(std::chrono::nanoseconds::max()) / 2;
    auto config = workspace::default_operator();
    // Each interval is far beyond what nanoseconds can hold from now (about 9.2e9 s in a signed
    // 64-bit count), so loop_wait must give something between a year and half that maximum.
    for (std::uint64_t interval : {std::uint64_t{100'000'000'000'000'000}, std::uint64_t{1} << 62,
                                   std::numeric_limits<std::uint64_t>::max()}) {
        config.loop.interval_secs = interval;
        auto wait = loop_wait(config);
        EXPECT_GE(wait, seconds(86400 * 365)) << interval;
        EXPECT_LE(wait, longest) << interval;
    }
}

}  // namespace
}  // namespace velto::commands

namespace velto::commands {
namespace {

// True while SIGINT has its default action; passing a null new action to sigaction only reads the
// current one.
bool sigint_is_default() {
    struct sigaction current;
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

TEST(WaitCtrlCOrTick, ListensForTheInterruptOnlyDuringTheWait) {
    ASSERT_TRUE(sigint_is_default());
    // A zero-length wait reports no interrupt and leaves SIGINT at its default.
    EXPECT_FALSE(wait_ctrl_c_or_tick(std::chrono::seconds(0)));
    EXPECT_TRUE(sigint_is_default());

    // The interrupt is sent only once the wait listens (its handler is in place when it says so): sent any
    // earlier, it would end the test process. A wait ended by it says so, well before its 30 s.
    std::promise<bool> listening;
    // Whichever comes first, the listening callback or the call after the wait, sets the promise;
    // setting it a second time would throw std::future_error.
    std::atomic<bool> told{false};
    auto tell = [&](bool listens) {
        if (!told.exchange(true)) listening.set_value(listens);
    };
    // Blocks until told, then sends SIGINT to this process only if the wait said it was listening.
    std::thread interrupter([listens = listening.get_future()]() mutable {
        if (listens.get()) kill(getpid(), SIGINT);
    });
    // The second argument is called once the handler is in place, and the wait returns true for
    // the interrupt.
    EXPECT_TRUE(wait_ctrl_c_or_tick(std::chrono::seconds(30), [&] { tell(true); }));
    tell(false);  // a wait that never listened sends the interrupter away without a signal
    interrupter.join();
    EXPECT_TRUE(sigint_is_default()) << "after the wait an interrupt has its default action again";
}

}  // namespace
}  // namespace velto::commands
