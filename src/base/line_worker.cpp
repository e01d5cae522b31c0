#include "base/line_worker.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace velto::line_worker {

LineWorker::LineWorker(std::function<void(std::string_view)> handle, std::function<void()> after_batch)
    : handle_(std::move(handle)), after_batch_(std::move(after_batch)) {}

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
    }
    if (!thread_.joinable()) {
        // The new thread takes the signal mask of the one that starts it: block everything around the start.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        bool started = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) {
            // No thread to be had (a process at its limit): the lines are handled here, none is lost.
            std::vector<std::string_view> batch;
            batch.swap(queue_);
            for (std::string_view line : batch) handle_(line);
            if (after_batch_) after_batch_();
        }
        return;
    }
    work_.notify_one();
}

void LineWorker::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void LineWorker::run() {
    std::vector<std::string_view> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, with nothing left
        batch.swap(queue_);
        if (failure_) {  // nothing more is handled until the failure is collected
            batch.clear();
            idle_.notify_all();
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
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace velto::line_worker
