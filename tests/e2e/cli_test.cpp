#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "support/support.h"

namespace velto::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

RunResult velto(const std::vector<std::string>& args, Env env = {}) {
    env.emplace("VELTO_WORKER_THREADS", std::nullopt);
    return run_velto(args, env);
}

std::size_t line_count(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(CliEndToEnd, NoArgumentPrintsHelpOnStandardErrorWithStatusTwo) {
    auto r = velto({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Local autonomous Claude Code runner for your own repositories\n"))
        << r.err;
    EXPECT_NE(r.err.find("\nCommands:\n"), std::string::npos) << r.err;

    auto task = velto({"task"});
    EXPECT_EQ(task.status, 2);
    EXPECT_EQ(task.out, "");
    EXPECT_NE(task.err.find("Usage: velto task <COMMAND>"), std::string::npos) << task.err;
}

TEST(CliEndToEnd, VersionAndHelpGoToStandardOutputWithStatusZero) {
    auto version = velto({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velto 0.1.0\n");
    EXPECT_EQ(version.err, "");

    auto help = velto({"help", "run"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: velto run [OPTIONS] <REPO> [PROMPT]"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

TEST(CliEndToEnd, UsageErrorPrintsOnlyOnStandardErrorWithStatusTwo) {
    auto r = velto({"run", "r", "--mode", "task", "--mode", "fix"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: the argument '--mode <MODE>' cannot be used multiple times\n"))
        << r.err;

    auto nan = velto({"run", "r", "--budget", "NaN"});
    EXPECT_EQ(nan.status, 2);
    EXPECT_NE(nan.err.find("--budget"), std::string::npos) << nan.err;
}

TEST(CliEndToEnd, FailedCommandPrintsOneErrorLineWithStatusOne) {
    auto r = velto({"cancel", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("not a run id"), std::string::npos) << r.err;
}

TEST(CliEndToEnd, WorkerCountIsCheckedBeforeAnything) {
    for (std::string bad : {"0", "four", "-2", " 4", ""}) {
        auto r = run_velto({"--help"}, {{"VELTO_WORKER_THREADS", bad}});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.status, 1) << bad;
        EXPECT_NE(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_NE(r.err.find("VELTO_WORKER_THREADS"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\"" + bad + "\""), std::string::npos) << r.err;
    }
    // A good count starts the program with that many workers; unset, one per available processor.
    const Env debug = {{"VELTO_LOG", "debug"}, {"NO_COLOR", "1"}};
    for (auto [value, workers] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
             {"+4", 4}, {"4", 4}, {"1", 1}, {std::nullopt, process::available_processors()}}) {
        Env env = debug;
        env["VELTO_WORKER_THREADS"] = value;
        auto r = run_velto({"--version"}, env);
        EXPECT_EQ(r.status, 0) << value.value_or("unset") << r.err;
        EXPECT_EQ(r.out, fmt::format("DEBUG velto: starting workers={}\nvelto 0.1.0\n", workers));
    }
}

// Runs a shell script with the binary as $0 and a scratch directory as $1; returns the shell's status.
int shell(const std::string& script, const TempDir& dir) {
    std::string command = "unset VELTO_WORKER_THREADS; sh -c '" + script + "' '" + std::string(VELTO_BIN) +
                          "' '" + dir.path().string() + "'";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CliEndToEnd, ReaderThatClosesEarlyEndsTheProgramQuietly) {
    TempDir dir;
    // The reader is gone before anything is written: the write ends the program by SIGPIPE, silently,
    // even when the parent left SIGPIPE ignored.
    ASSERT_EQ(
        shell("{ trap \"\" PIPE; sleep 0.3; \"$0\" help run 2>\"$1/err\"; echo $? >\"$1/status\"; } | true",
              dir),
        0);
    EXPECT_EQ(read_text(dir / "status"), "141\n");
    EXPECT_EQ(read_text(dir / "err"), "");

    // A reader that takes one byte and leaves.
    ASSERT_EQ(shell("\"$0\" --help 2>\"$1/err2\" | head -c 1 >\"$1/out2\"", dir), 0);
    EXPECT_EQ(read_text(dir / "out2"), "L");
    EXPECT_EQ(read_text(dir / "err2"), "");
}

}  // namespace
}  // namespace velto::testing
