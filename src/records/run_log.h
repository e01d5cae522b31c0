#pragma once
// A run's log (log.txt: one time-stamped line per event) and the reading of one assistant turn's output
// stream into transcript.jsonl, the log and the turn's result.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "records/run_record.h"

namespace velto::records {

namespace fs = std::filesystem;

// The run log's and the assistant's stream's names in the run folder.
inline constexpr std::string_view kRunLogFile = "log.txt";
inline constexpr std::string_view kTranscriptFile = "transcript.jsonl";
fs::path run_log_path(const fs::path& run_dir);     // run_dir/log.txt
fs::path transcript_path(const fs::path& run_dir);  // run_dir/transcript.jsonl

// While it lives, the events a run's log emits (the lines below, and the digest of its assistant's stream)
// start with `label` and a space, so that lines of runs going side by side say whose they are. The run is
// known by its directory's name, its run id. The log file itself is the run's own and is not labelled.
struct RunLogLabel {
    std::string run_id;
    RunLogLabel(const fs::path& run_dir, std::string_view label);
    ~RunLogLabel();
    RunLogLabel(const RunLogLabel&) = delete;
    RunLogLabel& operator=(const RunLogLabel&) = delete;
};

// The label a run's events start with (with its space); empty when none is set.
std::string run_log_label(const fs::path& run_dir);

// Emits the message as an info event (after the run's label) and appends "[HH:MM:SS] {message}\n" (UTC) to
// the run's log, creating it when missing. Failures to open or write are ignored.
void append_run_log(const fs::path& run_dir, std::string_view message);

// The same as a warning event.
void append_run_warning(const fs::path& run_dir, std::string_view message);

// The whole log up to its last line feed (a last line cut short is not read); empty when it is missing,
// unreadable or not UTF-8.
std::string read_run_log(const fs::path& run_dir);

// One piece of a log being followed: the text from an offset on, at most about `limit` bytes of it.
struct LogChunk {
    std::string text;
    std::size_t next = 0;  // the offset to pass next time
    bool more = false;     // the limit left text unread: read again without waiting
};

// Reads only the part of the log from the offset on (moved back to the start of a character it falls
// inside), so following a log costs what is new, not the whole file. A character still being written at
// the end is left for the next call; bytes that are not UTF-8 are shown replaced, never sent back to the
// start. A log shorter than the offset gives empty text and its length; a missing or unreadable log gives
// empty text and the same offset.
LogChunk read_run_log_chunk(const fs::path& run_dir, std::size_t offset, std::size_t limit = 1 << 20);

// Token and list-cost totals of a result event's per-model usage.
Usage usage_from_result(const json::Value& event);

// How the reading of a turn's stream ended.
enum class StreamEnd { Ended, TimedOut };

// What a turn's result event says. A cost that is not a finite, non-negative number counts as 0.
struct TurnResult {
    double cost_usd = 0.0;
    std::string final_text;
    Usage usage;
    std::uint32_t tool_calls = 0;  // tool-use blocks of the assistant's messages
    std::string plain_output;      // the last line that was not a JSON event (cut), such as a bare error
};

// What the reading of a run's stream has noted in the run log so far. The run keeps one for all its
// turns, so each note is logged once per run.
struct StreamNotes {
    bool invalid_utf8 = false;  // a line held bytes that are not UTF-8
};

// Reads the turn's standard output line by line until it ends (or the deadline passes): every non-blank
// line goes to the transcript, assistant and user events are digested into the run log, and each result
// event overwrites `result`. A reading that stopped at its deadline can go on with another call on the
// same reader and result. Lines already read are in the files before the reader waits for more output.
// A line that is not UTF-8 is read (and kept in the transcript) with U+FFFD in place of each bad
// sequence; the first such line of a run logs a warning (once per call when no notes are given). Fails
// only when reading fails; what was read before stays handled. Memory stays flat in the stream's length.
Result<StreamEnd> read_turn_stream(
    process::LineReader& reader, const fs::path& transcript, const fs::path& run_dir, TurnResult& result,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    StreamNotes* notes = nullptr);

}  // namespace velto::records
