/*
 * Decides whether a task's title and body show work an unattended run cannot do, and returns the
 * first hold found, or none. A `trusted` label ends the check at once. The title and body are
 * ASCII-lowercased once, then tested in a fixed order: nested-checkout patterns, then the patterns
 * of other registered repositories, then the phrase table. The first two use plain substring
 * search; only the phrase table requires word boundaries, and it gathers every matching row
 * instead of stopping at the first.
 */
#include "tasks/intake.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include "base/text.h"

namespace velto::tasks {

namespace {

// Every phrase is lowercase because it is matched against lowercased text. Several rows share one
// need, and one row may match where a longer row also does, so the needs are deduplicated
// afterwards in intake_verdict.
constexpr std::array<HumanPowerRule, 54> rules = {{
    {"qx server.deploy", "a deploy"},
    {"qx deploy", "a deploy"},
    {"velto approve", "a deploy"},
    {"deploy to prod", "a deploy"},
    {"deploy to production", "a deploy"},
    {"deploy it", "a deploy"},
    {"deploy the", "a deploy"},
    {"run a deploy", "a deploy"},
    {"roll out", "a rollout"},
    {"rollout", "a rollout"},
    {"release to prod", "a production release"},
    {"release to production", "a production release"},
    {"ssh to", "ssh access"},
    {"ssh into", "ssh access"},
    {"over ssh", "ssh access"},
    {"scp ", "remote file copy"},
    {"on the vm", "access to a VM"},
    {"on the server", "access to a server"},
    {"on both vms", "access to a VM"},
    {"restart the service", "service control"},
    {"systemctl", "service control"},
    {"in production", "production access"},
    {"on production", "production access"},
    {"live production", "production access"},
    {"production database", "production data"},
    {"production data", "production data"},
    {"production server", "production access"},
    {"against the real", "the real service"},
    {"against the live", "the live service"},
    {"the live db", "production data"},
    {"git push", "a push (the runner pushes, the run does not)"},
    {"push to the forge", "a push to the forge"},
    {"open a pull request", "a pull request (the runner opens it after a passed run)"},
    {"open a pr", "a pull request (the runner opens it after a passed run)"},
    {"gh pr", "the GitHub CLI"},
    {"glab mr", "the GitLab CLI"},
    {"git remote", "retargeting a remote"},
    {"network access", "the network"},
    {"reach the network", "the network"},
    {"resolve over git", "the network"},
    {"clone from", "the network"},
    {"weeks of", "time to pass"},
    {"accumulated", "data to accumulate"},
    {"accumulate", "data to accumulate"},
    {"accumulates", "data to accumulate"},
    {"wait for genuine", "the real thing to happen"},
    {"wait for real", "the real thing to happen"},
    {"real outage", "a real incident"},
    {"real incident", "a real incident"},
    {"at the venue", "being somewhere"},
    {"set env", "editing this machine's environment"},
    {"set secret", "a secret on this machine"},
    {"configure env", "editing this machine's environment"},
    {"configure secret", "a secret on this machine"},
}};

// Compared against each label after ASCII lowercasing, so `Trusted` also passes.
constexpr std::string_view trusted_label = "trusted";

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The character that ends just before byte `pos`; none at the start of the text. An ill-formed sequence
// reads as U+FFFD.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
    // Without this guard, text::char_before would be asked for a character before byte 0.
    if (pos == 0) return std::nullopt;
    return text::char_before(text, pos).code;
}

// The character that starts at byte `pos`; none at the end of the text.
std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    return text::char_at(text, pos).code;
}

// Boundaries are tested only at an end whose phrase character is an ASCII letter or digit; "scp "
// ends in a space, so what follows it is never checked. Because the search resumes one byte after
// each rejected hit, a later occurrence can still match: in "rollouts, then rollout", the first
// hit fails on the following 's' and the second succeeds.
bool occurs_at_word_boundaries(std::string_view text, std::string_view phrase) {
    if (phrase.empty()) return false;
    bool test_start = is_ascii_alnum(phrase.front());
    bool test_end = is_ascii_alnum(phrase.back());
    std::size_t from = 0;
    while (true) {
        std::size_t start = text.find(phrase, from);
        if (start == std::string_view::npos) return false;
        bool start_ok = !test_start || is_boundary_char(char_before(text, start));
        bool end_ok = !test_end || is_boundary_char(char_at(text, start + phrase.size()));
        if (start_ok && end_ok) return true;
        from = start + 1;
    }
}

// Plain substring search with no boundary test, so a pattern also matches inside a longer word.
bool contains_any(std::string_view text, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return text.find(pattern) != std::string_view::npos;
    });
}

// "vendor/", "/vendor" and "vendor" all reduce to "vendor"; an entry made only of slashes becomes
// empty and is skipped by the caller.
std::string_view strip_slashes(std::string_view entry) {
    while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    return entry;
}

// The directory followed by a slash, or after "in" or "under", each with and without backticks.
std::vector<std::string> nested_patterns(std::string_view dir) {
    return {fmt::format("{}/", dir),     fmt::format("`{}`/", dir),    fmt::format("in {}", dir),
            fmt::format("in `{}`", dir), fmt::format("under {}", dir), fmt::format("under `{}`", dir)};
}

std::vector<std::string> foreign_patterns(std::string_view name) {
    return {fmt::format("~/halvorix/{}", name),      fmt::format("halvorix/{}/", name),
            fmt::format("in the `{}` repo", name),   fmt::format("in the {} repo", name),
            fmt::format("in `{}`'s ", name),         fmt::format("the `{}` repository", name),
            fmt::format("the {} repository", name),  fmt::format("lives in `{}`", name),
            fmt::format("lives in {}", name),        fmt::format("belongs in `{}`", name),
            fmt::format("belongs in {}", name),      fmt::format("against the `{}` repo", name),
            fmt::format("against the {} repo", name)};
}

}  // namespace

std::string_view intake_reason_word(IntakeReason reason) {
    switch (reason) {
        case IntakeReason::nested_content:
            return "nested-content";
        case IntakeReason::foreign_repo:
            return "foreign-repo";
        case IntakeReason::human_power:
            return "human-power";
    }
    // Reached only for a value outside the three enumerators.
    return "human-power";
}

// A view of the static table, valid for the whole program.
std::span<const HumanPowerRule> human_power_rules() {
    return rules;
}

// A character with the Unicode Alphabetic property, or any digit or number category, joins a word;
// anything else ends it. So "édeploy" does not match "deploy", while "`deploy" does. U+FFFD, read
// from an ill-formed sequence, counts as a boundary.
bool is_boundary_char(std::optional<char32_t> c) {
    if (!c) return true;
    auto code_point = static_cast<UChar32>(*c);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return false;
    switch (u_charType(code_point)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return false;
        default:
            return true;
    }
}

std::vector<std::string_view> human_power_matches(std::string_view lowered) {
    std::vector<std::string_view> needs;
    for (const auto& rule : rules)
        if (occurs_at_word_boundaries(lowered, rule.phrase)) needs.push_back(rule.need);
    return needs;
}

std::optional<IntakeHold> intake_verdict(const Task& task, std::string_view repo,
                                         std::span<const std::string> registered,
                                         std::span<const std::string> content) {
    for (const auto& label : task.labels)
        if (text::to_lower_ascii(label) == trusted_label) return std::nullopt;

    // The line feed keeps the last word of the title from running into the first word of the body.
    std::string examined = text::to_lower_ascii(fmt::format("{}\n{}", task.title, task.body));

    for (const auto& entry : content) {
        std::string dir = text::to_lower_ascii(strip_slashes(entry));
        if (dir.empty()) continue;
        // The message shows the entry exactly as configured, not the lowercased directory.
        if (contains_any(examined, nested_patterns(dir)))
            return IntakeHold{
                fmt::format("the work is in `{}/`, a nested checkout a run's clone does not contain (it is "
                            "gitignored, and the runner pushes only the work checkout) — do it by hand, or "
                            "label the task `{}` if it only mentions the path",
                            entry, trusted_label),
                IntakeReason::nested_content};
    }

    for (const auto& name : registered) {
        // The task's own repository and empty names are never foreign. Names are tested in the
        // order given, so the first name whose patterns match decides the message.
        if (name.empty() || name == repo) continue;
        if (contains_any(examined, foreign_patterns(text::to_lower_ascii(name))))
            return IntakeHold{
                fmt::format("the work is in `{}`, not `{}` — file it there (`velto task new {} …`) "
                            "or label this task `{}` to run it here anyway",
                            name, repo, name, trusted_label),
                IntakeReason::foreign_repo};
    }

    // Reached only when neither earlier check held the task.
    std::vector<std::string_view> needs = human_power_matches(examined);
    if (needs.empty()) return std::nullopt;
    // Sorting and then removing adjacent repeats collapses rows that share a need, and puts the
    // needs in alphabetical order rather than table order. For "restart the service over ssh",
    // table order gives ssh access, service control; the message reads "needs service control, ssh
    // access".
    std::sort(needs.begin(), needs.end());
    needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
    return IntakeHold{
        fmt::format("needs {} — a run has none of that; do it by hand, or label the task `{}` if "
                    "the text only mentions it",
                    fmt::join(needs, ", "), trusted_label),
        IntakeReason::human_power};
}

}  // namespace velto::tasks
