// A daemon tick that finds work, end to end: the built binary in the background over a real checkout and
// the stand-in assistant; SIGTERM while a turn is in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/process.h"
#include "run_fixture.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

struct DaemonTick : RunEndToEnd {
    fs::path turn_started = git.path("turn-started");

    DaemonTick() {
        write_text(home / "operator.toml",
                   "[loop]\nenabled = true\n[repos.project]\nloop = true\ngate = \"sh test.sh\"\n");
        write_task("0001-finish.md", "title: finish it\nstatus: open\n");
        // The turn lets the test know it has begun, then takes its time.
        write_text(before_turn, fmt::format("touch '{}'\n", turn_started.string()));
        set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                      "sleep": 2, "text": "Done."}])");
    }
};

TEST_F(DaemonTick, SigtermDuringARunStopsTheDaemonOnceTheRunHasItsRecord) {
    auto command = velto_command({"daemon"});
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto started = process::spawn(command);
    ASSERT_TRUE(started) << started.error().render();
    process::Child child = std::move(*started);
    pid_t pid = child.pid;
    auto ended = std::async(std::launch::async, [&child] {
        std::string out = process::read_all(child.out);
        return std::make_pair(out, process::wait_child(child));
    });

    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(turn_started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(turn_started));
    ::kill(pid, SIGTERM);

    ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);
    auto [out, status] = ended.get();
    EXPECT_EQ(status.code, 0) << status.describe() << out;
    auto run = record();
    EXPECT_EQ(run.status, records::RunStatus::Passed) << out;
    EXPECT_TRUE(run.ended_at.has_value());
    // The stop comes after the run's own end, and the daemon's lock is gone.
    auto stopping = out.find("daemon stopping (SIGTERM)");
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(out.rfind(run.id, stopping), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(home / "daemon.lock"));
    EXPECT_NE(task_file("0001").find("status: review"), std::string::npos) << task_file("0001");
}

TEST_F(DaemonTick, OnlyTheDailyTriageProposesWorkForAnIdleRepository) {
    fs::remove(home / "tasks" / "project" / "0001-finish.md");
    write_text(home / "operator.toml",
               "[daemon]\ntriage_hour_utc = 0\n[loop]\nenabled = true\n"
               "[repos.project]\nloop = true\ntriage = true\ngate = \"sh test.sh\"\n");
    set_turns(
        R"([{"text": "Looked around.\nNEXT: [docs/p2/small] Document test.sh -- nobody knows what it checks"}])");

    auto once = run_velto({"daemon", "--once"}, env());
    ASSERT_EQ(once.status, 0) << once.out << once.err;
    // The pass found nothing and did not triage; the daily chore made the one triage run.
    auto dirs = run_dirs();
    ASSERT_EQ(dirs.size(), 1u) << once.out;
    auto run = record();
    EXPECT_EQ(run.mode, "triage");
    EXPECT_EQ(run.next_filed, std::vector<std::string>{"0001"});
    EXPECT_NE(task_file("0001").find("assignee: human"), std::string::npos);
    EXPECT_NE(read_text(home / "daemon-state.json")
                  .find(fmt::format("\"last_triage_day\": \"{}\"", run.created_at.substr(0, 10))),
              std::string::npos);

    // A second tick the same day triages nothing more.
    auto again = run_velto({"daemon", "--once"}, env());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(run_dirs().size(), 1u) << again.out;
}

}  // namespace
}  // namespace velto::testing
