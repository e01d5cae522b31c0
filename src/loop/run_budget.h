#pragma once
// The run budget of one loop pass: a counting semaphore holding one permit per run the pass may still
// make. Permits are taken without waiting; a permit is either consumed (the round made a run) or given
// back when it goes out of scope.

#include <cstdint>
#include <mutex>
#include <optional>

namespace velto::loop {

struct RunBudget {
    explicit RunBudget(std::uint32_t permits) : available(permits) {}
    std::mutex mutex;
    std::uint32_t available;
};

// A taken permit. Move-only; returns to its budget when destroyed unless consumed.
struct BudgetPermit {
    RunBudget* budget = nullptr;
    BudgetPermit() = default;
    explicit BudgetPermit(RunBudget* taken) : budget(taken) {}
    BudgetPermit(BudgetPermit&& other) noexcept : budget(other.budget) { other.budget = nullptr; }
    BudgetPermit& operator=(BudgetPermit&& other) noexcept;
    BudgetPermit(const BudgetPermit&) = delete;
    BudgetPermit& operator=(const BudgetPermit&) = delete;
    ~BudgetPermit();
};

// A permit when one is left; none at once otherwise.
std::optional<BudgetPermit> try_take_permit(RunBudget& budget);

// The permit is used for good: the budget does not get it back.
void consume_permit(BudgetPermit& permit);

// Gives the permit back now (nothing when it holds none).
void return_permit(BudgetPermit& permit);

// The permits left.
std::uint32_t permits_left(RunBudget& budget);

}  // namespace velto::loop
