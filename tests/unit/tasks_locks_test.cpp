#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/support.h"
#include "tasks/locks.h"

namespace velto::tasks {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// True when some open file other than the caller's holds the flock on the file.
bool locked_elsewhere(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Runs `steps` on a thread of its own and gives what it says, or a failure when it has not finished by a
// deadline far beyond what lock-taking needs: a take that waits on its own thread's hold is left behind
// waiting, and the test fails instead of hanging.
std::string on_own_thread(std::function<std::string()> steps) {
    auto said = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = said->get_future();
    std::thread([steps = std::move(steps), said] { said->set_value(steps()); }).detach();
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return "the thread waits on a lock it holds itself";
    return outcome.get();
}

// Tasks before memory: a thread that holds a memory lock is refused any task files' lock it does not hold
// (an error at once, nothing taken), and may still take again one it took first.
TEST(TasksLocks, ATaskFilesLockAfterAMemoryLockIsRefused) {
    TempDir dir;
    const fs::path home = dir.path();
    const fs::path tasks_lock = home / "locks" / ".tasks-repo.lock";
    const fs::path memory_lock = home / "locks" / ".memory-repo.lock";
    auto refused = [&](const std::string& repo) {
        return fmt::format(
            "locking {}: taken while this thread holds {} — the task files' lock comes before the memory's",
            (home / "locks" / (".tasks-" + repo + ".lock")).string(), memory_lock.string());
    };
    std::string said = on_own_thread([&] {
        std::vector<std::string> seen;
        auto note = [&](const std::string& step, const auto& taken) {
            seen.push_back(step + ": " + (taken ? std::string("taken") : taken.error().render()));
        };
        {
            auto memory = lock_task_state(home, "repo");
            note("memory", memory);
            note("tasks of the same repository", lock_task_files(home, "repo"));
            seen.push_back(locked_elsewhere(tasks_lock) ? "tasks held after the refusal" : "tasks free");
            note("tasks of another repository", lock_task_files(home, "other"));
        }
        {
            auto tasks = lock_task_files(home, "repo");
            note("tasks first", tasks);
            auto memory = lock_task_state(home, "repo");
            note("then memory", memory);
            note("tasks again", lock_task_files(home, "repo"));
        }
        note("tasks with no memory held", lock_task_files(home, "repo"));
        std::string joined;
        for (const auto& line : seen) joined += line + "\n";
        return joined;
    });
    EXPECT_EQ(said,
              "memory: taken\n"
              "tasks of the same repository: " +
                  refused("repo") +
                  "\n"
                  "tasks free\n"
                  "tasks of another repository: " +
                  refused("other") +
                  "\n"
                  "tasks first: taken\n"
                  "then memory: taken\n"
                  "tasks again: taken\n"
                  "tasks with no memory held: taken\n");
}

// A lock is its file: a home spelled through a link or through `..` finds the hold the thread has and
// takes it again instead of waiting on itself, and the lock stays held until the last taker lets go.
TEST(TasksLocks, AnySpellingOfTheHomeReentersTheHold) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "a");
    fs::create_symlink(home, dir / "link");
    struct Lock {
        std::string name;
        std::function<Result<StoreLock>(const fs::path&)> take;
        fs::path file;
    };
    const std::vector<Lock> locks{
        {"task files", [](const fs::path& h) { return lock_task_files(h, "repo"); },
         home / "locks" / ".tasks-repo.lock"},
        {"memory", [](const fs::path& h) { return lock_task_state(h, "repo"); },
         home / "locks" / ".memory-repo.lock"},
    };
    for (const fs::path& spelling : {dir / "link", dir / "a" / ".." / "home", dir / "link" / "." / ""}) {
        for (const auto& lock : locks) {
            SCOPED_TRACE(lock.name + " through " + spelling.string());
            std::string said = on_own_thread([&] {
                auto first = lock.take(home);
                if (!first) return first.error().render();
                auto again = lock.take(spelling);
                if (!again) return again.error().render();
                first->release();
                if (!locked_elsewhere(lock.file)) return std::string("let go while a taker holds it");
                again->release();
                if (locked_elsewhere(lock.file)) return std::string("held after the last taker let go");
                return std::string("ok");
            });
            ASSERT_EQ(said, "ok");  // one thread left waiting is enough: the next would wait as long
        }
    }
}

}  // namespace
}  // namespace velto::tasks
