#pragma once
// Waiting for SIGINT/SIGTERM without a blocked signal mask (a mask would be inherited by every child).
// While a watch is active, the watched signals are caught by a handler that writes the signal number
// to a self-pipe; a wait polls that pipe. A signal that arrives while nobody waits stays in the pipe
// and ends the next wait at once. Only one watch may be active at a time.

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/error.h"

namespace velto::signals {

// A watch stops itself (restores the actions and closes the pipe) when it goes out of scope.
struct SignalWatch {
    int read_fd = -1;
    int write_fd = -1;
    std::vector<int> signals;
    std::vector<struct sigaction> previous;  // the actions to restore, one per signal
    bool active() const { return read_fd >= 0; }

    SignalWatch() = default;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch();
};

// Starts catching the signals. Fails when another watch is active or the pipe cannot be made.
Status start(SignalWatch& watch, std::initializer_list<int> signals);

// Waits up to `timeout` for a watched signal; returns its number, or none when the time passed first.
// A zero timeout only looks at what has already arrived.
std::optional<int> wait_for(SignalWatch& watch, std::chrono::milliseconds timeout);

// Restores the actions the signals had before start and closes the pipe. Signals still unread are lost.
void stop(SignalWatch& watch);

// From now on SIGINT and SIGTERM, whenever no watch catches them, first kill the process groups of the
// children still running in their own group (the assistant, the gate), then end the program with the
// signal's default action: no such child outlives the program that started it.
void end_children_with_program();

}  // namespace velto::signals
