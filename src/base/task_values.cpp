#include "base/task_values.h"

#include <algorithm>

#include <fmt/format.h>

namespace velto::task_values {

bool is_kind(std::string_view text) {
    return std::ranges::find(kinds, text) != kinds.end();
}
bool is_effort(std::string_view text) {
    return std::ranges::find(efforts, text) != efforts.end();
}

std::string joined_kinds() {
    return fmt::format("{}", fmt::join(kinds, ", "));
}
std::string joined_efforts() {
    return fmt::format("{}", fmt::join(efforts, ", "));
}

}  // namespace velto::task_values
