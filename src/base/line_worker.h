#pragma once
// A second thread that handles lines in the order they are handed to it, so that the thread handing them
// over can go on reading and writing meanwhile. The lines are views: what they point at must stay where it
// is until `drain` has returned.
//
// The thread starts with the first batch and blocks the asynchronous signals (SIGINT, SIGTERM and their
// like), so those still reach the threads that wait for them; the signals a fault raises in the thread
// itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, ...) stay unblocked, so a fault ends the program with its
// report as anywhere else. `drain` waits until every line handed over is handled and rethrows what the
// handler threw (no line handed over after the failing one is handled until then); the destructor waits
// likewise, then ends the thread, and throws nothing.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::line_worker {

class LineWorker {
  public:
    // Starts a thread running the function it is given; empty: a std::thread. It throws std::system_error
    // when no thread can be had.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // `handle` is called for each line and `after_batch`, when given, once a batch is handled, both on the
    // worker's thread (on the caller's, when no thread can be started).
    explicit LineWorker(std::function<void(std::string_view)> handle, std::function<void()> after_batch = {},
                        ThreadStarter start_thread = {});
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    // Hands the lines over (leaving `lines` empty), starting the thread when it is not running yet. When
    // the thread cannot be started, the lines are handled before this returns; what the handler throws
    // then still comes out of the next `drain`, as it would from the thread.
    void submit(std::vector<std::string_view>& lines);
    // Waits until every line handed over is handled; rethrows the handler's first failure since the last
    // drain. What the handler wrote is then safe to read on this thread.
    void drain();
    // Whether the thread runs (a batch was handed over and the thread could be started).
    bool started() const { return thread_.joinable(); }

  private:
    void run();
    void handle_here();

    std::function<void(std::string_view)> handle_;
    std::function<void()> after_batch_;
    ThreadStarter start_thread_;
    std::mutex mutex_;
    std::condition_variable work_;  // lines to handle, or the end
    std::condition_variable done_;  // everything handed over is handled
    std::vector<std::string_view> queue_;
    bool busy_ = false;
    bool stop_ = false;
    // Hints for a thread about to wait, read without the mutex: lines are queued; everything handed over is
    // handled. The waits themselves go by the fields above.
    std::atomic<bool> queued_{false};
    std::atomic<bool> idle_{true};
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace velto::line_worker
