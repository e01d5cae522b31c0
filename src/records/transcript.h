#pragma once
// Reading a run's transcript.jsonl back: the assistant's events grouped into turns (what was sent, what
// the model wrote, its tool calls and their results, the closing result), the plain-text account that
// `velto transcript` prints, and the token usage summed over the result events.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_record.h"

namespace velto::records {

namespace fs = std::filesystem;

struct ToolCall {
    std::string id;
    std::string name;
    std::string input;  // compact JSON, members in byte order of their names; empty when absent
    std::optional<std::string> result;  // once a matching tool result was seen
    bool is_error = false;
    bool operator==(const ToolCall&) const = default;
};

struct TranscriptTurn {
    std::uint32_t n = 1;
    std::string user_text;       // text blocks of user events, joined by a blank line
    std::string assistant_text;  // text blocks of assistant events, joined by a blank line
    std::vector<ToolCall> calls;
    std::optional<std::string> final_text;
    std::optional<double> cost;
    bool unfinished = false;  // no result event closed the turn
    bool operator==(const TranscriptTurn&) const = default;
};

struct ParsedTranscript {
    std::vector<TranscriptTurn> turns;
    std::size_t stray = 0;  // lines that could not be read: not JSON, or a torn last line
    bool operator==(const ParsedTranscript&) const = default;
};

// Adds the four token counts and the list cost of `from` into `into`, each sum saturating.
void add_usage(Usage& into, const Usage& from);
// The four token counts are 0 and the list cost is 0.0.
bool usage_is_zero(const Usage& usage);

// Groups the events of a transcript's text into turns. Never fails: unreadable lines only count.
ParsedTranscript parse_transcript_text(std::string_view text);

// The run directory's transcript.jsonl, parsed; none when it cannot be read. Bytes that are not UTF-8
// read as U+FFFD, and so does a \u escape of a surrogate without its pair.
std::optional<ParsedTranscript> parse_transcript(const fs::path& run_dir);

// The account `velto transcript` prints, turn by turn.
std::string render_transcript(const ParsedTranscript& transcript);

// The usage of every result event in the file, summed (read as `parse_transcript` reads); zero when the
// file cannot be read.
Usage usage_from_transcript(const fs::path& transcript);

}  // namespace velto::records
