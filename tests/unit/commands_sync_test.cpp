#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/sync_merge.h"

namespace velto::commands {
namespace {

using namespace std::chrono_literals;

// What the work saw: which indices ran at once, and in which order they were delivered.
struct Watch {
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t most = 0;
    std::vector<std::size_t> started;
    std::vector<std::size_t> delivered;
    std::vector<bool> done;

    explicit Watch(std::size_t count) : done(count, false) {}

    std::function<void(std::size_t)> work(std::chrono::milliseconds each) {
        return [this, each](std::size_t i) {
            {
                std::lock_guard lock(mutex);
                ++running;
                most = std::max(most, running);
                started.push_back(i);
            }
            std::this_thread::sleep_for(each);
            std::lock_guard lock(mutex);
            --running;
            done[i] = true;
        };
    }
    std::function<void(std::size_t)> deliver() {
        return [this](std::size_t i) {
            std::lock_guard lock(mutex);
            // Delivered only once it is done.
            EXPECT_TRUE(done[i]) << i;
            delivered.push_back(i);
        };
    }
};

std::vector<std::vector<std::size_t>> singles(std::size_t count) {
    std::vector<std::vector<std::size_t>> chains;
    for (std::size_t i = 0; i < count; ++i) chains.push_back({i});
    return chains;
}

// Children that used no processor time: the work waited.
std::chrono::microseconds idle_children() {
    return 0us;
}

// Children whose processor time grows with the clock: the work kept a processor busy.
std::chrono::microseconds busy_children() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

TEST(SyncOverlap, WorkThatWaitsRunsSideBySideAndIsDeliveredInOrder) {
    constexpr std::size_t count = 12;
    Watch watch(count);
    // Names sharing one checkout (0, 5, 9) make one chain: never two of them at once, in their order.
    std::vector<std::vector<std::size_t>> chains = {{0, 5, 9}};
    for (std::size_t i = 1; i < count; ++i)
        if (i != 5 && i != 9) chains.push_back({i});
    std::mutex chain_mutex;
    std::size_t chain_running = 0;
    bool chain_overlapped = false;
    auto timed = watch.work(150ms);
    auto work = [&](std::size_t i) {
        const bool in_chain = i == 0 || i == 5 || i == 9;
        if (in_chain) {
            std::lock_guard lock(chain_mutex);
            chain_overlapped = chain_overlapped || chain_running > 0;
            ++chain_running;
        }
        timed(i);
        if (in_chain) {
            std::lock_guard lock(chain_mutex);
            --chain_running;
        }
    };
    const auto most = in_order_with_overlap(count, chains, work, watch.deliver(), {20ms, 4, idle_children});

    std::vector<std::size_t> in_order;
    for (std::size_t i = 0; i < count; ++i) in_order.push_back(i);
    EXPECT_EQ(watch.delivered, in_order);
    EXPECT_GT(most, 1u);
    EXPECT_LE(most, 4u);
    EXPECT_EQ(watch.most, most);
    EXPECT_FALSE(chain_overlapped);
    auto position = [&](std::size_t i) {
        return std::find(watch.started.begin(), watch.started.end(), i) - watch.started.begin();
    };
    EXPECT_LT(position(0), position(5));
    EXPECT_LT(position(5), position(9));
}

TEST(SyncOverlap, WorkThatKeepsTheProcessorsBusyOrIsQuickRunsOneAtATime) {
    struct Case {
        std::string what;
        std::chrono::milliseconds each;
        std::function<std::chrono::microseconds()> children_time;
    };
    const Case cases[] = {
        // Slow, but its children worked all along: side by side they would only contend.
        {"busy", 60ms, busy_children},
        // Waiting children, but each one is done well within the patience.
        {"quick", 0ms, idle_children},
    };
    for (const auto& c : cases) {
        constexpr std::size_t count = 8;
        Watch watch(count);
        const auto patience = c.each == 0ms ? 10s : 10ms;
        const auto most = in_order_with_overlap(
            count, singles(count), watch.work(c.each), watch.deliver(),
            {std::chrono::duration_cast<std::chrono::milliseconds>(patience), 8, c.children_time});
        EXPECT_EQ(most, 1u) << c.what;
        EXPECT_EQ(watch.most, 1u) << c.what;
        EXPECT_EQ(watch.delivered.size(), count) << c.what;
    }
}

TEST(SyncOverlap, NothingToDoDeliversNothing) {
    Watch watch(0);
    EXPECT_EQ(in_order_with_overlap(0, {}, watch.work(0ms), watch.deliver()), 0u);
    EXPECT_TRUE(watch.delivered.empty());
}

}  // namespace
}  // namespace velto::commands
