#pragma once
// The daemon's memory between ticks: the UTC day on which each daily chore last ran, and the
// repositories named by the last review reminder, kept in <home>/daemon-state.json.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "tasks/task.h"

namespace velto::loop {

// A day is "%Y-%m-%d" in UTC; the empty text means never.
struct DaemonState {
    std::string last_triage_day;
    std::string last_review_day;
    std::string last_review_debt_day;
    std::vector<std::string> last_review_debt_repos;
    std::string last_pathological_day;
    std::string last_stale_day;
    bool operator==(const DaemonState&) const = default;
};

std::filesystem::path daemon_state_path(const std::filesystem::path& home);  // home/daemon-state.json

// The state as the file's text: two-space pretty JSON, the six keys in field order, no final newline.
std::string daemon_state_text(const DaemonState& state);

// The state a file's text holds; none when the text is no usable state (not JSON, a key given twice,
// text after the value, a known key of the wrong type). Unknown keys are ignored, missing ones are
// empty; the older key `last_scout_day` stands for `last_triage_day`.
std::optional<DaemonState> parse_daemon_state(std::string_view text);

// The state in the home; the default state when the file is missing or cannot be used. Never reports.
DaemonState load_daemon_state(const std::filesystem::path& home);

// Replaces the file whole (never a torn file). A failure is logged as an error and given back as false.
[[nodiscard]] bool save_daemon_state(const DaemonState& state, const std::filesystem::path& home);

// The later of two states, stamp by stamp (days compare as text), so a stamp the file lost because a
// save failed is still honoured; the review-debt repositories go with the later review-debt day.
DaemonState later_stamps(const DaemonState& a, const DaemonState& b);

// The largest of `start` and the whole days (truncated) from each task's `created` (when it parses as
// RFC 3339) to `now`.
std::int64_t oldest_age_days(std::span<const tasks::Task> tasks, std::int64_t start,
                             time::TimePoint now = time::now());

}  // namespace velto::loop
