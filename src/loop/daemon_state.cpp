/*
 * Reads and writes the daemon's per-day chore stamps as a JSON object in the home. A missing or
 * malformed file falls back to the empty state. Saves use an atomic write and report failure as
 * false after logging. later_stamps lets a caller merge the file's stamps with its own in-memory
 * copy, so a failed save does not make a chore run twice. oldest_age_days is a separate helper
 * that turns task creation times into whole-day ages.
 */
#include "loop/daemon_state.h"

#include <fmt/format.h>

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace velto::loop {

namespace fs = std::filesystem;

fs::path daemon_state_path(const fs::path& home) {
    return home / "daemon-state.json";
}

// Every field is written even when empty, so a saved default state round-trips through
// parse_daemon_state with the same six keys.
std::string daemon_state_text(const DaemonState& state) {
    json::Value value = json::Value::object();
    value["last_triage_day"] = state.last_triage_day;
    value["last_review_day"] = state.last_review_day;
    value["last_review_debt_day"] = state.last_review_debt_day;
    value["last_review_debt_repos"] = json::Value::array();
    for (const auto& repo : state.last_review_debt_repos) value["last_review_debt_repos"].push_back(repo);
    value["last_pathological_day"] = state.last_pathological_day;
    value["last_stale_day"] = state.last_stale_day;
    return json::to_pretty(value);
}

// Each known day key points `day` at its field and shares the one string check after the branches.
// The repos key does its own check and leaves through `continue`, as unknown keys do, so an
// unknown key of any type is accepted.
std::optional<DaemonState> parse_daemon_state(std::string_view text) {
    auto parsed = json::parse(text, true);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    DaemonState state;
    bool triage_seen = false;
    for (const auto& [key, value] : parsed->items()) {
        std::string* day = nullptr;
        if (key == "last_triage_day" || key == "last_scout_day") {
            // The older name is the same field: both at once is the field given twice.
            if (triage_seen) return std::nullopt;
            triage_seen = true;
            day = &state.last_triage_day;
        } else if (key == "last_review_day") {
            day = &state.last_review_day;
        } else if (key == "last_review_debt_day") {
            day = &state.last_review_debt_day;
        } else if (key == "last_pathological_day") {
            day = &state.last_pathological_day;
        } else if (key == "last_stale_day") {
            day = &state.last_stale_day;
        } else if (key == "last_review_debt_repos") {
            if (!value.is_array()) return std::nullopt;
            // One non-string entry rejects the whole state rather than dropping just that entry.
            for (const auto& repo : value) {
                if (!repo.is_string()) return std::nullopt;
                state.last_review_debt_repos.push_back(repo.get<std::string>());
            }
            continue;
        } else {
            continue;
        }
        if (!value.is_string()) return std::nullopt;
        *day = value.get<std::string>();
    }
    return state;
}

DaemonState load_daemon_state(const fs::path& home) {
    // A missing or unreadable state reads as a fresh one; what it held is only the days of the daily
    // chores, so at worst a chore runs once more today before the next save replaces it.
    auto text = files::read_file(daemon_state_path(home));
    if (!text) return {};
    // A file that is present but unusable gives the same empty state as a missing one, so every
    // chore counts as not yet run.
    return parse_daemon_state(*text).value_or(DaemonState{});
}

bool save_daemon_state(const DaemonState& state, const fs::path& home) {
    fs::path path = daemon_state_path(home);
    if (auto written = files::write_file_atomic(path, daemon_state_text(state)); !written) {
        log::error(
            log::target::daemon,
            fmt::format("daemon state not saved to {}: {} — this daemon remembers today's chores until the "
                        "write succeeds, but a new daemon would run them again",
                        path.string(), written.error().render()));
        return false;
    }
    return true;
}

DaemonState later_stamps(const DaemonState& a, const DaemonState& b) {
    // Zero-padded %Y-%m-%d text orders like the days it names, and the empty never-stamp sorts
    // before any day, so a plain text compare picks the later day; on a tie `a` wins.
    auto later = [](const std::string& x, const std::string& y) { return x >= y ? x : y; };
    DaemonState out;
    out.last_triage_day = later(a.last_triage_day, b.last_triage_day);
    out.last_review_day = later(a.last_review_day, b.last_review_day);
    out.last_pathological_day = later(a.last_pathological_day, b.last_pathological_day);
    out.last_stale_day = later(a.last_stale_day, b.last_stale_day);
    // The repos list is taken from the same state as its day rather than compared on its own, so
    // the pair stays consistent.
    const DaemonState& debt = a.last_review_debt_day >= b.last_review_debt_day ? a : b;
    out.last_review_debt_day = debt.last_review_debt_day;
    out.last_review_debt_repos = debt.last_review_debt_repos;
    return out;
}

std::int64_t oldest_age_days(std::span<const tasks::Task> tasks, std::int64_t start, time::TimePoint now) {
    std::int64_t oldest = start;
    for (const auto& task : tasks) {
        auto created = time::parse_rfc3339(task.created);
        if (!created) continue;
        // Integer division truncates: a task created 90000 seconds ago counts as 1 day (90000 /
        // 86400). A created time in the future gives zero or below.
        auto days = std::chrono::duration_cast<std::chrono::seconds>(now - *created).count() / 86400;
        oldest = std::max(oldest, static_cast<std::int64_t>(days));
    }
    return oldest;
}

}  // namespace velto::loop
