// What a run leaves when velto is killed part way (kill -9 in a turn, in the gate, while it finishes
// up, or the daemon stopped by force): the next sweep fails the run, keeps the work that only its clone
// holds, ends its assistant with everything it started, and writes its one ledger line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/process.h"
#include "records/run_list.h"
#include "run_fixture.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// Waits for the condition, at most a minute (each case waits for something a healthy run does at once).
bool wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct KilledRun : RunEndToEnd {
    fs::path background_pid = git.path("background.pid");
    fs::path gate_pid = git.path("gate.pid");

    ~KilledRun() override {
        // Whatever a case left running goes with the test.
        for (const fs::path& file : {background_pid, gate_pid})
            if (fs::exists(file))
                if (pid_t pid = std::atoi(read_text(file).c_str()); pid > 0 && process_running(pid))
                    ::kill(pid, SIGKILL);
    }

    void fresh_task(const std::string& gate = "sh test.sh") {
        std::error_code ec;
        fs::remove_all(home / "runs", ec);
        fs::remove_all(home / "tasks", ec);
        fs::remove_all(home / "reports", ec);
        fs::remove(background_pid, ec);
        fs::remove(gate_pid, ec);
        write_task("0001-make-the-test-pass.md",
                   fmt::format("id: '0001'\ntitle: Make the test pass\ngate: \"{}\"\n", gate));
    }

    // `velto run` of the task in the background.
    process::Child start_run(const std::vector<std::string>& extra = {}) {
        auto command = velto_command({"run", "project", "--mode", "task", "--task", "1"});
        command.args.insert(command.args.end(), extra.begin(), extra.end());
        command.out = process::Stdio::Null;
        command.err = process::Stdio::Null;
        auto started = process::spawn(command);
        if (!started) throw std::runtime_error(started.error().render());
        return std::move(*started);
    }

    std::optional<records::RunRecord> only_record() const {
        auto dirs = run_dirs();
        if (dirs.size() != 1) return std::nullopt;
        auto rec = records::read_run_record(dirs[0]);
        if (!rec) return std::nullopt;
        return *rec;
    }

    // The ledger lines of the run.
    std::size_t ledger_lines(const std::string& id) const {
        std::size_t count = 0;
        for (const auto& line : lines_of(home / "reports" / "project.jsonl"))
            if (line.find("\"id\":\"" + id + "\"") != std::string::npos) ++count;
        return count;
    }

    RunResult gc() const { return run_velto({"gc", "--keep", "0"}, env()); }

    // The stand-in for a forge or notification program: kills the velto that started it, then waits.
    void kill_parent_from(const std::string& program) {
        std::error_code ec;
        fs::remove(fakes.dir.path() / program, ec);
        fakes.add(program, "kill -9 $PPID\nsleep 5\n");
    }

    // The remote is a GitHub URL that git quietly sends to the local bare repository.
    void github_remote() {
        const std::string url = "https://github.com/owner/repo.git";
        git.git(checkout, {"config", "--global", "url." + remote.string() + ".insteadOf", url});
        write_text(home / "operator.toml", fmt::format("[repos.project]\nremote = \"{}\"\n", url));
    }
};

TEST_F(KilledRun, WorkOnlyTheCloneHoldsOutlivesGcAndBlocksTheTask) {
    struct Case {
        std::string name;
        std::string turns;
        std::string gate;
        std::function<bool(const fs::path& clone)> reached;  // the moment velto is killed
        std::string reason;
        std::uint32_t commits;
        std::string file;  // what the clone must still hold
    };
    // The gate fails at once until the work is there, then takes its time.
    const std::string sleeping_gate =
        fmt::format("sh -c 'test -f done.txt || exit 1; echo $$ > {}; exec sleep 300'", gate_pid.string());
    const std::vector<Case> cases = {
        {"in a turn, after a commit",
         R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "sleep": 300}])",
         "sh test.sh",
         [this](const fs::path& clone) {
             return fs::exists(clone / ".git") &&
                    git.git_output(clone, {"log", "-1", "--format=%s"}).out == "Add done.txt\n";
         },
         "1 commit(s) on no branch of the checkout or its origin", 1, "done.txt"},
        {"in the gate, after a commit",
         R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Done."}])",
         sleeping_gate, [this](const fs::path&) { return written_pid(gate_pid).has_value(); },
         "1 commit(s) on no branch of the checkout or its origin", 1, "done.txt"},
        {"in a turn, before anything was committed",
         R"([{"edits": [{"path": "notes.txt", "content": "half done\n"}], "sleep": 300}])", "sh test.sh",
         [](const fs::path& clone) { return fs::exists(clone / "notes.txt"); }, "uncommitted changes", 0,
         "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_task(c.gate);
        // The assistant leaves a process of its own running.
        write_text(before_turn, fmt::format("(sleep 300) & echo $! > '{}'\n", background_pid.string()));
        set_turns(c.turns);
        process::Child velto = start_run();
        fs::path clone;
        ASSERT_TRUE(wait_until([&] {
            auto rec = only_record();
            if (!rec) return false;
            clone = run_dirs()[0] / "project";
            return written_pid(background_pid) && c.reached(clone);
        })) << (run_dirs().size() == 1 ? file_or_empty(run_dirs()[0] / "log.txt") : "no run");
        process::kill_child(velto, SIGKILL);
        process::wait_child(velto);
        pid_t background = *written_pid(background_pid);

        auto swept = gc();
        ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
        EXPECT_NE(swept.out.find("1 stale run(s) reaped, 0 finished run(s) stripped"), std::string::npos)
            << swept.out;
        EXPECT_NE(swept.out.find(fmt::format("kept {}: {}", clone.string(), c.reason)), std::string::npos)
            << swept.out;
        EXPECT_TRUE(fs::exists(clone / c.file));

        auto rec = only_record();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->status, records::RunStatus::Failed);
        EXPECT_EQ(rec->commits, c.commits);
        std::string task = task_file("0001");
        EXPECT_NE(task.find("status: blocked"), std::string::npos) << task;
        EXPECT_NE(task.find(clone.string()), std::string::npos) << task;
        // The assistant's group went with the sweep: nothing it started runs on.
        EXPECT_TRUE(wait_until([&] { return !process_running(background); }));
        // So did the gate's, when velto was killed during the gate.
        if (fs::exists(gate_pid)) {
            auto written = wait_for_written_pid(gate_pid);
            ASSERT_TRUE(written) << "the gate never wrote its pid";
            pid_t gate = *written;
            EXPECT_TRUE(wait_until([&] { return !process_running(gate); }))
                << "the gate " << gate << " runs on";
        }

        // A second gc keeps it again, and the run still has its one ledger line.
        auto again = gc();
        EXPECT_NE(again.out.find(fmt::format("kept {}", clone.string())), std::string::npos) << again.out;
        EXPECT_TRUE(fs::exists(clone / c.file));
        EXPECT_EQ(ledger_lines(rec->id), 1u);
        if (fs::exists(gate_pid))
            if (auto gate = written_pid(gate_pid); gate && *gate > 0) ::kill(*gate, SIGKILL);
    }
}

// The children of a process, from every one of its threads.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
        std::ifstream listed(task.path() / "children");
        for (pid_t pid = 0; listed >> pid;) found.push_back(pid);
    }
    return found;
}

// A process the assistant started in a session of its own is out of reach of the assistant's group. When
// velto is killed in the turn, the assistant's keeper ends it at once; when the keeper is killed with velto
// (or there is none), the sweep ends it by the run's mark before it looks at the clone.
TEST_F(KilledRun, TheSweepEndsWhatTheRunStartedOutsideTheAssistantsGroup) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    for (bool keeper_killed : {false, true}) {
        SCOPED_TRACE(keeper_killed ? "velto and the keeper killed" : "velto killed");
        fresh_task();
        write_text(before_turn,
                   fmt::format("setsid sh -c 'echo $$ > {}; exec sleep 300' </dev/null >/dev/null 2>&1 &\n",
                               background_pid.string()));
        set_turns(R"([{"edits": [{"path": "notes.txt", "content": "half done\n"}], "sleep": 300}])");
        process::Child velto = start_run();
        ASSERT_TRUE(wait_until([&] { return only_record() && written_pid(background_pid); }));
        if (keeper_killed)
            for (pid_t child : children_of(velto.pid)) ::kill(child, SIGKILL);
        process::kill_child(velto, SIGKILL);
        process::wait_child(velto);
        pid_t background = *written_pid(background_pid);
        if (!keeper_killed) {
            EXPECT_TRUE(wait_until([&] { return !process_running(background); }))
                << "the keeper left the run's process running when velto died";
            continue;
        }
        ASSERT_TRUE(process_running(background));

        auto swept = gc();
        ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
        EXPECT_NE(swept.out.find("1 stale run(s) reaped"), std::string::npos) << swept.out;
        // Ended before gc returned; only its parent's reaping may lag.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (process_running(background) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(process_running(background)) << "the run's process in its own session runs on";
    }
}

// A kill while velto's own git runs in the clone loses nothing of the model's: its config and exclude, set
// aside in the run folder while velto's seal stood in their place, are back in the clone after the sweep.
TEST_F(KilledRun, AKillWhileVeltosGitRunsLeavesTheModelsConfigToTheSweep) {
    fresh_task();
    const fs::path armed = git.path("armed");
    // The model gives its clone an identity and an ignored file of its own; velto's first git there after
    // the turn (the one with velto's own settings) kills velto.
    write_text(before_turn, fmt::format("git config user.email model@example.invalid\n"
                                        "echo model-ignores-this >> .git/info/exclude\n: > '{}'\n",
                                        armed.string()));
    fakes.add("git", fmt::format("case \" $* \" in *\" core.hooksPath=/dev/null \"*)\n"
                                 "  if [ -e '{0}' ]; then rm -f '{0}'; kill -9 $PPID; exit 1; fi;;\nesac\n"
                                 "exec '{1}' \"$@\"\n",
                                 armed.string(), real_git_path()));
    set_turns(R"([{"edits": [{"path": "notes.txt", "content": "half done\n"}], "text": "Done."}])");
    process::Child velto = start_run();
    process::wait_child(velto);
    ASSERT_TRUE(fs::exists(before_turn));
    ASSERT_FALSE(fs::exists(armed)) << "velto's git never ran after the turn";
    const fs::path clone = run_dirs()[0] / "project";
    auto email = [&] { return std::string(text::trim(git.git_output(clone, {"config", "user.email"}).out)); };
    ASSERT_NE(email(), "model@example.invalid") << "velto's seal stands in the clone after the kill";

    auto swept = gc();
    ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
    EXPECT_NE(swept.out.find("1 stale run(s) reaped"), std::string::npos) << swept.out;
    EXPECT_EQ(email(), "model@example.invalid");
    EXPECT_NE(read_text(clone / ".git" / "info" / "exclude").find("model-ignores-this\n"), std::string::npos);
    for (const char* part : {"config", "exclude"})
        EXPECT_FALSE(fs::exists(run_dirs()[0] / fmt::format(".model-project.{}", part))) << part;
}

TEST_F(KilledRun, EveryRunEndsWithOneLedgerLineWhereverItWasKilled) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"while it opens the pull request",
         [this] {
             github_remote();
             kill_parent_from("gh");
         },
         {"--gate", "sh test.sh", "--pr"}},
        {"while it says the task is blocked",
         [this] {
             // The push to the checkout fails, so the task is blocked and a notification goes out.
             write_text(before_turn, "git remote set-url origin /nonexistent/checkout\n");
             kill_parent_from("osascript");
         },
         {"--gate", "sh test.sh"}},
        {"not at all", [] {}, {"--gate", "sh test.sh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_task();
        std::error_code ec;
        fs::remove(before_turn, ec);
        fs::remove(home / "operator.toml", ec);
        for (const char* tool : {"gh", "osascript"}) {
            fs::remove(fakes.dir.path() / tool, ec);
            fs::create_symlink(tests_dir() / "fakes" / tool, fakes.dir.path() / tool);
        }
        c.arrange();
        set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                      "text": "Done.\nNEXT: [docs/p2/small] Document done.txt -- nobody knows why it exists"}])");
        process::Child velto = start_run(c.args);
        process::wait_child(velto);

        for (int sweep = 0; sweep < 2; ++sweep) {
            auto swept = gc();
            ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
        }
        auto rec = only_record();
        ASSERT_TRUE(rec);
        EXPECT_NE(rec->status, records::RunStatus::Running);
        EXPECT_EQ(ledger_lines(rec->id), 1u);
        // The follow-up the run proposed is filed once.
        EXPECT_EQ(rec->next_filed.size(), 1u);
        std::size_t follow_ups = 0;
        for (const auto& entry : fs::directory_iterator(home / "tasks" / "project"))
            if (entry.path().filename().string().find("document-done-txt") != std::string::npos) ++follow_ups;
        EXPECT_EQ(follow_ups, 1u);
    }
}

TEST_F(KilledRun, WatchShowsWhatTheRunLogsAfterItsLastTurn) {
    github_remote();
    // A forge that takes its time: the run logs the pull request only once it answers.
    std::error_code ec;
    fs::remove(fakes.dir.path() / "gh", ec);
    fakes.add("gh", fmt::format("sleep 3\nexec '{}' \"$@\"\n", (tests_dir() / "fakes" / "gh").string()));
    set_turns(
        R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Done."}])");

    auto command = velto_command({"run", "project", "make the test pass", "--gate", "sh test.sh", "--pr"});
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto velto = process::spawn(command);
    ASSERT_TRUE(velto) << velto.error().render();
    ASSERT_TRUE(wait_until([&] { return only_record().has_value(); }));

    auto watched = run_velto({"watch", only_record()->id}, env());
    process::wait_child(*velto);
    ASSERT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("opened pull request: https://github.com/owner/repo/pull/1"),
              std::string::npos)
        << watched.out;
    EXPECT_EQ(watched.out, file_or_empty(run_dir() / "log.txt"));
}

TEST_F(KilledRun, ADaemonStoppedByForceLeavesNoRunOrAssistantBehind) {
    write_text(home / "operator.toml",
               "[loop]\nenabled = true\n[repos.project]\nloop = true\ngate = \"sh test.sh\"\n");
    fresh_task();
    write_text(before_turn, fmt::format("(sleep 300) & echo $! > '{}'\n", background_pid.string()));
    set_turns(R"([{"edits": [{"path": "notes.txt", "content": "half done\n"}], "sleep": 300}])");

    auto command = velto_command({"daemon"});
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto started = process::spawn(command);
    ASSERT_TRUE(started) << started.error().render();
    process::Child daemon = std::move(*started);
    // Reaped on its own thread, so once killed it is really gone.
    auto ended = std::async(std::launch::async, [&daemon] { return process::wait_child(daemon); });

    std::optional<std::uint32_t> assistant;
    ASSERT_TRUE(wait_until([&] {
        auto rec = only_record();
        if (rec) assistant = rec->claude_pid;
        return assistant && written_pid(background_pid);
    }));
    pid_t background = *written_pid(background_pid);

    // The daemon waits for its tick, which waits for the turn: --force kills it after the wait.
    auto stop = run_velto({"daemon", "--stop", "--force"}, env());
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("killed the daemon"), std::string::npos) << stop.out;
    ASSERT_EQ(ended.wait_for(120s), std::future_status::ready);

    // At once, not at the next sweep: the run is failed and its assistant is gone with its children.
    auto rec = only_record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, records::RunStatus::Failed);
    EXPECT_EQ(rec->detail, records::kStaleDetail);
    EXPECT_TRUE(wait_until(
        [&] { return !process_running(static_cast<pid_t>(*assistant)) && !process_running(background); }));
    EXPECT_FALSE(fs::exists(home / "daemon.lock"));
    EXPECT_NE(task_file("0001").find("status: blocked"), std::string::npos) << task_file("0001");
}

}  // namespace
}  // namespace velto::testing
