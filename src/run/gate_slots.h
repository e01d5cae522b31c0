#pragma once
// Gate slots: a small counting semaphore shared by the runs of one loop pass, so that only so many gate
// commands execute at the same time. A permit is held for the length of one gate and given back when it
// goes out of scope.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velto::run {

struct GateSlots {
    explicit GateSlots(std::size_t count) : available(count) {}
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t available;
};

// A held slot; releases it when destroyed. Move-only.
struct GatePermit {
    GateSlots* slots = nullptr;
    GatePermit() = default;
    explicit GatePermit(GateSlots* held) : slots(held) {}
    GatePermit(GatePermit&& other) noexcept : slots(other.slots) { other.slots = nullptr; }
    GatePermit& operator=(GatePermit&& other) noexcept;
    GatePermit(const GatePermit&) = delete;
    GatePermit& operator=(const GatePermit&) = delete;
    ~GatePermit();
};

// A shared set of `count` slots.
std::shared_ptr<GateSlots> make_gate_slots(std::size_t count);

// Waits as long as it takes for a free slot and takes it.
GatePermit acquire_gate_slot(GateSlots& slots);

// Gives the permit's slot back now (nothing when it holds none).
void release_gate_slot(GatePermit& permit);

}  // namespace velto::run
