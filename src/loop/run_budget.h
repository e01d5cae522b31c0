#pragma once
// The run budget of one loop pass: a counting semaphore holding one permit per run the pass may still
// make. Permits are taken without waiting; a permit is either kept (the round made a run) or given back
// when it goes out of scope.

#include <cstdint>
#include <optional>

#include "base/semaphore.h"

namespace velto::loop {

using RunBudget = semaphore::Semaphore;
using BudgetPermit = semaphore::Permit;

// A permit when one is left; none at once otherwise.
inline std::optional<BudgetPermit> try_take_permit(RunBudget& budget) {
    return semaphore::try_acquire(budget);
}

// The permit is used for good: the budget does not get it back.
inline void consume_permit(BudgetPermit& permit) {
    semaphore::keep(permit);
}

// Gives the permit back now (nothing when it holds none).
inline void return_permit(BudgetPermit& permit) {
    semaphore::release(permit);
}

}  // namespace velto::loop
