/*
 * Parses a paused run's question line into a kind, the question text and, for a choice, its
 * options, and lists the answers to offer for each kind. parse_needs falls back to a Text question
 * that holds the whole remainder unchanged, bracket included, whenever the tag is missing,
 * unknown, or a choice with fewer than two options.
 */
#include "tasks/questions.h"

#include "base/text.h"

namespace velto::tasks {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return text::to_lower_ascii(text.substr(0, prefix.size())) == text::to_lower_ascii(prefix);
}

}  // namespace

std::vector<std::string> split_choices(std::string_view text) {
    std::vector<std::string> pieces;
    for (const auto& piece : text::split(text, '|')) {
        auto trimmed = text::trim(piece);
        if (!trimmed.empty()) pieces.emplace_back(trimmed);
    }
    return pieces;
}

// For example, "needs: [Choice: A | B] Ship?" gives question "Ship?", kind Choice and choices
// {"A","B"}. The tag is compared in lower case, but the choices are split from the original tag,
// so their case is kept.
NeedsQuestion parse_needs(std::string_view input) {
    std::string_view rest = text::trim(input);
    if (starts_with_ascii_ci(rest, "NEEDS:")) rest = text::trim_start(rest.substr(6));

    NeedsQuestion fallback{std::string(rest), NeedsKind::Text, {}};
    if (rest.empty() || rest.front() != '[') return fallback;
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fallback;

    std::string_view tag = text::trim(rest.substr(1, close - 1));
    std::string lowered = text::to_lower_ascii(tag);
    std::string question(text::trim(rest.substr(close + 1)));

    if (lowered == "bool" || lowered == "yes/no" || lowered == "yesno")
        return NeedsQuestion{question, NeedsKind::Bool, {}};
    if (lowered == "text" || lowered == "string") return NeedsQuestion{question, NeedsKind::Text, {}};
    // The openers are tried in order, and the first one that matches decides the result, even if
    // its choices then fall short.
    for (std::string_view opener : {"choice:", "choice ", "one of:"}) {
        if (!text::starts_with(lowered, opener)) continue;
        auto choices = split_choices(tag.substr(opener.size()));
        if (choices.size() < 2) return fallback;
        return NeedsQuestion{question, NeedsKind::Choice, std::move(choices)};
    }
    return fallback;
}

std::vector<std::string> needs_choices(const NeedsQuestion& question) {
    switch (question.kind) {
        case NeedsKind::Bool:
            return {"yes", "no"};
        case NeedsKind::Choice:
            return question.choices;
        case NeedsKind::Text:
            break;
    }
    return {};
}

}  // namespace velto::tasks
