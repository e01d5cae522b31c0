#include "base/start_time.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/support.h"
#include "workspace/lock.h"

namespace velto::process {
namespace {

TEST(StartTime, ProcAndPsGiveTheSameTextForLiveProcesses) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    auto child = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().render();

    for (auto pid : {static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(child->pid), 1u}) {
        auto from_ps = start_text_from_ps(pid);
        ASSERT_TRUE(from_ps) << pid;
        EXPECT_EQ(start_text_from_proc(pid), from_ps) << pid;
        EXPECT_EQ(start_text(pid), from_ps) << pid;
        // The form every lock and record holds, whichever way it was read.
        EXPECT_EQ(workspace::process_start_text(pid), from_ps) << pid;
        EXPECT_TRUE(workspace::parse_start_text(*from_ps)) << *from_ps;
    }
    kill_child(*child, SIGKILL);
    wait_child(*child);
}

TEST(StartTime, ProcessesThatAreNotThereHaveNoStart) {
    // A child that has been reaped is gone; so are pids no process can have.
    Command command;
    command.program = "true";
    auto child = spawn(command);
    ASSERT_TRUE(child);
    auto pid = static_cast<std::uint32_t>(child->pid);
    wait_child(*child);
    if (!start_text_from_ps(pid)) {  // unless the pid was taken again meanwhile
        EXPECT_EQ(start_text(pid), std::nullopt);
    }
    EXPECT_EQ(start_text(0), std::nullopt);
    EXPECT_EQ(start_text(2147483648u), std::nullopt);
    EXPECT_EQ(start_text(4294967295u), std::nullopt);
}

// The boot time is read for every text, never kept: when the kernel's boot time moves (the wall clock was
// stepped), the text moves with it, as every other reader's (ps's included) does.
TEST(StartTime, FollowsTheBootTimeAtEveryReading) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    const auto self = static_cast<std::uint32_t>(::getpid());
    long long booted = 1'700'000'000;
    const BootTime boot_time = [&booted]() -> std::optional<long long> { return booted; };
    auto before = start_text_from_proc(self, boot_time);
    booted += 3 * 3600;  // the clock was stepped three hours ahead
    auto after = start_text_from_proc(self, boot_time);
    ASSERT_TRUE(before && after);
    auto before_at = workspace::parse_start_text(*before);
    auto after_at = workspace::parse_start_text(*after);
    ASSERT_TRUE(before_at && after_at);
    EXPECT_EQ(*after_at - *before_at, 3 * 3600);
    EXPECT_EQ(start_text(self, boot_time), after);
    // The default reads the kernel's boot time now, as ps does.
    EXPECT_EQ(start_text(self), start_text_from_ps(self));
}

// Two readings of one process compare equal across a clock step by their marks; a text read before the
// step does not match one read after it, and another process's mark differs.
TEST(StartTime, TheStartMarkSurvivesAClockStep) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    auto child = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().render();
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto other = static_cast<std::uint32_t>(child->pid);

    auto mark = start_mark(self);
    ASSERT_TRUE(mark);
    EXPECT_EQ(start_mark(self), mark);
    EXPECT_NE(start_mark(other), mark);
    EXPECT_EQ(start_mark(0), std::nullopt);

    const std::optional<std::string> text_before = start_text_from_proc(self, [] { return 1'700'000'000LL; });
    const std::optional<std::string> text_after = start_text_from_proc(self, [] { return 1'700'003'600LL; });
    ASSERT_NE(text_before, text_after);
    struct Case {
        std::string name;
        std::optional<std::string> recorded_text, recorded_mark, text_now, mark_now;
        std::optional<bool> same;
    };
    const std::vector<Case> cases = {
        {"marks on both sides: the step does not matter", text_before, mark, text_after, mark, true},
        {"marks on both sides: another process", text_before, mark, text_before, start_mark(other), false},
        {"a record without a mark: the texts decide", text_before, std::nullopt, text_before, mark, true},
        {"a record without a mark, across the step", text_before, std::nullopt, text_after, mark, false},
        {"no mark now: the texts decide", text_before, mark, text_before, std::nullopt, true},
        {"nothing to compare", std::nullopt, std::nullopt, text_after, mark, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_start(c.recorded_text, c.recorded_mark, c.text_now, c.mark_now), c.same) << c.name;
    kill_child(*child, SIGKILL);
    wait_child(*child);
}

TEST(StartTime, TellsAMarkFromGarbage) {
    const std::string boot = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    for (const std::string& mark :
         std::vector<std::string>{boot + "/1234", boot + "/0", "ABC-def/18446744073709551615"})
        EXPECT_TRUE(is_start_mark(mark)) << mark;
    for (const std::string& text : std::vector<std::string>{
             "", "/", boot, boot + "/", "/1234", boot + "/12a", boot + "/-1", boot + "/+1", boot + "/1/2",
             " " + boot + "/1", boot + "/1 ", "xyz/12", boot + "/18446744073709551616", "garbage"})
        EXPECT_FALSE(is_start_mark(text)) << text;
}

// The one same-process rule: the marks decide when both sides hold one, else the texts; a side whose mark
// is missing, empty or garbage holds none, so it never outweighs two texts that agree (nor do two equal
// pieces of garbage prove anything).
TEST(StartTime, TheMarksDecideWhenBothSidesHoldOneElseTheTexts) {
    const std::optional<std::string> none;
    const std::optional<std::string> mark = "0a1b2c3d-4e5f-6789-abcd-ef0123456789/1234";
    const std::optional<std::string> other_mark = "0a1b2c3d-4e5f-6789-abcd-ef0123456789/1235";
    const std::optional<std::string> text = "Mon Dec 14 19:40:45 2026";
    const std::optional<std::string> other_text = "Mon Dec 14 22:40:45 2026";
    struct Case {
        std::string name;
        std::optional<std::string> recorded_text, recorded_mark, text_now, mark_now;
        std::optional<bool> same;
    };
    const std::vector<Case> cases = {
        {"marks equal, texts equal", text, mark, text, mark, true},
        {"marks equal, texts differ (a clock step)", text, mark, other_text, mark, true},
        {"marks differ, texts equal", text, mark, text, other_mark, false},
        {"marks differ, texts differ", text, mark, other_text, other_mark, false},
        {"no mark recorded, texts equal", text, none, text, mark, true},
        {"no mark recorded, texts differ", text, none, other_text, mark, false},
        {"no mark now, texts equal", text, mark, text, none, true},
        {"no mark now, texts differ", text, mark, other_text, none, false},
        {"empty mark recorded, texts equal", text, "", text, mark, true},
        {"empty mark recorded, texts differ", text, "", other_text, mark, false},
        {"garbage mark recorded, texts equal", text, "garbage", text, mark, true},
        {"garbage mark recorded, texts differ", text, "garbage", other_text, mark, false},
        {"a cut mark recorded, texts equal", text, "0a1b2c3d-4e5f-6789-abcd-ef0123456789/", text, mark, true},
        {"garbage mark now, texts equal", text, mark, text, "garbage", true},
        {"garbage mark now, texts differ", text, mark, other_text, "garbage", false},
        {"the same garbage on both sides, texts differ", text, "garbage", other_text, "garbage", false},
        {"empty marks on both sides, texts equal", text, "", text, "", true},
        {"no text now, marks equal", text, mark, none, mark, true},
        {"no text recorded, marks differ", none, mark, text, other_mark, false},
        {"no text now, no mark now", text, mark, none, none, std::nullopt},
        {"no text recorded, garbage mark", none, "garbage", text, mark, std::nullopt},
        {"blank texts, no marks", "", none, "", none, std::nullopt},
        {"nothing recorded", none, none, text, mark, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_start(c.recorded_text, c.recorded_mark, c.text_now, c.mark_now), c.same) << c.name;
}

// Reading a process's start costs a child where the system has no /proc: only what the rule needs is read.
TEST(StartTime, AProcessIsReadOnlyAsFarAsTheRuleNeeds) {
    const std::string mark = "0a1b2c3d-4e5f-6789-abcd-ef0123456789/1234";
    const std::string text = "Mon Dec 14 19:40:45 2026";
    int marks_read = 0;
    int texts_read = 0;
    std::optional<std::string> mark_now = mark;
    std::optional<std::string> text_now = text;
    const StartReader read_mark = [&](std::uint32_t pid) {
        EXPECT_EQ(pid, 42u);
        ++marks_read;
        return mark_now;
    };
    const StartReader read_text = [&](std::uint32_t) {
        ++texts_read;
        return text_now;
    };
    auto matches = [&](std::optional<std::string> recorded_text, std::optional<std::string> recorded_mark) {
        marks_read = texts_read = 0;
        return matches_recorded_start(42, recorded_text, recorded_mark, read_mark, read_text);
    };

    EXPECT_EQ(matches(text, mark), true);  // the marks settle it
    EXPECT_EQ(marks_read, 1);
    EXPECT_EQ(texts_read, 0);
    EXPECT_EQ(matches(text, "garbage"), true);  // no mark to read against: the texts
    EXPECT_EQ(marks_read, 0);
    EXPECT_EQ(texts_read, 1);
    EXPECT_EQ(matches(std::nullopt, std::nullopt), std::nullopt);  // nothing recorded: nothing read
    EXPECT_EQ(marks_read + texts_read, 0);
    mark_now = "";  // the process's mark does not read: the texts decide
    EXPECT_EQ(matches(text, mark), true);
    EXPECT_EQ(texts_read, 1);
    text_now = "Mon Dec 14 22:40:45 2026";
    EXPECT_EQ(matches(text, mark), false);
    mark_now = "0a1b2c3d-4e5f-6789-abcd-ef0123456789/999";
    EXPECT_EQ(matches(text, mark), false);
    EXPECT_EQ(texts_read, 0);
}

TEST(StartTime, ReadsTheStartFromAStatLine) {
    struct Case {
        std::string line;
        std::optional<std::uint64_t> ticks;
    };
    // Fields 3 to 21, then the start in field 22, then more.
    const std::string middle = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
    const Case cases[] = {
        {"42 (sleep) " + middle + "987654 4096 100 18446744073709551615\n", 987654},
        // A command name with spaces and parentheses of its own.
        {"42 (a) b (c d)) " + middle + "123 4096\n", 123},
        {"42 (x)) " + middle + "7\n", 7},    // the start is the last field
        {"42 (x) " + middle, std::nullopt},  // cut short
        {"42 (x) " + middle + "-5 1\n", std::nullopt},
        {"42 (x) " + middle + "12a 1\n", std::nullopt},
        {"no parenthesis at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(start_ticks_from_stat(c.line), c.ticks) << c.line;
}

TEST(StartTime, ReadsTheBootTimeAndFormatsLikePs) {
    EXPECT_EQ(boot_time_from_stat("cpu  1 2 3\nintr 5\nbtime 1797276648\nprocesses 9\n"), 1797276648LL);
    EXPECT_EQ(boot_time_from_stat("cpu 1\nbtime 12"), 12LL);
    EXPECT_EQ(boot_time_from_stat("cpu 1\nxbtime 12\n"), std::nullopt);
    EXPECT_EQ(boot_time_from_stat("btime none\n"), std::nullopt);
    EXPECT_EQ(boot_time_from_stat(""), std::nullopt);

    // A day below ten is padded with a space, as ps pads it.
    EXPECT_EQ(format_start_text(0), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(format_start_text(1797277245), "Mon Dec 14 19:40:45 2026");
    EXPECT_EQ(format_start_text(951782400), "Tue Feb 29 00:00:00 2000");
    EXPECT_EQ(format_start_text(1700000000), "Tue Nov 14 22:13:20 2023");
    for (long long seconds : {0LL, 1797277245LL, 951782400LL, 1234567890LL})
        EXPECT_EQ(workspace::parse_start_text(format_start_text(seconds)), seconds) << seconds;
}

}  // namespace
}  // namespace velto::process
