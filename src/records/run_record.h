#pragma once
// A run's record, kept as pretty JSON in runs/<id>/run.json, and its parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::records {

enum class RunStatus { Running, Passed, Exhausted, Failed, Cancelled, Misconfigured };

std::string_view run_status_name(RunStatus status);
std::optional<RunStatus> parse_run_status(std::string_view name);

// Token and cost totals; every field 0 when absent.
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    double list_usd = 0.0;
};

// One model turn.
struct Turn {
    std::uint32_t n = 0;  // iteration number from 1
    std::string model;
    double cost_usd = 0.0;
    bool ok = false;    // the assistant exited with status 0
    std::string gate;   // "pass" or "fail"
    std::uint32_t commits = 0;
    Usage usage;
    bool context_pressure = false;
};

// The record; fields in the order they are written.
struct RunRecord {
    std::string id;
    std::string repo;
    std::string mode;
    std::string prompt;
    std::string gate;
    std::string branch;
    std::string model;
    std::string status;  // a RunStatus name
    std::uint32_t iteration = 0;
    double cost_usd = 0.0;
    std::uint32_t commits = 0;
    bool pushed = false;
    std::string detail;
    std::string created_at;
    std::optional<std::string> ended_at;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> pid_started;
    bool remote_pushed = false;
    std::optional<std::string> pr_url;
    std::string task;
    std::string task_kind;
    std::string task_effort;
    std::uint32_t escalations = 0;
    std::uint32_t context_pressure_turns = 0;
    std::string verdict;
    std::string final_text;
    std::vector<std::string> next_filed;
    std::vector<std::string> subtasks_filed;
    Usage usage;
    std::vector<Turn> turns;
    std::optional<std::uint32_t> claude_pid;
    std::optional<std::string> claude_pid_started;
};

}  // namespace velto::records
