#pragma once
// A small counting semaphore with a scoped permit. A permit goes back to its semaphore when it goes out of
// scope, unless it was used up for good.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace velto::semaphore {

struct Semaphore {
    explicit Semaphore(std::size_t count) : available(count) {}
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t available;
};

// A taken permit. Move-only.
struct Permit {
    Semaphore* owner = nullptr;
    Permit() = default;
    explicit Permit(Semaphore* taken) : owner(taken) {}
    Permit(Permit&& other) noexcept : owner(other.owner) { other.owner = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
};

// Waits as long as it takes for a permit and takes it.
Permit acquire(Semaphore& semaphore);

// A permit when one is free; none at once otherwise.
std::optional<Permit> try_acquire(Semaphore& semaphore);

// Gives the permit back now (nothing when it holds none).
void release(Permit& permit);

// The permit is used for good: the semaphore does not get it back.
void keep(Permit& permit);

}  // namespace velto::semaphore
