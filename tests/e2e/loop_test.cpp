// `velto loop` and `velto triage` end to end: the built binary in a throwaway home, real git checkouts
// with bare remotes, and the stand-in assistant and osascript first on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "records/ledger.h"
#include "records/run_list.h"
#include "run_fixture.h"
#include "support/stage.h"
#include "support/support.h"

namespace velto::testing {
namespace {

// Two registered projects, "alpha" and "beta", each with a gate that passes once done.txt exists; the
// stand-in assistant's every turn writes done.txt and commits it.
struct LoopEndToEnd : Stage {
    // Scenario file read by the claude that add_fake puts on PATH, located through
    // FAKE_CLAUDE_SCENARIO. set_turns rewrites it, so a test changes what each turn does by
    // calling set_turns before it runs velto.
    fs::path scenario = git.path("scenario.json");
    // The scenario names this as its log. DryRunWritesNothing checks that the file never appears,
    // which shows that no assistant turn was started.
    fs::path claude_log = git.path("claude.jsonl");
    // The osascript on PATH logs what it is handed here. The tests search this log for
    // notification titles such as `velto: alpha passed`.
    fs::path osascript_log = git.path("osascript.log");
    // Maps each repo name to its clone path. The constructor fills it, and register_repos receives
    // it whole.
    std::map<std::string, fs::path> checkouts;

    // The order of steps matters. Remotes and clones must exist before register_repos. The
    // scenario and operator.toml are written last, so each test can overwrite either one before
    // its first velto call.
    LoopEndToEnd() {
        // records() lists this directory, so it exists before any run has written into it.
        fs::create_directories(home / "runs");
        for (const std::string name : {"alpha", "beta"}) {
            // Each project gets a bare remote seeded with test.sh on main, then a fresh clone. The
            // gate script prints `error: done.txt is missing` and exits 1 until a turn has written
            // done.txt.
            auto remote = git.make_bare(name + ".git");
            auto seed = git.make_checkout(name + "-seed");
            git.commit_file(seed, "test.sh",
                            "test -f done.txt || { echo 'error: done.txt is missing'; exit 1; }\n");
            // Pushing main from the seed gives the bare remote a branch for the clone to check
            // out.
            git.git(seed, {"push", "-q", remote.string(), "main"});
            checkouts[name] = git.clone(remote, name);
        }
        register_repos(checkouts);
        add_fake("claude");
        add_fake("osascript");
        // These variables tell the added claude and osascript where to read the scenario and where
        // to write their log.
        vars["FAKE_CLAUDE_SCENARIO"] = scenario.string();
        vars["FAKE_OSASCRIPT_LOG"] = osascript_log.string();
        // The default scenario is one turn that writes done.txt, commits it and answers Done. That
        // is enough for the gate `sh test.sh` to pass.
        set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt",
                      "text": "Done."}])");
        // `parallel = 2` lets alpha and beta run side by side in one pass. Both have loop on and
        // the same gate.
        write_operator(
            "[loop]\nparallel = 2\n"
            "[repos.alpha]\nloop = true\ngate = \"sh test.sh\"\n"
            "[repos.beta]\nloop = true\ngate = \"sh test.sh\"\n");
    }

    void set_turns(const std::string& turns) {
        // The doubled braces are fmt escapes for literal JSON braces. turns is spliced in raw, so
        // it must already be a JSON array. The log path goes in between quotes as it stands, so it
        // must hold no quote or backslash.
        write_text(scenario, fmt::format(R"({{"log": "{}", "turns": {}}})", claude_log.string(), turns));
    }

    void write_operator(const std::string& text) const { write_text(home / "operator.toml", text); }

    // Writes a task file with front matter between `---` lines and a fixed body. front must end in
    // a newline, as every caller's does.
    void write_task(const std::string& repo, const std::string& file, const std::string& front) const {
        write_text(home / "tasks" / repo / file, "---\n" + front + "---\n\nDo it.\n");
    }

    // Returns the text of the first file in the repo's task folder whose name starts with prefix,
    // or an empty string if none does. directory_iterator order is unspecified, so the prefix
    // should match exactly one file.
    std::string task_text(const std::string& repo, const std::string& prefix) const {
        for (const auto& entry : fs::directory_iterator(home / "tasks" / repo))
            if (entry.path().filename().string().starts_with(prefix)) return read_text(entry.path());
        return "";
    }

    // Runs the built binary with no extra environment. Tests that need extra variables call
    // run_velto directly.
    RunResult velto(const std::vector<std::string>& args) const { return run_velto(args); }

    // Reads every run record back from home/runs, so the size of the result counts the runs that
    // all commands so far have made.
    std::vector<records::RunRecord> records() const { return records::list_run_records(home / "runs"); }
};

// Every file and directory under a root with its content, for comparing before and after.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Directories map to `<dir>`, so an added empty directory also changes the map. Keys are
    // relative to root, so two snapshots of the same home compare directly.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(entry.path(), root).string();
        out[rel] = entry.is_regular_file() ? read_text(entry.path()) : std::string("<dir>");
    }
    return out;
}

// Each repo holds one open task. With `parallel = 2`, a single pass works both, prints a labelled
// line for each run and ends with the tally.
TEST_F(LoopEndToEnd, OncePassWorksBothRepositoriesAndPrintsTheTally) {
    write_task("alpha", "0001-first.md", "title: First of alpha\n");
    write_task("beta", "0001-first.md", "title: First of beta\n");
    auto r = velto({"loop", "--once", "--no-triage"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // ends_with pins the tally as the very last line, after everything the runs logged.
    EXPECT_TRUE(r.out.ends_with("\n2 run(s)\n")) << r.out;
    EXPECT_NE(r.out.find("] alpha: task 0001 — First of alpha"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] beta: task 0001 — First of beta"), std::string::npos) << r.out;

    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& rec : recs) {
        EXPECT_EQ(rec.status, records::RunStatus::Passed) << rec.repo;
        EXPECT_EQ(rec.mode, "task");
        EXPECT_EQ(rec.task, "0001");
        // The bracketed id in the output must be the record id for the same repo.
        EXPECT_NE(r.out.find("[" + rec.id + "] " + rec.repo + ": task 0001"), std::string::npos)
            << "the round's id is the run's id";
        // A passed run moves its task to review and leaves its id as last_run in that repo's
        // memory file.
        auto task = task_text(rec.repo, "0001-");
        EXPECT_NE(task.find("status: review"), std::string::npos) << task;
        auto memory = read_text(home / "memory" / (rec.repo + ".json"));
        EXPECT_NE(memory.find("\"last_run\": \"" + rec.id + "\""), std::string::npos) << memory;
    }
    // The two runs went side by side: every line either of them logged says whose it is.
    const std::string target = "velto_cli::record:";
    // Only lines from the record target are checked. Each one must carry the ` [id] repo: ` prefix
    // of one of the two runs, so interleaved output stays attributable.
    std::size_t run_lines = 0;
    for (const std::string& line : text::split(r.out, '\n')) {
        std::size_t at = line.find(target);
        if (at == std::string::npos) continue;
        ++run_lines;
        // message starts just after the target name, which is why each expected prefix begins with
        // a space.
        std::string_view message = std::string_view(line).substr(at + target.size());
        bool labelled = false;
        for (const auto& rec : recs)
            labelled = labelled || message.starts_with(" [" + rec.id + "] " + rec.repo + ": ");
        EXPECT_TRUE(labelled) << line;
    }
    // More than two matching lines ensures the labelling check covered more than one line per run.
    EXPECT_GT(run_lines, 2u) << r.out;
    auto notes = read_text(osascript_log);
    EXPECT_NE(notes.find("with title \"velto: alpha passed\""), std::string::npos) << notes;
    EXPECT_NE(notes.find("with title \"velto: beta passed\""), std::string::npos) << notes;

    // Both tasks wait in review on the shared branch now: the next pass holds and makes nothing.
    auto again = velto({"loop", "--once", "--no-triage", "alpha"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The tally may be the only output of an idle pass, hence the second alternative.
    EXPECT_TRUE(again.out.ends_with("\n0 run(s)\n") || again.out == "0 run(s)\n") << again.out;
    EXPECT_EQ(records().size(), 2u);
}

// The loop runs the assistant VELTO_CLAUDE_BIN names: when that cannot be started, the run says so and
// the task keeps its attempts, so it is not left for a human for what was never tried.
// Two runs side by side, each turn leaving a process in a session of its own that takes the other run's
// marker: each run's leftover is gone when its own gate starts (the gate fails while it lives), whatever
// marker it carries, and nothing of either run outlives the pass.
TEST_F(LoopEndToEnd, ParallelRunsEndTheirOwnLeftoversWhateverMarkerTheyTake) {
    // The check script reads /proc/<pid>/status to tell a zombie from a live process, so the test
    // is skipped where /proc is absent.
    if (::access("/proc/self/environ", R_OK) != 0) GTEST_SKIP() << "needs /proc";
    write_task("alpha", "0001-first.md", "title: First of alpha\n");
    write_task("beta", "0001-first.md", "title: First of beta\n");
    const fs::path sleeper = git.path("spoof.sh");
    // The sleeper writes its own pid into leftover.pid, one directory up from its working
    // directory, then execs sleep. The pid therefore stays the sleeping process's.
    write_text(sleeper, "echo $$ > ../leftover.pid\nexec sleep 300\n");
    const fs::path check = git.path("leftover-gone.sh");
    // The gate's second half fails while the recorded pid is alive and not a zombie. For the gate
    // to pass, the run must have ended its leftover before the gate starts.
    write_text(check,
               "pid=$(cat ../leftover.pid)\nif kill -0 \"$pid\" 2>/dev/null && ! grep -q '^State:.*Z' "
               "/proc/$pid/status; then echo \"error: leftover $pid alive\"; exit 1; fi\n");
    // The leftover takes the id of the other run's directory when there is one by now, else another id.
    const std::string line = fmt::format(
        "own=$(basename \"$(dirname \"$PWD\")\"); other=$(ls ../.. | grep -v \"^$own$\" | head -n 1)\n"
        "VELTO_RUN=\"${{other:-0123456789abcdef}}\" setsid sh '{}' </dev/null >/dev/null 2>&1 &\n"
        "while [ ! -s ../leftover.pid ]; do sleep 0.02; done",
        sleeper.string());
    // In the shell line, own is the name of the run directory above the checkout, and other is the
    // first other entry under runs. setsid starts the sleeper in a new session with VELTO_RUN set
    // to that id, or to a fixed fallback. The line then waits until the pid file is non-empty. The
    // turn embeds that line as a JSON string, so its quotes and newlines survive inside the
    // scenario.
    const std::string turn = fmt::format(
        R"({{"edits": [{{"path": "done.txt", "content": "ok\n"}}], "commit": "Add done.txt", "run": [{}],
             "text": "Done."}})",
        nlohmann::json(line).dump());
    // The scenario lists the same turn twice.
    set_turns("[" + turn + ", " + turn + "]");
    // The gate runs the usual done.txt check first, then the leftover check.
    const std::string gate = fmt::format("sh test.sh && sh '{}'", check.string());
    write_operator("[loop]\nparallel = 2\n[repos.alpha]\nloop = true\ngate = \"" + gate +
                   "\"\n[repos.beta]\nloop = true\ngate = \"" + gate + "\"\n");
    auto r = velto({"loop", "--once", "--no-triage"});
    // Leftovers are gathered and killed before any ASSERT, so a failing assertion cannot leave
    // `sleep 300` processes behind.
    std::vector<pid_t> leftovers;
    for (const auto& rec : records()) {
        // Waits, with a limit of 1, for each run's pid file. A run whose leftover never wrote one
        // adds nothing here, and the size check below reports it.
        auto pid = wait_for_written_pid(home / "runs" / rec.id / "leftover.pid", 1);
        if (pid) leftovers.push_back(*pid);
    }
    std::vector<pid_t> alive;
    for (pid_t pid : leftovers)
        if (process_running(pid)) {
            alive.push_back(pid);
            ::kill(pid, SIGKILL);
        }
    // Comparing against an empty vector makes a failure print the pids that were still alive.
    EXPECT_EQ(alive, std::vector<pid_t>{}) << "leftovers outlived their runs";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(leftovers.size(), 2u) << "a leftover never started";
    for (const auto& rec : recs)
        EXPECT_EQ(rec.status, records::RunStatus::Passed)
            << rec.repo << ": " << read_text(home / "runs" / rec.id / "log.txt");
}

// VELTO_CLAUDE_BIN names a path that does not exist, so spawning fails. The run is still recorded
// as failed, the task stays open with its attempts unchanged at 2, and memory shows 0 attempts.
TEST_F(LoopEndToEnd, AnAssistantThatCannotBeStartedCountsNoAttempt) {
    write_task("alpha", "0001-first.md", "title: First of alpha\nattempts: 2\n");
    const std::string missing = git.path("no-such-claude").string();
    auto r = run_velto({"loop", "--once", "--no-triage", "alpha"}, {{"VELTO_CLAUDE_BIN", missing}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u) << r.out;
    EXPECT_EQ(recs[0].status, records::RunStatus::Failed);
    // The detail begins with the system error for the spawn and ends by pointing at
    // VELTO_CLAUDE_BIN.
    EXPECT_TRUE(recs[0].detail.starts_with("spawning " + missing + ": No such file or directory — "))
        << recs[0].detail;
    EXPECT_TRUE(recs[0].detail.ends_with(", or set VELTO_CLAUDE_BIN to its path")) << recs[0].detail;
    auto task = task_text("alpha", "0001-");
    EXPECT_NE(task.find("status: open"), std::string::npos) << task;
    EXPECT_NE(task.find("attempts: 2"), std::string::npos) << task;
    auto memory = read_text(home / "memory" / "alpha.json");
    EXPECT_NE(memory.find("\"attempts\": 0"), std::string::npos) << memory;
}

// beta is named twice and before alpha. The plan lists beta once and first. beta has no tasks, so
// it gets a triage. alpha's 0001 has 3 attempts and is skipped. 0002's `effort: small` shows as
// model haiku.
TEST_F(LoopEndToEnd, DryRunWritesNothing) {
    write_task("alpha", "0001-first.md", "title: First of alpha\nattempts: 3\n");
    write_task("alpha", "0002-second.md", "title: Second\neffort: small\n");
    auto before = snapshot(home);
    auto r = velto({"loop", "--dry-run", "beta", "alpha", "beta"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "beta:\n  triage (proposing new tasks)\n\n"
              "alpha:\n  skip 0001: 3 attempts already — leaving it for a human\n"
              "  work #0002 — Second (model: haiku)\n\n");
    // An identical snapshot and no claude log show that a dry run neither writes under home nor
    // starts the assistant.
    EXPECT_EQ(snapshot(home), before);
    EXPECT_FALSE(fs::exists(claude_log));
}

// operator.toml allows 3 runs per pass, but `--max 1` wins: one run is made, the cap message is
// printed, and the command returns without --once.
TEST_F(LoopEndToEnd, MaxCapsTheRunsOfAPass) {
    write_operator("[loop]\nmax_tasks_per_pass = 3\n[repos.alpha]\nloop = true\ngate = \"sh test.sh\"\n");
    write_task("alpha", "0001-a.md", "title: A\n");
    write_task("alpha", "0002-b.md", "title: B\n");
    write_task("alpha", "0003-c.md", "title: C\n");
    auto r = velto({"loop", "--max", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\n1 run(s)\n")) << r.out;
    EXPECT_NE(r.out.find("loop: the day's run cap is reached — stopping this pass"), std::string::npos)
        << r.out;
    EXPECT_EQ(records().size(), 1u);
    // The second task must stay byte for byte as it was written.
    EXPECT_EQ(task_text("alpha", "0002-"), "---\ntitle: B\n---\n\nDo it.\n")
        << "the second task was not touched";
}

// With loop off for every repo and none named, the command refuses. A named repo that is not
// registered is refused too, even next to a valid one.
TEST_F(LoopEndToEnd, MissingWorkIsRefused) {
    write_operator("[repos.alpha]\nloop = false\n");
    auto none = velto({"loop", "--once"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(
        none.err,
        "error: no repository has `loop = true` in operator.toml — name one on the command line, or turn it "
        "on there\n");
    auto unknown = velto({"loop", "--once", "alpha", "gamma"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: no such repository `gamma`\n");
}

TEST_F(LoopEndToEnd, AnInterruptDuringTheFirstWaitEndsWithTheTally) {
    write_task("alpha", "0001-first.md", "title: First of alpha\n");
    // Without --once the loop waits between passes, which gives the interrupt a wait to land in.
    auto command = velto_command({"loop", "alpha", "--no-triage"});
    // The debug line says the interrupt listener is in place.
    command.env.push_back({"VELTO_LOG", "info,velto=debug"});
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().render();

    std::mutex mutex;
    std::string out;
    // Stdout is read on its own thread under the mutex, so the polling loop below can search it
    // while the child keeps writing.
    std::thread out_reader([&] {
        char buffer[4096];
        while (true) {
            ssize_t n = ::read(child->out, buffer, sizeof buffer);
            // A read cut short by a signal is retried. Zero means end of file and a negative value
            // means an error, and either one ends the reader.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex);
            out.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::string err;
    // Stderr is drained on another thread, so neither pipe fills up and blocks the child.
    std::thread err_reader([&] { err = process::read_all(child->err); });

    const std::string waiting_line = "loop: waiting 900 s for the next pass";
    bool waiting = false;
    // 1200 checks, 50 ms apart, bound the wait for the waiting line to about 60 s.
    for (int i = 0; i < 1200 && !waiting; ++i) {
        {
            std::lock_guard lock(mutex);
            waiting = out.find(waiting_line) != std::string::npos;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(waiting) << "never reached its wait";
    ::kill(child->pid, SIGINT);
    // The readers finish only when the child closes its pipes, so they are joined before
    // wait_child collects the status.
    out_reader.join();
    err_reader.join();
    auto status = process::wait_child(*child);
    EXPECT_EQ(status.code, std::optional<int>(0)) << status.describe() << "\n" << out << err;
    // The interrupted wait still ends with a blank line and the tally of the one pass that ran.
    EXPECT_TRUE(out.ends_with(waiting_line + "\n\n1 run(s)\n")) << out;
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(LoopEndToEnd, TriageFilesProposalsFromNextLines) {
    // The reply's NEXT line carries `[kind/priority/effort] title -- reason`. Triage must file it
    // as a task.
    set_turns(
        R"([{"text": "Looked around.\nNEXT: [docs/p2/small] Document test.sh -- nobody knows what it checks"}])");
    // The third argument becomes the record's prompt, and `--gate true` gives the triage a gate
    // that always passes.
    auto r = velto({"triage", "alpha", "the tests", "--gate", "true"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].mode, "triage");
    EXPECT_EQ(recs[0].prompt, "the tests");
    // The filed proposal's id is listed in next_filed. Here it is 0001, because alpha had no tasks
    // before.
    EXPECT_EQ(recs[0].next_filed, std::vector<std::string>{"0001"});
    // The last line is the summary: id, status, commit count, and the models joined with an arrow.
    EXPECT_TRUE(r.out.ends_with(fmt::format("\n{} — {} · 0 commits · {}\n", recs[0].id, recs[0].status,
                                            text::join(records::run_models(recs[0]), " → "))))
        << r.out;
    EXPECT_NE(r.out.find("[" + recs[0].id + "] alpha: triage"), std::string::npos) << r.out;
    auto proposal = task_text("alpha", "0001-");
    EXPECT_NE(proposal.find("title: Document test.sh"), std::string::npos) << proposal;
    // A proposal from triage is filed for a human rather than for the loop.
    EXPECT_NE(proposal.find("assignee: human"), std::string::npos) << proposal;
    EXPECT_NE(read_text(osascript_log).find(fmt::format("with title \"velto: alpha {}\"", recs[0].status)),
              std::string::npos);
}

TEST_F(LoopEndToEnd, TriageWithoutAGateStartsNothing) {
    // alpha has loop on but no gate, and none is given on the command line.
    write_operator("[repos.alpha]\nloop = true\n");
    auto r = velto({"triage", "alpha"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("] alpha: no gate could be inferred — refusing an ungated unattended run"),
              std::string::npos)
        << r.out;
    // The refusal happens before a run starts, so no record is written.
    EXPECT_TRUE(records().empty());
    auto unknown = velto({"triage", "gamma"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: no such repository `gamma`\n");

    // Without operator.toml the defaults serve.
    fs::remove(home / "operator.toml");
    auto defaults = velto({"triage", "alpha", "--gate", "true"});
    ASSERT_EQ(defaults.status, 0) << defaults.out << defaults.err;
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].gate, "true");
}

}  // namespace
}  // namespace velto::testing
