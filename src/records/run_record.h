#pragma once
// A run's record, kept as pretty JSON in runs/<id>/run.json, and its parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace velto::records {

// How a run stands: running until it ends with one of the other five. The text form is only for files
// and output: `to_text` and `parse_run_status` are the one mapping.
enum class RunStatus { Running, Passed, Exhausted, Failed, Cancelled, Misconfigured };

std::string_view to_text(RunStatus status);
// The status a text names exactly; none for any other text.
std::optional<RunStatus> parse_run_status(std::string_view text);

// A run status as a file holds it (a record's `status`, the task memory's `last_status`). Those files are
// read leniently, so a text that names no status still reads: it is kept as it was, shown and written
// back unchanged, and equals no status. The default is the empty text, which names none.
struct RecordedStatus {
    RecordedStatus() = default;
    RecordedStatus(RunStatus status) : known(status) {}  // implicit: a status is always recordable

    std::optional<RunStatus> known;  // none for a text that names no status
    std::string other;               // that text, when `known` is none

    bool operator==(const RecordedStatus&) const = default;
    bool operator==(RunStatus status) const { return known == status; }
};

std::string_view to_text(const RecordedStatus& status);
// The status a text names, or the text kept as it is.
RecordedStatus recorded_status(std::string_view text);

namespace fs = std::filesystem;

// Token and cost totals; every field 0 when absent.
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    double list_usd = 0.0;
    bool operator==(const Usage&) const = default;
};

// Sums kept in a record (costs, tokens) saturate at the largest value their type holds: a record never
// holds a wrapped count, nor an infinite cost that would be written as null and refused when read back.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
double saturating_add(double a, double b);  // of two finite values: finite

// One model turn.
struct Turn {
    std::uint32_t n = 0;  // iteration number from 1
    std::string model;
    double cost_usd = 0.0;
    bool ok = false;   // the assistant exited with status 0
    std::string gate;  // "pass" or "fail"
    std::uint32_t commits = 0;
    Usage usage;
    bool context_pressure = false;
    bool operator==(const Turn&) const = default;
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
    RecordedStatus status;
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
    // Start marks (process::start_mark) beside the start texts: unlike the texts, a wall-clock step leaves
    // them alone. Records written before they were kept have none.
    std::optional<std::string> pid_start_mark;
    std::optional<std::string> claude_pid_start_mark;
    // The gate process of the run while a gate runs (it leads its own process group), kept as the
    // assistant's is, so that the sweep can end a gate that outlived its driver.
    std::optional<std::uint32_t> gate_pid;
    std::optional<std::string> gate_pid_started;
    std::optional<std::string> gate_pid_start_mark;
    bool operator==(const RunRecord&) const = default;
};

// Whether the run made commits that reached no branch outside its clone (neither the checkout nor the
// remote took them): the clone then holds the only copy of that work.
bool work_unpushed(const RunRecord& record);

// Whether the run failed without its assistant ever having started: it reached its first turn, but no
// assistant process was started and no turn taken (the program could not be run). Nothing was tried, so
// the run counts no attempt of its task.
bool failed_before_the_assistant_ran(const RunRecord& record);

// A fresh record: the given values, branch "velto", status "running", created now, naming the current
// process and its start text. `mode` is the run mode's name ("task", "prompt", ..., or "plan").
RunRecord new_run_record(std::string_view id, std::string_view repo, std::string_view mode,
                         std::string_view prompt, std::string_view gate, std::string_view model);

// The record as the pretty JSON text of run.json (no trailing line feed).
std::string render_run_record(const RunRecord& record);

// Reads a record from JSON text: an object (members in any order, unknown members skipped, a repeated
// member an error) or an array of the field values in order. A \u escape of a surrogate without its pair
// reads as U+FFFD.
Result<RunRecord> parse_run_record(std::string_view text);

// Replaces run.json in the run directory through a temporary file beside it and a rename. The directory
// must exist. Errors: "writing {temp}" or "renaming {temp} to {run.json}" over the system's message.
Status write_run_record(const RunRecord& record, const fs::path& run_dir);

// Reads a record from the text of a run.json into `record`, which must hold a default record: true, with
// the record read_run_record gives, when the text is valid UTF-8 and reads; false (the record then holding
// whatever had been read) otherwise. For listings, which want no messages.
[[nodiscard]] bool read_run_record_text(std::string_view text, RunRecord& record);

// Reads run.json of the run directory. A file that cannot be read (or is not UTF-8) is
// "reading {path}: ..."; a record that does not parse is the reader's message alone.
Result<RunRecord> read_run_record(const fs::path& run_dir);

// The process's start mark (process::start_mark); none where the system gives none.
std::optional<std::string> process_start_mark(std::uint32_t pid);

// The process's start as `ps -o lstart= -p <pid>` prints it under TZ=UTC and LC_ALL=C, trimmed: read from
// /proc where the system has it, else from ps; none when the process is not there or ps prints nothing.
std::optional<std::string> process_start_time(std::uint32_t pid);

// The record's own path: run_dir/run.json.
// The run record's name in the run folder.
inline constexpr std::string_view kRunRecordFile = "run.json";
fs::path run_record_path(const fs::path& run_dir);

}  // namespace velto::records

// Statuses format as their text.
template <>
struct fmt::formatter<velto::records::RunStatus> : fmt::formatter<std::string_view> {
    auto format(velto::records::RunStatus status, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velto::records::to_text(status), ctx);
    }
};
template <>
struct fmt::formatter<velto::records::RecordedStatus> : fmt::formatter<std::string_view> {
    auto format(const velto::records::RecordedStatus& status, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velto::records::to_text(status), ctx);
    }
};
