#pragma once
// One run's settings, the kinds of run, and run ids.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/descendants.h"
#include "git/forge.h"
#include "git/sync.h"
#include "run/gate_slots.h"
#include "run/ladder.h"
#include "tasks/task.h"

namespace velto::run {

__extension__ using Uint128 = unsigned __int128;

enum class RunMode { Prompt, Task, Triage, Fix, Incident };

// The name written in run records: "prompt", "task", "triage", "fix", "incident".
std::string_view run_mode_name(RunMode mode);

// Exact names only (no trimming, no case folding); "scout" is read as triage. None: not a mode.
std::optional<RunMode> parse_run_mode(std::string_view text);

struct RunSettings {
    std::string prompt;
    std::string gate;   // run with /bin/sh -c; blank means no gate
    std::string model;  // pins the ladder when not blank
    LadderConfig ladder = default_ladder_config();
    std::string claude_bin = "claude";
    // The program was chosen on the command line (`run --claude-bin`), not by VELTO_CLAUDE_BIN or its
    // default: what a run that cannot start it tells the user to change.
    bool claude_bin_given = false;
    std::vector<std::string> siblings;       // further checkouts cloned beside the work clone, "~/" allowed
    std::optional<tasks::Task> task;         // a task run's task; the run keeps it current as it saves it
    std::optional<std::string> push_remote;  // a remote URL the run branch is also pushed to
    std::optional<std::string> sync_remote;  // a remote URL the default branch is synced from first
    std::optional<std::string> run_id;       // none: the run driver allocates one
    double budget_usd = 5.0;
    std::uint64_t turn_timeout_secs = 3600;
    std::uint64_t gate_timeout_secs = 1800;
    std::shared_ptr<GateSlots> gate_slots;  // shared by the runs of one loop pass; none: no limit
    // Ends a set of the run's processes (process::end_marked_set; tests: a stand-in that leaves some alive
    // or cannot look).
    std::function<process::EndedSet(const process::MarkedSet&)> end_processes;
    std::uint32_t max_iterations = 12;
    bool sandbox = false;
    bool pr = false;
    bool auto_merge = false;
    std::optional<git::ForgeKind> host;
    RunMode mode = RunMode::Prompt;
    // The caller has seen the repository's checkout a moment ago (the loop, as it chose its repositories):
    // the driver does not ask git about it again.
    bool checkout_seen = false;
    // The checkout's configuration as it was read while the settings were settled: its remote URLs,
    // whether git found a repository there, its default-branch settings. None when it was not read.
    std::optional<git::RemoteUrls> checkout_config;
};

// The default settings; claude_bin from VELTO_CLAUDE_BIN when that is set and not blank.
RunSettings default_run_settings();

// The assistant program given the value of VELTO_CLAUDE_BIN (none when unset or not text): the value
// untrimmed when it is not blank, else "claude".
std::string claude_bin_from(const std::optional<std::string>& env_value);

// The assistant program for a --claude-bin value: the value, except that the default "claude" gives way
// to VELTO_CLAUDE_BIN when that is set and not blank.
std::string claude_binary(std::string_view flag_value);

// A fresh run id: 16 lowercase hexadecimal digits.
std::string new_run_id();

// The id made of these parts: counter ^ (pid << 32) ^ high 64 bits ^ low 64 bits of the clock's
// nanoseconds since 1970, as 16 lowercase hexadecimal digits.
std::string run_id_from(std::uint64_t counter, std::uint32_t pid, Uint128 nanos);

// Exactly 16 bytes, each 0-9 or a-f.
bool is_run_id(std::string_view text);

// The current UTC time as "2026-01-01T00:00:00Z".
std::string now_rfc3339();

}  // namespace velto::run
