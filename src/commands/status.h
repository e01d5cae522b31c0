#pragma once
// `velto status`: one screen of what the operator (daemon and loop) is doing and what waits for a person.
// Read-only: it fetches nothing, starts no run and writes no file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/args.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "workspace/registry.h"

namespace velto::commands {

// The time since an RFC 3339 instant: "now" (ahead of the clock), "{}s", "{}m", "{}h" or "{}d" (whole
// units, truncated); "?" when the text does not parse.
std::string age_text(std::string_view instant, time::TimePoint now);

// "{status} {age}", with "stale" for a run still marked running whose driver is gone.
std::string run_status_word(const records::RunRecord& record, bool live, time::TimePoint now);

// "#{task} {prompt}" (prompt cut to 26 characters), or the prompt alone cut to 32.
std::string run_label(const records::RunRecord& record);

// "{id} held — {reason}", with " (+{n} more held)" when more than one task is held. `held` is not empty.
std::string held_summary(const std::vector<std::string>& held);

struct RepoSummary {
    std::string name;
    bool loop = false;
    std::size_t open = 0;
    std::size_t waiting = 0;
    std::size_t proposals = 0;
    std::size_t questions = 0;
    std::size_t stuck = 0;
    std::string last;  // run_status_word of the newest run, or "-"
    std::string next;
};

// A run in flight as the screen shows it.
struct InFlight {
    records::RunRecord record;
    bool live = false;
};

struct DaemonState {
    bool alive = false;
    std::uint32_t pid = 0;
};

// Everything the screen shows, gathered before anything is printed.
struct StatusScreen {
    std::string note;  // about operator.toml; empty when it loaded
    std::uint64_t daemon_interval_secs = 600;
    bool loop_enabled = false;
    DaemonState daemon;
    std::size_t runs_today = 0;
    std::vector<InFlight> in_flight;                          // newest first
    std::vector<RepoSummary> repos;                           // in selection order
    std::vector<std::pair<std::string, std::string>> tuning;  // (kind, effort)
    bool no_repositories = false;                             // nothing registered and nothing named
};

std::string render_status_screen(const StatusScreen& screen, time::TimePoint now);

// The repositories to show: every registered one, or the names given, each of which must be registered
// with a checkout ("no such repository `{}`").
Result<std::vector<std::string>> select_status_repos(const workspace::Workspace& workspace,
                                                     const std::vector<std::string>& names);

// Gathers the screen.
Result<StatusScreen> gather_status(const workspace::Workspace& workspace,
                                   const std::vector<std::string>& names, time::TimePoint now,
                                   const git::GitEnv& env = {});

Status status_command(const workspace::Workspace& workspace, const cli::StatusArgs& args);

}  // namespace velto::commands
