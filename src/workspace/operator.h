#pragma once
// The operator configuration (operator.toml): what the daemon works on and what a run may do. Every
// table is read strictly (undeclared keys, a key given under both its names, wrong types and integers
// out of range are errors), every key has a default, and the program's own checks run after reading.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::workspace {

// A value that is accepted whatever it holds and never looked at; kept as compact TOML text.
struct RawValue {
    std::string text;
    bool operator==(const RawValue&) const = default;
};

struct Daemon {
    std::uint64_t interval_secs = 600;
    std::optional<std::uint32_t> max_runs_per_day;
    std::uint64_t turn_timeout_secs = 3600;
    std::optional<std::uint32_t> triage_hour_utc;  // older name: scout_hour_utc
    std::int64_t gc_days = 30;
    std::optional<RawValue> config_diff_hour_utc;
    bool operator==(const Daemon&) const = default;
};

struct Remote {
    bool push = true;
    bool sync = true;
    std::optional<RawValue> url;
    std::optional<RawValue> report;
    bool operator==(const Remote&) const = default;
};

std::vector<std::string> default_ladder_rungs();  // haiku, sonnet, opus

// Model names; an empty text means the key is not set.
struct Models {
    std::vector<std::string> ladder = default_ladder_rungs();
    std::string default_model = "sonnet";  // the key `default`
    std::string prompt;
    std::string task;
    std::string todo;
    std::string fix;
    std::string incident;
    std::string triage = "haiku";  // older name: scout
    std::string plan = "fable";
    std::string ceiling;
    std::uint32_t patience = 2;
    bool operator==(const Models&) const = default;
};

struct Loop {
    bool enabled = false;
    std::uint64_t interval_secs = 900;
    std::uint32_t max_tasks_per_pass = 1;
    std::uint32_t max_attempts = 3;
    std::uint64_t retry_after_secs = 3600;
    bool triage_when_idle = true;
    std::size_t parallel = 1;
    double cpu_high_water = 0.75;
    std::size_t gate_slots = 2;
    bool operator==(const Loop&) const = default;
};

struct Notify {
    std::uint64_t review_debt_hours = 24;
    bool operator==(const Notify&) const = default;
};

struct Proposals {
    std::vector<std::string> auto_promote_kinds;
    std::string auto_promote_max_effort = "small";
    std::uint64_t stale_days = 0;
    std::uint32_t max_open = 0;
    bool operator==(const Proposals&) const = default;
};

// One stanza [repos.<name>].
struct Repo {
    std::vector<std::string> content;
    std::optional<std::uint64_t> gate_timeout_secs;
    bool loop = false;
    bool triage = false;  // older name: scout
    std::string merge = "manual";
    std::vector<std::string> merge_kinds;
    std::vector<std::string> siblings;
    std::string gate;
    std::string model;
    std::string remote;
    std::string host;
    bool pr = false;
    std::optional<RawValue> app;
    std::optional<RawValue> ssh;
    std::optional<RawValue> logs_cmd;
    std::optional<RawValue> fix;
    std::optional<RawValue> deploy;
    std::optional<RawValue> checkout;
    std::optional<RawValue> build_cmd;
    std::optional<RawValue> deploy_cmd;
    std::optional<RawValue> clean;
    std::optional<RawValue> ci;
    std::optional<RawValue> ci_template;
    bool operator==(const Repo&) const = default;
};

struct Operator {
    Daemon daemon;
    Remote remote;  // older table name: forge
    Models models;
    Loop loop;
    Notify notify;
    Proposals proposals;
    std::map<std::string, Repo> repos;  // ascending byte order of the names
    std::optional<RawValue> sensor;
    std::optional<RawValue> ci;
    std::optional<RawValue> logs;
    std::optional<RawValue> api;
    std::optional<RawValue> plan;
    bool operator==(const Operator&) const = default;
};

Daemon default_daemon_section();
Remote default_remote_section();
Models default_models_section();
Loop default_loop_section();
Proposals default_proposals_section();
Operator default_operator();

// "small" 0, "medium" 1, "large" 2, anything else 3 (the text trimmed, compared exactly).
int effort_rank(std::string_view effort);

// Reads the text of operator.toml and applies the program's checks; the first failure is the answer.
Result<Operator> validate_operator(std::string_view text);

// Reads home/operator.toml and validates it. Nothing is ever written.
Result<Operator> load_operator(const std::filesystem::path& home);

}  // namespace velto::workspace
