/*
 * Routes watched signals through one process-wide self-pipe. start claims the global slot
 * active_write_fd with a compare-and-swap and installs on_signal, which writes each signal number
 * as one byte. wait_for drains those bytes and polls until its deadline. stop restores the saved
 * actions, frees the slot if this watch still owns it, and closes the pipe.
 * end_children_with_program is separate: it installs a one-shot SIGINT/SIGTERM handler that kills
 * the live process groups and then re-raises the signal.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/process.h"

namespace velto::signals {

namespace {

using Clock = std::chrono::steady_clock;

// The write end of the active watch's pipe, read by the handler (-1: no watch).
std::atomic<int> active_write_fd{-1};

extern "C" void on_signal(int signal_number) {
    // errno is saved and restored so the interrupted code never sees a value left by the handler's
    // write.
    int saved = errno;
    int fd = active_write_fd.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signal_number);
        // A full pipe drops the signal: plenty are already waiting to be read.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Reads one byte from the nonblocking pipe and gives back the signal number stored in it. An empty
// pipe (EAGAIN) or end of file gives none; a read cut short by EINTR is tried again.
std::optional<int> take_one(int fd) {
    unsigned char byte = 0;
    while (true) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return static_cast<int>(byte);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

extern "C" void on_terminating_signal(int signal_number) {
    // SA_RESETHAND has already restored the default action on entry; setting it again and raising
    // the signal makes the program end by this signal once the groups are killed.
    process::kill_live_groups();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

SignalWatch::~SignalWatch() {
    stop(*this);
}

void end_children_with_program() {
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_terminating_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        // A signal the program was started to ignore (nohup, a background job) stays ignored.
        struct sigaction current;
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
}

Status start(SignalWatch& watch, std::initializer_list<int> signals) {
    if (watch.active()) return fail("the signal watch is already active");
    int fds[2];
    // O_NONBLOCK keeps the handler's write and take_one's read from ever blocking; O_CLOEXEC keeps
    // the pipe out of the children.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    int expected = -1;
    // Only the caller that swaps -1 for its own write end becomes the active watch; any other
    // caller closes its pipe and fails.
    if (!active_write_fd.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("another signal watch is already active");
    }
    watch.read_fd = fds[0];
    watch.write_fd = fds[1];
    watch.signals.clear();
    watch.previous.clear();
    for (int signal_number : signals) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls that the signal interrupts elsewhere resume instead of
        // failing with EINTR.
        action.sa_flags = SA_RESTART;
        struct sigaction previous;
        if (::sigaction(signal_number, &action, &previous) != 0) {
            int error = errno;
            // signals and previous hold only the signals installed so far, so stop restores just
            // those before the pipe closes.
            stop(watch);
            return fail(os_error_text(error));
        }
        watch.signals.push_back(signal_number);
        watch.previous.push_back(previous);
    }
    return {};
}

std::optional<int> wait_for(SignalWatch& watch, std::chrono::milliseconds timeout) {
    if (!watch.active()) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    while (true) {
        // Bytes already in the pipe are read before the deadline is checked, so even a zero
        // timeout returns a signal that has arrived.
        if (auto signal_number = take_one(watch.read_fd)) return signal_number;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{watch.read_fd, POLLIN, 0};
        // poll takes an int timeout, so it is capped at a billion milliseconds (about 11.6 days);
        // a longer wait simply loops again.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000'000)));
        // A wakeup, a timeout or an EINTR all loop back to read the pipe and work out the time
        // left.
        if (ready < 0 && errno != EINTR) return std::nullopt;
    }
}

void stop(SignalWatch& watch) {
    for (std::size_t i = 0; i < watch.signals.size(); ++i)
        ::sigaction(watch.signals[i], &watch.previous[i], nullptr);
    watch.signals.clear();
    watch.previous.clear();
    if (watch.write_fd >= 0) {
        int expected = watch.write_fd;
        // The slot is cleared only if it still holds this watch's write end, so stopping never
        // unregisters another watch.
        active_write_fd.compare_exchange_strong(expected, -1);
    }
    // The pipe is closed only after the actions are restored and the slot no longer points at it,
    // so the handler stops writing to these descriptors first.
    if (watch.read_fd >= 0) ::close(watch.read_fd);
    if (watch.write_fd >= 0) ::close(watch.write_fd);
    watch.read_fd = -1;
    watch.write_fd = -1;
}

}  // namespace velto::signals
