/*
 * Keeps a count of free permits under the semaphore's mutex. acquire and try_acquire take one from
 * the count, and release adds one back and wakes one waiter; the destructor and move assignment
 * both call release.
 */
#include "base/semaphore.h"

namespace velto::semaphore {

Permit acquire(Semaphore& semaphore) {
    std::unique_lock lock(semaphore.mutex);
    semaphore.freed.wait(lock, [&] { return semaphore.available > 0; });
    semaphore.available -= 1;
    return Permit(&semaphore);
}

std::optional<Permit> try_acquire(Semaphore& semaphore) {
    std::lock_guard lock(semaphore.mutex);
    if (semaphore.available == 0) return std::nullopt;
    semaphore.available -= 1;
    return Permit(&semaphore);
}

void release(Permit& permit) {
    if (!permit.owner) return;
    Semaphore* owner = permit.owner;
    // The owner is cleared before the count changes, so a second release, or the destructor after
    // keep or release, gives nothing back.
    permit.owner = nullptr;
    {
        std::lock_guard lock(owner->mutex);
        owner->available += 1;
    }
    owner->freed.notify_one();
}

void keep(Permit& permit) {
    permit.owner = nullptr;
}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit this object already held goes back to its semaphore before it takes over the
        // other's.
        release(*this);
        owner = other.owner;
        other.owner = nullptr;
    }
    return *this;
}

Permit::~Permit() {
    release(*this);
}

}  // namespace velto::semaphore
