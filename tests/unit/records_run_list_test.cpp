#include "records/run_list.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/start_time.h"
#include "base/text.h"
#include "records/ledger.h"
#include "support/support.h"
#include "workspace/lock.h"

namespace velto::records {
namespace {

using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

RunRecord make_record(const std::string& id, const std::string& status, const std::string& created_at) {
    RunRecord r;
    r.id = id;
    r.repo = "bramlet";
    r.mode = "task";
    r.gate = "make test";
    r.branch = "velto";
    r.model = "sonnet";
    r.status = recorded_status(status);
    r.created_at = created_at;
    return r;
}

fs::path put(const fs::path& runs, const std::string& dir_name, const RunRecord& record) {
    fs::path dir = runs / dir_name;
    fs::create_directories(dir);
    auto written = write_run_record(record, dir);
    EXPECT_TRUE(written);
    return dir;
}

std::string id_of(int n) {
    return fmt::format("{:016x}", 0xa000 + n);
}
std::string time_of(int n) {
    return fmt::format("2026-01-01T00:00:{:02}+00:00", n);
}

// A real process (sleep) that the test owns; killed and reaped at the end unless already reaped.
struct Sleeper {
    process::Child child;
    pid_t started_pid = -1;
    bool reaped = false;

    Sleeper() {
        auto started = velto::testing::spawn_sleeper(60);
        EXPECT_TRUE(started);
        if (started) child = std::move(*started);
        started_pid = child.pid;
    }
    ~Sleeper() {
        if (!reaped && child.pid > 0) {
            process::kill_child(child, SIGKILL);
            process::wait_child(child);
        }
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(started_pid); }

    // Waits up to five seconds for the process to end; gives the signal that ended it (0: still running
    // or ended normally).
    int ended_by() {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            pid_t got = ::waitpid(child.pid, &status, WNOHANG);
            if (got == child.pid) {
                reaped = true;
                child.pid = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    bool still_running() {
        int status = 0;
        return ::waitpid(child.pid, &status, WNOHANG) == 0;
    }
};

using velto::testing::dead_pid;

TEST(RecordsRunList, MissingRunsDirectory) {
    TempDir home;
    fs::path runs = home / "runs";
    EXPECT_TRUE(list_run_records(runs).empty());
    EXPECT_TRUE(sweep_stale_runs(runs).empty());
    EXPECT_EQ(strip_finished_runs(runs, 0), 0u);
    auto resolved = resolve_run_id(runs, std::nullopt);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().render(), "no runs yet");
}

TEST(RecordsRunList, ListingSkipsWhatIsNotARunAndSortsNewestFirst) {
    TempDir home;
    fs::path runs = home / "runs";
    put(runs, id_of(1), make_record(id_of(1), "passed", time_of(1)));
    put(runs, id_of(3), make_record(id_of(3), "failed", time_of(3)));
    put(runs, id_of(2), make_record(id_of(2), "running", time_of(2)));
    put(runs, "0123456789ABCDEF", make_record("0123456789ABCDEF", "passed", time_of(9)));
    put(runs, "0123456789abcde", make_record("0123456789abcde", "passed", time_of(9)));
    put(runs, "notarun", make_record("notarun", "passed", time_of(9)));
    write_text(runs / "aaaaaaaaaaaaaaaa", "{}");                      // a file with a run id's name
    fs::create_directories(runs / "bbbbbbbbbbbbbbbb");                // no run.json yet
    write_text(runs / "cccccccccccccccc" / "run.json", "{\"id\": ");  // damaged

    std::vector<RunRecord> all = list_run_records(runs);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, id_of(3));
    EXPECT_EQ(all[1].id, id_of(2));
    EXPECT_EQ(all[2].id, id_of(1));

    std::vector<RunRecord> one = list_run_records(runs, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, id_of(3));
    EXPECT_TRUE(list_run_records(runs, 0).empty());

    auto newest = resolve_run_id(runs, std::nullopt);
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, id_of(3));
}

TEST(RecordsRunList, EqualTimesKeepListingOrder) {
    TempDir home;
    fs::path runs = home / "runs";
    for (int n = 1; n <= 4; ++n) put(runs, id_of(n), make_record(id_of(n), "passed", time_of(5)));
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(runs))
        listing.push_back(entry.path().filename().string());
    std::vector<std::string> listed;
    for (const RunRecord& r : list_run_records(runs)) listed.push_back(r.id);
    EXPECT_EQ(listed, listing);
}

TEST(RecordsRunList, ALimitedListingGivesTheSameRecordsAsTheWholeOne) {
    TempDir dir;
    const fs::path runs = dir.path();
    for (int n = 0; n < 6; ++n) put(runs, id_of(n), make_record(id_of(n), "passed", time_of(n)));
    put(runs, id_of(6), make_record(id_of(6), "passed", time_of(3)));  // a tie with run 3
    // The newest time, but damaged after it: never listed.
    write_text(runs / id_of(7) / "run.json",
               R"({"id":"x","created_at":"2026-01-01T00:00:59+00:00","iteration":-1})");
    // A repeated created_at: damaged too, whichever copy a quick look finds.
    write_text(runs / id_of(8) / "run.json",
               R"({"created_at":"2026-01-01T00:00:58+00:00","created_at":"2026-01-01T00:00:00+00:00"})");
    // The key written with an escape, and a record in array form: both read, and both are new.
    std::string escaped = render_run_record(make_record(id_of(9), "failed", time_of(40)));
    escaped.replace(escaped.find("\"created_at\""), 12, "\"created\\u005fat\"");
    write_text(runs / id_of(9) / "run.json", escaped);
    write_text(runs / id_of(10) / "run.json",
               fmt::format(R"(["{}","r","task","","g","velto","m","passed",0,0.0,0,false,"","{}"])",
                           id_of(10), time_of(41)));
    // Not UTF-8: never listed.
    write_text(runs / id_of(11) / "run.json",
               "{\"created_at\":\"2026-01-01T00:00:57+00:00\",\"id\":\"\xff\"}");

    std::vector<RunRecord> all = list_run_records(runs);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0].id, id_of(10));
    EXPECT_EQ(all[1].id, id_of(9));
    for (std::size_t limit = 0; limit <= all.size() + 1; ++limit) {
        std::vector<RunRecord> some = list_run_records(runs, limit);
        ASSERT_EQ(some.size(), std::min(limit, all.size())) << limit;
        for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i], all[i]) << limit << " " << i;
    }
}

TEST(RecordsRunList, ALargeListingReadInParallelKeepsItsOrder) {
    TempDir dir;
    const fs::path runs = dir.path();
    // 600 runs at one time (so the listing order decides), every seventh one damaged.
    for (int n = 0; n < 600; ++n) {
        if (n % 7 == 3) {
            write_text(runs / id_of(n) / "run.json", "{");
            continue;
        }
        put(runs, id_of(n), make_record(id_of(n), "passed", time_of(1)));
    }
    std::vector<std::string> expected;
    for (const auto& entry : fs::directory_iterator(runs)) {
        std::string name = entry.path().filename().string();
        int n = std::stoi(name, nullptr, 16) - 0xa000;
        if (n % 7 != 3) expected.push_back(name);
    }
    std::vector<std::string> listed;
    for (const RunRecord& record : list_run_records(runs)) listed.push_back(record.id);
    EXPECT_EQ(listed, expected);
}

TEST(RecordsRunList, ALargeListingGivesWhatEachRecordReadsAlone) {
    TempDir dir;
    const fs::path runs = dir.path();
    // Runs of every kind the reader meets, enough of them to be read by several threads: plain records,
    // records too long for a first read, records only the document reader takes, records that do not read,
    // and run directories that are links.
    for (int n = 0; n < 700; ++n) {
        RunRecord record = make_record(id_of(n), n % 3 ? "passed" : "running", time_of(n % 50));
        record.prompt = fmt::format("run {} — \"quoted\"\n", n);
        if (n % 5 == 0) record.final_text = std::string(static_cast<std::size_t>(n) * 97, 'w');
        if (n % 6 == 0)
            record.turns.push_back(Turn{1, "opus", 0.42, true, "pass", 1, Usage{1, 2, 3, 4, 0.5}, false});
        std::string text = render_run_record(record);
        if (n % 11 == 1) text.replace(text.find("\"created_at\""), 12, "\"created\\u005fat\"");
        if (n % 13 == 2) text.insert(text.find('{') + 1, "\"extra\": [1, {\"a\": null}],");
        if (n % 17 == 4) text.replace(text.find("run "), 4, "run \xff");
        if (n % 19 == 5) text.resize(text.size() / 2);
        if (n % 23 == 6) {
            write_text(runs / "links" / id_of(n) / "run.json", text);
            fs::create_directory_symlink(runs / "links" / id_of(n), runs / id_of(n));
            continue;
        }
        write_text(runs / id_of(n) / "run.json", text);
    }

    std::vector<RunRecord> expected;
    for (const auto& entry : fs::directory_iterator(runs)) {
        if (entry.path().filename() == "links") continue;
        if (auto record = read_run_record(entry.path())) expected.push_back(std::move(*record));
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.created_at > b.created_at; });
    ASSERT_GT(expected.size(), 500u);
    std::vector<RunRecord> listed = list_run_records(runs);
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], expected[i]) << i;
}

TEST(RecordsRunList, ResolveRunId) {
    TempDir home;
    auto given = resolve_run_id(home / "runs", std::string("00ff00ff00ff00ff"));
    ASSERT_TRUE(given);  // whether the run exists is not looked at
    EXPECT_EQ(*given, "00ff00ff00ff00ff");
    for (const char* bad :
         {"00FF00FF00FF00FF", "00ff00ff00ff00f", "00ff00ff00ff00ff0", "00ff00ff00ff00fg", ""}) {
        auto refused = resolve_run_id(home / "runs", std::string(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().render(), "not a run id");
    }
}

TEST(RecordsRunList, LivenessFollowsTheRecordedProcess) {
    Sleeper driver;
    auto started = process_start_time(driver.pid());
    ASSERT_TRUE(started);

    RunRecord r = make_record(id_of(1), "running", time_of(1));
    r.pid = driver.pid();
    r.pid_started = started;
    EXPECT_TRUE(is_run_live(r));
    r.pid_started.reset();
    EXPECT_TRUE(is_run_live(r));  // nothing recorded to compare with
    r.pid_started = "Thu Jan  1 00:00:00 1970";
    EXPECT_FALSE(is_run_live(r));  // the pid now names another process
    r.pid_started = started;
    r.status = RunStatus::Passed;
    EXPECT_FALSE(is_run_live(r));
    r.status = RunStatus::Running;
    r.pid.reset();
    EXPECT_FALSE(is_run_live(r));
    r.pid = dead_pid();
    r.pid_started.reset();
    EXPECT_FALSE(is_run_live(r));

    // Pids that never count as alive: 0, beyond the signed range, and our own.
    for (std::uint32_t pid : {0u, 2147483648u, 4294967295u, static_cast<std::uint32_t>(::getpid())})
        EXPECT_FALSE(same_process_alive(pid, std::nullopt)) << pid;
}

// A process of another user is alive, though kill may not signal it: its run is in flight, never swept,
// and its assistant is never signalled. Pid 1 stands for that process, seen by a user who does not own it.
TEST(RecordsRunList, AProcessOfAnotherUserIsAlive) {
    TempDir home;
    fs::path runs = home / "runs";
    RunRecord r = make_record(id_of(1), "running", time_of(1));
    r.pid = 1;
    r.pid_started = process_start_time(1);
    ASSERT_TRUE(r.pid_started);
    r.claude_pid = 1;
    r.claude_pid_started = r.pid_started;
    fs::path dir = put(runs, id_of(1), r);
    // Open to the other user, so that a sweep that took the run for dead could rewrite it.
    for (const fs::path& path : {home.path(), runs, dir, dir / "run.json"})
        fs::permissions(path, fs::perms::all, fs::perm_options::add);

    auto said = velto::testing::as_another_user_than_pid_1([&] {
        std::string out;
        if (::kill(1, 0) == 0 || errno != EPERM) return std::string("pid 1 is this user's to signal");
        out += fmt::format("pid_alive {}\n", workspace::pid_alive(1));
        out += fmt::format("same_process_alive {}\n", same_process_alive(1, r.pid_started));
        out += fmt::format("is_run_live {}\n", is_run_live(r));
        out += fmt::format("swept {}\n", sweep_stale_runs(runs).size());
        auto after = read_run_record(dir);
        out += fmt::format("status {}\n",
                           after ? std::string(to_text(after->status)) : std::string("unreadable"));
        return out;
    });
    if (!said) GTEST_SKIP() << "no other user to be had";
    if (*said == "pid 1 is this user's to signal") GTEST_SKIP() << *said;
    EXPECT_EQ(*said, "pid_alive true\nsame_process_alive true\nis_run_live true\nswept 0\nstatus running\n");
}

// A run recorded before the wall clock was stepped is still live after the step: its driver is known by
// its start mark, which the step leaves alone; the sweep leaves it running and ends none of its processes.
TEST(RecordsRunList, ALiveRunStaysLiveAcrossAClockStep) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    Sleeper driver;
    Sleeper assistant;
    const auto driver_pid = static_cast<std::uint32_t>(driver.pid());
    const auto assistant_pid = static_cast<std::uint32_t>(assistant.pid());
    auto before_step = [](std::uint32_t pid) {
        return process::start_text_from_proc(pid, [] { return 1'600'000'000LL; });
    };
    RunRecord r = make_record(id_of(1), "running", time_of(1));
    r.pid = driver_pid;
    r.pid_started = before_step(driver_pid);
    r.pid_start_mark = process_start_mark(driver_pid);
    r.claude_pid = assistant_pid;
    r.claude_pid_started = before_step(assistant_pid);
    r.claude_pid_start_mark = process_start_mark(assistant_pid);
    ASSERT_TRUE(r.pid_started && r.pid_start_mark && r.claude_pid_start_mark);
    ASSERT_NE(r.pid_started, process_start_time(driver_pid));

    EXPECT_TRUE(same_process_alive(driver_pid, r.pid_started, r.pid_start_mark));
    EXPECT_TRUE(is_run_live(r));
    EXPECT_TRUE(is_recorded_process(assistant_pid, r.claude_pid_started, r.claude_pid_start_mark));
    // A mark of another start (the same boot, other ticks) is not the driver's, whatever the text. Two
    // processes started within one clock tick share their ticks, so the other mark is made, not read.
    const std::string other_start = *r.pid_start_mark + "0";
    EXPECT_FALSE(same_process_alive(driver_pid, process_start_time(driver_pid), other_start));

    TempDir home;
    fs::path runs = home / "runs";
    fs::path dir = put(runs, id_of(1), r);
    EXPECT_TRUE(sweep_stale_runs(runs).empty());
    EXPECT_EQ(read_run_record(dir)->status, RunStatus::Running);
    EXPECT_TRUE(assistant.still_running());
}

// A recorded mark that is no mark (blank, garbled) never outweighs a start text that matches: the live run
// is not reaped, and its recorded assistant is still known for the one it is.
TEST(RecordsRunList, AMarkThatIsNoMarkLeavesItToTheStartText) {
    Sleeper driver;
    auto started = process_start_time(driver.pid());
    ASSERT_TRUE(started);
    for (const std::string& garbled : {std::string(""), std::string("garbage"), std::string("0a1b/")}) {
        RunRecord r = make_record(id_of(1), "running", time_of(1));
        r.pid = driver.pid();
        r.pid_started = started;
        r.pid_start_mark = garbled;
        EXPECT_TRUE(same_process_alive(driver.pid(), started, garbled)) << garbled;
        EXPECT_TRUE(is_run_live(r)) << garbled;
        EXPECT_TRUE(is_recorded_process(driver.pid(), started, garbled)) << garbled;
        EXPECT_FALSE(is_recorded_process(driver.pid(), "Thu Jan  1 00:00:00 1970", garbled)) << garbled;

        TempDir home;
        fs::path runs = home / "runs";
        fs::path dir = put(runs, id_of(1), r);
        EXPECT_TRUE(sweep_stale_runs(runs).empty()) << garbled;
        EXPECT_EQ(read_run_record(dir)->status, RunStatus::Running) << garbled;
    }
    EXPECT_TRUE(driver.still_running());
}

TEST(RecordsRunList, SweepFailsRunsWhoseDriverIsGone) {
    Sleeper live_driver;
    Sleeper reused;      // alive, but not the process the record names
    Sleeper assistant;   // the recorded assistant, still running
    Sleeper stranger;    // alive under a recorded assistant pid, with another start text
    Sleeper unverified;  // alive under a recorded assistant pid, no start text recorded
    auto live_started = process_start_time(live_driver.pid());
    auto assistant_started = process_start_time(assistant.pid());
    ASSERT_TRUE(live_started && assistant_started);

    TempDir home;
    fs::path runs = home / "runs";

    RunRecord dead = make_record(id_of(1), "running", time_of(1));
    dead.pid = dead_pid();
    dead.pid_started = "Thu Jan  1 00:00:00 1970";
    dead.claude_pid = assistant.pid();
    dead.claude_pid_started = assistant_started;
    dead.iteration = 4;
    put(runs, id_of(1), dead);

    RunRecord no_pid = make_record(id_of(2), "running", time_of(2));
    no_pid.claude_pid = stranger.pid();
    no_pid.claude_pid_started = "Thu Jan  1 00:00:00 1970";
    put(runs, id_of(2), no_pid);

    RunRecord pid_reused = make_record(id_of(3), "running", time_of(3));
    pid_reused.pid = reused.pid();
    pid_reused.pid_started = "Thu Jan  1 00:00:00 1970";
    pid_reused.claude_pid = unverified.pid();
    put(runs, id_of(3), pid_reused);

    RunRecord own = make_record(id_of(4), "running", time_of(4));
    own.pid = static_cast<std::uint32_t>(::getpid());
    put(runs, id_of(4), own);

    RunRecord in_flight = make_record(id_of(5), "running", time_of(5));
    in_flight.pid = live_driver.pid();
    in_flight.pid_started = live_started;
    put(runs, id_of(5), in_flight);

    RunRecord unknown_start = make_record(id_of(6), "running", time_of(6));
    unknown_start.pid = live_driver.pid();
    put(runs, id_of(6), unknown_start);

    RunRecord finished = make_record(id_of(7), "passed", time_of(7));
    finished.pid = dead_pid();
    fs::path finished_dir = put(runs, id_of(7), finished);
    std::string finished_text = read_text(finished_dir / "run.json");

    // Only the exact text "running" counts as running.
    RunRecord odd = make_record(id_of(8), "Running", time_of(8));
    odd.pid = dead_pid();
    fs::path odd_dir = put(runs, id_of(8), odd);
    std::string odd_text = read_text(odd_dir / "run.json");

    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(runs))
        listing.push_back(entry.path().filename().string());
    std::vector<std::string> expected;
    for (const std::string& name : listing)
        if (name == id_of(1) || name == id_of(2) || name == id_of(3) || name == id_of(4))
            expected.push_back(name);

    EXPECT_EQ(sweep_stale_runs(runs), expected);

    for (int n : {1, 2, 3, 4}) {
        auto r = read_run_record(runs / id_of(n));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, RunStatus::Failed) << n;
        EXPECT_EQ(r->detail, "stale: the driving process is gone (crash or reboot mid-run)");
        ASSERT_TRUE(r->ended_at);
        EXPECT_TRUE(r->ended_at->ends_with("+00:00"));
    }
    EXPECT_EQ(read_run_record(runs / id_of(1))->iteration, 4u);  // everything else stays as read
    for (int n : {5, 6}) EXPECT_EQ(read_run_record(runs / id_of(n))->status, RunStatus::Running) << n;
    EXPECT_EQ(read_text(finished_dir / "run.json"), finished_text);
    EXPECT_EQ(read_text(odd_dir / "run.json"), odd_text);
    EXPECT_NE(odd_text.find("\"status\": \"Running\""), std::string::npos);

    EXPECT_EQ(assistant.ended_by(), SIGKILL);
    EXPECT_TRUE(stranger.still_running());
    EXPECT_TRUE(unverified.still_running());
    EXPECT_TRUE(reused.still_running());

    EXPECT_TRUE(sweep_stale_runs(runs).empty());
}

TEST(RecordsRunList, StripKeepsTheNewestAndTheRecords) {
    TempDir home;
    fs::path runs = home / "runs";
    TempDir outside;
    write_text(outside / "precious", "keep me");

    auto furnish = [&](const fs::path& dir) {
        write_text(dir / "log.txt", "log");
        write_text(dir / "transcript.jsonl", "{}\n");
        write_text(dir / "cancel", "");
        write_text(dir / "velto-deny.py", "print()");
        write_text(dir / "run.json.tmp", "{");
        write_text(dir / "bramlet" / "src" / "main.rs", "fn main() {}");
        fs::create_directory_symlink(outside.path(), dir / "linked");
    };
    // Eight finished runs (1 oldest) and one old running run.
    for (int n = 1; n <= 8; ++n)
        furnish(put(runs, id_of(n), make_record(id_of(n), n == 2 ? "failed" : "passed", time_of(10 + n))));
    furnish(put(runs, id_of(20), make_record(id_of(20), "running", time_of(0))));
    // Records whose id does not name their own directory are left alone.
    RunRecord escaping = make_record("../../victim", "passed", time_of(1));
    fs::path escaping_dir = put(runs, id_of(30), escaping);
    furnish(escaping_dir);
    write_text(home / "victim" / "data", "x");
    RunRecord other = make_record(id_of(8), "passed", time_of(2));
    fs::path other_dir = put(runs, id_of(31), other);
    furnish(other_dir);

    EXPECT_EQ(strip_finished_runs(runs, 5), 3u);

    auto names = [](const fs::path& dir) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
        return found;
    };
    const std::set<std::string> records_only = {"run.json", "log.txt", "transcript.jsonl"};
    const std::set<std::string> everything = {"run.json",      "log.txt",      "transcript.jsonl", "cancel",
                                              "velto-deny.py", "run.json.tmp", "bramlet",          "linked"};
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(names(runs / id_of(n)), records_only) << n;
    for (int n = 4; n <= 8; ++n) EXPECT_EQ(names(runs / id_of(n)), everything) << n;
    EXPECT_EQ(names(runs / id_of(20)), everything);
    EXPECT_EQ(names(escaping_dir), everything);
    EXPECT_EQ(names(other_dir), everything);
    EXPECT_EQ(read_text(outside / "precious"), "keep me");  // a link is removed, never followed
    EXPECT_EQ(read_text(home / "victim" / "data"), "x");
    ASSERT_TRUE(read_run_record(runs / id_of(1)));

    EXPECT_EQ(strip_finished_runs(runs, 5), 0u);
    EXPECT_EQ(strip_finished_runs(runs, 0), 5u);  // keep 0: every finished run with its own id
}

TEST(RecordsRunList, StripRemovesARunDirectoryThatAStartLeftEmpty) {
    TempDir home;
    fs::path runs = home / "runs";
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    auto aged = [&](const fs::path& dir) {
        fs::create_directories(dir);
        fs::last_write_time(dir, two_hours_ago);
        return dir;
    };
    fs::path abandoned = aged(runs / id_of(1));
    fs::path starting = runs / id_of(2);  // a run that is being started right now
    fs::create_directories(starting);
    write_text(runs / id_of(3) / "notes.txt", "x");
    fs::path holding = aged(runs / id_of(3));
    fs::path not_a_run = aged(runs / "scratch");
    TempDir outside;
    fs::create_directory_symlink(outside.path(), runs / id_of(4));

    EXPECT_EQ(strip_finished_runs(runs, 0), 0u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(starting));
    EXPECT_TRUE(fs::exists(holding / "notes.txt"));
    EXPECT_TRUE(fs::exists(not_a_run));
    EXPECT_TRUE(fs::is_symlink(runs / id_of(4)));
    EXPECT_TRUE(fs::exists(outside.path()));
}

TEST(RecordsRunList, StripLeavesARunDirectoryThatIsALink) {
    TempDir home;
    fs::path runs = home / "runs";
    TempDir outside;
    write_text(outside / "work" / "precious", "keep me");
    auto written = write_run_record(make_record(id_of(1), "passed", time_of(1)), outside.path());
    ASSERT_TRUE(written);
    fs::create_directories(runs);
    fs::create_directory_symlink(outside.path(), runs / id_of(1));
    put(runs, id_of(2), make_record(id_of(2), "passed", time_of(2)));
    write_text(runs / id_of(2) / "work" / "old", "x");

    EXPECT_EQ(strip_finished_runs(runs, 0), 1u);
    EXPECT_EQ(read_text(outside / "work" / "precious"), "keep me");
    EXPECT_FALSE(fs::exists(runs / id_of(2) / "work"));
}

}  // namespace
}  // namespace velto::records

namespace velto::records {
namespace {

// The lines of the ledger that belong to the run.
std::size_t ledger_lines(const fs::path& reports, const std::string& id) {
    std::size_t count = 0;
    if (!fs::exists(reports / "bramlet.jsonl")) return 0;
    for (const auto& line : text::split(read_text(reports / "bramlet.jsonl"), '\n'))
        if (line.find("\"id\":\"" + id + "\"") != std::string::npos) ++count;
    return count;
}

TEST(RecordsRunList, EveryRunTheSweepCompletesEndsWithOneLedgerLine) {
    struct Case {
        std::string name;
        std::string status;
        bool pending;       // the driver died between its final record and its ledger line
        bool line_written;  // ... or just after the line
        std::size_t lines;  // after two sweeps
    };
    const std::vector<Case> cases = {
        {"stale, killed in a turn", "running", false, false, 1},
        {"stale, killed after setting the flag", "running", true, false, 1},
        {"finished, killed before its ledger line", "passed", true, false, 1},
        {"finished, killed after its ledger line", "passed", true, true, 1},
        {"finished whole", "passed", false, true, 1},
        {"finished before ledger lines were owed", "failed", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        fs::path runs = home / "runs";
        fs::path reports = home / "reports";
        RunRecord record = make_record(id_of(1), c.status, time_of(1));
        record.pid = dead_pid();
        fs::path dir = put(runs, id_of(1), record);
        if (c.pending) write_text(dir / kLedgerPendingFile, "");
        if (c.line_written) {
            ASSERT_TRUE(append_run_ledger(reports, record));
        }

        SweepOptions options;
        options.reports_dir = reports;
        for (int sweep = 0; sweep < 2; ++sweep) (void)sweep_stale_runs(runs, options);
        EXPECT_EQ(ledger_lines(reports, id_of(1)), c.lines);
        EXPECT_FALSE(fs::exists(dir / kLedgerPendingFile));
        auto read = read_run_record(dir);
        ASSERT_TRUE(read);
        EXPECT_NE(read->status, RunStatus::Running);
    }

    // A finished run whose driver is still at it keeps its flag: the driver writes the line itself.
    TempDir home;
    Sleeper driver;
    RunRecord record = make_record(id_of(2), "passed", time_of(2));
    record.pid = driver.pid();
    record.pid_started = process_start_time(driver.pid());
    fs::path dir = put(home / "runs", id_of(2), record);
    write_text(dir / kLedgerPendingFile, "");
    SweepOptions options;
    options.reports_dir = home / "reports";
    (void)sweep_stale_runs(home / "runs", options);
    EXPECT_TRUE(fs::exists(dir / kLedgerPendingFile));
    EXPECT_EQ(ledger_lines(home / "reports", id_of(2)), 0u);
}

// velto's own files of a run folder take dotted names; a folder an earlier velto wrote holds them without
// the dot and is read as it is: its flag is found, settled and removed, and kept by stripping while owed. A
// clone named like such a file (a directory) is never taken for one.
TEST(RecordsRunList, ARunFolderOfAnEarlierVeltoIsReadByTheNamesItWasWrittenWith) {
    TempDir dir;
    write_text(dir / "ledger.pending", "");
    fs::create_directories(dir / "outcome.pending" / ".git");
    write_text(dir / ".next.pending", "");
    write_text(dir / "next.pending", "");
    EXPECT_EQ(own_run_file(dir.path(), kLedgerPendingFile), dir.path() / "ledger.pending");
    EXPECT_EQ(own_run_file(dir.path(), kOutcomePendingFile), dir.path() / ".outcome.pending");
    EXPECT_EQ(own_run_file(dir.path(), kFollowUpsPendingFile), dir.path() / ".next.pending");
    EXPECT_EQ(own_run_file(dir.path(), ".base"), dir.path() / ".base");

    TempDir home;
    const fs::path runs = home / "runs";
    RunRecord record = make_record(id_of(1), "passed", time_of(1));
    record.pid = dead_pid();
    const fs::path old = put(runs, id_of(1), record);
    write_text(old / "ledger.pending", "");
    fs::create_directories(old / "app");
    // Stripping keeps the flag the sweep still owes a line for, and nothing else but the records.
    EXPECT_EQ(strip_finished_runs(runs, 0), 1u);
    EXPECT_TRUE(fs::exists(old / "ledger.pending"));
    EXPECT_FALSE(fs::exists(old / "app"));
    SweepOptions options;
    options.reports_dir = home / "reports";
    (void)sweep_stale_runs(runs, options);
    EXPECT_EQ(ledger_lines(home / "reports", id_of(1)), 1u);
    EXPECT_FALSE(fs::exists(old / "ledger.pending"));

    // A run of a repository named `ledger.pending` today: its clone is no flag, and goes when stripped.
    RunRecord named = make_record(id_of(2), "passed", time_of(2));
    named.repo = "ledger.pending";
    named.pid = dead_pid();
    const fs::path now = put(runs, id_of(2), named);
    fs::create_directories(now / "ledger.pending" / ".git");
    ASSERT_TRUE(append_run_ledger(home / "reports", named));
    (void)sweep_stale_runs(runs, options);
    EXPECT_TRUE(fs::is_directory(now / "ledger.pending"));
    EXPECT_EQ(strip_finished_runs(runs, 0), 1u);
    EXPECT_FALSE(fs::exists(now / "ledger.pending"));
}

TEST(RecordsRunList, TheSweepEndsTheAssistantWithEverythingItStarted) {
    // The assistant leads its own process group, as the run engine starts it, and has a child.
    TempDir home;
    fs::path child_pid = home / "child.pid";
    process::Command command;
    command.program = "sh";
    command.args = {"-c", fmt::format("sleep 300 & echo $! > '{}'; wait", child_pid.string())};
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    command.own_process_group = true;
    auto assistant = process::spawn(command);
    ASSERT_TRUE(assistant) << assistant.error().render();
    // The shell makes the file before `echo` writes into it: wait for the whole line.
    auto written = [&] { return fs::exists(child_pid) && read_text(child_pid).ends_with('\n'); };
    for (int i = 0; i < 3000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(written());
    pid_t child = std::stoi(read_text(child_pid));

    RunRecord record = make_record(id_of(1), "running", time_of(1));
    record.pid = dead_pid();
    record.claude_pid = static_cast<std::uint32_t>(assistant->pid);
    record.claude_pid_started = process_start_time(record.claude_pid.value());
    put(home / "runs", id_of(1), record);
    EXPECT_EQ(sweep_stale_runs(home / "runs"), std::vector<std::string>{id_of(1)});

    EXPECT_EQ(process::wait_child(*assistant).signal, SIGKILL);
    // The child is not ours to reap: it is gone once /proc no longer shows it running.
    auto gone = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
    };
    for (int i = 0; i < 3000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone());
    if (!gone()) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace velto::records
