#include "records/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/support.h"

namespace velto::records {
namespace {

using velto::testing::read_text;
using velto::testing::TempDir;

RunRecord finished(const std::string& id) {
    RunRecord r;
    r.id = id;
    r.repo = "bramlet";
    r.mode = "task";
    r.branch = "velto";
    r.model = "sonnet";
    r.status = RunStatus::Passed;
    r.created_at = "2026-01-01T00:00:00+00:00";
    return r;
}

TEST(RecordsLedger, RunModelsDropsConsecutiveRepeats) {
    struct Case {
        std::vector<std::string> turns;
        std::string model;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"sonnet", "opus", "sonnet"}, "x", {"sonnet", "opus", "sonnet"}},
        {{"sonnet", "sonnet", "opus"}, "x", {"sonnet", "opus"}},
        {{"sonnet", "", "sonnet"}, "x", {"sonnet"}},
        {{"", ""}, "opus", {"opus"}},
        {{}, "haiku", {"haiku"}},
        {{"", ""}, "", {}},
    };
    for (const Case& c : cases) {
        RunRecord r = finished("0000000000000001");
        r.model = c.model;
        std::uint32_t n = 0;
        for (const std::string& model : c.turns)
            r.turns.push_back(Turn{++n, model, 0.0, true, "pass", 0, {}, false});
        EXPECT_EQ(run_models(r), c.expected);
    }
}

TEST(RecordsLedger, AppendsOneLinePerRun) {
    TempDir home;
    fs::path reports = home / "deep" / "reports";
    RunRecord first = finished("0000000000000001");
    RunRecord second = finished("0000000000000002");
    second.cost_usd = std::numeric_limits<double>::infinity();
    // 5000 characters of two-byte text: the cut counts characters and never splits one.
    for (int i = 0; i < 5000; ++i) second.final_text += "\u00e9";
    ASSERT_TRUE(append_run_ledger(reports, first));
    ASSERT_TRUE(append_run_ledger(reports, second));

    std::string text = read_text(reports / "bramlet.jsonl");
    std::vector<std::string> lines = text::split(text, '\n');
    ASSERT_EQ(lines.size(), 3u);  // two lines, each ending in a line feed
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[0], render_ledger_line(first));
    auto parsed = json::parse(lines[1]);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)["cost_usd"].is_null());
    EXPECT_TRUE((*parsed)["ended_at"].is_null());
    EXPECT_TRUE((*parsed)["pr_url"].is_null());
    std::string cut = (*parsed)["final_text"].get<std::string>();
    EXPECT_EQ(text::char_count(cut), 4000u);
    EXPECT_EQ(cut.size(), 8000u);
}

TEST(RecordsLedger, HasRunCountsOnlyWholeParsedLines) {
    TempDir home;
    fs::path reports = home / "reports";
    RunRecord run = finished("00000000000000aa");
    const std::string whole = render_ledger_line(run) + "\n";
    const std::string other = render_ledger_line(finished("00000000000000bb")) + "\n";
    // A line cut short: its id is there, its end is not.
    const std::string fragment = whole.substr(0, whole.find("\"id\":") + 30);
    // The id only as text inside another run's final text.
    RunRecord quoting = finished("00000000000000cc");
    quoting.final_text = "see \"id\":\"00000000000000aa\"";
    struct Case {
        std::string name;
        std::string ledger;
        bool has;
    };
    const Case cases[] = {
        {"its whole line", other + whole, true},
        {"its line after a fragment glued onto the next line", fragment + other + whole, true},
        {"a fragment glued onto the next line", fragment + other, false},
        {"a fragment at the end", other + fragment, false},
        {"its whole line without the line feed", other + whole.substr(0, whole.size() - 1), false},
        {"its id inside another run's text", render_ledger_line(quoting) + "\n", false},
        {"no ledger", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(reports);
        if (!c.ledger.empty()) velto::testing::write_text(reports / "bramlet.jsonl", c.ledger);
        EXPECT_EQ(ledger_has_run(reports, run), c.has);
    }
}

TEST(RecordsLedger, AnAppendCutShortLeavesNoFragmentForTheNextLine) {
    TempDir home;
    fs::path reports = home / "reports";
    RunRecord first = finished("0000000000000001");
    RunRecord second = finished("0000000000000002");
    ASSERT_TRUE(append_run_ledger(reports, first));
    const auto size = fs::file_size(reports / "bramlet.jsonl");
    Status cut;
    {
        velto::testing::FileSizeLimit limit(size + 40);
        cut = append_run_ledger(reports, second);
    }
    EXPECT_FALSE(cut);
    EXPECT_FALSE(ledger_has_run(reports, second));
    ASSERT_TRUE(append_run_ledger(reports, second));
    EXPECT_EQ(read_text(reports / "bramlet.jsonl"),
              render_ledger_line(first) + "\n" + render_ledger_line(second) + "\n");
    EXPECT_TRUE(ledger_has_run(reports, second));

    // A line cut short by a process killed while writing it is ended before the next line.
    velto::testing::write_text(reports / "bramlet.jsonl", render_ledger_line(first).substr(0, 50));
    ASSERT_TRUE(append_run_ledger(reports, second));
    EXPECT_EQ(read_text(reports / "bramlet.jsonl"),
              render_ledger_line(first).substr(0, 50) + "\n" + render_ledger_line(second) + "\n");
    EXPECT_TRUE(ledger_has_run(reports, second));
}

// A writer that waited for another's append decides whether the file needs a line feed from the file as
// that append left it: the other's fragment, cut back again when its write failed, gets no line feed of
// this writer's, so the ledger holds no empty line.
TEST(RecordsLedger, AWriterThatWaitedBehindACutBackAddsNoEmptyLine) {
    TempDir home;
    fs::path reports = home / "reports";
    const fs::path path = reports / "bramlet.jsonl";
    RunRecord first = finished("0000000000000001");
    RunRecord second = finished("0000000000000002");
    ASSERT_TRUE(append_run_ledger(reports, first));
    const auto size = static_cast<off_t>(fs::file_size(path));

    // Another writer holds the append's lock and has written the start of its line.
    files::Descriptor other(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(other.open());
    ASSERT_EQ(::flock(other.fd, LOCK_EX), 0);
    const std::string_view fragment = "{\"id\":\"00000000000";
    ASSERT_EQ(::write(other.fd, fragment.data(), fragment.size()), static_cast<ssize_t>(fragment.size()));
    struct stat st {};
    ASSERT_EQ(::fstat(other.fd, &st), 0);

    std::atomic<bool> done{false};
    Status appended;
    std::thread writer([&] {
        appended = append_run_ledger(reports, second);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && !velto::testing::someone_waits_for_lock(st.st_ino) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The other writer's write fails: it takes its bytes back and lets go of the lock.
    EXPECT_EQ(::ftruncate(other.fd, size), 0);
    EXPECT_EQ(::flock(other.fd, LOCK_UN), 0);
    writer.join();

    EXPECT_TRUE(appended) << appended.error().render();
    EXPECT_EQ(read_text(path), render_ledger_line(first) + "\n" + render_ledger_line(second) + "\n");
}

TEST(RecordsLedger, RefusesAFileNameOutsideTheReports) {
    TempDir home;
    RunRecord r = finished("0000000000000001");
    r.repo = "../escape";
    auto refused = append_run_ledger(home / "reports", r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "`../escape` is not a usable repository name");
    EXPECT_FALSE(fs::exists(home / "escape.jsonl"));
}

}  // namespace
}  // namespace velto::records
