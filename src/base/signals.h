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

struct SignalWatch {
    int read_fd = -1;
    int write_fd = -1;
    std::vector<int> signals;
    std::vector<struct sigaction> previous;  // the actions to restore, one per signal
    bool active() const { return read_fd >= 0; }
};

// Starts catching the signals. Fails when another watch is active or the pipe cannot be made.
Status start(SignalWatch& watch, std::initializer_list<int> signals);

// Waits up to `timeout` for a watched signal; returns its number, or none when the time passed first.
// A zero timeout only looks at what has already arrived.
std::optional<int> wait_for(SignalWatch& watch, std::chrono::milliseconds timeout);

// Restores the actions the signals had before start and closes the pipe. Signals still unread are lost.
void stop(SignalWatch& watch);

}  // namespace velto::signals
