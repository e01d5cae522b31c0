/*
 * Tests the lock taken before editing a file under the home. It covers taking a free lock with no
 * wait, the private modes of the locks directory and lock file, and a long wait that sleeps in
 * steps and speaks once to name the holder. It also checks the wording when the holder cannot be
 * named. EditLockWait's sleep and notice hooks let the tests count waits and collect messages
 * without real sleeping.
 */
#include "workspace/edit_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::workspace {
namespace {

using testing::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission bits, dropping the file-type bits that st_mode also carries.
    return st.st_mode & 07777;
}

TEST(WorkspaceEditLock, AFreeLockIsTakenAtOnceAndItsFilesArePrivate) {
    TempDir home;
    int sleeps = 0;
    EditLockWait wait;
    wait.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    // Any message fails the test, since a free lock must be taken without a word.
    wait.notice = [](const std::string& line) { ADD_FAILURE() << "told: " << line; };
    auto held = lock_for_edit(home.path(), "operator.toml", wait);
    ASSERT_TRUE(held) << held.error().render();
    EXPECT_EQ(sleeps, 0);
    // Another user who can open the lock file can hold it: it is readable by its owner alone.
    EXPECT_EQ(mode_of(home / "locks"), 0700u);
    // The lock file is 0600 inside a 0700 locks directory.
    EXPECT_EQ(mode_of(edit_lock_path(home.path(), "operator.toml")), 0600u);
}

TEST(WorkspaceEditLock, ALongWaitSaysOnceWhoHoldsTheLock) {
    TempDir home;
    auto holder = lock_for_edit(home.path(), "repos.toml");
    ASSERT_TRUE(holder) << holder.error().render();

    std::vector<std::string> told;
    int sleeps = 0;
    int sleeps_after_notice = 0;
    EditLockWait wait;
    wait.interval = std::chrono::milliseconds(100);
    wait.notice_after = std::chrono::milliseconds(300);
    wait.sleep = [&](std::chrono::milliseconds slept) {
        EXPECT_EQ(slept, wait.interval);
        ++sleeps;
        // The holder lets go a while after the waiter has spoken.
        if (!told.empty() && ++sleeps_after_notice == 4) holder->close();
    };
    wait.notice = [&](const std::string& line) { told.push_back(line); };

    auto taken = lock_for_edit(home.path(), "repos.toml", wait);
    ASSERT_TRUE(taken) << taken.error().render();
    ASSERT_EQ(told.size(), 1u);
    // With a 100 ms interval and a 300 ms notice threshold, the waiter is expected to speak after
    // three sleeps. The holder closes on the fourth sleep after that, giving 3 + 4 = 7.
    EXPECT_EQ(sleeps, 3 + 4);
    auto lock = edit_lock_path(home.path(), "repos.toml");
    // This very process holds it (through another descriptor), so the line names it.
    EXPECT_TRUE(
        told[0].starts_with(fmt::format("waiting for the lock on repos.toml — process {} ", ::getpid())))
        << told[0];
    EXPECT_TRUE(told[0].ends_with(fmt::format(" holds {}", lock.string()))) << told[0];
    EXPECT_NE(told[0].find(" of user "), std::string::npos) << told[0];
}

TEST(WorkspaceEditLock, AHolderTheSystemDoesNotNameIsStillSaid) {
    EXPECT_EQ(
        edit_lock_wait_text("/h/locks/.operator.toml.lock", "operator.toml", std::nullopt),
        "waiting for the lock on operator.toml — another process holds /h/locks/.operator.toml.lock, and "
        "the system does not say which");
    TempDir dir;
    testing::write_text(dir / "unlocked", "");
    // A file nobody holds and a file that does not exist both yield no holder text.
    EXPECT_EQ(lock_holder_text(dir / "unlocked"), std::nullopt);
    EXPECT_EQ(lock_holder_text(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace velto::workspace
