#pragma once
// The markers a model may leave in its final message: a verdict at its very start ("BLOCKED:",
// "WONTFIX:", "NEEDS:") and follow-up lines anywhere ("NEXT:" proposals, "SUBTASK:" children).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::run {

// "blocked", "wontfix", "needs", or empty.
std::string parse_verdict(std::string_view message);

struct FollowUp {
    std::string title;
    std::string kind = "chore";
    std::string effort = "unknown";
    std::string context;
    std::uint8_t priority = 3;
};

struct FollowUpTag {
    std::string kind;
    std::uint8_t priority = 3;
    std::string effort;
};

inline constexpr std::size_t kMaxFollowUps = 5;
inline constexpr std::size_t kFollowUpTitleChars = 120;

// "bug/p2/small" -> (bug, 2, small); none when any part is not recognised.
std::optional<FollowUpTag> parse_followup_tag(std::string_view text);

// The first five usable lines opening with the marker ("NEXT:" or "SUBTASK:", any ASCII case).
std::vector<FollowUp> parse_followup_lines(std::string_view message, std::string_view marker);

std::vector<FollowUp> subtask_lines(std::string_view message);

}  // namespace velto::run
