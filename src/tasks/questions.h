#pragma once
// Questions a paused run asks the operator ("NEEDS: [choice: a|b] …?") and the answers to offer.

#include <string>
#include <string_view>
#include <vector>

namespace velto::tasks {

enum class NeedsKind { Bool, Choice, Text };

struct NeedsQuestion {
    std::string question;
    NeedsKind kind = NeedsKind::Text;
    std::vector<std::string> choices;  // two or more, for Choice only
};

NeedsQuestion parse_needs(std::string_view text);

// "yes", "no" for Bool; the choices for Choice; nothing for Text.
std::vector<std::string> needs_choices(const NeedsQuestion& question);

// The pieces between '|', each trimmed, empty pieces dropped.
std::vector<std::string> split_choices(std::string_view text);

}  // namespace velto::tasks
