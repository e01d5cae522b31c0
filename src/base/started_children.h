#pragma once
// The children the process runner (base/process) started and has not reaped yet, for those who look at
// this program's children from outside the runner: any other child is an orphan this program adopted.

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace velto::process {

// While it lives, the runner starts no child, so `started_here` knows every child of this program that the
// runner started and has not reaped. Held briefly: spawns on other threads wait for it.
struct SpawnPause {
    std::unique_lock<std::shared_mutex> lock;
};
SpawnPause pause_spawning();

// Whether the pid is a child the runner started and has not reaped yet.
bool started_here(pid_t pid);

}  // namespace velto::process
