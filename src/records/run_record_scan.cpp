#include "records/run_record_scan.h"

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/text.h"
#include "records/json_scan.h"

namespace velto::records {

namespace {

struct Cursor {
    const char* p;
    const char* end;

    void skip_ws() {
        while (p < end) {
            // The indentation of a pretty record: runs of spaces, eight at a time.
            if (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (word == 0x2020202020202020ull) {
                    p += 8;
                    continue;
                }
            }
            if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') return;
            ++p;
        }
    }
    bool take(char c) {
        skip_ws();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool next_is(char c) {
        skip_ws();
        return p < end && *p == c;
    }
    bool take_word(std::string_view word) {
        skip_ws();
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
            return false;
        p += word.size();
        return true;
    }
};

// A string value. Plain content is taken as it is (it must be valid UTF-8 without control characters);
// escapes other than \u go through the stream scanner's unescaping.
bool read_string(Cursor& c, std::string& out) {
    if (!c.take('"')) return false;
    const char* start = c.p;
    bool escaped = false;
    bool high = false;
    while (c.p < c.end && *c.p != '"') {
        auto byte = static_cast<unsigned char>(*c.p);
        if (byte < 0x20) return false;
        if (byte == '\\') {
            if (c.p + 1 >= c.end || c.p[1] == 'u') return false;
            escaped = true;
            c.p += 2;
            continue;
        }
        high |= byte >= 0x80;
        ++c.p;
    }
    if (c.p >= c.end) return false;
    std::string_view content(start, static_cast<std::size_t>(c.p - start));
    ++c.p;
    if (high && !text::is_valid_utf8(content)) return false;
    if (!escaped) {
        out.assign(content);
        return true;
    }
    auto unescaped = scan::string_value(std::string_view(start - 1, content.size() + 2));
    if (!unescaped) return false;
    out = std::move(*unescaped);
    return true;
}

// A member name without escapes.
bool read_key(Cursor& c, std::string_view& out) {
    if (!c.take('"')) return false;
    const char* start = c.p;
    const void* quote = std::memchr(start, '"', static_cast<std::size_t>(c.end - start));
    if (!quote) return false;
    out = std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(quote) - start));
    for (char ch : out)
        if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
    c.p = static_cast<const char*>(quote) + 1;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A non-negative JSON integer (no sign, fraction or exponent) within [0, max].
template <class Int>
bool read_unsigned(Cursor& c, Int& out) {
    c.skip_ws();
    const char* start = c.p;
    while (c.p < c.end && is_digit(*c.p)) ++c.p;
    if (c.p == start || (*start == '0' && c.p - start > 1)) return false;
    if (c.p < c.end && (*c.p == '.' || *c.p == 'e' || *c.p == 'E')) return false;
    std::uint64_t value = 0;
    auto [stop, ec] = std::from_chars(start, c.p, value);
    if (ec != std::errc() || stop != c.p || value > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(value);
    return true;
}

// A non-negative JSON number of any form, read to the nearest double.
bool read_double(Cursor& c, double& out) {
    c.skip_ws();
    const char* start = c.p;
    const char* p = c.p;
    auto digits = [&] {
        const char* from = p;
        while (p < c.end && is_digit(*p)) ++p;
        return p - from;
    };
    std::ptrdiff_t whole = digits();
    if (whole == 0 || (*start == '0' && whole > 1)) return false;
    if (p < c.end && *p == '.') {
        ++p;
        if (digits() == 0) return false;
    }
    if (p < c.end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < c.end && (*p == '+' || *p == '-')) ++p;
        if (digits() == 0) return false;
    }
    auto [stop, ec] = std::from_chars(start, p, out);
    if (ec != std::errc() || stop != p || !std::isfinite(out)) return false;
    c.p = p;
    return true;
}

bool read_bool(Cursor& c, bool& out) {
    if (c.take_word("true")) {
        out = true;
        return true;
    }
    if (c.take_word("false")) {
        out = false;
        return true;
    }
    return false;
}

bool read_value(Cursor& c, std::string& out) { return read_string(c, out); }
bool read_value(Cursor& c, std::uint32_t& out) { return read_unsigned(c, out); }
bool read_value(Cursor& c, std::uint64_t& out) { return read_unsigned(c, out); }
bool read_value(Cursor& c, double& out) { return read_double(c, out); }
bool read_value(Cursor& c, bool& out) { return read_bool(c, out); }
bool read_value(Cursor& c, RecordedStatus& out) {
    std::string text;
    if (!read_string(c, text)) return false;
    out = recorded_status(text);
    return true;
}

template <class T>
bool read_value(Cursor& c, std::optional<T>& out) {
    if (c.take_word("null")) {
        out.reset();
        return true;
    }
    T value{};
    if (!read_value(c, value)) return false;
    out = std::move(value);
    return true;
}

// An array, each element read by `element`.
template <class F>
bool read_array(Cursor& c, F&& element) {
    if (!c.take('[')) return false;
    if (c.take(']')) return true;
    do {
        if (!element()) return false;
    } while (c.take(','));
    return c.take(']');
}

bool read_value(Cursor& c, std::vector<std::string>& out) {
    out.clear();
    return read_array(c, [&] { return read_string(c, out.emplace_back()); });
}

// An object whose members all name one of `names`, each once; `member(index)` reads a value. Gives the
// members seen.
template <std::size_t N, class F>
std::optional<std::bitset<N>> read_object(Cursor& c, const std::array<std::string_view, N>& names, F&& member) {
    std::bitset<N> seen;
    if (!c.take('{')) return std::nullopt;
    if (c.take('}')) return seen;
    std::size_t hint = 0;
    do {
        std::string_view key;
        if (!read_key(c, key) || !c.take(':')) return std::nullopt;
        std::size_t index = hint < N && names[hint] == key ? hint : 0;
        while (index < N && names[index] != key) ++index;
        if (index == N || seen[index]) return std::nullopt;
        seen[index] = true;
        hint = index + 1;
        if (!member(index)) return std::nullopt;
    } while (c.take(','));
    if (!c.take('}')) return std::nullopt;
    return seen;
}

constexpr std::array<std::string_view, 5> kUsageNames = {"input_tokens", "output_tokens", "cache_read_tokens",
                                                         "cache_creation_tokens", "list_usd"};

bool read_value(Cursor& c, Usage& out) {
    Usage usage;
    auto seen = read_object(c, kUsageNames, [&](std::size_t index) {
        switch (index) {
            case 0: return read_value(c, usage.input_tokens);
            case 1: return read_value(c, usage.output_tokens);
            case 2: return read_value(c, usage.cache_read_tokens);
            case 3: return read_value(c, usage.cache_creation_tokens);
            default: return read_value(c, usage.list_usd);
        }
    });
    if (!seen) return false;
    out = usage;
    return true;
}

constexpr std::array<std::string_view, 8> kTurnNames = {"n",    "model",   "cost_usd", "ok",
                                                        "gate", "commits", "usage",    "context_pressure"};

bool read_value(Cursor& c, Turn& out) {
    Turn turn;
    auto seen = read_object(c, kTurnNames, [&](std::size_t index) {
        switch (index) {
            case 0: return read_value(c, turn.n);
            case 1: return read_value(c, turn.model);
            case 2: return read_value(c, turn.cost_usd);
            case 3: return read_value(c, turn.ok);
            case 4: return read_value(c, turn.gate);
            case 5: return read_value(c, turn.commits);
            case 6: return read_value(c, turn.usage);
            default: return read_value(c, turn.context_pressure);
        }
    });
    if (!seen || !(*seen)[0] || !(*seen)[1]) return false;  // `n` and `model` are required
    out = std::move(turn);
    return true;
}

bool read_value(Cursor& c, std::vector<Turn>& out) {
    out.clear();
    return read_array(c, [&] { return read_value(c, out.emplace_back()); });
}

constexpr std::array<std::string_view, 32> kRecordNames = {
    "id",          "repo",          "mode",        "prompt",       "gate",        "branch",
    "model",       "status",        "iteration",   "cost_usd",     "commits",     "pushed",
    "detail",      "created_at",    "ended_at",    "pid",          "pid_started", "remote_pushed",
    "pr_url",      "task",          "task_kind",   "task_effort",  "escalations", "context_pressure_turns",
    "verdict",     "final_text",    "next_filed",  "subtasks_filed", "usage",     "turns",
    "claude_pid",  "claude_pid_started"};

// The members every record must have: id, repo, mode, prompt, gate, branch, model, status, created_at.
constexpr std::bitset<32> kRequired{0b0000'0000'0000'0000'0010'0000'1111'1111};

bool read_member(Cursor& c, RunRecord& r, std::size_t index) {
    switch (index) {
        case 0: return read_value(c, r.id);
        case 1: return read_value(c, r.repo);
        case 2: return read_value(c, r.mode);
        case 3: return read_value(c, r.prompt);
        case 4: return read_value(c, r.gate);
        case 5: return read_value(c, r.branch);
        case 6: return read_value(c, r.model);
        case 7: return read_value(c, r.status);
        case 8: return read_value(c, r.iteration);
        case 9: return read_value(c, r.cost_usd);
        case 10: return read_value(c, r.commits);
        case 11: return read_value(c, r.pushed);
        case 12: return read_value(c, r.detail);
        case 13: return read_value(c, r.created_at);
        case 14: return read_value(c, r.ended_at);
        case 15: return read_value(c, r.pid);
        case 16: return read_value(c, r.pid_started);
        case 17: return read_value(c, r.remote_pushed);
        case 18: return read_value(c, r.pr_url);
        case 19: return read_value(c, r.task);
        case 20: return read_value(c, r.task_kind);
        case 21: return read_value(c, r.task_effort);
        case 22: return read_value(c, r.escalations);
        case 23: return read_value(c, r.context_pressure_turns);
        case 24: return read_value(c, r.verdict);
        case 25: return read_value(c, r.final_text);
        case 26: return read_value(c, r.next_filed);
        case 27: return read_value(c, r.subtasks_filed);
        case 28: return read_value(c, r.usage);
        case 29: return read_value(c, r.turns);
        case 30: return read_value(c, r.claude_pid);
        default: return read_value(c, r.claude_pid_started);
    }
}

}  // namespace

std::optional<RunRecord> scan_run_record(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    RunRecord record;
    auto seen = read_object(c, kRecordNames, [&](std::size_t index) { return read_member(c, record, index); });
    if (!seen || (*seen & kRequired) != kRequired) return std::nullopt;
    c.skip_ws();
    if (c.p != c.end) return std::nullopt;
    return record;
}

}  // namespace velto::records
