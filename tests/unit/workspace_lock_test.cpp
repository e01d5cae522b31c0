/*
 * Tests the pid lock files under the home. Their text is one line each for the pid, an optional
 * start text, and an optional start mark. The tests cover parsing, deciding whether the recorded
 * holder is still the live process, leaving live locks in place, and probing a pid through an
 * outside kill program. Tests that need a live holder spawn a sleeping child, write its lock into
 * a temporary home, and kill and reap the child at the end.
 */
#include "workspace/lock.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/start_time.h"
#include "support/support.h"
#include "workspace/layout.h"

namespace velto::workspace {
namespace {

using testing::FakeBin;
using testing::TempDir;
using testing::write_text;

TEST(WorkspaceLock, ContentAndParsing) {
    EXPECT_EQ(lock_content(4242), "4242\n");
    // The pid may carry a leading '+', leading zeros, and surrounding whitespace or blank lines.
    // It must fit 32 bits unsigned, so 4294967295 passes and 4294967296 does not. A minus sign, a
    // second '+', inner spaces or trailing letters reject it.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"42\n", 42u},
        {"+42", 42u},
        {"0042", 42u},
        {"  7 \n\n", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-42", std::nullopt},
        {"word", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [content, pid] : cases) EXPECT_EQ(parse_lock_pid(content), pid) << content;
}

TEST(WorkspaceLock, TheHoldersStartTextIsRecordedAndReadBack) {
    // Each field ends with its own newline.
    EXPECT_EQ(lock_content(4242, "Mon Dec 14 19:40:45 2026"), "4242\nMon Dec 14 19:40:45 2026\n");
    struct Case {
        std::string content;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> started;
    };
    EXPECT_EQ(lock_content(4242, "Mon Dec 14 19:40:45 2026", "b00t/512"),
              "4242\nMon Dec 14 19:40:45 2026\nb00t/512\n");
    // The first line must be the pid, and a pid-only lock gives no start text. A blank second line
    // means no start text. A leading blank line, a non-numeric first line, or bytes that are not
    // valid UTF-8 reject the whole lock.
    const std::vector<Case> cases = {
        {"4242\nMon Dec 14 19:40:45 2026\n", 4242u, "Mon Dec 14 19:40:45 2026"},
        {"4242\n", 4242u, std::nullopt},  // the older form
        {"  4242 ", 4242u, std::nullopt},
        {"4242\n\n", 4242u, std::nullopt},
        {"4242\n  Mon Dec 14 19:40:45 2026  \nmore\n", 4242u, "Mon Dec 14 19:40:45 2026"},
        {"word\nMon Dec 14 19:40:45 2026\n", std::nullopt, std::nullopt},
        {"\n4242\n", std::nullopt, std::nullopt},
        {"42\xff\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = parse_lock(c.content);
        EXPECT_EQ(info.has_value(), c.pid.has_value()) << c.content;
        if (!info || !c.pid) continue;
        EXPECT_EQ(info->pid, *c.pid) << c.content;
        EXPECT_EQ(info->started, c.started) << c.content;
    }
    // The start mark on the third line, after a start text only.
    const std::vector<std::pair<std::string, std::optional<std::string>>> marks = {
        {"4242\nMon Dec 14 19:40:45 2026\nb00t/512\n", "b00t/512"},
        {"4242\nMon Dec 14 19:40:45 2026\n  b00t/512 \nmore\n", "b00t/512"},
        {"4242\nMon Dec 14 19:40:45 2026\n\n", std::nullopt},
        {"4242\n\nb00t/512\n", std::nullopt},
        {"4242\nMon Dec 14 19:40:45 2026\n", std::nullopt},
    };
    for (const auto& [content, mark] : marks) {
        auto info = parse_lock(content);
        ASSERT_TRUE(info) << content;
        EXPECT_EQ(info->mark, mark) << content;
    }
    // The start text of this very process reads back as a time, in the run records' form.
    auto own = process_start_text(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    auto when = parse_start_text(*own);
    ASSERT_TRUE(when);
    EXPECT_LE(*when, static_cast<long long>(::time(nullptr)));
    EXPECT_EQ(parse_start_text("Mon Dec 14 19:40:45 2026"), 1797277245LL);
    // The epoch text parses to 0, so the text is read as UTC seconds.
    EXPECT_EQ(parse_start_text("Thu Jan  1 00:00:00 1970"), 0LL);
    EXPECT_FALSE(parse_start_text("yesterday"));
}

// A lock written before the wall clock was stepped holds a start text that no reading after the step
// gives; its start mark still names the holder, so the holder keeps its lock and may be signalled.
TEST(WorkspaceLock, TheHolderIsKnownByItsMarkAcrossAClockStep) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    auto child = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().render();
    const auto pid = static_cast<std::uint32_t>(child->pid);
    auto now = process_start_text(pid);
    ASSERT_TRUE(now);
    // A fixed clock value fed to the start-text reading makes a copy of the child's start text as
    // it would read after a clock step.
    auto stepped = process::start_text_from_proc(pid, [] { return 1'600'000'000LL; });
    ASSERT_TRUE(stepped);
    // Guards the test: if the two texts were equal, nothing would be shown.
    ASSERT_NE(*stepped, *now);
    TempDir home;
    const fs::path path = home / "held.lock";

    // LockInfo's fields are pid, start text and mark, in that order.
    LockInfo marked{pid, stepped, process::start_mark(pid)};
    ASSERT_TRUE(marked.mark);
    write_text(path, lock_content(pid, marked.started, marked.mark));
    EXPECT_TRUE(holder_alive(marked));
    EXPECT_TRUE(lock_writer_running(path, marked));
    // The matching mark keeps the holder alive, so the stale-lock removal declines and the file
    // stays.
    EXPECT_FALSE(remove_stale_pid_lock(path));
    EXPECT_TRUE(fs::exists(path));

    // Without the mark only the text can tell, and it no longer matches.
    LockInfo unmarked{pid, stepped, std::nullopt};
    EXPECT_FALSE(holder_alive(unmarked));
    // Another process's mark never names the holder, whatever its text says.
    LockInfo other{pid, now, process::start_mark(static_cast<std::uint32_t>(::getpid()))};
    EXPECT_FALSE(holder_alive(other));
    EXPECT_FALSE(lock_writer_running(path, other));
    // Kills and reaps the sleeper so it does not outlive the test.
    process::kill_child(*child, SIGKILL);
    process::wait_child(*child);
}

// A third line that is no mark (garbled, cut, blank) is no mark: the start text settles who holds the lock,
// so a live holder keeps it and a stranger under its pid does not.
TEST(WorkspaceLock, AMarkThatIsNoMarkLeavesItToTheStartText) {
    if (::access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc here";
    auto child = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().render();
    const auto pid = static_cast<std::uint32_t>(child->pid);
    auto now = process_start_text(pid);
    auto mark = process::start_mark(pid);
    ASSERT_TRUE(now && mark);
    TempDir home;
    const fs::path path = home / "held.lock";
    for (const std::string& garbled :
         {std::string("garbage"), std::string(""), mark->substr(0, mark->find('/') + 1),
          mark->substr(0, mark->find('/'))}) {
        write_text(path, fmt::format("{}\n{}\n{}\n", pid, *now, garbled));
        auto holder = parse_lock(velto::testing::read_text(path));
        ASSERT_TRUE(holder);
        EXPECT_TRUE(holder_alive(*holder)) << garbled;
        EXPECT_TRUE(lock_writer_running(path, *holder)) << garbled;
        EXPECT_FALSE(remove_stale_pid_lock(path)) << garbled;
        EXPECT_TRUE(fs::exists(path)) << garbled;
        // A LockInfo built directly behaves the same as one parsed from the file.
        EXPECT_TRUE(holder_alive(LockInfo{pid, now, garbled})) << garbled;

        // With no usable mark, a start text that does not match makes the same pid a stranger.
        LockInfo stranger{pid, "Thu Jan  1 00:00:00 1970", garbled};
        EXPECT_FALSE(holder_alive(stranger)) << garbled;
        EXPECT_FALSE(lock_writer_running(path, stranger)) << garbled;
    }
    process::kill_child(*child, SIGKILL);
    process::wait_child(*child);
}

struct WorkspaceLockHome : ::testing::Test {
    TempDir home;
    // Uses value(), so only usable repository names can be passed.
    fs::path lock(const std::string& repo) const { return repo_lock_path(home.path(), repo).value(); }
    // Writes the pid-only form, with no start text or mark.
    void hold(const std::string& repo, std::uint32_t pid) const { write_text(lock(repo), lock_content(pid)); }
};

TEST_F(WorkspaceLockHome, ALiveChildHoldsAndAReapedOneDoesNot) {
    auto child = velto::testing::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().render();
    auto pid = static_cast<std::uint32_t>(child->pid);
    hold("web", pid);

    LockHolder live = run_lock_holder(home.path(), "web");
    EXPECT_TRUE(live.alive);
    EXPECT_EQ(live.pid, pid);

    process::kill_child(*child, SIGKILL);
    process::wait_child(*child);
    // After the child is reaped, its pid is still reported but as not alive, and the lock file is
    // left unchanged.
    LockHolder gone = run_lock_holder(home.path(), "web");
    EXPECT_FALSE(gone.alive);
    EXPECT_EQ(gone.pid, pid);
    EXPECT_TRUE(fs::exists(lock("web")));
    EXPECT_EQ(testing::read_text(lock("web")), lock_content(pid));
}

TEST_F(WorkspaceLockHome, ALockThatCannotBeWrittenIsNamed) {
    fs::create_directories(lock("web").parent_path());
    // A Result needs a value to start with, so an empty attempt is put there before the limited
    // write.
    Result<PidLockAttempt> attempt = PidLockAttempt{};
    {
        // A zero file-size limit makes any write fail with "File too large". The limit lasts only
        // for this block, so the checks below run without it.
        velto::testing::FileSizeLimit full(0);
        attempt = acquire_pid_lock(lock("web"), "locking web");
    }
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().render(), fmt::format("writing {}: File too large", lock("web").string()));
    // The failed write leaves no lock file behind.
    EXPECT_FALSE(fs::exists(lock("web")));
}

TEST_F(WorkspaceLockHome, UnreadableOrMalformedLocksHaveNoHolder) {
    LockHolder missing = run_lock_holder(home.path(), "web");
    EXPECT_FALSE(missing.alive);
    // A missing lock and an unparseable one both report pid 0, not alive.
    EXPECT_EQ(missing.pid, 0u);

    write_text(lock("web"), "not a pid\n");
    missing = run_lock_holder(home.path(), "web");
    EXPECT_FALSE(missing.alive);
    EXPECT_EQ(missing.pid, 0u);

    write_text(lock("web"), "+1\n");  // init: alive, but not ours to signal
    EXPECT_EQ(run_lock_holder(home.path(), "web").pid, 1u);

    // An unusable repository name gives no holder rather than an error.
    EXPECT_FALSE(run_lock_holder(home.path(), "../web").alive);
}

TEST_F(WorkspaceLockHome, PidsThatMustNeverBeSignalled) {
    FakeBin bin;
    fs::path calls = home / "kill-calls";
    fs::path kill = bin.add("kill", "echo \"$@\" >> '" + calls.string() + "'\nexit 0\n");
    // Pid 0, the pids that do not fit a positive 32-bit signed pid (2147483648 and up), and this
    // process's own pid are refused before kill runs. The empty calls file proves kill never ran.
    for (std::uint32_t pid : {0u, 2147483648u, 4294967295u, static_cast<std::uint32_t>(::getpid())})
        EXPECT_FALSE(pid_alive(pid, kill.string())) << pid;
    EXPECT_FALSE(fs::exists(calls));

    hold("web", static_cast<std::uint32_t>(::getpid()));
    // A lock naming this process counts as having no live holder.
    EXPECT_FALSE(run_lock_holder(home.path(), "web", kill.string()).alive);
    EXPECT_FALSE(fs::exists(calls));

    // Any other pid is handed to kill as "-0 <pid>"; its exit status is the answer.
    EXPECT_TRUE(pid_alive(2147483647u, kill.string()));
    EXPECT_EQ(testing::read_text(calls), "-0 2147483647\n");
    fs::path refusing = bin.add("kill-refuses", "exit 1\n");
    // A kill that exits 1, or one killed by a signal, means the pid is not alive.
    EXPECT_FALSE(pid_alive(1234, refusing.string()));
    fs::path killed = bin.add("kill-dies", "kill -9 $$\n");
    EXPECT_FALSE(pid_alive(1234, killed.string()));
}

TEST_F(WorkspaceLockHome, AKillThatCannotStartCountsAsAlive) {
    // A kill program that cannot be started leaves the answer as alive, so such a lock is not
    // taken for stale.
    EXPECT_TRUE(pid_alive(1234, (home / "no-such-kill").string()));
    EXPECT_TRUE(pid_alive(1234, "velto-test-no-such-kill-program"));
    hold("web", 1234);
    LockHolder holder = run_lock_holder(home.path(), "web", (home / "no-such-kill").string());
    EXPECT_TRUE(holder.alive);
    EXPECT_EQ(holder.pid, 1234u);
}

}  // namespace
}  // namespace velto::workspace
