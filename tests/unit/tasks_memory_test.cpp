/*
 * Tests for a repository's task memory kept in home/memory/<repo>.json. load_task_state reads it
 * into a TaskState whose tasks map ids to TaskMemory, and task_memory_of looks up one id, with an
 * empty entry for unknown ids. record_task_outcome adds one run's outcome by reading, changing and
 * writing the file under the lock home/locks/.memory-repo.lock, and save_task_state writes the
 * file out. The checks cover the file shapes that are accepted and those that load as empty, the
 * fields taken from a RunRecord, and two recorders at once keeping both attempts. They also cover
 * re-entry of the lock on one thread, the exact saved text, status texts that name no status,
 * unreadable files moved aside rather than overwritten, and how save failures are reported.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "records/run_record.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "tasks/memory.h"

namespace velto::tasks {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A run of the given id and status text, on branch "velto" with model "opus"; pushed is left as
// the record makes it, so the branch is not kept in memory.
records::RunRecord run_of(const std::string& id, const std::string& status) {
    records::RunRecord run;
    run.id = id;
    run.status = records::recorded_status(status);
    run.branch = "velto";
    run.model = "opus";
    return run;
}

// Where the memory of repository "repo" lives under the home.
fs::path memory_file(const TempDir& home) {
    return home.path() / "memory" / "repo.json";
}

TEST(TasksMemory, MissingOrForeignFiles) {
    TempDir home;
    // Without a file the state is empty, but it still carries the repository and the path it would
    // be saved to.
    TaskState empty = load_task_state(home.path(), "repo");
    EXPECT_EQ(empty.repo, "repo");
    EXPECT_TRUE(empty.tasks.empty());
    EXPECT_EQ(empty.path, memory_file(home));
    // An unknown id reads as an empty entry with zero attempts.
    EXPECT_EQ(task_memory_of(empty, "0001").attempts, 0u);

    // The file names another repository and carries unknown keys. The loaded state still takes the
    // requested name and reads the tasks, and missing fields read as empty.
    write_text(memory_file(home),
               R"({"repo": "other", "tasks": {"0001": {"attempts": 2}}, "extra": [1, {"x": 2}]})");
    TaskState other = load_task_state(home.path(), "repo");
    EXPECT_EQ(other.repo, "repo");
    TaskMemory entry = task_memory_of(other, "0001");
    EXPECT_EQ(entry.attempts, 2u);
    EXPECT_EQ(entry.last_run, "");
    EXPECT_EQ(entry.last_model, "");

    // A positional form is also read: [repo, {id: [attempts, last_run, last_status]}].
    write_text(memory_file(home), R"(["repo", {"0003": [4, "run-3", "passed"]}])");
    TaskState arrays = load_task_state(home.path(), "repo");
    EXPECT_EQ(task_memory_of(arrays, "0003").attempts, 4u);
    EXPECT_EQ(task_memory_of(arrays, "0003").last_status, records::RunStatus::Passed);
}

TEST(TasksMemory, UnreadableFilesLoadEmptyAndAreReplaced) {
    // Each one fails to load as memory: a trailing comma, a repeated key, negative and fractional
    // counts, and a count one past the largest 32-bit unsigned value. So do a null string, a
    // non-string repo, trailing text, a bare string and an array with an extra element.
    const std::vector<std::string> broken = {
        R"({"repo": "repo", "tasks": {"0001": {"attempts": 1},}})",
        R"({"repo": "repo", "tasks": {"0001": {"attempts": 1, "attempts": 2}}})",
        R"({"repo": "repo", "tasks": {"0001": {"attempts": -1}}})",
        R"({"repo": "repo", "tasks": {"0001": {"attempts": 1.5}}})",
        R"({"repo": "repo", "tasks": {"0001": {"attempts": 4294967296}}})",
        R"({"repo": "repo", "tasks": {"0001": {"last_run": null}}})",
        R"({"repo": 7})",
        R"({"repo": "repo"} trailing)",
        R"("text")",
        R"(["repo", {}, 3])",
    };
    for (const auto& text : broken) {
        // A fresh home for each text, so no case sees another's file.
        TempDir home;
        write_text(memory_file(home), text);
        EXPECT_TRUE(load_task_state(home.path(), "repo").tasks.empty()) << text;
    }

    TempDir home;
    // Recording over an unreadable file starts from empty, so only 0002 remains, and the 0001
    // entry in the broken text is lost.
    write_text(memory_file(home), broken[0]);
    record_task_outcome(home.path(), "repo", "0002", run_of("run-2", "passed"));
    TaskState state = load_task_state(home.path(), "repo");
    ASSERT_EQ(state.tasks.size(), 1u);
    EXPECT_EQ(state.tasks.begin()->first, "0002");
    EXPECT_EQ(state.tasks.begin()->second.attempts, 1u);
}

TEST(TasksMemory, RecordingOutcomes) {
    TempDir home;
    records::RunRecord first = run_of("run-1", "failed");
    // Pushed, so the run's branch is kept.
    first.pushed = true;
    first.verdict = "blocked";
    records::Turn haiku, sonnet;
    haiku.model = "haiku";
    sonnet.model = "sonnet";
    // The model kept is the last turn's (sonnet), not the run's own.
    first.turns = {haiku, sonnet};
    record_task_outcome(home.path(), "repo", "0001", first);
    TaskMemory one = task_memory_of(load_task_state(home.path(), "repo"), "0001");
    EXPECT_EQ(one.attempts, 1u);
    EXPECT_EQ(one.last_run, "run-1");
    EXPECT_EQ(one.last_status, records::RunStatus::Failed);
    EXPECT_EQ(one.branch, "velto");
    EXPECT_EQ(one.verdict, "blocked");
    EXPECT_EQ(one.last_model, "sonnet");
    // Times are written with a UTC offset.
    EXPECT_TRUE(one.last_at.ends_with("+00:00")) << one.last_at;

    records::RunRecord second = run_of("run-2", "misconfigured");
    record_task_outcome(home.path(), "repo", "0001", second);
    TaskMemory two = task_memory_of(load_task_state(home.path(), "repo"), "0001");
    // A misconfigured run is not counted as an attempt: attempts stays at 1 while last_run and
    // last_status move on.
    EXPECT_EQ(two.attempts, 1u);
    EXPECT_EQ(two.last_run, "run-2");
    EXPECT_EQ(two.last_status, records::RunStatus::Misconfigured);
    EXPECT_EQ(two.branch, "");  // not pushed
    EXPECT_EQ(two.verdict, "");
    // With no turns, the run's own model is kept.
    EXPECT_EQ(two.last_model, "opus");
    EXPECT_FALSE(two.last_at.empty());
}

// The sweep and a run of another task of the same repository record their runs at the same moment: the
// second waits for the first's read-modify-write, held open here, and both attempts are kept.
TEST(TasksMemory, TwoRecordingsAtOnceKeepBothAttempts) {
    TempDir home;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false, finished = false;
    std::thread other;
    TaskStateHooks holding;
    // Runs in the middle of the first recording's read-modify-write, while it holds the lock. It
    // starts a second recording and waits until that one is polling for the lock, or has finished
    // without waiting.
    holding.between = [&] {
        other = std::thread([&] {
            TaskStateHooks hooks;
            hooks.wait.interval = std::chrono::milliseconds(1);
            // Replaces the pause between polls: it only signals that the second recorder is
            // waiting and returns at once.
            hooks.wait.sleep = [&](std::chrono::milliseconds) {
                std::lock_guard guard(mutex);
                waiting = true;
                changed.notify_all();
            };
            record_task_outcome(home.path(), "repo", "0002", run_of("00000000000000b2", "failed"), hooks);
            std::lock_guard guard(mutex);
            finished = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // Returning lets the first write finish and release the lock. The second then reads a file
        // that already holds 0001 and adds 0002.
        changed.wait(lock, [&] { return waiting || finished; });
    };
    record_task_outcome(home.path(), "repo", "0001", run_of("00000000000000b1", "passed"), holding);
    // Joined before reading, so the second recording has been written.
    other.join();
    TaskState state = load_task_state(home.path(), "repo");
    EXPECT_EQ(task_memory_of(state, "0001").attempts, 1u);
    EXPECT_EQ(task_memory_of(state, "0001").last_run, "00000000000000b1");
    EXPECT_EQ(task_memory_of(state, "0002").attempts, 1u);
    EXPECT_EQ(task_memory_of(state, "0002").last_run, "00000000000000b2");
    // The lock file stays on disk after both release it.
    EXPECT_TRUE(fs::exists(home.path() / "locks" / ".memory-repo.lock"));
}

// True when some open file other than the caller's holds the flock on the file.
bool locked_elsewhere(const fs::path& path) {
    // A fresh open makes its own flock; a hold by another descriptor in this same process blocks
    // it, so the probe sees holds from this process too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened counts as not held.
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// A thread that holds the memory's lock takes it again (a command holding it calls a writer that takes it
// too), and the lock stays held until its last taker lets go. The takes run on a thread of their own that
// is left behind if it waits on itself, so the test fails by its deadline instead of hanging.
TEST(TasksMemory, TheThreadHoldingTheMemoryLockTakesItAgain) {
    TempDir home;
    const fs::path lock_file = home.path() / "locks" / ".memory-repo.lock";
    struct Seen {
        std::string error;
        bool held_after_inner_take = false;
        bool free_after_last_take = false;
    };
    // Shared, so the detached thread can still set the value after the test has given up waiting.
    auto seen = std::make_shared<std::promise<Seen>>();
    std::future<Seen> outcome = seen->get_future();
    // Captures copies only, since the thread may outlive the test body if a take waits on itself.
    std::thread([home = home.path(), lock_file, seen] {
        Seen out;
        {
            auto first = lock_task_state(home, "repo");
            if (!first) out.error = first.error().render();
            if (first) {
                auto again = lock_task_state(home, "repo");
                if (!again) out.error = again.error().render();
                // A writer that takes the lock itself, called by the holder.
                record_task_outcome(home, "repo", "0001", run_of("00000000000000a1", "passed"));
            }
            // Both holds are still alive inside this scope.
            out.held_after_inner_take = locked_elsewhere(lock_file);
        }
        // Past the scope every taker has let go, so a fresh open can take the lock.
        out.free_after_last_take = !locked_elsewhere(lock_file);
        seen->set_value(std::move(out));
    }).detach();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the second take of the memory's lock waits on the first";
    Seen out = outcome.get();
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.held_after_inner_take);
    EXPECT_TRUE(out.free_after_last_take);
    // The inner recording was written while the outer holds were alive.
    EXPECT_EQ(task_memory_of(load_task_state(home.path(), "repo"), "0001").attempts, 1u);
}

TEST(TasksMemory, FileForm) {
    TempDir home;
    TaskState state = load_task_state(home.path(), "repo");
    ASSERT_TRUE(save_task_state(state));
    // Two-space indentation, no trailing newline.
    EXPECT_EQ(read_text(memory_file(home)), "{\n  \"repo\": \"repo\",\n  \"tasks\": {}\n}");

    TaskMemory later;
    later.attempts = 2;
    later.last_run = "run-9";
    later.last_status = records::RunStatus::Passed;
    later.last_at = "2026-08-24T19:00:05.123456+00:00";
    later.branch = "velto";
    later.verdict = "";
    later.last_model = "sonnet";
    state.tasks["0010"] = later;
    // Keys are written sorted, so 0002 precedes 0010 whatever the insertion order. Every field is
    // written, and an empty status appears as "".
    state.tasks["0002"] = TaskMemory{};
    ASSERT_TRUE(save_task_state(state));
    EXPECT_EQ(read_text(memory_file(home)),
              "{\n"
              "  \"repo\": \"repo\",\n"
              "  \"tasks\": {\n"
              "    \"0002\": {\n"
              "      \"attempts\": 0,\n"
              "      \"last_run\": \"\",\n"
              "      \"last_status\": \"\",\n"
              "      \"last_at\": \"\",\n"
              "      \"branch\": \"\",\n"
              "      \"verdict\": \"\",\n"
              "      \"last_model\": \"\"\n"
              "    },\n"
              "    \"0010\": {\n"
              "      \"attempts\": 2,\n"
              "      \"last_run\": \"run-9\",\n"
              "      \"last_status\": \"passed\",\n"
              "      \"last_at\": \"2026-08-24T19:00:05.123456+00:00\",\n"
              "      \"branch\": \"velto\",\n"
              "      \"verdict\": \"\",\n"
              "      \"last_model\": \"sonnet\"\n"
              "    }\n"
              "  }\n"
              "}");
    TaskState back = load_task_state(home.path(), "repo");
    // The microseconds and offset round-trip unchanged.
    EXPECT_EQ(task_memory_of(back, "0010").last_at, "2026-08-24T19:00:05.123456+00:00");
}

TEST(TasksMemory, AStatusTextThatNamesNoStatusIsKept) {
    TempDir home;
    const std::string entry =
        "    \"0001\": {\n"
        "      \"attempts\": 1,\n"
        "      \"last_run\": \"run-1\",\n"
        "      \"last_status\": \"Misconfigured\",\n"
        "      \"last_at\": \"2026-08-24T19:00:05+00:00\",\n"
        "      \"branch\": \"\",\n"
        "      \"verdict\": \"\",\n"
        "      \"last_model\": \"opus\"\n"
        "    }";
    write_text(memory_file(home), "{\n  \"repo\": \"repo\",\n  \"tasks\": {\n" + entry + "\n  }\n}");
    TaskMemory read = task_memory_of(load_task_state(home.path(), "repo"), "0001");
    // An unknown status text is kept as it was written ("Misconfigured" with a capital M) and
    // matches no status.
    EXPECT_EQ(to_text(read.last_status), "Misconfigured");
    EXPECT_NE(read.last_status, records::RunStatus::Misconfigured);

    record_task_outcome(home.path(), "repo", "0002", run_of("run-2", "passed"));
    std::string saved = read_text(memory_file(home));
    // Rewriting the file for 0002 reproduces the 0001 entry byte for byte, followed by the new
    // entry.
    EXPECT_NE(saved.find(entry + ",\n    \"0002\": {"), std::string::npos) << saved;
}

TEST(TasksMemory, AnUnreadableFileIsKeptAsideNeverOverwritten) {
    const std::string broken = R"({"repo": "repo", "tasks": {"0001": {"attempts": 3},}})";
    TempDir home;
    write_text(memory_file(home), broken);
    // The plain aside name is already taken, so the next name, .unreadable.2, is used.
    write_text(home.path() / "memory" / "repo.json.unreadable", "kept by an earlier save");
    {
        testing::LogCapture captured;
        record_task_outcome(home.path(), "repo", "0002", run_of("run-2", "passed"));
        const fs::path aside = home.path() / "memory" / "repo.json.unreadable.2";
        EXPECT_TRUE(captured.has(fmt::format("{} could not be read (not a memory file) — it is kept as {}",
                                             memory_file(home).string(), aside.string())))
            << captured.text();
        // The unreadable file is moved aside with its content intact.
        EXPECT_EQ(read_text(aside), broken);
    }
    // The earlier aside is left alone.
    EXPECT_EQ(read_text(home.path() / "memory" / "repo.json.unreadable"), "kept by an earlier save");
    // The new file holds only the recorded task.
    TaskState state = load_task_state(home.path(), "repo");
    ASSERT_EQ(state.tasks.size(), 1u);
    EXPECT_EQ(state.tasks.begin()->first, "0002");

    // A file that cannot even be opened for reading (a socket stands for a disk that fails a read).
    TempDir other;
    fs::create_directories(memory_file(other).parent_path());
    // A socket bound at the memory path creates a file there that cannot be opened for reading.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string where = memory_file(other).string();
    // sun_path has a fixed size, so the path must fit inside it.
    ASSERT_LT(where.size(), sizeof address.sun_path);
    std::copy(where.begin(), where.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    TaskState unread = load_task_state(other.path(), "repo");
    EXPECT_TRUE(unread.tasks.empty());
    // Saving moves the socket aside as .unreadable and writes a regular file in its place.
    ASSERT_TRUE(save_task_state(unread));
    EXPECT_TRUE(fs::is_socket(fs::path(where + ".unreadable")));
    EXPECT_TRUE(fs::is_regular_file(memory_file(other)));

    // When it cannot be kept, nothing is written.
    TempDir third;
    write_text(memory_file(third), broken);
    TaskState held = load_task_state(third.path(), "repo");
    // A change that would be lost if the save went ahead.
    held.tasks["0009"].attempts = 1;
    // Every name it could be kept under is taken.
    fs::create_directories(memory_file(third).parent_path() / "repo.json.unreadable" / "x");
    for (int n = 2; n <= 100; ++n)
        write_text(memory_file(third).parent_path() / fmt::format("repo.json.unreadable.{}", n), "");
    // The save is refused, its error says nothing was saved, and the broken file is left as it
    // was.
    auto refused = save_task_state(held);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().render().find("the memory is not saved"), std::string::npos);
    EXPECT_EQ(read_text(memory_file(third)), broken);
}

TEST(TasksMemory, SaveFailuresAreReported) {
    TempDir home;
    // A file stands where the memory directory would be created, so saving fails.
    write_text(home.path() / "memory", "a file where the directory should be");
    TaskState state = load_task_state(home.path(), "repo");
    auto unmade = save_task_state(state);
    ASSERT_FALSE(unmade.has_value());
    // The rendered error is exactly its root, the system error, with no added context.
    EXPECT_EQ(unmade.error().render(), unmade.error().root());  // the system error alone
    // Recording carries on without the memory.
    record_task_outcome(home.path(), "repo", "0001", run_of("run-1", "passed"));

    // The rename over the memory file fails: still the bare system error, no "replacing" line.
    TempDir other;
    // repo.json is a non-empty directory, so renaming the new file over it fails with EISDIR.
    fs::create_directories(memory_file(other) / "inside");
    TaskState blocked = load_task_state(other.path(), "repo");
    auto unreplaced = save_task_state(blocked);
    ASSERT_FALSE(unreplaced.has_value());
    EXPECT_EQ(unreplaced.error().render(), os_error_text(EISDIR));

    TaskState refused = load_task_state(home.path(), "../x");
    // Loading keeps even a refused name; only saving checks it.
    EXPECT_EQ(refused.repo, "../x");
    auto saved = save_task_state(refused);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().render(), "`../x` is not a usable repository name");
}

}  // namespace
}  // namespace velto::tasks
