/*
 * Text checks on a turn's results: whether git status shows only lockfile changes, a normalized
 * signature of a gate's failing lines so that turns can be compared, and whether the assistant's
 * error output names a transient network or API failure. The transient check lowercases the text
 * and matches each marker as a whole word through contains_word. None of the functions keeps state
 * between calls.
 */
#include "run/turn_checks.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "tasks/intake.h"

namespace velto::run {

namespace {

std::string collapse_digits(std::string_view text) {
    std::string out;
    bool in_digits = false;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        if (digit && !in_digits) out += '#';
        if (!digit) out += c;
        in_digits = digit;
    }
    return out;
}

// A letter or digit of any script, or an underscore: a character that would make a marker part of a
// longer word (or identifier). The edge of the text is none.
bool continues_a_word(std::optional<char32_t> c) {
    // The edge of the text (nullopt) never continues a word; an underscore is checked separately,
    // together with any character is_boundary_char rejects.
    return c && (*c == U'_' || !tasks::is_boundary_char(c));
}

}  // namespace

bool contains_word(std::string_view text, std::string_view needle) {
    // The search resumes one byte past each hit, so a later occurrence, even an overlapping one,
    // is still tested when an earlier one sits inside a word.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const std::size_t end = at + needle.size();
        std::optional<char32_t> before, after;
        // The neighbours are decoded as whole characters, not single bytes, so a multi-byte letter
        // next to the needle also blocks the match.
        if (at > 0) before = text::char_before(text, at).code;
        if (end < text.size()) after = text::char_at(text, end).code;
        if (!continues_a_word(before) && !continues_a_word(after)) return true;
    }
    return false;
}

bool only_lockfiles_changed(std::string_view porcelain) {
    static constexpr std::array kLockfiles{"Cargo.lock", "uv.lock", "package-lock.json", "Makefile.py.lock"};
    bool any = false;
    for (const auto& line : text::split(porcelain, '\n')) {
        if (text::is_blank(line)) continue;
        // Porcelain lines hold two status columns and a space before the path; a line of three
        // bytes or fewer gives an empty path, which is not a lockfile, so the result is false.
        std::string path(text::trim(line.size() > 3 ? std::string_view(line).substr(3) : std::string_view()));
        // For a rename "old -> new", only the new path is checked.
        if (auto arrow = path.rfind(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
        while (!path.empty() && path.front() == '"') path.erase(0, 1);
        while (!path.empty() && path.back() == '"') path.pop_back();
        // Only the base name is compared, so "web/package-lock.json" counts as a lockfile.
        if (auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
        bool lockfile = false;
        for (auto name : kLockfiles) lockfile = lockfile || path == name;
        if (!lockfile) return false;
        any = true;
    }
    // An empty or all-blank status returns false.
    return any;
}

std::string failure_signature(std::string_view clone_dir, std::string_view gate_output) {
    static constexpr std::array kWords{"error",   "failed",    "panicked", "fatal",   "cannot",
                                       "timeout", "timed out", "denied",   "refused", "unauthorized"};
    std::string signature;
    bool first = true;
    for (auto line : text::split(gate_output, '\n')) {
        // A CR left by CRLF output is dropped so that line endings do not change the signature.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string lowered = text::to_lower_ascii(line);
        bool failing = false;
        // Words are matched as substrings of the lowercased line, so "Errors:" and "FAILED" both
        // count.
        for (auto word : kWords) failing = failing || lowered.find(word) != std::string::npos;
        if (!failing) continue;
        std::string kept(text::trim(line));
        // The clone path is replaced before the digits are collapsed: "<clone>/a.rs:12: error"
        // becomes "<run>/a.rs:#: error" for whatever path the clone has.
        kept = text::replace_all(kept, clone_dir, "<run>");
        if (!first) signature += '\n';
        signature += collapse_digits(kept);
        first = false;
    }
    return signature;
}

bool is_transient_api_failure(std::string_view text) {
    static constexpr std::array kNeedles{"api error",
                                         "enotfound",
                                         "connection refused",
                                         "connection reset",
                                         "connection timed out",
                                         "network unreachable",
                                         "can't reach the api",
                                         "no route to host"};
    std::string lowered = text::lower_for_ascii_needles(text);
    // The first marker found as a whole word decides the result.
    for (auto needle : kNeedles)
        if (contains_word(lowered, needle)) return true;
    return false;
}

}  // namespace velto::run
