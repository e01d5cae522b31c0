#include "records/json_scan.h"

#include <array>
#include <cstdint>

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
    char peek() const { return *p; }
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

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads a string starting at its opening quote; appends its content to `out` when given.
bool read_string(Cursor& c, std::string* out) {
    if (c.at_end() || *c.p != '"') return false;
    ++c.p;
    for (;;) {
        const char* start = c.p;
        while (c.p < c.end && !kStringStops[static_cast<unsigned char>(*c.p)]) ++c.p;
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
                if (!read_hex4(c, cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return false;
                    c.p += 2;
                    if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                continue;
            }
            default: return false;
        }
        if (out) *out += plain;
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
        if (!read_string(c, nullptr)) return false;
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
        case '"': return read_string(c, nullptr);
        case 't': return read_literal(c, "true");
        case 'f': return read_literal(c, "false");
        case 'n': return read_literal(c, "null");
        default: return read_number(c);
    }
}

Cursor cursor(std::string_view text) { return Cursor{text.data(), text.data() + text.size()}; }

}  // namespace

bool is_json(std::string_view text) {
    Cursor c = cursor(text);
    skip_ws(c);
    if (!skip_value(c, 0)) return false;
    skip_ws(c);
    return c.at_end();
}

Kind kind_of(std::string_view value) {
    if (value.empty()) return Kind::Invalid;
    switch (value.front()) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f':
        case 'n': return Kind::Literal;
        default: return Kind::Number;
    }
}

bool for_each_member(std::string_view object,
                     const std::function<void(const std::string& key, std::string_view value)>& member) {
    if (kind_of(object) != Kind::Object) return false;
    Cursor c = cursor(object);
    ++c.p;
    skip_ws(c);
    if (!c.at_end() && *c.p == '}') return true;
    std::string key;
    for (;;) {
        skip_ws(c);
        key.clear();
        if (!read_string(c, &key)) return false;
        skip_ws(c);
        if (c.at_end() || *c.p != ':') return false;
        ++c.p;
        skip_ws(c);
        const char* start = c.p;
        if (!skip_value(c, 0)) return false;
        member(key, std::string_view(start, static_cast<std::size_t>(c.p - start)));
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == '}') return true;
        if (ch != ',') return false;
    }
}

bool for_each_element(std::string_view array, const std::function<void(std::string_view value)>& element) {
    if (kind_of(array) != Kind::Array) return false;
    Cursor c = cursor(array);
    ++c.p;
    skip_ws(c);
    if (!c.at_end() && *c.p == ']') return true;
    for (;;) {
        skip_ws(c);
        const char* start = c.p;
        if (!skip_value(c, 0)) return false;
        element(std::string_view(start, static_cast<std::size_t>(c.p - start)));
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == ']') return true;
        if (ch != ',') return false;
    }
}

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
    std::optional<std::string_view> found;
    for_each_member(object, [&](const std::string& name, std::string_view value) {
        if (name == key) found = value;
    });
    return found;
}

std::optional<std::string> string_value(std::string_view value) {
    if (kind_of(value) != Kind::String) return std::nullopt;
    Cursor c = cursor(value);
    std::string out;
    if (!read_string(c, &out)) return std::nullopt;
    return out;
}

}  // namespace velto::records::scan
