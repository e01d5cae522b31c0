#pragma once
// The usage and metrics reports over every run record of the home: what the runs cost per repository
// and task, and how task runs fare per class of task (kind and effort), with the classes that keep
// climbing the model ladder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/run_record.h"

namespace velto::records {

namespace fs = std::filesystem;

struct UsageRow {
    std::vector<std::string> models;  // each once, in order of first appearance
    Usage usage;
    std::uint32_t runs = 0;
};

struct MetricsBucket {
    std::uint32_t runs = 0;
    std::uint32_t passed = 0;
    std::uint32_t exhausted = 0;
    std::uint32_t other = 0;
    std::uint32_t escalated_runs = 0;  // runs that climbed at least once
    std::uint32_t escalations = 0;
    Usage usage;
    std::map<std::string, std::uint32_t> final_models;  // the model each run ended on, counted
};

// (task kind, task effort)
using TaskClass = std::pair<std::string, std::string>;

// A token count as table text: 9999, 10k, 1000k, 1.0M.
std::string format_token_count(std::uint64_t count);

// The record's usage, or its transcript's when the record holds none.
Usage run_usage(const fs::path& runs_dir, const RunRecord& record);

// The usage report's text over every record of the home, or one repository's.
std::string usage_report(const fs::path& home, const std::optional<std::string>& repo);

// The finished task runs that have a kind, by class (ordered by kind, then effort).
std::map<TaskClass, MetricsBucket> collect_task_metrics(const fs::path& home,
                                                        const std::optional<std::string>& repo);

// The class escalates in at least half of at least 3 runs.
bool is_escalation_prone(const MetricsBucket& bucket);

// Row A (its runs and passes) is printed before row B: lower success rate first, then more runs.
bool metrics_row_before(std::uint32_t runs_a, std::uint32_t passed_a, std::uint32_t runs_b,
                        std::uint32_t passed_b);

// The metrics report's text over every record of the home, or one repository's.
std::string metrics_report(const fs::path& home, const std::optional<std::string>& repo);

// The escalation-prone classes over every repository, in class order.
std::vector<TaskClass> escalation_prone_classes(const fs::path& home);
// The same over records already listed (usage is not needed for it, so no transcript is read).
std::vector<TaskClass> escalation_prone_classes(const std::vector<RunRecord>& records);

// The unattended runs (modes task, triage, fix and incident; not prompt runs) created on the UTC day
// ("%Y-%m-%d").
std::size_t runs_started_on(const std::vector<RunRecord>& records, std::string_view day);

}  // namespace velto::records
