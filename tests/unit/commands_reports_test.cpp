/*
 * Tests following a run's log and the one-line listing of runs. follow_run_log reads the log in
 * pieces and hands each piece to WatchIo's print callback. Between polls it calls WatchIo's pause
 * callback. It stops once the record shows the run finished, or after reading the log when there
 * is no record. LiveRun fakes a run in flight: a sleeping child is named in the record as the
 * driver, and finish marks the record passed.
 */
#include "commands/reports.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "support/support.h"

namespace velto::commands {
namespace {

using velto::testing::TempDir;
using velto::testing::write_text;
using namespace std::chrono_literals;

// A run in flight: its record names a live child process as its driver.
struct LiveRun {
    TempDir dir;
    // A real sleeping process, so the pid in the record belongs to a live child; the destructor
    // kills it with signal 9 and reaps it.
    process::Child driver;

    LiveRun() {
        driver = velto::testing::spawn_sleeper(600).value();
        records::RunRecord record =
            records::new_run_record("0123456789abcdef", "r", "prompt", "p", "true", "m");
        // The pid, together with its start time and start mark, makes the record name this live
        // child as its driver.
        record.pid = static_cast<std::uint32_t>(driver.pid);
        record.pid_started = records::process_start_time(record.pid.value());
        record.pid_start_mark = records::process_start_mark(record.pid.value());
        records::write_run_record(record, dir.path()).value();
    }
    ~LiveRun() {
        process::kill_child(driver, 9);
        process::wait_child(driver);
    }

    void append(std::string_view text) const {
        files::append_file(records::run_log_path(dir.path()), text).value();
    }

    void finish() const {
        auto record = records::read_run_record(dir.path()).value();
        record.status = records::RunStatus::Passed;
        records::write_run_record(record, dir.path()).value();
    }
};

// The rest is appended at byte offsets 4, 6, 8 and 12, some of which fall inside multi-byte UTF-8
// characters. Each printed piece must still be valid UTF-8, everything must print exactly once,
// and every pause must be 700 ms.
TEST(CommandsWatch, PrintsEveryPieceOnceAcrossPollsAndCutCharacters) {
    LiveRun run;
    run.append("start\n");
    const std::string rest = "caf\u00e9 \u2615\n\u65e5\u672c\n";
    std::vector<std::string> printed;
    std::vector<std::chrono::milliseconds> pauses;
    // Between polls the "run" writes a little more, cutting characters in two; on the last poll it ends.
    const std::size_t cuts[] = {4, 6, 8, 12, rest.size()};
    std::size_t written = 0, polls = 0;
    WatchIo io{[&](std::string_view text) { printed.emplace_back(text); },
               [&](std::chrono::milliseconds pause) {
                   pauses.push_back(pause);
                   // Each pause appends text up to the next cut; reaching the end marks the run
                   // finished, so there are exactly as many pauses as cuts.
                   std::size_t cut = cuts[polls++];
                   run.append(rest.substr(written, cut - written));
                   written = cut;
                   if (written == rest.size()) run.finish();
               }};
    follow_run_log(run.dir.path(), io);
    EXPECT_EQ(text::join(printed, ""), "start\n" + rest);
    for (const std::string& piece : printed) EXPECT_TRUE(text::is_valid_utf8(piece)) << piece;
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(polls, 700ms));
}

TEST(CommandsWatch, CatchesWhatCameJustBeforeTheEnd) {
    LiveRun run;
    run.append("one\n");
    std::string out;
    bool ended = false;
    // The run writes its last line and ends while watch is printing: only the read after the end sees it.
    WatchIo io{[&](std::string_view text) {
                   out += text;
                   if (!ended) {
                       ended = true;
                       run.append("last\n");
                       run.finish();
                   }
               },
               [&](std::chrono::milliseconds) { FAIL() << "no wait once the run has ended"; }};
    follow_run_log(run.dir.path(), io);
    EXPECT_EQ(out, "one\nlast\n");
}

TEST(CommandsWatch, ALargeLogComesInBoundedPieces) {
    TempDir dir;
    // 3000 lines of 1000 bytes, 3,000,000 bytes in all, with no record: the whole log is read, in
    // pieces of at most 1 MiB.
    std::string line(999, 'x');
    line += '\n';
    std::string log;
    for (int i = 0; i < 3000; ++i) log += line;  // about 3 MB
    write_text(records::run_log_path(dir.path()), log);
    std::size_t total = 0, largest = 0;
    WatchIo io{[&](std::string_view text) {
                   total += text.size();
                   largest = std::max(largest, text.size());
               },
               [](std::chrono::milliseconds) {}};
    follow_run_log(dir.path(), io);  // no record: finished
    EXPECT_EQ(total, log.size());
    EXPECT_LE(largest, std::size_t{1} << 20);
}

// The repository name is padded to 12 characters with é counted as one, and a longer name stays
// whole, followed by one space. The prompt's whitespace collapses to single spaces, and "#" plus
// the task id appears only when there is a task. An empty list reads "no runs yet".
TEST(CommandsRuns, LinesPadByCharactersAndNeverCut) {
    records::RunRecord r;
    r.id = "0123456789abcdef";
    r.status = records::RunStatus::Passed;
    r.repo = "caf\u00e9";
    r.iteration = 4;
    r.model = "m";
    r.task = "0007";
    r.prompt = "  Fix\tthe   thing  ";
    EXPECT_EQ(
        runs_line(r),
        "0123456789abcdef  passed     caf\u00e9         it4 m                    #0007 Fix the thing\n");
    r.repo = "a-repository-name-longer-than-twelve";
    r.status = records::RunStatus::Misconfigured;
    r.task.clear();
    EXPECT_EQ(runs_line(r),
              "0123456789abcdef  misconfigured a-repository-name-longer-than-twelve it4 m                    "
              "Fix the thing\n");
    EXPECT_EQ(runs_text({}), "no runs yet\n");
}

}  // namespace
}  // namespace velto::commands
