/*
 * Reads a run's transcript, a stream of JSON lines, into numbered turns and renders them as text.
 * Each complete line is parsed and routed by its "type": assistant events add text and tool calls
 * to the open turn, user events add text and pair tool results with waiting calls by id, and a
 * result event records cost and final text and closes the turn. Lines too deep or unparsable are
 * counted as stray, and a turn still open at the end is kept as unfinished if it holds anything.
 * Usage is summed separately, fully parsing only lines whose quick scan shows a result event.
 */
#include "records/transcript.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "records/json_scan.h"
#include "records/one_line.h"
#include "records/run_log.h"

namespace velto::records {

namespace {

// Lines nested deeper than this are not read: writing their values back out would recurse that deep.
constexpr std::size_t kMaxNesting = 512;

// Whether the JSON text's brackets nest deeper than the limit (strings skipped). Malformed text is left
// to the parser.
bool nests_too_deep(std::string_view text) {
    // Only brackets outside strings count, and a closer at depth zero is ignored so stray closers
    // cannot underflow; with the limit of 512, the 513th unclosed opener returns true.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote such as \" does not
            // end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Compact JSON with object members in the byte order of their names, whatever order the stream had.
void write_sorted(std::string& out, const json::Value& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string_view, const json::Value*>> members;
        members.reserve(value.size());
        for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
        // A stable sort keeps members with the same name in stream order, so repeated names still
        // give the same text.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto& [name, member] : members) {
            if (!first) out += ',';
            first = false;
            // The name is written as a JSON string value so that its quotes and control characters
            // come out escaped.
            out += json::to_compact(json::Value(std::string(name)));
            out += ':';
            write_sorted(out, *member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            write_sorted(out, element);
        }
        out += ']';
    } else {
        out += json::to_compact(value);
    }
}

std::string sorted_compact(const json::Value& value) {
    std::string out;
    write_sorted(out, value);
    return out;
}

// Gives null both for a value that is no object and for a missing name, so callers can pass any
// value and only test the pointer.
const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing or non-string member gives an empty string, so a block without a string "type" matches
// no branch and is ignored.
std::string string_member(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The content blocks of an event's message, when `message` holds a `content` array.
const json::Value* content_blocks(const json::Value& event) {
    const json::Value* message = member(event, "message");
    if (!message) return nullptr;
    const json::Value* content = member(*message, "content");
    return content && content->is_array() ? content : nullptr;
}

// Blank texts are dropped; the others are joined with an empty line between them.
void append_block_text(std::string& into, const json::Value& block) {
    const json::Value* text = member(block, "text");
    if (!text || !text->is_string()) return;
    const auto& value = text->get_ref<const std::string&>();
    if (text::is_blank(value)) return;
    if (!into.empty()) into += "\n\n";
    into += value;
}

// Null or absent gives empty text, a string is taken as is, an array joins the string "text"
// members of its elements with line feeds (other elements are dropped), and any other value
// becomes sorted compact JSON.
std::string tool_result_text(const json::Value* content) {
    if (!content || content->is_null()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        std::vector<std::string> texts;
        for (const auto& element : *content) {
            const json::Value* text = member(element, "text");
            if (text && text->is_string()) texts.push_back(text->get<std::string>());
        }
        return text::join(texts, "\n");
    }
    return sorted_compact(*content);
}

// Gives the result to the newest call with that id still waiting for one.
bool match_result(std::vector<ToolCall>& calls, std::string_view id, std::string& text, bool is_error) {
    // Searching from the back pairs results newest first: with two waiting calls both named "a",
    // the first result goes to the later call and the second to the earlier one. A call that
    // already has a result is passed over, so repeated ids pair one to one.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        if (call->id != id || call->result) continue;
        // The text is moved only on a match; on failure it is left intact, so the caller can offer
        // it to another turn.
        call->result = std::move(text);
        call->is_error = is_error;
        return true;
    }
    return false;
}

struct Reader {
    ParsedTranscript parsed;
    TranscriptTurn current;

    // Tool inputs are kept as sorted compact JSON; a call without "input" keeps an empty input.
    void assistant(const json::Value& event) {
        const json::Value* blocks = content_blocks(event);
        if (!blocks) return;
        for (const auto& block : *blocks) {
            std::string type = string_member(block, "type");
            if (type == "text") {
                append_block_text(current.assistant_text, block);
            } else if (type == "tool_use") {
                ToolCall call;
                call.id = string_member(block, "id");
                call.name = string_member(block, "name");
                if (const json::Value* input = member(block, "input")) call.input = sorted_compact(*input);
                current.calls.push_back(std::move(call));
            }
        }
    }

    void user(const json::Value& event) {
        const json::Value* blocks = content_blocks(event);
        if (!blocks) return;
        for (const auto& block : *blocks) {
            std::string type = string_member(block, "type");
            if (type == "text") {
                append_block_text(current.user_text, block);
            } else if (type == "tool_result") {
                std::string id = string_member(block, "tool_use_id");
                const json::Value* error = member(block, "is_error");
                bool is_error = error && error->is_boolean() && error->get<bool>();
                std::string text = tool_result_text(member(block, "content"));
                // A result with no waiting call in the open turn is offered to the last closed
                // turn; one that matches neither is dropped.
                if (match_result(current.calls, id, text, is_error)) continue;
                if (!parsed.turns.empty()) match_result(parsed.turns.back().calls, id, text, is_error);
            }
        }
    }

    void result(const json::Value& event) {
        const json::Value* cost = member(event, "total_cost_usd");
        if (!cost) cost = member(event, "cost_usd");
        // "cost_usd" is looked at only when "total_cost_usd" is absent, so a present but
        // non-numeric "total_cost_usd" leaves the cost unset.
        if (cost && cost->is_number()) current.cost = cost->get<double>();
        const json::Value* final_text = member(event, "result");
        if (final_text && final_text->is_string()) current.final_text = final_text->get<std::string>();
        parsed.turns.push_back(std::move(current));
        current = TranscriptTurn{};
        // The new turn's number is the closed turns plus one, capped at the largest uint32: after
        // three closed turns the next is 4.
        current.n = static_cast<std::uint32_t>(
            std::min<std::size_t>(parsed.turns.size() + 1, std::numeric_limits<std::uint32_t>::max()));
    }

    void line(std::string_view piece) {
        piece = text::trim(piece);
        if (piece.empty()) return;
        // Lines too deep or unparsable count as stray; parsed lines without a string "type", or
        // with a type not handled here, are ignored without counting.
        if (nests_too_deep(piece)) {
            ++parsed.stray;
            return;
        }
        auto event = json::parse_lossy(piece);
        if (!event) {
            ++parsed.stray;
            return;
        }
        const json::Value* type = member(*event, "type");
        if (!type || !type->is_string()) return;
        const auto& name = type->get_ref<const std::string&>();
        if (name == "assistant")
            assistant(*event);
        else if (name == "user")
            user(*event);
        else if (name == "result")
            result(*event);
    }

    // Cost alone does not keep a turn: it needs user text, assistant text, calls or a final text.
    void finish() {
        bool holds_anything = !current.user_text.empty() || !current.assistant_text.empty() ||
                              !current.calls.empty() || current.final_text;
        if (!holds_anything) return;
        current.unfinished = true;
        parsed.turns.push_back(std::move(current));
        current = TranscriptTurn{};
    }
};

// The first line of a text (without a carriage return before its line feed).
std::string_view first_line(std::string_view text) {
    // With no line feed, find gives npos and the whole text is the line; a carriage return is
    // removed only when a line feed followed it.
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

void add_usage(Usage& into, const Usage& from) {
    into.input_tokens = saturating_add(into.input_tokens, from.input_tokens);
    into.output_tokens = saturating_add(into.output_tokens, from.output_tokens);
    into.cache_read_tokens = saturating_add(into.cache_read_tokens, from.cache_read_tokens);
    into.cache_creation_tokens = saturating_add(into.cache_creation_tokens, from.cache_creation_tokens);
    into.list_usd = saturating_add(into.list_usd, from.list_usd);
}

bool usage_is_zero(const Usage& usage) {
    return usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0 &&
           usage.cache_creation_tokens == 0 && usage.list_usd == 0.0;
}

// Each piece ending in a line feed goes to the reader in order, and start moves past that feed.
ParsedTranscript parse_transcript_text(std::string_view text) {
    Reader reader;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) break;
        reader.line(text.substr(start, end - start));
        start = end + 1;
    }
    // A last piece without its line feed was still being written: it is not read, only counted.
    if (start < text.size()) ++reader.parsed.stray;
    reader.finish();
    return std::move(reader.parsed);
}

// None only when the file cannot be read; text that is not valid UTF-8 is decoded lossily instead
// of being refused.
std::optional<ParsedTranscript> parse_transcript(const fs::path& run_dir) {
    auto text = files::read_file(transcript_path(run_dir));
    if (!text) return std::nullopt;
    if (!text::is_valid_utf8(*text)) *text = text::decode_lossy(*text);
    return parse_transcript_text(*text);
}

std::string render_transcript(const ParsedTranscript& transcript) {
    std::string out;
    for (const TranscriptTurn& turn : transcript.turns) {
        // Each heading holds the turn number, the cost to four places when known and a mark for an
        // unfinished turn: turn 2 at 0.5 gives "── turn 2 · $0.5000".
        out += fmt::format("── turn {}{}{}\n", turn.n, turn.cost ? fmt::format(" · ${:.4f}", *turn.cost) : "",
                           turn.unfinished ? " · unfinished" : "");
        if (!turn.user_text.empty()) out += fmt::format("› {}\n", text::trim(turn.user_text));
        if (!turn.assistant_text.empty()) {
            out += text::trim_end(turn.assistant_text);
            out += '\n';
        }
        for (const ToolCall& call : turn.calls) {
            // Inputs are cut to one line of 120; of the results, only errors are shown, by their
            // first line cut to 160.
            out += fmt::format("  ⏺ {} {}\n", call.name, one_line(call.input, 120));
            if (call.result && call.is_error)
                out += fmt::format("    ✗ {}\n", one_line(first_line(*call.result), 160));
        }
        if (turn.final_text && !text::is_blank(*turn.final_text))
            out += fmt::format("⇒ {}\n", text::trim(*turn.final_text));
        out += '\n';
    }
    // Any stray count prints this notice, including one that came from a malformed or too-deep
    // line in the middle.
    if (transcript.stray != 0) out += "(the transcript ends mid-line — the run was killed)\n";
    return out;
}

Usage usage_from_transcript(const fs::path& transcript) {
    Usage total;
    auto text = files::read_file(transcript);
    if (!text) return total;
    if (!text::is_valid_utf8(*text)) *text = text::decode_lossy(*text);
    // A last piece without its line feed was cut short (or is still being written): it is not read.
    std::string_view rest = std::string_view(*text).substr(0, text->rfind('\n') + 1);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only a carriage return just before the line feed is removed.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A quick look at the event's type first: only result events are parsed in full.
        std::optional<scan::Event> event = scan::scan_event(line);
        // Lines whose quick scan fails, that have no type, or whose type is not "result" are
        // skipped, as are result lines that do not parse; each remaining result's usage is added
        // to the total.
        if (!event || !event->type || scan::string_value(*event->type) != "result") continue;
        auto parsed = json::parse_lossy(line);
        if (!parsed) continue;
        add_usage(total, usage_from_result(*parsed));
    }
    return total;
}

}  // namespace velto::records
