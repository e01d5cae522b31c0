#include "base/line_worker.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace velto::line_worker {

namespace {

// The signals sent to the process as a whole, which the threads that wait for them must get; a signal a
// thread raises itself (a fault, an abort, a write to a closed pipe) is delivered to that thread whatever
// its mask says, and blocking it there only loses the fault's report.
constexpr int kAsynchronousSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGCHLD,
                                        SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};

// In a burst of lines each thread waits for the other one often and briefly: the worker for the next
// lines, the reader for the worker to finish before its buffer moves. A thread put to sleep for that
// wait wakes up late where idle processors halt (on a virtual machine, often by hundreds of
// microseconds), so a waiting thread first watches for a while; past these times it sleeps.
constexpr auto kWatchForLines = std::chrono::microseconds(500);
constexpr auto kWatchForDrained = std::chrono::milliseconds(2);

// Watches `flag` until it is set or `limit` has passed.
void watch(const std::atomic<bool>& flag, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag.load(std::memory_order_acquire)) {
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

}  // namespace

LineWorker::LineWorker(std::function<void(std::string_view)> handle, std::function<void()> after_batch,
                       ThreadStarter start_thread)
    : handle_(std::move(handle)),
      after_batch_(std::move(after_batch)),
      start_thread_(std::move(start_thread)) {}

LineWorker::~LineWorker() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void LineWorker::submit(std::vector<std::string_view>& lines) {
    if (lines.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            queue_.swap(lines);
        } else {
            queue_.insert(queue_.end(), lines.begin(), lines.end());
            lines.clear();
        }
        idle_.store(false, std::memory_order_relaxed);
        queued_.store(true, std::memory_order_release);
    }
    if (!thread_.joinable()) {
        // The new thread takes the signal mask of the one that starts it: block those signals around the
        // start.
        sigset_t asynchronous;
        sigset_t previous;
        sigemptyset(&asynchronous);
        for (int signal : kAsynchronousSignals) sigaddset(&asynchronous, signal);
        pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
        bool started = true;
        try {
            if (start_thread_) {
                thread_ = start_thread_([this] { run(); });
            } else {
                thread_ = std::thread([this] { run(); });
            }
        } catch (const std::system_error&) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) handle_here();
        return;
    }
    work_.notify_one();
}

void LineWorker::handle_here() {
    // No thread to be had (a process at its limit): the lines are handled on the caller's thread, none is
    // lost, and a failure waits for `drain` as the thread's would.
    std::vector<std::string_view> batch;
    batch.swap(queue_);
    if (failure_) return;  // nothing more is handled until the failure is collected
    try {
        for (std::string_view line : batch) handle_(line);
        if (after_batch_) after_batch_();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

void LineWorker::drain() {
    if (thread_.joinable()) watch(idle_, kWatchForDrained);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void LineWorker::run() {
    std::vector<std::string_view> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stop_) {
            lock.unlock();
            watch(queued_, kWatchForLines);
            lock.lock();
        }
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, with nothing left
        batch.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
        if (failure_) {  // nothing more is handled until the failure is collected
            batch.clear();
            idle_.store(true, std::memory_order_release);
            done_.notify_all();
            continue;
        }
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            for (std::string_view line : batch) handle_(line);
            if (after_batch_) after_batch_();
        } catch (...) {
            failed = std::current_exception();
        }
        batch.clear();
        lock.lock();
        if (failed) failure_ = failed;
        busy_ = false;
        if (queue_.empty()) {
            idle_.store(true, std::memory_order_release);
            done_.notify_all();
        }
    }
}

}  // namespace velto::line_worker
