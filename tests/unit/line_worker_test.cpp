#include "base/line_worker.h"

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velto::line_worker {
namespace {

std::vector<std::string> numbered(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

// Lines handed over in batches of every size are handled once each, in order, on one thread that is not
// the caller's; after a drain the handler's writes are the caller's to read.
TEST(LineWorker, HandlesEveryLineOnceInOrderOnItsOwnThread) {
    const std::vector<std::string> lines = numbered(5000);
    std::vector<std::string> handled;
    std::vector<std::thread::id> threads;
    int batches = 0;
    LineWorker worker(
        [&](std::string_view line) {
            handled.emplace_back(line);
            if (threads.empty() || threads.back() != std::this_thread::get_id())
                threads.push_back(std::this_thread::get_id());
        },
        [&] { ++batches; });
    EXPECT_FALSE(worker.started());
    worker.drain();  // nothing handed over yet: returns at once

    std::vector<std::string_view> batch;
    std::size_t next = 0;
    for (std::size_t size = 0; next < lines.size(); ++size) {
        for (std::size_t i = 0; i < size % 97 && next < lines.size(); ++i) batch.emplace_back(lines[next++]);
        worker.submit(batch);
        EXPECT_TRUE(batch.empty());
        if (size % 13 == 0) {
            worker.drain();
            EXPECT_EQ(handled.size(), next);
        }
    }
    worker.drain();
    EXPECT_TRUE(worker.started());
    ASSERT_EQ(handled.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(handled[i], lines[i]) << i;
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_GT(batches, 0);
}

// What the handler throws comes out of the next drain; lines handed over after the failing one are not
// handled until then, and the worker goes on with what is handed over afterwards.
TEST(LineWorker, AFailureComesOutOfTheNextDrainAndStopsTheLinesAfterIt) {
    const std::vector<std::string> lines = numbered(10);
    std::vector<std::string> handled;
    LineWorker worker([&](std::string_view line) {
        if (line == "line 3") throw std::runtime_error("cannot handle line 3");
        handled.emplace_back(line);
    });
    std::vector<std::string_view> batch(lines.begin(), lines.begin() + 5);
    worker.submit(batch);
    batch.assign(lines.begin() + 5, lines.begin() + 8);
    worker.submit(batch);
    EXPECT_THROW(
        {
            try {
                worker.drain();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot handle line 3");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(handled, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    worker.drain();  // the failure is collected once

    batch.assign(lines.begin() + 8, lines.end());
    worker.submit(batch);
    worker.drain();
    EXPECT_EQ(handled, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 8", "line 9"}));
}

// The destructor waits for what is handed over, and the worker's thread blocks the signals sent to the
// program, so that they reach the threads that wait for them, but never the ones a fault in the thread
// raises: those must end the program with the sanitizer's report or a core.
TEST(LineWorker, EndsAfterTheLinesHandedOverAndBlocksOnlyAsynchronousSignals) {
    const std::vector<std::string> lines = numbered(200);
    std::vector<std::string> handled;
    std::vector<int> not_blocked;
    std::vector<int> blocked_faults;
    {
        LineWorker worker([&](std::string_view line) {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            if (handled.empty()) {
                for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1})
                    if (!sigismember(&mask, signal)) not_blocked.push_back(signal);
                for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE})
                    if (sigismember(&mask, signal)) blocked_faults.push_back(signal);
            }
            handled.emplace_back(line);
        });
        std::vector<std::string_view> batch(lines.begin(), lines.end());
        worker.submit(batch);
    }
    EXPECT_EQ(handled.size(), lines.size());
    EXPECT_EQ(not_blocked, std::vector<int>{});
    EXPECT_EQ(blocked_faults, std::vector<int>{});
    // The caller's own mask is as it was.
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

// Without a thread to be had, the lines are handled on the caller's thread, in order and once each; what
// the handler throws there comes out of the next drain, not out of submit, and the lines handed over after
// it wait for that drain, as with the thread.
TEST(LineWorker, WithoutAThreadHandlesLinesHereAndAFailureComesOutOfDrain) {
    const std::vector<std::string> lines = numbered(10);
    std::vector<std::string> handled;
    int starts = 0;
    LineWorker worker(
        [&](std::string_view line) {
            if (line == "line 3") throw std::runtime_error("cannot handle line 3");
            handled.emplace_back(line);
        },
        {},
        [&](std::function<void()>) -> std::thread {
            ++starts;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    std::vector<std::string_view> batch(lines.begin(), lines.begin() + 2);
    ASSERT_NO_THROW(worker.submit(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(handled, (std::vector<std::string>{"line 0", "line 1"}));
    batch.assign(lines.begin() + 2, lines.begin() + 5);
    ASSERT_NO_THROW(worker.submit(batch));
    batch.assign(lines.begin() + 5, lines.begin() + 7);
    ASSERT_NO_THROW(worker.submit(batch));
    EXPECT_FALSE(worker.started());
    EXPECT_EQ(starts, 3);
    EXPECT_THROW(worker.drain(), std::runtime_error);
    EXPECT_EQ(handled, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    worker.drain();  // the failure is collected once

    batch.assign(lines.begin() + 7, lines.end());
    worker.submit(batch);
    worker.drain();
    EXPECT_EQ(handled,
              (std::vector<std::string>{"line 0", "line 1", "line 2", "line 7", "line 8", "line 9"}));
}

}  // namespace
}  // namespace velto::line_worker
