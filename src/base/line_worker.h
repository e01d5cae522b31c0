#pragma once
// A second thread that handles lines in the order they are handed to it, so that the thread handing them
// over can go on reading and writing meanwhile. The lines are views: what they point at must stay where it
// is until `drain` has returned.
//
// The thread starts with the first batch and blocks every signal, so signals still reach the threads that
// expect them. `drain` waits until every line handed over is handled and rethrows what the handler threw
// (no line handed over after the failing one is handled until then); the destructor waits likewise, then
// ends the thread, and throws nothing.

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
    // `handle` is called for each line and `after_batch`, when given, once a batch is handled, both on the
    // worker's thread (on the caller's, when no thread can be started).
    explicit LineWorker(std::function<void(std::string_view)> handle, std::function<void()> after_batch = {});
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    // Hands the lines over (leaving `lines` empty), starting the thread when it is not running yet. When
    // the thread cannot be started, the lines are handled before this returns.
    void submit(std::vector<std::string_view>& lines);
    // Waits until every line handed over is handled; rethrows the handler's first failure since the last
    // drain. What the handler wrote is then safe to read on this thread.
    void drain();
    // Whether the thread runs (a batch was handed over and the thread could be started).
    bool started() const { return thread_.joinable(); }

  private:
    void run();

    std::function<void(std::string_view)> handle_;
    std::function<void()> after_batch_;
    std::mutex mutex_;
    std::condition_variable work_;  // lines to handle, or the end
    std::condition_variable idle_;  // everything handed over is handled
    std::vector<std::string_view> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace velto::line_worker
