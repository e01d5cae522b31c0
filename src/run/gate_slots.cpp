/*
 * Gate slots are a count of free places kept under a mutex. Acquiring waits on a condition
 * variable until a place is free, then takes it and returns a permit. Destroying or overwriting a
 * permit releases its place and wakes one waiter.
 */
#include "run/gate_slots.h"

namespace velto::run {

std::shared_ptr<GateSlots> make_gate_slots(std::size_t count) { return std::make_shared<GateSlots>(count); }

GatePermit acquire_gate_slot(GateSlots& slots) {
    std::unique_lock lock(slots.mutex);
    slots.freed.wait(lock, [&] { return slots.available > 0; });
    slots.available -= 1;
    return GatePermit(&slots);
}

void release_gate_slot(GatePermit& permit) {
    if (!permit.slots) return;
    GateSlots* slots = permit.slots;
    // Clearing the pointer first means a permit gives its slot back at most once, even when both
    // destruction and move-assignment release it.
    permit.slots = nullptr;
    {
        std::lock_guard lock(slots->mutex);
        slots->available += 1;
    }
    slots->freed.notify_one();
}

GatePermit& GatePermit::operator=(GatePermit&& other) noexcept {
    if (this != &other) {
        release_gate_slot(*this);
        slots = other.slots;
        other.slots = nullptr;
    }
    return *this;
}

GatePermit::~GatePermit() { release_gate_slot(*this); }

}  // namespace velto::run
