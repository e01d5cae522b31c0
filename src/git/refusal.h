#pragma once
// A step that git would not or cannot take, with the reason or the person's next step.

#include <string>

namespace velto::git {

struct Refusal {
    std::string message;  // what was refused
    std::string detail;   // why, or what the person does next; may be empty

    bool operator==(const Refusal&) const = default;
};

// "{message} — {detail}", or the message alone when the detail is empty.
std::string display(const Refusal& refusal);

}  // namespace velto::git
