/*
 * Tests the daemon's saved state record: its exact JSON text, a save and load round trip that
 * leaves only the state file behind, strict parsing where any unusable text gives no state and
 * loading falls back to the default, the merge that keeps the later day stamp of each field, and
 * the whole-day age of the oldest parsable task creation time. Saving and loading take a
 * directory, and daemon_state_path names the file inside it. Parsing and rendering work on strings
 * alone, so the round-trip test is what ties the two layers together.
 */
#include "loop/daemon_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "support/support.h"

namespace velto::loop {
namespace {

namespace fs = std::filesystem;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

// Dereferences the parse result without checking it, so this helper may only be given valid RFC
// 3339 text.
time::TimePoint at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

// Pins the exact output: two-space indent, keys in declaration order, empty strings for unset
// days, the repo list one item per line, and nothing after the closing brace.
TEST(DaemonState, FileTextIsPrettyInFieldOrderWithoutFinalNewline) {
    DaemonState state;
    state.last_triage_day = "2026-05-01";
    state.last_review_debt_repos = {"app", "web"};
    state.last_stale_day = "2026-04-30";
    EXPECT_EQ(daemon_state_text(state),
              "{\n"
              "  \"last_triage_day\": \"2026-05-01\",\n"
              "  \"last_review_day\": \"\",\n"
              "  \"last_review_debt_day\": \"\",\n"
              "  \"last_review_debt_repos\": [\n"
              "    \"app\",\n"
              "    \"web\"\n"
              "  ],\n"
              "  \"last_pathological_day\": \"\",\n"
              "  \"last_stale_day\": \"2026-04-30\"\n"
              "}");
    // An empty list is written inline as [] rather than as brackets on separate lines.
    EXPECT_NE(daemon_state_text(DaemonState{}).find("\"last_review_debt_repos\": []"), std::string::npos);
}

// A second save with the list emptied must leave text identical to a fresh rendering, so nothing
// from the longer first write survives in the file.
TEST(DaemonState, SaveThenLoadGivesTheSameStateAndReplacesTheFileWhole) {
    TempDir home;
    DaemonState state;
    state.last_review_day = "2026-05-01";
    state.last_review_debt_repos = {"app"};
    ASSERT_TRUE(save_daemon_state(state, home.path()));
    EXPECT_EQ(load_daemon_state(home.path()), state);
    state.last_review_debt_repos.clear();
    ASSERT_TRUE(save_daemon_state(state, home.path()));
    EXPECT_EQ(read_text(daemon_state_path(home.path())), daemon_state_text(state));
    // Nothing but the state file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.path()))
        names.push_back(entry.path().filename().string());
    // The name is compared literally, so daemon_state_path must end in this file name and any
    // temporary file used while writing must be gone once save returns.
    EXPECT_EQ(names, std::vector<std::string>{"daemon-state.json"});
}

// Known fields are read, and unknown or missing keys are tolerated. Repeated keys (including a
// repeat through the older alias), trailing text, wrong types and non-object JSON all make
// parse_daemon_state return nothing.
TEST(DaemonState, ReadingIsLenientButAnUnusableFileIsTheDefault) {
    struct Case {
        std::string text;
        std::optional<std::string> triage_day;  // none: the text is no usable state
    };
    const std::vector<Case> cases = {
        {R"({"last_triage_day": "2026-05-01"})", "2026-05-01"},
        {R"({"last_scout_day": "2026-05-02"})", "2026-05-02"},                  // the older key
        {R"({"last_triage_day": "2026-05-01", "colour": 3})", "2026-05-01"},    // unknown keys are ignored
        {"{}", ""},                                                             // missing keys are empty
        {R"({"last_triage_day": "a", "last_triage_day": "b"})", std::nullopt},  // a key given twice
        {R"({"last_triage_day": "a", "last_scout_day": "b"})", std::nullopt},   // the same field twice
        {R"({"last_triage_day": "a"} {})", std::nullopt},                       // text after the value
        {R"({"last_triage_day": 7})", std::nullopt},                            // the wrong type
        {R"({"last_review_debt_repos": "app"})", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto state = parse_daemon_state(c.text);
        // Presence must agree before the day is compared; the compare also shows that the older
        // key fills last_triage_day.
        ASSERT_EQ(state.has_value(), c.triage_day.has_value()) << c.text;
        if (state) {
            EXPECT_EQ(state->last_triage_day, *c.triage_day) << c.text;
        }
    }

    TempDir home;
    // load_daemon_state gives a default-constructed state both for a missing file and, below, for
    // a truncated object, rather than an error.
    EXPECT_EQ(load_daemon_state(home.path()), DaemonState{});  // no file
    write_text(daemon_state_path(home.path()), R"({"last_review_day": "2026-05-01",)");
    EXPECT_EQ(load_daemon_state(home.path()), DaemonState{});
}

// Each day field keeps the later of the two values, so a field that is empty on one side takes the
// other side's value. Here the repo list comes from the side with the later debt day in both
// argument orders.
TEST(DaemonState, LaterStampsKeepTheNewerDayOfEach) {
    DaemonState file;
    file.last_triage_day = "2026-04-30";
    file.last_review_day = "2026-05-01";
    file.last_review_debt_day = "2026-04-29";
    file.last_review_debt_repos = {"old"};
    DaemonState memory;
    memory.last_triage_day = "2026-05-01";
    memory.last_review_debt_day = "2026-05-01";
    memory.last_review_debt_repos = {"app", "web"};
    auto merged = later_stamps(file, memory);
    EXPECT_EQ(merged.last_triage_day, "2026-05-01");
    EXPECT_EQ(merged.last_review_day, "2026-05-01");
    EXPECT_EQ(merged.last_review_debt_day, "2026-05-01");
    EXPECT_EQ(merged.last_review_debt_repos, (std::vector<std::string>{"app", "web"}));
    EXPECT_EQ(merged.last_stale_day, "");
    // Swapping the arguments gives the same result, so the merge favours neither the file nor the
    // in-memory copy.
    EXPECT_EQ(later_stamps(memory, file), merged);
}

// Ages are whole days, rounded down, measured from the oldest creation time that parses.
// Unparsable and empty times are skipped, and the second argument is the starting value that is
// returned when no task is older.
TEST(DaemonState, OldestAgeDaysCountsWholeDaysOfParsableCreationTimes) {
    auto now = at("2026-05-10T12:00:00Z");
    auto task = [](std::string created) {
        tasks::Task t;
        t.created = std::move(created);
        return t;
    };
    std::vector<tasks::Task> list = {task("2026-05-07T12:00:01Z"), task("2026-05-06T13:00:00+02:00"),
                                     task("last week"), task("")};
    // The second task's +02:00 offset puts it at 11:00 UTC, an hour earlier in the day than now,
    // so it is the oldest task.
    EXPECT_EQ(oldest_age_days(list, 0, now), 4);                      // 4 days and 1 hour
    // Just under 3 days truncates to 2 rather than rounding up.
    EXPECT_EQ(oldest_age_days(std::span(list).first(1), 0, now), 2);  // a second short of 3
    // Only the unparsable and empty times remain, so the starting value 0 comes back.
    EXPECT_EQ(oldest_age_days(std::span(list).subspan(2), 0, now), 0);
    EXPECT_EQ(oldest_age_days(list, 9, now), 9);
}

}  // namespace
}  // namespace velto::loop
