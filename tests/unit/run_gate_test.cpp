/*
 * Tests the gate runner and the helpers around it. run_gate_command runs a shell command in a
 * clone directory under a time limit, optionally holding a slot from a GateSlots, and returns a
 * pass flag and cleaned-up output. A blank gate passes at once, a gate that runs too long is
 * killed along with its process group, and the slot is given back afterwards. The pure helpers are
 * checked against fixed inputs: keep_tail, gate_time_limit, classify_env_failure, gate_runs_tests
 * and gate_cargo_features.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "run/gate.h"
#include "support/support.h"

namespace velto::run {
namespace {

using namespace std::chrono_literals;
using velto::testing::TempDir;

// With zero slots, taking one would block, so the whitespace-only check has to come before any
// slot is taken; a hang here means it came too late.
TEST(RunGate, ABlankGatePassesWithoutRunningAnything) {
    TempDir dir;
    GateSlots none(0);  // taking a slot would wait for ever
    GateOutcome outcome = run_gate_command("  \t ", 30s, &none, dir.path());
    EXPECT_TRUE(outcome.passed);
    EXPECT_EQ(outcome.output, "(no gate configured)");
}

// Every case runs in dir, so cat reading marker proves the working directory is the clone.
TEST(RunGate, PassAndFail) {
    TempDir dir;
    velto::testing::write_text(dir / "marker", "here\n");
    struct Case {
        std::string gate;
        bool passed;
        std::string output;
    };
    // The output is stdout, a line feed, then stderr, trimmed at both ends: "here\n" + "\n" +
    // "err\n" gives "here\n\nerr". In the last case the invalid byte \377 must come back as the
    // UTF-8 replacement character.
    const Case cases[] = {
        {"  cat marker; echo err >&2  ", true, "here\n\nerr"},  // runs in the clone; out, line feed, err
        {"echo problems >&2; exit 0", true, "problems"},        // exit 0 passes whatever it prints
        {"echo only-err >&2; exit 3", false, "only-err"},       // the leading line feed is trimmed away
        {"kill -9 $$", false, ""},                              // ended by a signal: fails
        {"printf 'bad \\377 byte'; exit 1", false, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        // Passing nullptr means no slot is taken.
        GateOutcome outcome = run_gate_command(c.gate, 30s, nullptr, dir.path());
        EXPECT_EQ(outcome.passed, c.passed) << c.gate;
        EXPECT_EQ(outcome.output, c.output) << c.gate;
    }
}

// The shell's own "not found" text must reach the output, and the run must not be reported as a
// start failure. classify_env_failure then blames the environment and quotes the missing program's
// name.
TEST(RunGate, AMissingProgramIsAnOrdinaryFailureThatReadsAsTheEnvironment) {
    TempDir dir;
    std::string gate = "velto-no-such-tool-xyz --check";
    GateOutcome outcome = run_gate_command(gate, 30s, nullptr, dir.path());
    EXPECT_FALSE(outcome.passed);
    EXPECT_NE(outcome.output.find("not found"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("could not be run"), std::string::npos);
    auto reason = classify_env_failure(gate, dir.path(), outcome.output);
    ASSERT_TRUE(reason.has_value()) << outcome.output;
    EXPECT_NE(reason->find("velto-no-such-tool-xyz"), std::string::npos);
}

// A working directory that does not exist stops the process from starting, so the outcome carries
// the fixed prefix rather than any shell text.
TEST(RunGate, AGateThatCannotStartFails) {
    GateOutcome outcome = run_gate_command("true", 30s, nullptr, "/nonexistent/velto/clone");
    EXPECT_FALSE(outcome.passed);
    EXPECT_TRUE(outcome.output.starts_with("the gate could not be run: ")) << outcome.output;
}

// The argument is in seconds and is raised to a 30 second floor; larger values pass through
// unchanged.
TEST(RunGate, TimeLimitIsNeverBelowThirtySeconds) {
    EXPECT_EQ(gate_time_limit(5), 30s);
    EXPECT_EQ(gate_time_limit(0), 30s);
    EXPECT_EQ(gate_time_limit(1800), 1800s);
}

// The gate uses the only slot, so the final run with the same GateSlots shows the slot was
// released after the kill.
TEST(RunGate, TheWholeProcessGroupIsKilledAtTheLimit) {
    TempDir dir;
    GateSlots one(1);
    // The shell leaves a child that holds its output open; both must be gone at the limit.
    std::string gate = "sleep 300 & echo $! > child.pid; echo started; wait";
    auto start = std::chrono::steady_clock::now();
    GateOutcome outcome = run_gate_command(gate, 1500ms, &one, dir.path());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome.passed);
    // The 1500ms limit is reported as "1s", so the message shows whole seconds rounded down.
    EXPECT_EQ(outcome.output, "the gate was killed after 1s — it must stay cheap");
    // The bound only needs to be far below the child's 300 second sleep, leaving room for slow
    // machines.
    EXPECT_LT(took, 60s);  // a fraction of the child's sleep

    // The gate writes its child's pid into the clone. Because the child outlives the shell, only
    // killing the whole process group reaches it.
    pid_t child = std::stoi(velto::testing::read_text(dir / "child.pid"));
    bool gone = false;
    // Polls up to 1500 times at 20ms, about 30 seconds, because a killed process may not vanish at
    // once.
    for (int i = 0; i < 1500 && !gone; ++i) {
        gone = !velto::testing::process_running(child);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the gate's child " << child << " survived its gate";
    // Cleans up after a failed check so no 300 second sleeper is left behind.
    if (!gone) ::kill(child, SIGKILL);

    // The slot came back.
    EXPECT_TRUE(run_gate_command("true", 30s, &one, dir.path()).passed);
}

// The shell exits at once while its subshell keeps the output open. The run must still return well
// before the subshell's sleep ends, capture nothing the subshell prints afterwards, and leave the
// child dead.
TEST(RunGate, ABackgroundChildHoldingTheOutputStillEndsAtTheLimit) {
    TempDir dir;
    std::string gate = "(sleep 300; echo late) & echo $! > child.pid; exit 0";
    auto start = std::chrono::steady_clock::now();
    GateOutcome outcome = run_gate_command(gate, 1500ms, nullptr, dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(outcome.output.find("late"), std::string::npos);
    pid_t child = std::stoi(velto::testing::read_text(dir / "child.pid"));
    bool gone = false;
    for (int i = 0; i < 1500 && !gone; ++i) {
        gone = !velto::testing::process_running(child);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(child, SIGKILL);
}

// Each gate exits immediately, long before its 120s limit. The outcome follows the exit status (3
// fails, 0 passes), keeps what was printed, and says nothing about a kill, yet the leftover child
// must still be ended.
TEST(RunGate, AGateThatEndedIsJudgedByItsOwnStatusThoughItLeftAChildRunning) {
    // The gate ends at once, long before its limit; its background child holds the output open.
    for (auto [gate, passes] : {std::pair{"(sleep 300) & echo $! > child.pid; echo done; exit 3", false},
                                std::pair{"(sleep 300) & echo $! > child.pid; echo done", true}}) {
        TempDir dir;
        auto start = std::chrono::steady_clock::now();
        GateOutcome outcome = run_gate_command(gate, 120s, nullptr, dir.path());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << gate;
        EXPECT_EQ(outcome.passed, passes) << gate;
        EXPECT_NE(outcome.output.find("done"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("killed"), std::string::npos) << outcome.output;
        pid_t child = std::stoi(velto::testing::read_text(dir / "child.pid"));
        bool gone = false;
        for (int i = 0; i < 1500 && !gone; ++i) {
            gone = !velto::testing::process_running(child);
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(gone) << gate;
        if (!gone) ::kill(child, SIGKILL);
    }
}

// Two threads share one slot. The mkdir lock in the shared directory makes a gate exit 9 if the
// other is running, so both passing shows the slot kept them apart.
TEST(RunGate, SlotsAreSharedBetweenRuns) {
    TempDir shared;
    TempDir clone_a;
    TempDir clone_b;
    // Each gate fails when it finds the other one running.
    std::string gate = "mkdir '" + (shared / "busy").string() + "' || exit 9; sleep 0.4; rmdir '" +
                       (shared / "busy").string() + "'";
    auto slots = make_gate_slots(1);
    GateOutcome a, b;
    auto start = std::chrono::steady_clock::now();
    std::thread first([&] { a = run_gate_command(gate, 30s, slots.get(), clone_a.path()); });
    std::thread second([&] { b = run_gate_command(gate, 30s, slots.get(), clone_b.path()); });
    first.join();
    second.join();
    EXPECT_TRUE(a.passed) << a.output;
    EXPECT_TRUE(b.passed) << b.output;
    // Two 0.4 second sleeps run one after the other take at least 800ms; overlapping runs would
    // take about 400ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

// keep_tail keeps the last 8000 characters, counting UTF-8 characters rather than bytes. 1000 é
// plus 8000 y is 9000 characters, so every é goes. In "a" + "é" + 7999 z, 8001 characters, only
// the "a" is cut and the two-byte é stays whole.
TEST(RunGate, KeepTailCountsCharacters) {
    EXPECT_EQ(keep_tail("short"), "short");
    std::string exact(8000, 'x');
    EXPECT_EQ(keep_tail(exact), exact);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "é";  // 1000 characters, 2000 bytes
    text += std::string(8000, 'y');
    EXPECT_EQ(keep_tail(text), std::string(8000, 'y'));
    std::string mixed = "a" + std::string("é") + std::string(7999, 'z');  // 8001 characters
    EXPECT_EQ(keep_tail(mixed), "é" + std::string(7999, 'z'));
}

// 1000 a's followed by 8000 b's make 9000 characters, so the tail cut removes exactly the a's.
TEST(RunGate, KeepsTheLastCharactersOfALongOutput) {
    TempDir dir;
    GateOutcome outcome =
        run_gate_command("printf 'a%.0s' $(seq 1000); printf 'b%.0s' $(seq 8000)", 30s, nullptr, dir.path());
    EXPECT_TRUE(outcome.passed);
    EXPECT_EQ(outcome.output, std::string(8000, 'b'));
}

// The result is the matching output line, trimmed, or nullopt. A missing closing backtick still
// matches, while a relative path does not. Command-not-found counts only when the missing name is
// the gate's own program, compared case-insensitively against the gate's basename. A blank gate
// never matches.
TEST(RunGate, ClassifiesEnvironmentFailures) {
    // Failures under this clone count as the code's own; the app2 case shares the text prefix but
    // is a sibling directory, so paths are compared as directories, not as string prefixes.
    const std::filesystem::path clone = "/home/u/.velto/runs/0123456789abcdef/app";
    struct Case {
        std::string gate;
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"cargo test", "   Compiling x\nerror: failed to load manifest for workspace member `/a/b`  \nmore",
         "error: failed to load manifest for workspace member `/a/b`"},
        {"cargo test", "error: no matching package named `foo` found",
         "error: no matching package named `foo` found"},
        {"cargo test", "error: failed to read `/home/u/halvorix/lib/Cargo.toml`",
         "error: failed to read `/home/u/halvorix/lib/Cargo.toml`"},
        {"cargo test", "error: failed to read `/home/u/.velto/runs/0123456789abcdef/app/sub/Cargo.toml`",
         std::nullopt},
        {"cargo test", "error: failed to read `/home/u/.velto/runs/0123456789abcdef/app2/Cargo.toml`",
         "error: failed to read `/home/u/.velto/runs/0123456789abcdef/app2/Cargo.toml`"},
        {"cargo test", "error: Failed To Read `/elsewhere/x`", std::nullopt},  // this rule keeps its case
        {"cargo test", "error: failed to read `relative/x`", std::nullopt},
        {"cargo test", "error: failed to read `/elsewhere/Cargo.toml",
         "error: failed to read `/elsewhere/Cargo.toml"},
        {"uv run pytest", "error: the path in tool.uv.sources does not exist",
         "error: the path in tool.uv.sources does not exist"},
        {"uv run pytest", "sources.toml: all good", std::nullopt},
        {"npm test", "npm ERR! getaddrinfo ENOTFOUND registry.npmjs.org",
         "npm ERR! getaddrinfo ENOTFOUND registry.npmjs.org"},
        {"cargo test", "warning: Could not resolve host: github.com",
         "warning: Could not resolve host: github.com"},
        {"/opt/bin/MyTool check", "sh: line 1: mytool: command not found",
         "sh: line 1: mytool: command not found"},
        {"/opt/bin/MyTool check", "/bin/sh: 1: MyTool: not found", "/bin/sh: 1: MyTool: not found"},
        {"cargo test", "sh: line 1: mytool: command not found", std::nullopt},
        {"   ", "x: command not found", std::nullopt},
        {"cargo test", "test result: FAILED. 3 passed; 1 failed", std::nullopt},
        // The needles are whole words: a Python gate failing on a missing file fails on the code.
        {"python3 -m pytest", "E   FileNotFoundError: [Errno 2] No such file or directory: 'data.csv'",
         std::nullopt},
        {"python3 -m pytest", "error: getaddrinfo_enotfound in resolver_test", std::nullopt},
        {"npm test", "Error: getaddrinfo ENOTFOUND: registry.npmjs.org",
         "Error: getaddrinfo ENOTFOUND: registry.npmjs.org"},
        {"uv run pytest", "resources.toml: path not found", std::nullopt},
        {"test -x run.sh", "sh: 1: pytest: not found", std::nullopt},
        {"make check", "./configure: line 9: cmake: command not found", std::nullopt},
        {"make check", "/bin/sh: 1: make: not found", "/bin/sh: 1: make: not found"},
        // A rule-4 line earlier and a rule-1 line later: rule 1 wins.
        {"cargo test", "could not resolve host: x\nerror: failed to load manifest for workspace member y",
         "error: failed to load manifest for workspace member y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_env_failure(c.gate, clone, c.output), c.expected) << c.output;
}

// The match ignores case, as PYTEST shows, and accepts nextest and test:unit; "make check" names
// no test runner.
TEST(RunGate, RunsTests) {
    EXPECT_TRUE(gate_runs_tests("cargo nextest run"));
    EXPECT_TRUE(gate_runs_tests("PYTEST -q"));
    EXPECT_TRUE(gate_runs_tests("npm run test:unit"));
    EXPECT_FALSE(gate_runs_tests("make check"));
}

// The result is the listed features the gate never enables, deduplicated and sorted. Both
// --features and -F take a comma list or an =value. --all-features enables everything, giving an
// empty result, and a flag with no value enables nothing, so {"z","a","z"} gives {"a","z"}.
TEST(RunGate, CargoFeaturesTheGateNeverEnables) {
    using V = std::vector<std::string>;
    EXPECT_EQ(gate_cargo_features("cargo test --features a,b -F c", {"c", "d", "a"}), V{"d"});
    EXPECT_EQ(gate_cargo_features("cargo test --all-features", {"x", "y"}), V{});
    EXPECT_EQ(gate_cargo_features("cargo test --features", {"z", "a", "z"}), (V{"a", "z"}));
    // The trailing comma and the dangling -F add nothing, so only a counts as enabled.
    EXPECT_EQ(gate_cargo_features("cargo test --features=a, -F", {"a", "b"}), V{"b"});
    EXPECT_EQ(gate_cargo_features("cargo test -F a --features=b,c", {"d", "c", "b", "a"}), V{"d"});
}

}  // namespace
}  // namespace velto::run
