/*
 * Answers questions about the fixed kinds and efforts arrays: exact membership, a case-insensitive
 * lookup through named, and the values joined with ", " for help text.
 */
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

namespace {

template <std::size_t N>
std::optional<std::string_view> named(const std::array<std::string_view, N>& values, std::string_view text) {
    // Only A to Z are folded, and on both sides; any other byte must match exactly, and texts of
    // different lengths never match.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view value : values)
        if (std::ranges::equal(value, text, {}, {}, lower)) return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> kind_named(std::string_view text) {
    return named(kinds, text);
}
std::optional<std::string_view> effort_named(std::string_view text) {
    return named(efforts, text);
}

std::string joined_kinds() {
    return fmt::format("{}", fmt::join(kinds, ", "));
}
std::string joined_efforts() {
    return fmt::format("{}", fmt::join(efforts, ", "));
}

}  // namespace velto::task_values
