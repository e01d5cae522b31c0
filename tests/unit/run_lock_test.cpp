/*
 * Checks the run lock for a repository, a file at locks/<repo>.lock under the home directory, as
 * acquire_run_lock takes it. The tests cover where the file goes and what it holds, and that it
 * goes away when the RunLock holding it is destroyed. They check refusal while a live process
 * holds it and takeover once the holder is dead or the content is no pid. They also cover errors
 * for an unwritable directory and an unusable name, refusal within the same process, and a forked
 * race in which exactly one starter takes a stale lock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"
#include "base/start_time.h"
#include "run/run_lock.h"
#include "support/support.h"
#include "workspace/lock.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;

// What a lock taken by this process holds: its pid and its start text.
std::string own_pid_line() {
    auto pid = static_cast<std::uint32_t>(getpid());
    // The expected text comes from the same workspace::lock_content call with this process's pid,
    // start text and start mark, so the tests compare whole contents without spelling out the
    // format.
    return workspace::lock_content(pid, workspace::process_start_text(pid), process::start_mark(pid));
}

TEST(RunLockFile, IsCreatedWithThePidAndRemovedOnRelease) {
    TempDir home;
    auto lock = acquire_run_lock(home.path(), "app");
    ASSERT_TRUE(lock) << lock.error().render();
    auto path = home / "locks" / "app.lock";
    EXPECT_EQ(lock->path, path);
    EXPECT_EQ(velto::testing::read_text(path), own_pid_line());
    // Nothing but the lock is left in the directory.
    std::size_t entries = 0;
    // Every entry is counted, not only .lock files, so any stray file that acquiring leaves beside
    // the lock fails the check.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home / "locks")) ++entries;
    EXPECT_EQ(entries, 1u);
    {
        // The file must survive the move and go only when `moved` is destroyed at the closing
        // brace, while the moved-from `*lock` is still in scope.
        RunLock moved = std::move(*lock);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunLockFile, ALiveHolderRefusesAndADeadOneIsReplaced) {
    TempDir home;
    auto child = velto::testing::spawn_sleeper(60);
    ASSERT_TRUE(child) << child.error().render();
    auto path = home / "locks" / "app.lock";
    // The holder's line is a bare pid and newline with no start text, and a live pid in that form
    // is enough to refuse.
    velto::testing::write_text(path, std::to_string(child->pid) + "\n");

    auto refused = acquire_run_lock(home.path(), "app");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "a run for `app` is already in progress (pid " + std::to_string(child->pid) + ")");
    // A refused attempt leaves the holder's file exactly as it was.
    EXPECT_EQ(velto::testing::read_text(path), std::to_string(child->pid) + "\n");

    process::kill_child(*child, SIGKILL);
    // Waiting reaps the child, so its pid no longer names a process when the lock is tried again.
    process::wait_child(*child);
    auto taken = acquire_run_lock(home.path(), "app");
    ASSERT_TRUE(taken) << taken.error().render();
    EXPECT_EQ(velto::testing::read_text(path), own_pid_line());
}

TEST(RunLockFile, ContentThatIsNoPidIsReplaced) {
    // None of these is a pid: 4294967296 is one past 4294967295, the largest uint32 value, and
    // "-5", letters, an empty file or a bare newline fail to parse.
    for (std::string content : {"", "abc", "-5", "4294967296", "\n"}) {
        // A fresh home for each case keeps one case's lock from affecting the next.
        TempDir home;
        velto::testing::write_text(home / "locks" / "app.lock", content);
        auto taken = acquire_run_lock(home.path(), "app");
        ASSERT_TRUE(taken) << content << ": " << taken.error().render();
        EXPECT_EQ(velto::testing::read_text(home / "locks" / "app.lock"), own_pid_line());
    }
}

TEST(RunLockFile, AFailureToCreateTheLockNamesTheRepository) {
    // The superuser ignores mode bits, so the directory below would not refuse the create.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir home;
    std::filesystem::create_directories(home / "locks");
    std::filesystem::permissions(home / "locks", std::filesystem::perms(0555));
    auto refused = acquire_run_lock(home.path(), "app");
    // Write access comes back before any ASSERT can return early, so TempDir can still remove the
    // directory.
    std::filesystem::permissions(home / "locks", std::filesystem::perms(0755));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "locking app: Permission denied");
    // The failed attempt leaves no partial file in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(home / "locks"));
}

TEST(RunLockFile, AnUnusableRepositoryNameBuildsNoPath) {
    TempDir home;
    auto refused = acquire_run_lock(home.path(), "../escape");
    ASSERT_FALSE(refused);
    // Neither the escaped path nor the locks directory exists, so the name is rejected before
    // anything is created.
    EXPECT_FALSE(std::filesystem::exists(home / "escape.lock"));
    EXPECT_FALSE(std::filesystem::exists(home / "locks"));
}

}  // namespace
}  // namespace velto::run

namespace velto::run {
namespace {

// A second drive of a repository in the same process is refused like one in another process, and the
// lock comes free for this process once the first is released.
TEST(RunLockFile, ASecondHolderInThisProcessIsRefused) {
    TempDir home;
    auto first = acquire_run_lock(home.path(), "app");
    ASSERT_TRUE(first) << first.error().render();
    auto second = acquire_run_lock(home.path(), "app");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(),
              "a run for `app` is already in progress (pid " + std::to_string(getpid()) + ")");
    // The refusal names this process's own pid and leaves the first holder's content untouched.
    EXPECT_EQ(velto::testing::read_text(home / "locks" / "app.lock"), own_pid_line());
    // Another repository is not held.
    EXPECT_TRUE(acquire_run_lock(home.path(), "other"));
    // Releasing through release_pid_lock frees the name while `first` is still in scope.
    workspace::release_pid_lock(*first);
    EXPECT_TRUE(acquire_run_lock(home.path(), "app"));
}

// Many processes start together against a stale lock: exactly one of them takes it. The one that takes it
// holds it until every other starter has given up (or, should two have won, until a time limit).
TEST(RunLockFile, AStaleLockIsTakenOverByExactlyOneOfManyStarters) {
    constexpr int kStarters = 12;
    for (int round = 0; round < 5; ++round) {
        TempDir home;
        auto path = home / "locks" / "app.lock";
        velto::testing::write_text(path, "2147483000\n");  // no such process
        auto go = home / "go";
        auto release = home / "release";
        std::vector<pid_t> starters;
        for (int i = 0; i < kStarters; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                while (!std::filesystem::exists(go)) ::usleep(200);
                auto lock = acquire_run_lock(home.path(), "app");
                if (!lock) ::_exit(1);
                // A winner waits up to 1000 × 10 ms = 10 s for the release file and then exits 0
                // only if its own line is still in the lock, or 2 if another starter replaced it.
                for (int wait = 0; wait < 1000 && !std::filesystem::exists(release); ++wait)
                    ::usleep(10 * 1000);
                ::_exit(velto::testing::read_text(path) == own_pid_line() ? 0 : 2);
            }
            starters.push_back(pid);
        }
        velto::testing::write_text(go, "");
        int took = 0;
        for (int ended = 0; ended < kStarters; ++ended) {
            int status = 0;
            // waitpid(-1) takes whichever child ends next, so the check confirms it is one of the
            // starters.
            pid_t pid = ::waitpid(-1, &status, 0);
            ASSERT_TRUE(std::find(starters.begin(), starters.end(), pid) != starters.end());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_NE(WEXITSTATUS(status), 2) << "a holder's lock file was replaced";
            if (WEXITSTATUS(status) == 0) ++took;
            // With one winner, the eleventh reap (ended == 10) leaves only the holder, and writing
            // the release file lets it finish; if two won, both wait out the 10 s limit.
            if (ended + 2 == kStarters) velto::testing::write_text(release, "");
        }
        EXPECT_EQ(took, 1) << "round " << round;
    }
}

}  // namespace
}  // namespace velto::run
