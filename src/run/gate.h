#pragma once
// The gate: the shell command whose exit status decides when a run is done. Runs it with its slot and
// time limit, bounds its output, and tells a failure of the machine's environment from one of the code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "run/gate_slots.h"

namespace velto::run {

struct RunContext;

struct GateOutcome {
    bool passed = false;
    std::string output;
    process::KeeperEnd keeper;  // what the gate's keeper said at its end (none: it had none)
};

// Characters of gate output kept.
inline constexpr std::size_t kGateOutputChars = 8000;
// The shortest time limit a gate gets, in seconds.
inline constexpr std::uint64_t kGateMinTimeoutSecs = 30;

// Called with the gate's own pid once it has started.
using GateStarted = std::function<void(std::uint32_t pid)>;

// Runs the run's gate in its clone (settings.gate, settings.gate_timeout_secs, settings.gate_slots).
// Never fails: every problem is a failing outcome.
GateOutcome run_gate(const RunContext& context, const GateStarted& started = {});

// The time limit of a gate configured with `timeout_secs`: never below 30 seconds.
std::chrono::seconds gate_time_limit(std::uint64_t timeout_secs);

// The same with its inputs spelled out. The gate runs as `/bin/sh -c <gate>` under a keeper of its own
// (else in its own process group); when `limit` expires everything it started is killed. A slot of `slots`
// (when given) is taken first, however long that takes, and held until the gate has ended. `env` edits the
// gate's environment (the run's marker).
GateOutcome run_gate_command(std::string_view gate, std::chrono::milliseconds limit, GateSlots* slots,
                             const std::filesystem::path& clone_dir, const GateStarted& started = {},
                             const std::vector<process::EnvEdit>& env = {});

// The last 8000 characters of the text.
std::string keep_tail(std::string_view text);

// The output line showing that the gate fails on the environment rather than the code, trimmed; none
// when no line does.
std::optional<std::string> classify_env_failure(std::string_view gate, const std::filesystem::path& clone_dir,
                                                std::string_view output);

// Whether the gate command looks like it runs tests.
bool gate_runs_tests(std::string_view gate);

// The given cargo features that the gate never enables, sorted, each once.
std::vector<std::string> gate_cargo_features(std::string_view gate, const std::vector<std::string>& features);

}  // namespace velto::run
