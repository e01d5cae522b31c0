/*
 * Permits are counted in the budget's `available` field under its mutex; a permit points to its
 * budget, and a null pointer marks it kept or already returned, so the destructor and move
 * assignment give back only a permit that still holds one.
 */
#include "loop/run_budget.h"

namespace velto::loop {

std::optional<BudgetPermit> try_take_permit(RunBudget& budget) {
    std::lock_guard lock(budget.mutex);
    if (budget.available == 0) return std::nullopt;
    budget.available -= 1;
    return BudgetPermit(&budget);
}

void consume_permit(BudgetPermit& permit) {
    permit.budget = nullptr;
}

void return_permit(BudgetPermit& permit) {
    if (!permit.budget) return;
    RunBudget* budget = permit.budget;
    // Cleared before locking: returning the same permit again finds null and does nothing.
    permit.budget = nullptr;
    std::lock_guard lock(budget->mutex);
    budget->available += 1;
}

std::uint32_t permits_left(RunBudget& budget) {
    std::lock_guard lock(budget.mutex);
    return budget.available;
}

BudgetPermit& BudgetPermit::operator=(BudgetPermit&& other) noexcept {
    if (this != &other) {
        return_permit(*this);
        budget = other.budget;
        other.budget = nullptr;
    }
    return *this;
}

BudgetPermit::~BudgetPermit() {
    return_permit(*this);
}

}  // namespace velto::loop
