#include "records/json_scan.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELTO_SCAN_WIDE 1
#else
#define VELTO_SCAN_WIDE 0
#endif

#include "base/text.h"
#include "records/json_scan_detail.h"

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

// The value of each byte as a hex digit, 0xFF for the bytes that are not one.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<std::uint8_t>(d);
    for (int d = 0; d < 6; ++d) {
        values['a' + d] = static_cast<std::uint8_t>(10 + d);
        values['A' + d] = static_cast<std::uint8_t>(10 + d);
    }
    return values;
}();

[[nodiscard]] bool read_hex4(Cursor& c, std::uint32_t& out) {
    if (c.end - c.p < 4) return false;
    const std::uint32_t d0 = kHexValues[static_cast<unsigned char>(c.p[0])];
    const std::uint32_t d1 = kHexValues[static_cast<unsigned char>(c.p[1])];
    const std::uint32_t d2 = kHexValues[static_cast<unsigned char>(c.p[2])];
    const std::uint32_t d3 = kHexValues[static_cast<unsigned char>(c.p[3])];
    if ((d0 | d1 | d2 | d3) > 0xF) return false;
    out = (d0 << 12) | (d1 << 8) | (d2 << 4) | d3;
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
        __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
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

[[nodiscard]] bool read_unicode_escape(Cursor& c, std::uint32_t& cp);

// Reads a string starting at its opening quote; appends its content to `out` when given.
[[nodiscard]] bool read_string(Cursor& c, std::string* out) {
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
        if (esc == 'u') {
            std::uint32_t cp = 0;
            if (!read_unicode_escape(c, cp)) return false;
            if (out) text::append_utf8(*out, cp);
            continue;
        }
        char plain = short_escape(esc);
        if (plain == 0) return false;
        if (out) *out += plain;
    }
}

// A \u escape after its "\u" (the cursor at the hex digits), with a surrogate pair read whole. A
// surrogate without its pair is valid JSON (tools write one when they cut a string inside a character)
// and reads as U+FFFD; what follows it is then read as it stands.
[[nodiscard]] bool read_unicode_escape(Cursor& c, std::uint32_t& cp) {
    if (!read_hex4(c, cp)) return false;
    if (cp < 0xD800 || cp > 0xDFFF) return true;
    if (cp <= 0xDBFF && c.end - c.p >= 6 && c.p[0] == '\\' && c.p[1] == 'u') {
        Cursor second{c.p + 2, c.end};
        std::uint32_t low = 0;
        if (read_hex4(second, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            c.p = second.p;
            return true;
        }
    }
    cp = 0xFFFD;
    return true;
}

constexpr std::array<bool, 256> kShortEscapes = [] {
    std::array<bool, 256> escapes{};
    for (int c = 0; c < 256; ++c)
        escapes[static_cast<std::size_t>(c)] = short_escape(static_cast<char>(c)) != 0;
    return escapes;
}();

// Checks string content from `p` (just after the opening quote, or any later point that does not fall
// inside an escape) and gives one past the closing quote, or null.
const char* skip_content(const char* p, const char* end) {
    for (;;) {
        p = skip_plain(p, end);
        if (p >= end) return nullptr;
        if (*p == '"') return p + 1;
        if (*p != '\\' || end - p < 2) return nullptr;  // a raw control character, or a cut escape
        auto escaped = static_cast<unsigned char>(p[1]);
        if (kShortEscapes[escaped]) {
            p += 2;
            continue;
        }
        if (escaped != 'u') return nullptr;
        Cursor c{p + 2, end};
        std::uint32_t cp = 0;
        if (!read_unicode_escape(c, cp)) return nullptr;
        p = c.p;
    }
}

#if VELTO_SCAN_WIDE

// What one 64-byte block holds, one bit per byte (bit i for byte i).
struct BlockBits {
    std::uint64_t quote;
    std::uint64_t backslash;
    std::uint64_t control;      // bytes below 0x20
    std::uint64_t unescapable;  // bytes that may not follow a backslash: all but " \ / b f n r t u
    std::uint64_t u;
};

__attribute__((target("avx2"))) inline std::uint64_t bits_of(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32);
}

// Each byte's classes, from two tables indexed by its low and its high nibble: the byte is in a class
// when both entries have the class's bit. Bytes from 0x80 up are in none.
constexpr std::uint8_t kControl = 0x80;    // 0x00-0x1F
constexpr std::uint8_t kQuote = 0x40;      // 0x22
constexpr std::uint8_t kBackslash = 0x20;  // 0x5C
constexpr std::uint8_t kU = 0x10;          // 0x75
// Bytes that may follow a backslash, one bit per high nibble: 0x22 0x2F; 0x5C; 0x62 0x66 0x6E; 0x72 0x74
// 0x75.
constexpr std::uint8_t kEscapable = 0x0F;

struct NibbleTables {
    std::array<std::uint8_t, 16> by_low{};
    std::array<std::uint8_t, 16> by_high{};
};

constexpr NibbleTables kNibbleTables = [] {
    NibbleTables t;
    auto add = [&](unsigned byte, std::uint8_t bit) {
        t.by_low[byte & 15] |= bit;
        t.by_high[byte >> 4] |= bit;
    };
    for (auto& entry : t.by_low) entry |= kControl;
    t.by_high[0] |= kControl;
    t.by_high[1] |= kControl;
    add('"', kQuote);
    add('\\', kBackslash);
    add('u', kU);
    for (unsigned byte : {'"', '/', '\\', 'b', 'f', 'n', 'r', 't', 'u'}) {
        const unsigned high = byte >> 4;
        add(byte, static_cast<std::uint8_t>(high == 2 ? 1 : high == 5 ? 2 : high == 6 ? 4 : 8));
    }
    return t;
}();

__attribute__((target("avx2"))) inline __m256i nibble_table(const std::array<std::uint8_t, 16>& entries) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries.data())));
}

// The classes of 32 bytes.
__attribute__((target("avx2"))) inline __m256i classes_of(const char* p) {
    const __m256i by_low = nibble_table(kNibbleTables.by_low);
    const __m256i by_high = nibble_table(kNibbleTables.by_high);
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
    // A byte from 0x80 up gets 0 from the low table (the shuffle zeroes it) and from the high one.
    return _mm256_and_si256(_mm256_shuffle_epi8(by_low, bytes), _mm256_shuffle_epi8(by_high, high_nibbles));
}

__attribute__((target("avx2"))) inline BlockBits classify_block(const char* p) {
    const __m256i escapable = _mm256_set1_epi8(kEscapable);
    const __m256i low = classes_of(p);
    const __m256i high = classes_of(p + 32);
    // The mask of a class is the top bit of each byte once the class's bit is shifted there.
    BlockBits bits;
    bits.control = bits_of(low, high);
    bits.quote = bits_of(_mm256_slli_epi16(low, 1), _mm256_slli_epi16(high, 1));
    bits.backslash = bits_of(_mm256_slli_epi16(low, 2), _mm256_slli_epi16(high, 2));
    bits.u = bits_of(_mm256_slli_epi16(low, 3), _mm256_slli_epi16(high, 3));
    bits.unescapable = bits_of(_mm256_cmpeq_epi8(_mm256_and_si256(low, escapable), _mm256_setzero_si256()),
                               _mm256_cmpeq_epi8(_mm256_and_si256(high, escapable), _mm256_setzero_si256()));
    return bits;
}

// The bytes of a block that a backslash escapes. A backslash escapes the next byte unless it is itself
// escaped, so in a run of backslashes every other byte after the run's first is escaped, and so is the
// byte after the run when the run is odd. `carry` says whether the block's first byte is escaped by a run
// that ended the block before; it is updated for the next block.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
    constexpr std::uint64_t even = 0x5555555555555555ull;
    backslash &= ~carry;  // an escaped backslash escapes nothing
    const std::uint64_t follows_backslash = (backslash << 1) | carry;
    // Adding each run's first bit to the run clears the runs that start on odd bits (leaving a bit just
    // past each); runs that start on even bits stay. The sum's overflow is an odd-started run that reaches
    // the block's end with an odd length: it escapes the next block's first byte.
    const std::uint64_t odd_starts = backslash & ~even & ~follows_backslash;
    std::uint64_t even_runs = 0;
    carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
    // After an even-started run the odd bits are escaped, after an odd-started one the even bits.
    return (even ^ (even_runs << 1)) & follows_backslash;
}

__attribute__((target("avx2"))) const char* skip_string_avx2(const char* p, const char* end) {
    if (p >= end || *p != '"') return nullptr;
    ++p;
    std::uint64_t carry = 0;
    const char* checked_to =
        p;  // \u escapes before this point have been read whole (with a pair's second half)
    while (end - p >= 64) {
        const BlockBits bits = classify_block(p);
        const std::uint64_t escaped = escaped_bytes(bits.backslash, carry);
        const std::uint64_t closing = bits.quote & ~escaped;
        // Only the bytes before the closing quote count.
        const std::uint64_t inside = closing ? (closing & (~closing + 1)) - 1 : ~std::uint64_t{0};
        if ((bits.control | (escaped & bits.unescapable)) & inside) return nullptr;
        for (std::uint64_t us = escaped & bits.u & inside; us; us &= us - 1) {
            const char* at = p + __builtin_ctzll(us);
            if (at < checked_to) continue;  // the second half of a surrogate pair, read with the first
            Cursor c{at + 1, end};
            std::uint32_t cp = 0;
            if (!read_unicode_escape(c, cp)) return nullptr;
            checked_to = c.p;
        }
        if (closing) return p + __builtin_ctzll(closing) + 1;
        p += 64;
    }
    // Less than a block is left: go on byte by byte from a point outside any escape. That is past a \u
    // escape that reaches into the rest, or at the backslash whose escaped byte starts the rest.
    if (checked_to > p) return skip_content(checked_to, end);
    return skip_content(carry ? p - 1 : p, end);
}

// The first quote of whole 64-byte blocks from `p` that `closes` accepts, or null when none does.
template <class Closes>
__attribute__((target("avx2"))) const char* find_closing_quote_avx2(const char* p, const char* end,
                                                                    Closes closes) {
    const __m256i quote = _mm256_set1_epi8('"');
    for (; end - p >= 64; p += 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        for (std::uint64_t quotes = bits_of(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote));
             quotes; quotes &= quotes - 1) {
            const char* at = p + __builtin_ctzll(quotes);
            if (closes(at)) return at;
        }
    }
    return nullptr;
}

const bool kWideSkip = text::detail::avx2_available();

#endif

}  // namespace

namespace detail {

const char* skip_string_bytewise(const char* p, const char* end) {
    if (p >= end || *p != '"') return nullptr;
    return skip_content(p + 1, end);
}

const char* skip_string_wide(const char* p, const char* end) {
#if VELTO_SCAN_WIDE
    return skip_string_avx2(p, end);
#else
    return skip_string_bytewise(p, end);
#endif
}

bool has_wide_skip() {
#if VELTO_SCAN_WIDE
    return kWideSkip;
#else
    return false;
#endif
}

const char* skip_string(const char* p, const char* end) {
#if VELTO_SCAN_WIDE
    if (kWideSkip) return skip_string_avx2(p, end);
#endif
    return skip_string_bytewise(p, end);
}

const char* skip_string_unchecked(const char* p, const char* end) {
    if (p >= end || *p != '"') return nullptr;
    const char* const content = ++p;
    // A quote closes the string unless an odd run of backslashes stands right before it.
    auto closes = [content](const char* quote) {
        const char* run = quote;
        while (run > content && run[-1] == '\\') --run;
        return (quote - run) % 2 == 0;
    };
#if VELTO_SCAN_WIDE
    if (kWideSkip) {
        if (const char* closing = find_closing_quote_avx2(p, end, closes)) return closing + 1;
        p = end - (end - p) % 64;  // less than a block is left: the quotes before it did not close
    }
#endif
    for (;;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!quote) return nullptr;
        if (closes(quote)) return quote + 1;
        p = quote + 1;
    }
}

}  // namespace detail

namespace {

// Moves past a string starting at its opening quote without keeping its content (the common case, kept
// lean); checks the content too when `kChecked`.
template <bool kChecked>
[[nodiscard]] bool skip_string(Cursor& c) {
    const char* after =
        kChecked ? detail::skip_string(c.p, c.end) : detail::skip_string_unchecked(c.p, c.end);
    if (!after) return false;
    c.p = after;
    return true;
}

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

[[nodiscard]] bool read_number(Cursor& c) {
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

[[nodiscard]] bool read_literal(Cursor& c, std::string_view word) {
    if (static_cast<std::size_t>(c.end - c.p) < word.size()) return false;
    if (std::string_view(c.p, word.size()) != word) return false;
    c.p += word.size();
    return true;
}

template <bool kChecked>
[[nodiscard]] bool skip_value(Cursor& c, int depth);

// The one rule of JSON's brackets, for objects and arrays alike (the cursor at the opening bracket): white
// space, then the closing bracket at once, or items parted by commas up to it. `item` reads one item from
// the cursor (at its first byte) and says whether it was valid.
template <class Item>
[[nodiscard]] bool walk_items(Cursor& c, char closing, Item&& item) {
    ++c.p;
    skip_ws(c);
    if (!c.at_end() && *c.p == closing) {
        ++c.p;
        return true;
    }
    for (;;) {
        skip_ws(c);
        if (!item(c)) return false;
        skip_ws(c);
        if (c.at_end()) return false;
        char ch = *c.p++;
        if (ch == closing) return true;
        if (ch != ',') return false;
    }
}

// A member after its name (the cursor past the name): the colon and the value, which `value` reads.
template <class Value>
[[nodiscard]] bool member_value(Cursor& c, Value&& value) {
    skip_ws(c);
    if (c.at_end() || *c.p != ':') return false;
    ++c.p;
    skip_ws(c);
    return value(c);
}

template <bool kChecked>
[[nodiscard]] bool skip_object(Cursor& c, int depth) {
    return walk_items(c, '}', [depth](Cursor& m) {
        return skip_string<kChecked>(m) &&
               member_value(m, [depth](Cursor& v) { return skip_value<kChecked>(v, depth); });
    });
}

template <bool kChecked>
[[nodiscard]] bool skip_array(Cursor& c, int depth) {
    return walk_items(c, ']', [depth](Cursor& v) { return skip_value<kChecked>(v, depth); });
}

template <bool kChecked>
[[nodiscard]] bool skip_value(Cursor& c, int depth) {
    if (c.at_end()) return false;
    switch (*c.p) {
        case '{':
            return depth < kMaxDepth && skip_object<kChecked>(c, depth + 1);
        case '[':
            return depth < kMaxDepth && skip_array<kChecked>(c, depth + 1);
        case '"':
            return skip_string<kChecked>(c);
        case 't':
            return read_literal(c, "true");
        case 'f':
            return read_literal(c, "false");
        case 'n':
            return read_literal(c, "null");
        default:
            return read_number(c);
    }
}

Cursor cursor(std::string_view text) {
    return Cursor{text.data(), text.data() + text.size()};
}

// Walks an object (the cursor at its '{', `depth` its own nesting level), checking its syntax; each member's
// value is handed to `on_member` (key, cursor at the value, depth), which must read past it and say whether
// it was valid.
template <class OnMember>
[[nodiscard]] bool walk_object(Cursor& c, int depth, OnMember&& on_member) {
    std::string unescaped;
    return walk_items(c, '}', [&](Cursor& m) {
        // A name without escapes is used where it stands; one with escapes is read into `unescaped`.
        if (m.at_end() || *m.p != '"') return false;
        const char* name_start = m.p + 1;
        const char* name_end = skip_plain(name_start, m.end);
        std::string_view key;
        if (name_end < m.end && *name_end == '"') {
            key = std::string_view(name_start, static_cast<std::size_t>(name_end - name_start));
            m.p = name_end + 1;
        } else {
            unescaped.clear();
            if (!read_string(m, &unescaped)) return false;
            key = unescaped;
        }
        return member_value(m, [&](Cursor& v) { return on_member(key, v, depth); });
    });
}

template <class OnElement>
[[nodiscard]] bool walk_array(Cursor& c, int depth, OnElement&& on_element) {
    return walk_items(c, ']', [&](Cursor& v) { return on_element(v, depth); });
}

// Checks the value at the cursor and gives its text.
template <bool kChecked>
[[nodiscard]] bool take_value(Cursor& c, int depth, std::optional<std::string_view>& out) {
    const char* start = c.p;
    if (!skip_value<kChecked>(c, depth)) return false;
    out = std::string_view(start, static_cast<std::size_t>(c.p - start));
    return true;
}

bool opens(const Cursor& c, char bracket, int depth) {
    return !c.at_end() && *c.p == bracket && depth < kMaxDepth;
}

constexpr std::string_view kInputKeys[4] = {"file_path", "path", "command", "pattern"};

template <bool kChecked>
[[nodiscard]] bool read_block(Cursor& c, int depth, Block& block) {
    if (!opens(c, '{', depth)) return skip_value<kChecked>(c, depth);
    return walk_object(c, depth + 1, [&](std::string_view key, Cursor& v, int d) {
        if (key == "type") {
            std::optional<std::string_view> value;
            if (!take_value<kChecked>(v, d, value)) return false;
            block.type = string_value(*value);
            return true;
        }
        if (key == "text") return take_value<kChecked>(v, d, block.text);
        if (key == "name") return take_value<kChecked>(v, d, block.name);
        if (key == "is_error") return take_value<kChecked>(v, d, block.is_error);
        if (key == "input") {
            block.has_input = true;
            for (auto& found : block.input_keys) found.reset();
            if (!opens(v, '{', d)) return skip_value<kChecked>(v, d);
            return walk_object(v, d + 1, [&](std::string_view input_key, Cursor& iv, int id) {
                for (std::size_t i = 0; i < 4; ++i)
                    if (input_key == kInputKeys[i]) return take_value<kChecked>(iv, id, block.input_keys[i]);
                return skip_value<kChecked>(iv, id);
            });
        }
        return skip_value<kChecked>(v, d);
    });
}

template <bool kChecked>
[[nodiscard]] bool read_content(Cursor& c, int depth, std::optional<std::vector<Block>>& content) {
    content.reset();
    if (!opens(c, '[', depth)) return skip_value<kChecked>(c, depth);
    content.emplace();
    return walk_array(c, depth + 1, [&](Cursor& v, int d) {
        content->emplace_back();
        return read_block<kChecked>(v, d, content->back());
    });
}

template <bool kChecked>
[[nodiscard]] bool read_message(Cursor& c, int depth, Event& event) {
    event.content.reset();
    if (!opens(c, '{', depth)) return skip_value<kChecked>(c, depth);
    return walk_object(c, depth + 1, [&](std::string_view key, Cursor& v, int d) {
        if (key == "content") return read_content<kChecked>(v, d, event.content);
        return skip_value<kChecked>(v, d);
    });
}

}  // namespace

namespace {

template <bool kChecked>
std::optional<Event> read_event(std::string_view line) {
    Cursor c = cursor(line);
    skip_ws(c);
    if (!opens(c, '{', 0)) return std::nullopt;
    Event event;
    bool valid = walk_object(c, 1, [&](std::string_view key, Cursor& v, int d) {
        if (key == "type") return take_value<kChecked>(v, d, event.type);
        if (key == "message") return read_message<kChecked>(v, d, event);
        return skip_value<kChecked>(v, d);
    });
    if (!valid) return std::nullopt;
    skip_ws(c);
    if (!c.at_end()) return std::nullopt;
    return event;
}

}  // namespace

std::optional<Event> scan_event(std::string_view line) {
    return read_event<true>(line);
}

std::optional<Event> scan_event_unchecked(std::string_view line) {
    return read_event<false>(line);
}

std::optional<std::string> object_member_string(std::string_view text, std::string_view key) {
    Cursor c = cursor(text);
    skip_ws(c);
    if (!opens(c, '{', 0)) return std::nullopt;
    std::optional<std::string> found;
    bool done = false;
    // False both for text that is not JSON and for the stop at the member: `done` tells them apart.
    (void)walk_object(c, 1, [&](std::string_view name, Cursor& v, int d) {
        if (name != key) return skip_value<true>(v, d);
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
