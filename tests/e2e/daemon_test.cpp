// The daemon command of the built binary in a throwaway home: --init, --install, one tick with --once,
// and stopping a daemon that runs in the background.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/process.h"
#include "records/run_list.h"
#include "records/run_record.h"
#include "support/stage.h"
#include "support/support.h"
#include "workspace/lock.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// The pid of a process that has come and gone.
std::uint32_t exited_pid() {
    // Forks a child that exits at once and reaps it with waitpid, so the returned pid belongs to
    // no live process and to no zombie; kill -0 on it fails unless the system hands the pid out
    // again.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

// Each test gets a throwaway home from Stage, with osascript and launchctl added to PATH; their
// calls go to the log files set here, and the test reads launchctl_log back.
struct DaemonEndToEnd : Stage {
    // The HOME that --install writes its login job under; `home`, the workspace, holds the lock,
    // the config and the runs.
    fs::path user_home = git.home;
    fs::path launchctl_log = git.path("launchctl.log");

    DaemonEndToEnd() {
        for (const char* tool : {"osascript", "launchctl"}) add_fake(tool);
        vars["FAKE_OSASCRIPT_LOG"] = git.path("osascript.log").string();
        vars["FAKE_LAUNCHCTL_LOG"] = launchctl_log.string();
        // Unset by default, so a launchctl print reports no running job;
        // StopADaemonThatLaunchdRuns sets it to the daemon's pid for one call.
        vars["FAKE_LAUNCHCTL_PID"] = std::nullopt;
    }

    // `velto daemon` with the arguments.
    RunResult daemon(std::vector<std::string> args, const EnvEdits& extra = {}) const {
        // Prepends the subcommand, so daemon({"--stop"}) runs the binary as `daemon --stop` with
        // the stage's environment plus `extra`.
        args.insert(args.begin(), "daemon");
        return run_velto(args, extra);
    }

    fs::path lock() const { return home / "daemon.lock"; }
    fs::path config() const { return home / "operator.toml"; }

    // Writes a run record for repo "app" in runs/<id> and a work/file.txt beside it, so the tick's
    // gc has a work directory it can strip; it throws on a write error, so the test stops before
    // the daemon runs.
    void write_run(const std::string& id, const std::string& status, const std::string& created,
                   std::optional<std::uint32_t> pid = std::nullopt) const {
        records::RunRecord record;
        record.id = id;
        record.repo = "app";
        record.mode = "task";
        record.status = records::recorded_status(status);
        record.created_at = created;
        record.pid = pid;
        fs::create_directories(home / "runs" / id / "work");
        write_text(home / "runs" / id / "work" / "file.txt", "work\n");
        if (auto written = records::write_run_record(record, home / "runs" / id); !written)
            throw std::runtime_error(written.error().render());
    }
};

// A daemon running in the background; its output is read to the end and it is reaped on another
// thread, so a stopped daemon is really gone (never a zombie that still answers kill -0).
struct BackgroundDaemon {
    // `child` must stay where it is while `ended` runs: the async task captures `this` and reads
    // child.out, so a BackgroundDaemon is never moved or copied after construction.
    process::Child child;
    std::uint32_t started_pid = 0;
    std::future<std::pair<std::string, process::ExitStatus>> ended;

    // Starts `command`, a stage's `velto daemon`.
    explicit BackgroundDaemon(process::Command command) {
        command.out = process::Stdio::Pipe;
        command.err = process::Stdio::Pipe;
        auto started = process::spawn(command);
        if (!started) throw std::runtime_error(started.error().render());
        child = std::move(*started);
        started_pid = static_cast<std::uint32_t>(child.pid);
        // Reading stdout to EOF before waiting keeps the pipe from filling up and blocking the
        // daemon; wait_child then reaps it and frees the pid.
        ended = std::async(std::launch::async, [this] {
            std::string out = process::read_all(child.out);
            auto status = process::wait_child(child);
            return std::make_pair(out, status);
        });
    }
    ~BackgroundDaemon() {
        // After a test calls ended.get() the future is no longer valid and nothing happens here;
        // otherwise a daemon still running is killed first, because the future's wait would block
        // until a daemon nobody asked to stop exits by itself.
        if (ended.valid() && ended.wait_for(0s) != std::future_status::ready) {
            ::kill(static_cast<pid_t>(started_pid), SIGKILL);
            ended.wait();
        }
    }
    std::uint32_t pid() const { return started_pid; }
};

// Waits until the file exists (the daemon has finished its first tick when its state file is there).
bool wait_for_file(const fs::path& path, std::chrono::seconds limit = 60s) {
    // Polls every 20 ms; with the default 60 s limit it returns false once the deadline has
    // passed, without one last check of the file.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(DaemonEndToEnd, InitTwiceKeepsTheEditedFile) {
    auto first = daemon({"--init"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, fmt::format("wrote {} — edit it, then `velto daemon`\n", config().string()));
    write_text(config(), "[loop]\nenabled = true # edited\n");

    auto second = daemon({"--init"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, fmt::format("error: {} already exists — edit it instead\n", config().string()));
    EXPECT_EQ(read_text(config()), "[loop]\nenabled = true # edited\n");

    // --init decides before --stop.
    auto both = daemon({"--stop", "--init"});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("already exists"), std::string::npos);
}

TEST_F(DaemonEndToEnd, OnceReapsAStaleRunAndStripsAllButTheNewestFive) {
    ASSERT_EQ(daemon({"--init"}).status, 0);
    // Seven runs in all: a1 to a6, whose created_at rises with i, then the stale b1, the newest.
    // Keeping the newest five keeps b1, a6, a5, a4 and a3, so the tick strips a1 and a2, and the
    // log reports 2 removed run dirs.
    for (int i = 1; i <= 6; ++i)
        write_run(fmt::format("00000000000000a{}", i), "passed",
                  fmt::format("2026-05-0{}T10:00:00+00:00", i));
    std::string stale = "00000000000000b1";
    // A running record whose pid has exited; the tick must mark it failed with kStaleDetail.
    write_run(stale, "running", "2026-05-08T10:00:00+00:00", exited_pid());

    auto once = daemon({"--once"});
    ASSERT_EQ(once.status, 0) << once.err << once.out;
    EXPECT_NE(once.out.find("INFO velto_cli::daemon: daemon up: tick every 600s, 0 repo(s), loop off"),
              std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find(" WARN velto_cli::daemon: reaped stale run " + stale), std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find(" INFO velto_cli::daemon: gc: removed 2 old run dir(s)"), std::string::npos)
        << once.out;
    // A --once tick logs no stop and removes its lock on the way out.
    EXPECT_EQ(once.out.find("daemon stopping"), std::string::npos);
    EXPECT_FALSE(fs::exists(lock()));

    auto reaped = records::read_run_record(home / "runs" / stale);
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->status, records::RunStatus::Failed);
    EXPECT_EQ(reaped->detail, records::kStaleDetail);
    for (int i = 1; i <= 6; ++i) {
        fs::path run = home / "runs" / fmt::format("00000000000000a{}", i);
        EXPECT_TRUE(fs::exists(run / "run.json"));
        EXPECT_EQ(fs::exists(run / "work"), i > 2) << run;  // the two oldest are stripped to their records
    }
    EXPECT_TRUE(fs::exists(home / "daemon-state.json"));
}

TEST_F(DaemonEndToEnd, StartRefusedWithoutConfiguration) {
    auto refused = daemon({"--once"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(
        fmt::format("error: no operator config at {} — write one with `velto daemon --init` and edit it",
                    config().string())))
        << refused.err;
    // A refused start leaves no lock behind.
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(DaemonEndToEnd, StopWithNoDaemonAndWithAStaleLock) {
    auto none = daemon({"--stop"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no daemon running\n");

    // The lock names a pid that has exited, so --stop calls it stale and removes it.
    write_text(lock(), fmt::format("{}\n", exited_pid()));
    auto stale = daemon({"--stop", "--force"});
    ASSERT_EQ(stale.status, 0) << stale.err;
    EXPECT_EQ(stale.out, fmt::format("no daemon running (removed the stale {})\n", lock().string()));
    EXPECT_FALSE(fs::exists(lock()));
}

// A pid alone never proves that the lock's daemon is alive. Each case puts a live process's pid in
// the lock with start data that cannot be that process's, and --stop must call the lock stale and
// leave the process alone.
TEST_F(DaemonEndToEnd, StopNeverSignalsAProcessThatReusedTheDaemonsPid) {
    struct Case {
        std::string name;
        std::function<void(std::uint32_t pid)> write_lock;
    };
    const std::vector<Case> cases = {
        {"the lock records another start",
         [this](std::uint32_t pid) {
             // The second line is a start time that differs from the stranger's own.
             write_text(lock(), fmt::format("{}\nThu Jan  1 00:00:00 1970\n", pid));
         }},
        {"a lock of the older form, written before the process started",
         [this](std::uint32_t pid) {
             write_text(lock(), fmt::format("{}\n", pid));
             // Only the pid, with a modification time an hour back, so the lock predates the
             // process that now has the pid.
             fs::last_write_time(lock(), fs::file_time_type::clock::now() - std::chrono::hours(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stranger now has the pid the lock names.
        auto stranger = spawn_sleeper(300);
        ASSERT_TRUE(stranger) << stranger.error().render();
        c.write_lock(static_cast<std::uint32_t>(stranger->pid));

        auto stop = daemon({"--stop", "--force"});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_EQ(stop.out, fmt::format("no daemon running (removed the stale {})\n", lock().string()));
        EXPECT_FALSE(fs::exists(lock()));
        int status = 0;
        // With WNOHANG, waitpid returns 0 only while the child is alive and unreaped.
        EXPECT_EQ(::waitpid(stranger->pid, &status, WNOHANG), 0);  // never signalled: still running
        // Killed and reaped here, so neither the next case nor the end of the test leaves a
        // process behind.
        process::kill_child(*stranger, SIGKILL);
        process::wait_child(*stranger);
    }
}

// --stop takes the home's flock before it removes a stale lock, so it cannot delete a lock that a
// starting daemon is taking over.
TEST_F(DaemonEndToEnd, StopRemovesAStaleLockOnlyUnderTheTakeoverLock) {
    write_text(lock(), fmt::format("{}\n", exited_pid()));
    // A daemon taking the lock over holds the home's flock meanwhile.
    int held = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // O_CLOEXEC keeps this fd out of the binary that --stop starts. flock belongs to the open file
    // description, so an inherited copy would hold the lock inside the very process that waits for
    // it, and closing `held` would not release it.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto stopping = std::async(std::launch::async, [this] { return daemon({"--stop"}); });
    // A second without an answer shows that --stop is blocked on the flock and has not finished.
    EXPECT_EQ(stopping.wait_for(1s), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(lock()));  // untouched while the flock is held
    ::close(held);
    // Closing the only descriptor released the flock, so --stop now goes on and removes the stale
    // lock.
    auto stop = stopping.get();
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, fmt::format("no daemon running (removed the stale {})\n", lock().string()));
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(DaemonEndToEnd, StopALiveDaemonBySignal) {
    ASSERT_EQ(daemon({"--init"}).status, 0);
    BackgroundDaemon running(velto_command({"daemon"}));
    ASSERT_TRUE(wait_for_file(home / "daemon-state.json"));
    // The lock holds the pid with its start time and start mark, the data the reused-pid test
    // depends on.
    EXPECT_EQ(read_text(lock()),
              workspace::lock_content(running.pid(), records::process_start_time(running.pid()),
                                      records::process_start_mark(running.pid())));

    // While a daemon holds the lock, another start fails with status 1 and names the running pid.
    auto second = daemon({"--once"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, fmt::format("error: a daemon is already running (pid {})\n", running.pid()));

    auto stop = daemon({"--stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(stop.out.starts_with(fmt::format("asked the daemon (pid {}) to stop\n", running.pid())))
        << stop.out;
    EXPECT_TRUE(stop.out.ends_with("daemon stopped\n")) << stop.out;

    // Blocks until the daemon exits; after SIGTERM it must end with code 0 and remove its lock.
    auto [out, status] = running.ended.get();
    EXPECT_EQ(status.code, 0) << status.describe();
    EXPECT_NE(out.find("INFO velto_cli::daemon: daemon stopping (SIGTERM)"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(lock()));
    // launchctl was asked whether it runs the daemon, and it does not.
    EXPECT_EQ(read_text(launchctl_log), fmt::format("print gui/{}/com.halvorix.velto\n", ::getuid()));
}

TEST_F(DaemonEndToEnd, StopADaemonThatLaunchdRuns) {
    ASSERT_EQ(daemon({"--init"}).status, 0);
    BackgroundDaemon running(velto_command({"daemon"}));
    ASSERT_TRUE(wait_for_file(home / "daemon-state.json"));

    // With launchctl reporting the daemon's pid, --stop prints the unloading line and the log
    // gains a bootout after the print; the daemon's own output still names SIGTERM as its reason
    // to stop.
    auto stop = daemon({"--stop"}, {{"FAKE_LAUNCHCTL_PID", std::to_string(running.pid())}});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(stop.out.starts_with(
        fmt::format("unloading gui/{}/com.halvorix.velto (pid {})\n", ::getuid(), running.pid())))
        << stop.out;
    EXPECT_TRUE(stop.out.ends_with("daemon stopped\n")) << stop.out;
    EXPECT_EQ(
        read_text(launchctl_log),
        fmt::format("print gui/{0}/com.halvorix.velto\nbootout gui/{0}/com.halvorix.velto\n", ::getuid()));
    auto [out, status] = running.ended.get();
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(out.find("daemon stopping (SIGTERM)"), std::string::npos) << out;
}

TEST_F(DaemonEndToEnd, InstallWritesTheLoginJobFile) {
    auto installed = daemon({"--install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    // Written under user_home, while the job's log path points into the workspace home.
    fs::path plist = user_home / "Library/LaunchAgents/com.halvorix.velto.plist";
    ASSERT_TRUE(fs::exists(plist));
    std::string text = read_text(plist);
    // The program arguments are the canonical path of the built binary followed by `daemon`.
    EXPECT_NE(text.find(fmt::format("    <string>{}</string>\n    <string>daemon</string>\n",
                                    fs::canonical(VELTO_BIN).string())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("<key>StandardOutPath</key><string>{}</string>",
                                    (home / "daemon.log").string())),
              std::string::npos);
    EXPECT_TRUE(installed.out.starts_with(fmt::format("wrote {}\n(re)load it:\n", plist.string())));
    EXPECT_TRUE(installed.out.ends_with(fmt::format("log:        {}\n", (home / "daemon.log").string())));

    // Without HOME there is no place for the job file, and --install fails with status 1.
    auto no_home = daemon({"--install"}, {{"HOME", std::nullopt}});
    EXPECT_EQ(no_home.status, 1);
    EXPECT_EQ(no_home.err, "error: HOME is unset\n");
}

}  // namespace
}  // namespace velto::testing
