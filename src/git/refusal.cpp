/*
 * Joins a refusal's message and detail into one line for display.
 */
#include "git/refusal.h"

#include <fmt/format.h>

namespace velto::git {

std::string display(const Refusal& refusal) {
    if (refusal.detail.empty()) return refusal.message;
    return fmt::format("{} — {}", refusal.message, refusal.detail);
}

}  // namespace velto::git
