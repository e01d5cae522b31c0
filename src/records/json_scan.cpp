#include "records/json_scan.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace velto::records::scan {

namespace {

constexpr int kMaxDepth = 128;

// Bytes that end a run of plain string content: the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[c] = true;
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}();

struct Cursor {
    const char* p;
    const char* end;

    bool at_end() const { return p >= end; }
};

void skip_ws(Cursor& c) {
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t' || *c.p == '\n' || *c.p == '\r')) ++c.p;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool read_hex4(Cursor& c, std::uint32_t& out) {
    if (c.end - c.p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(c.p[i]);
        if (d < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(d);
    }
    c.p += 4;
    return true;
}

// Moves past plain string content: bytes other than the quote, the backslash and control characters.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        std::uint64_t q = w ^ (ones * '"');
        std::uint64_t b = w ^ (ones * '\\');
        std::uint64_t found = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
        if (found & highs) break;
        p += 8;
    }
#endif
    while (p < end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

bool read_unicode_escape(Cursor& c, std::uint32_t& cp);

// Reads a string starting at its opening quote; appends its content to `out` when given.
bool read_string(Cursor& c, std::string* out) {
    if (c.at_end() || *c.p != '"') return false;
    ++c.p;
    for (;;) {
        const char* start = c.p;
        c.p = skip_plain(c.p, c.end);
        if (out) out->append(start, c.p);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == '"') return true;
        if (ch != '\\') return false;  // a raw control character
        if (c.at_end()) return false;
        char esc = *c.p++;
        char plain = 0;
        switch (esc) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!read_unicode_escape(c, cp)) return false;
                if (out) text::append_utf8(*out, cp);
                continue;
            }
            default: return false;
        }
        if (out) *out += plain;
    }
}

// A \u escape after its "\u" (the cursor at the hex digits), with a surrogate pair read whole.
bool read_unicode_escape(Cursor& c, std::uint32_t& cp) {
    if (!read_hex4(c, cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return false;
        c.p += 2;
        if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
}

constexpr std::array<bool, 256> kShortEscapes = [] {
    std::array<bool, 256> escapes{};
    for (char ch : std::string_view("\"\\/bfnrt")) escapes[static_cast<unsigned char>(ch)] = true;
    return escapes;
}();

// Checks a string starting at its opening quote without keeping its content (the common case, kept lean).
bool skip_string(Cursor& c) {
    if (c.at_end() || *c.p != '"') return false;
    const char* p = c.p + 1;
    for (;;) {
        p = skip_plain(p, c.end);
        if (p >= c.end) return false;
        if (*p == '"') {
            c.p = p + 1;
            return true;
        }
        if (*p != '\\' || c.end - p < 2) return false;  // a raw control character, or a cut escape
        auto escaped = static_cast<unsigned char>(p[1]);
        if (kShortEscapes[escaped]) {
            p += 2;
            continue;
        }
        if (escaped != 'u') return false;
        c.p = p + 2;
        std::uint32_t cp = 0;
        if (!read_unicode_escape(c, cp)) return false;
        p = c.p;
    }
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool read_number(Cursor& c) {
    if (!c.at_end() && *c.p == '-') ++c.p;
    if (c.at_end()) return false;
    if (*c.p == '0') {
        ++c.p;
    } else if (is_digit(*c.p)) {
        while (c.p < c.end && is_digit(*c.p)) ++c.p;
    } else {
        return false;
    }
    if (c.p < c.end && *c.p == '.') {
        ++c.p;
        if (c.at_end() || !is_digit(*c.p)) return false;
        while (c.p < c.end && is_digit(*c.p)) ++c.p;
    }
    if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
        ++c.p;
        if (c.p < c.end && (*c.p == '+' || *c.p == '-')) ++c.p;
        if (c.at_end() || !is_digit(*c.p)) return false;
        while (c.p < c.end && is_digit(*c.p)) ++c.p;
    }
    return true;
}

bool read_literal(Cursor& c, std::string_view word) {
    if (static_cast<std::size_t>(c.end - c.p) < word.size()) return false;
    if (std::string_view(c.p, word.size()) != word) return false;
    c.p += word.size();
    return true;
}

bool skip_value(Cursor& c, int depth);

bool skip_object(Cursor& c, int depth) {
    ++c.p;  // '{'
    skip_ws(c);
    if (!c.at_end() && *c.p == '}') {
        ++c.p;
        return true;
    }
    for (;;) {
        skip_ws(c);
        if (!skip_string(c)) return false;
        skip_ws(c);
        if (c.at_end() || *c.p != ':') return false;
        ++c.p;
        skip_ws(c);
        if (!skip_value(c, depth)) return false;
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == '}') return true;
        if (ch != ',') return false;
    }
}

bool skip_array(Cursor& c, int depth) {
    ++c.p;  // '['
    skip_ws(c);
    if (!c.at_end() && *c.p == ']') {
        ++c.p;
        return true;
    }
    for (;;) {
        skip_ws(c);
        if (!skip_value(c, depth)) return false;
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == ']') return true;
        if (ch != ',') return false;
    }
}

bool skip_value(Cursor& c, int depth) {
    if (c.at_end()) return false;
    switch (*c.p) {
        case '{': return depth < kMaxDepth && skip_object(c, depth + 1);
        case '[': return depth < kMaxDepth && skip_array(c, depth + 1);
        case '"': return skip_string(c);
        case 't': return read_literal(c, "true");
        case 'f': return read_literal(c, "false");
        case 'n': return read_literal(c, "null");
        default: return read_number(c);
    }
}

Cursor cursor(std::string_view text) { return Cursor{text.data(), text.data() + text.size()}; }

// Walks an object (the cursor at its '{', `depth` its own nesting level), checking its syntax; each member's
// value is handed to `on_member` (key, cursor at the value, depth), which must read past it and say whether
// it was valid.
template <class OnMember>
bool walk_object(Cursor& c, int depth, OnMember&& on_member) {
    ++c.p;
    skip_ws(c);
    if (!c.at_end() && *c.p == '}') {
        ++c.p;
        return true;
    }
    std::string key;
    for (;;) {
        skip_ws(c);
        key.clear();
        if (!read_string(c, &key)) return false;
        skip_ws(c);
        if (c.at_end() || *c.p != ':') return false;
        ++c.p;
        skip_ws(c);
        if (!on_member(key, c, depth)) return false;
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == '}') return true;
        if (ch != ',') return false;
    }
}

template <class OnElement>
bool walk_array(Cursor& c, int depth, OnElement&& on_element) {
    ++c.p;
    skip_ws(c);
    if (!c.at_end() && *c.p == ']') {
        ++c.p;
        return true;
    }
    for (;;) {
        skip_ws(c);
        if (!on_element(c, depth)) return false;
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == ']') return true;
        if (ch != ',') return false;
    }
}

// Checks the value at the cursor and gives its text.
bool take_value(Cursor& c, int depth, std::optional<std::string_view>& out) {
    const char* start = c.p;
    if (!skip_value(c, depth)) return false;
    out = std::string_view(start, static_cast<std::size_t>(c.p - start));
    return true;
}

bool opens(const Cursor& c, char bracket, int depth) { return !c.at_end() && *c.p == bracket && depth < kMaxDepth; }

constexpr std::string_view kInputKeys[4] = {"file_path", "path", "command", "pattern"};

bool read_block(Cursor& c, int depth, Block& block) {
    if (!opens(c, '{', depth)) return skip_value(c, depth);
    return walk_object(c, depth + 1, [&](const std::string& key, Cursor& v, int d) {
        if (key == "type") {
            std::optional<std::string_view> value;
            if (!take_value(v, d, value)) return false;
            block.type = string_value(*value);
            return true;
        }
        if (key == "text") return take_value(v, d, block.text);
        if (key == "name") return take_value(v, d, block.name);
        if (key == "is_error") return take_value(v, d, block.is_error);
        if (key == "input") {
            block.has_input = true;
            for (auto& found : block.input_keys) found.reset();
            if (!opens(v, '{', d)) return skip_value(v, d);
            return walk_object(v, d + 1, [&](const std::string& input_key, Cursor& iv, int id) {
                for (std::size_t i = 0; i < 4; ++i)
                    if (input_key == kInputKeys[i]) return take_value(iv, id, block.input_keys[i]);
                return skip_value(iv, id);
            });
        }
        return skip_value(v, d);
    });
}

bool read_content(Cursor& c, int depth, std::optional<std::vector<Block>>& content) {
    content.reset();
    if (!opens(c, '[', depth)) return skip_value(c, depth);
    content.emplace();
    return walk_array(c, depth + 1, [&](Cursor& v, int d) {
        content->emplace_back();
        return read_block(v, d, content->back());
    });
}

bool read_message(Cursor& c, int depth, Event& event) {
    event.content.reset();
    if (!opens(c, '{', depth)) return skip_value(c, depth);
    return walk_object(c, depth + 1, [&](const std::string& key, Cursor& v, int d) {
        if (key == "content") return read_content(v, d, event.content);
        return skip_value(v, d);
    });
}

}  // namespace

std::optional<Event> scan_event(std::string_view line) {
    Cursor c = cursor(line);
    skip_ws(c);
    if (!opens(c, '{', 0)) return std::nullopt;
    Event event;
    bool valid = walk_object(c, 1, [&](const std::string& key, Cursor& v, int d) {
        if (key == "type") return take_value(v, d, event.type);
        if (key == "message") return read_message(v, d, event);
        return skip_value(v, d);
    });
    if (!valid) return std::nullopt;
    skip_ws(c);
    if (!c.at_end()) return std::nullopt;
    return event;
}

std::optional<std::string> object_member_string(std::string_view text, std::string_view key) {
    Cursor c = cursor(text);
    skip_ws(c);
    if (!opens(c, '{', 0)) return std::nullopt;
    std::optional<std::string> found;
    bool done = false;
    walk_object(c, 1, [&](const std::string& name, Cursor& v, int d) {
        if (name != key) return skip_value(v, d);
        done = true;
        std::string content;
        if (!v.at_end() && *v.p == '"' && read_string(v, &content)) found = std::move(content);
        return false;  // stop here: the rest is not needed
    });
    return done ? found : std::nullopt;
}

std::optional<std::string> string_value(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::nullopt;
    Cursor c = cursor(value);
    std::string out;
    if (!read_string(c, &out)) return std::nullopt;
    return out;
}

}  // namespace velto::records::scan
