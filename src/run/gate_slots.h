#pragma once
// Gate slots: a counting semaphore shared by the runs of one loop pass, so that only so many gate commands
// execute at the same time. A permit is held for the length of one gate and given back when it goes out of
// scope.

#include <cstddef>
#include <memory>

#include "base/semaphore.h"

namespace velto::run {

using GateSlots = semaphore::Semaphore;
using GatePermit = semaphore::Permit;

// A shared set of `count` slots.
inline std::shared_ptr<GateSlots> make_gate_slots(std::size_t count) {
    return std::make_shared<GateSlots>(count);
}

// Waits as long as it takes for a free slot and takes it.
inline GatePermit acquire_gate_slot(GateSlots& slots) {
    return semaphore::acquire(slots);
}

}  // namespace velto::run
