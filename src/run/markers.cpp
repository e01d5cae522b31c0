/*
 * Reads the markers an agent leaves in a message: a verdict word at its start, and follow-up lines
 * led by a marker such as "SUBTASK:". Each follow-up may carry a tag of kind, priority and effort,
 * either in brackets or followed by a dash or colon. Its remaining text is split into a title and
 * a context. parse_followup_lines matches the marker in any ASCII case and keeps at most
 * kMaxFollowUps entries, each with a one-line title.
 */
#include "run/markers.h"

#include "base/task_values.h"
#include "base/text.h"
#include "records/one_line.h"

namespace velto::run {

namespace {

constexpr std::string_view kEnDash = "\xE2\x80\x93";  // –
constexpr std::string_view kEmDash = "\xE2\x80\x94";  // —

// Only ASCII letters change, so UTF-8 bytes pass through and the length stays the same; the marker
// comparison by prefix length relies on that.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A separator after an unbracketed tag: "-", ":", "–" or "—". Returns its length in bytes, 0 for none.
std::size_t tag_separator_at(std::string_view text) {
    if (text.empty()) return 0;
    if (text.front() == '-' || text.front() == ':') return 1;
    if (text::starts_with(text, kEnDash)) return kEnDash.size();
    if (text::starts_with(text, kEmDash)) return kEmDash.size();
    return 0;
}

// An unbracketed "kind/pN/effort" at the start of the item, followed by a separator.
// Returns the tag and the body after it, or none.
std::optional<std::pair<FollowUpTag, std::string_view>> unbracketed_tag(std::string_view item) {
    // Scans to the first blank or separator. Any other byte that is not an ASCII letter, digit or
    // slash rejects the item. The candidate must also hold a slash and be followed, after blanks,
    // by a separator, or the item stays untagged, so a plain title like "Fix the build" is left
    // whole.
    std::size_t end = 0;
    while (end < item.size()) {
        char c = item[end];
        if (c == ' ' || c == '\t' || tag_separator_at(item.substr(end)) > 0) break;
        if (!is_ascii_alnum(c) && c != '/') return std::nullopt;
        ++end;
    }
    std::string_view candidate = item.substr(0, end);
    if (candidate.empty() || candidate.find('/') == std::string_view::npos) return std::nullopt;
    std::string_view remainder = text::trim_start(item.substr(end));
    if (tag_separator_at(remainder) == 0) return std::nullopt;
    auto tag = parse_followup_tag(candidate);
    if (!tag) return std::nullopt;
    while (std::size_t n = tag_separator_at(remainder)) remainder.remove_prefix(n);
    return std::pair{*tag, text::trim_start(remainder)};
}

}  // namespace

// Only the first 16 bytes after leading blanks are upper-cased and tested. A message without one
// of the three prefixes gives an empty verdict.
std::string parse_verdict(std::string_view message) {
    std::string head = upper_ascii(text::trim_start(message).substr(0, 16));
    if (text::starts_with(head, "BLOCKED:")) return "blocked";
    if (text::starts_with(head, "WONTFIX:")) return "wontfix";
    if (text::starts_with(head, "NEEDS:")) return "needs";
    return "";
}

// The priority takes a p or P, an optional plus, then digits: "P+3" gives 3. The running limit
// stops a long digit string from wrapping around before the 1 to 4 range check rejects it.
std::optional<FollowUpTag> parse_followup_tag(std::string_view text) {
    auto parts = text::split(text, '/');
    if (parts.size() != 3) return std::nullopt;
    std::string kind(text::trim(parts[0]));
    std::string_view priority = text::trim(parts[1]);
    std::string effort(text::trim(parts[2]));

    if (!task_values::is_kind(kind) || !task_values::is_effort(effort)) return std::nullopt;

    if (priority.empty() || (priority.front() != 'p' && priority.front() != 'P')) return std::nullopt;
    priority.remove_prefix(1);
    if (!priority.empty() && priority.front() == '+') priority.remove_prefix(1);
    if (priority.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : priority) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;  // out of range for an unsigned 8-bit number
    }
    if (value < 1 || value > 4) return std::nullopt;
    return FollowUpTag{kind, static_cast<std::uint8_t>(value), effort};
}

std::vector<FollowUp> parse_followup_lines(std::string_view message, std::string_view marker) {
    std::vector<FollowUp> entries;
    std::string upper_marker = upper_ascii(marker);
    for (const auto& raw_line : text::split(message, '\n')) {
        std::string_view line = text::trim(raw_line);
        // Lines shorter than the marker are skipped before the prefix is cut. The marker matches
        // in any ASCII case, so "subtask:" counts.
        if (line.size() < marker.size()) continue;
        if (upper_ascii(line.substr(0, marker.size())) != upper_marker) continue;
        std::string_view item = text::trim(line.substr(marker.size()));
        if (item.empty()) continue;

        FollowUp entry;
        std::string_view body = item;
        auto close = item.find(']');
        // A bracketed tag that fails to parse leaves the entry untagged, but the bracketed text is
        // still dropped from the body.
        if (item.front() == '[' && close != std::string_view::npos) {
            if (auto tag = parse_followup_tag(item.substr(1, close - 1))) {
                entry.kind = tag->kind;
                entry.priority = tag->priority;
                entry.effort = tag->effort;
            }
            body = text::trim_start(item.substr(close + 1));
        } else if (auto tagged = unbracketed_tag(item)) {
            entry.kind = tagged->first.kind;
            entry.priority = tagged->first.priority;
            entry.effort = tagged->first.effort;
            body = tagged->second;
        }

        std::string_view title = body;
        // The first separator in this list that occurs anywhere in the body wins, not the earliest
        // in the text. A body holding both an en dash and " -- " splits at " -- " even when the
        // dash comes first. With no separator, the whole body is the title and the context stays
        // empty.
        for (std::string_view separator : {std::string_view(" -- "), std::string_view(" \xE2\x80\x94 "),
                                           std::string_view(" \xE2\x80\x93 ")}) {
            auto at = body.find(separator);
            if (at == std::string_view::npos) continue;
            title = text::trim(body.substr(0, at));
            entry.context = std::string(text::trim(body.substr(at + separator.size())));
            break;
        }
        // A title holds no control characters: each becomes a space, which one_line then folds.
        std::string clean_title = text::blank_controls(title);
        // Blank titles are skipped before the limit check, so they never take one of the
        // kMaxFollowUps places. The loop stops at the first titled line past the limit.
        if (text::is_blank(clean_title)) continue;
        if (entries.size() == kMaxFollowUps) break;
        entry.title = records::one_line(clean_title, kFollowUpTitleChars);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Subtasks use the same follow-up parser with the "SUBTASK:" marker, matched in any ASCII case.
std::vector<FollowUp> subtask_lines(std::string_view message) {
    return parse_followup_lines(message, "SUBTASK:");
}

}  // namespace velto::run
