#pragma once
// Intake: before a task goes to an unattended run, whether its text shows that a run cannot do the work
// (the work is in a nested checkout, belongs to another registered repository, or needs something only a
// person has). A task labelled `trusted` always passes. Pure: reads only its arguments.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.h"

namespace velto::tasks {

enum class IntakeReason { nested_content, foreign_repo, human_power };

// "nested-content", "foreign-repo", "human-power".
std::string_view intake_reason_word(IntakeReason reason);

// Why intake hands a task to a person.
struct IntakeHold {
    std::string message;  // one line, shown to the operator
    IntakeReason reason;
    bool operator==(const IntakeHold&) const = default;
};

// One row of the phrase table: a lowercase phrase and the need it reveals.
struct HumanPowerRule {
    std::string_view phrase;
    std::string_view need;
};

// The phrase table, in the order its rows are tested.
std::span<const HumanPowerRule> human_power_rules();

// The hold for the task, or none when a run may take it. `registered` is every registered repository
// name (ascending); `content` is the repository stanza's list of nested checkouts.
std::optional<IntakeHold> intake_verdict(const Task& task, std::string_view repo,
                                         std::span<const std::string> registered,
                                         std::span<const std::string> content);

// The needs of the phrase-table rows that occur at word boundaries in the (already lowercased) text,
// one per matching row, in table order.
std::vector<std::string_view> human_power_matches(std::string_view lowered);

// True for the edge of the text (none) and for every character that is neither a letter nor a digit of
// any script.
bool is_boundary_char(std::optional<char32_t> c);

}  // namespace velto::tasks
