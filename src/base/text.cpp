#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define VELTO_TEXT_AVX2 1
#include <immintrin.h>
#else
#define VELTO_TEXT_AVX2 0
#endif

namespace velto::text {

namespace {

constexpr char32_t invalid_code_point = 0xFFFFFFFF;

unsigned char byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// The well-formed sequence starting at `pos`: its length, and how many of its bytes are present and valid
// (the maximal subpart when it is cut short or broken). `length` 0 means the lead byte itself is invalid.
struct Sequence {
    std::size_t length = 0;  // length the lead byte announces (0: not a lead byte)
    std::size_t valid = 0;   // bytes that match the well-formed pattern, from pos on
    char32_t code_point = invalid_code_point;
};

Sequence scan(std::string_view bytes, std::size_t pos) {
    unsigned char lead = byte_at(bytes, pos);
    if (lead < 0x80) return {1, 1, lead};

    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {0, 0, invalid_code_point};
    }

    std::size_t valid = 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) break;
        unsigned char b = byte_at(bytes, pos + i);
        unsigned char low = i == 1 ? second_low : 0x80;
        unsigned char high = i == 1 ? second_high : 0xBF;
        if (b < low || b > high) break;
        value = (value << 6) | (b & 0x3F);
        ++valid;
    }
    if (valid == length) return {length, valid, value};
    return {length, valid, invalid_code_point};
}

// The code point at `pos` and its length in bytes; an invalid byte counts as one unit of its own.
std::pair<char32_t, std::size_t> code_point_at(std::string_view bytes, std::size_t pos) {
    Sequence s = scan(bytes, pos);
    if (s.code_point == invalid_code_point) return {invalid_code_point, s.valid == 0 ? 1 : s.valid};
    return {s.code_point, s.length};
}

// The start of the code point that ends just before `end` (end > 0).
std::size_t previous_start(std::string_view bytes, std::size_t end) {
    std::size_t start = end - 1;
    std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && is_continuation(byte_at(bytes, start))) --start;
    auto [cp, length] = code_point_at(bytes, start);
    if (cp != invalid_code_point && start + length == end) return start;
    return end - 1;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool detail::is_valid_utf8_portable(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII (most of every log and stream) go sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (bytes.size() - pos >= 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos));
            auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
            if (high != 0) {
                pos += static_cast<std::size_t>(__builtin_ctz(high));
                break;
            }
            pos += 16;
        }
#endif
        while (bytes.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, 8);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
        if (pos == bytes.size()) break;
        // One sequence, checked in place: the lead fixes the length and the range of the second byte
        // (no overlong forms, no surrogates, nothing above U+10FFFF); the others are continuation bytes.
        unsigned char lead = byte_at(bytes, pos);
        std::size_t length = 0;
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - pos < length) return false;
        unsigned char second = byte_at(bytes, pos + 1);
        if (second < second_low || second > second_high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if ((byte_at(bytes, pos + i) & 0xC0) != 0x80) return false;
        pos += length;
    }
    return true;
}

#if VELTO_TEXT_AVX2
namespace {

// The AVX2 checker looks at every byte together with the byte before it. Each way a pair of bytes can be
// wrong is one bit below; three table lookups (the previous byte's high nibble, its low nibble, and the
// current byte's high nibble) each give the bits that byte allows, and a pair is wrong when all three share
// a bit. A continuation byte after a continuation byte is only right as the third or fourth byte of a
// sequence, which the bytes two and three back tell.
constexpr std::uint8_t too_short = 1 << 0;       // a lead byte not followed by a continuation byte
constexpr std::uint8_t too_long = 1 << 1;        // ASCII followed by a continuation byte
constexpr std::uint8_t overlong_3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;       // F4..FF 90..BF
constexpr std::uint8_t surrogate = 1 << 4;       // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;      // C0 or C1, then a continuation byte
constexpr std::uint8_t too_large_1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t overlong_4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t two_conts = 1 << 7;       // a continuation byte after a continuation byte
constexpr std::uint8_t carry = too_short | too_long | two_conts;

// By the previous byte's high nibble.
constexpr std::uint8_t previous_high_table[16] = {
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,  // 0x00..0x7F
    two_conts,
    two_conts,
    two_conts,
    two_conts,                                            // 0x80..0xBF
    too_short | overlong_2,                               // 0xC0..0xCF
    too_short,                                            // 0xD0..0xDF
    too_short | overlong_3 | surrogate,                   // 0xE0..0xEF
    too_short | too_large | too_large_1000 | overlong_4,  // 0xF0..0xFF
};

// By the previous byte's low nibble.
constexpr std::uint8_t previous_low_table[16] = {
    carry | overlong_3 | overlong_2 | overlong_4,  // x0
    carry | overlong_2,                            // x1
    carry,
    carry,
    carry | too_large,  // x4
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000 | surrogate,  // xD
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
};

// By the current byte's high nibble.
constexpr std::uint8_t current_high_table[16] = {
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,                                                                     // 0x00..0x7F
    too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,  // 0x80..0x8F
    too_long | overlong_2 | two_conts | overlong_3 | too_large,                    // 0x90..0x9F
    too_long | overlong_2 | two_conts | surrogate | too_large,                     // 0xA0..0xAF
    too_long | overlong_2 | two_conts | surrogate | too_large,                     // 0xB0..0xBF
    too_short,
    too_short,
    too_short,
    too_short,  // 0xC0..0xFF
};

// The largest byte that may stand at each place of a block that ends the text: the last byte may not open
// a sequence, the one before it may not open one of three or four bytes, and the one before that not one
// of four.
constexpr std::uint8_t last_block_limits[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF,
};

struct Avx2Checker {
    __m256i previous_high;
    __m256i previous_low;
    __m256i current_high;
    __m256i limits;
    __m256i nibble_mask;
    __m256i previous_block;       // the block checked last (zeros before the first)
    __m256i previous_unfinished;  // non-zero where that block ends inside a sequence
    __m256i errors;

    __attribute__((target("avx2"))) static __m256i table(const std::uint8_t (&values)[16]) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
    }

    __attribute__((target("avx2"))) static __m256i load(const unsigned char* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }

    __attribute__((target("avx2"))) void start() {
        previous_high = table(previous_high_table);
        previous_low = table(previous_low_table);
        current_high = table(current_high_table);
        limits = load(last_block_limits);
        nibble_mask = _mm256_set1_epi8(0x0F);
        previous_block = _mm256_setzero_si256();
        previous_unfinished = _mm256_setzero_si256();
        errors = _mm256_setzero_si256();
    }

    // The block shifted by n bytes towards its end, with the last n bytes of the previous block in front.
    template <int n>
    __attribute__((target("avx2"))) __m256i before(__m256i block) const {
        __m256i straddle = _mm256_permute2x128_si256(previous_block, block, 0x21);
        return _mm256_alignr_epi8(block, straddle, 16 - n);
    }

    __attribute__((target("avx2"))) __m256i high_nibbles(__m256i bytes) const {
        return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble_mask);
    }

    __attribute__((target("avx2"))) void check_all_of(__m256i block) {
        __m256i previous1 = before<1>(block);
        __m256i pair_errors = _mm256_and_si256(
            _mm256_and_si256(_mm256_shuffle_epi8(previous_high, high_nibbles(previous1)),
                             _mm256_shuffle_epi8(previous_low, _mm256_and_si256(previous1, nibble_mask))),
            _mm256_shuffle_epi8(current_high, high_nibbles(block)));
        // 0x80 where the byte two back opens a sequence of three or four, or the byte three back one of four.
        __m256i third = _mm256_subs_epu8(before<2>(block), _mm256_set1_epi8(0xE0 - 0x80));
        __m256i fourth = _mm256_subs_epu8(before<3>(block), _mm256_set1_epi8(0xF0 - 0x80));
        __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(-0x80));
        errors = _mm256_or_si256(errors, _mm256_xor_si256(must_continue, pair_errors));
        previous_unfinished = _mm256_subs_epu8(block, limits);
        previous_block = block;
    }

    __attribute__((target("avx2"))) void check(__m256i block) {
        if (_mm256_movemask_epi8(block) == 0) {
            // All ASCII: right when the block before it ended on a whole sequence.
            errors = _mm256_or_si256(errors, previous_unfinished);
            previous_unfinished = _mm256_setzero_si256();
            previous_block = block;
            return;
        }
        check_all_of(block);
    }
};

}  // namespace

__attribute__((target("avx2"))) bool detail::is_valid_utf8_avx2(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    Avx2Checker checker;
    checker.start();
    std::size_t pos = 0;
    for (; size - pos >= 64; pos += 64) {
        __m256i first = Avx2Checker::load(data + pos);
        __m256i second = Avx2Checker::load(data + pos + 32);
        if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0) {
            checker.errors = _mm256_or_si256(checker.errors, checker.previous_unfinished);
            checker.previous_unfinished = _mm256_setzero_si256();
            checker.previous_block = second;
            continue;
        }
        checker.check(first);
        checker.check(second);
    }
    if (size - pos >= 32) {
        checker.check(Avx2Checker::load(data + pos));
        pos += 32;
    }
    // The rest (possibly nothing) in a block padded with NUL bytes, checked in full: a sequence left open
    // at the end of the text then meets a NUL where it needs a continuation byte.
    alignas(32) unsigned char last[32] = {};
    if (size > pos) std::memcpy(last, data + pos, size - pos);
    checker.check_all_of(Avx2Checker::load(last));
    return _mm256_testz_si256(checker.errors, checker.errors) != 0;
}

bool detail::avx2_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
// Without x86 there is only the portable checker.
bool detail::is_valid_utf8_avx2(std::string_view bytes) {
    return is_valid_utf8_portable(bytes);
}

bool detail::avx2_available() {
    return false;
}
#endif

bool is_valid_utf8(std::string_view bytes) {
    // Below one block the portable checker's ASCII run is as fast and needs no padded copy.
    static const bool use_avx2 = detail::avx2_available();
    if (use_avx2 && bytes.size() >= 32) return detail::is_valid_utf8_avx2(bytes);
    return detail::is_valid_utf8_portable(bytes);
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Sequence s = scan(bytes, pos);
        if (s.code_point != invalid_code_point) {
            out.append(bytes.substr(pos, s.length));
            pos += s.length;
        } else {
            append_utf8(out, 0xFFFD);
            pos += s.valid == 0 ? 1 : s.valid;
        }
    }
    return out;
}

Char char_at(std::string_view text, std::size_t pos) {
    auto [code, length] = code_point_at(text, pos);
    if (code == invalid_code_point) return {0xFFFD, length, false};
    return {code, length, true};
}

Char char_before(std::string_view text, std::size_t pos) {
    std::size_t start = previous_start(text, pos);
    if (start + 1 == pos) {
        Char one = char_at(text, start);
        if (one.length != 1) return {0xFFFD, 1, false};
        return one;
    }
    return char_at(text, start);
}

std::size_t char_start(std::string_view text, std::size_t pos) {
    for (int i = 0; i < 3 && pos > 0 && is_continuation(byte_at(text, pos)); ++i) --pos;
    return pos;
}

std::size_t incomplete_tail(std::string_view text) {
    std::size_t lead = text.size();
    std::size_t continuations = 0;
    while (lead > 0 && continuations < 3 && is_continuation(byte_at(text, lead - 1))) {
        --lead;
        ++continuations;
    }
    if (lead == 0) return 0;
    const std::size_t needed = sequence_length(byte_at(text, lead - 1));
    return needed > continuations + 1 ? continuations + 1 : 0;
}

std::size_t char_offset(std::string_view text, std::size_t n) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (is_continuation(byte_at(text, pos))) continue;
        if (n == 0) return pos;
        --n;
    }
    return text.size();
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken)
        pos += code_point_at(text, pos).second;
    return std::string(text.substr(0, pos));
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [cp, length] = code_point_at(text, pos);
        if (!is_white_space(cp)) break;
        pos += length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = previous_start(text, end);
        auto [cp, length] = code_point_at(text, start);
        if (start + length != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
    return trim_start(text).empty();
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t count = char_count(text);
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t count = char_count(text);
    std::string out;
    if (count < width) out.append(width - count, ' ');
    out.append(text);
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    std::size_t piece_start = std::string_view::npos;
    while (pos < text.size()) {
        auto [cp, length] = code_point_at(text, pos);
        if (is_white_space(cp)) {
            if (piece_start != std::string_view::npos) {
                pieces.emplace_back(text.substr(piece_start, pos - piece_start));
                piece_start = std::string_view::npos;
            }
        } else if (piece_start == std::string_view::npos) {
            piece_start = pos;
        }
        pos += length;
    }
    if (piece_start != std::string_view::npos) pieces.emplace_back(text.substr(piece_start));
    return pieces;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string shell_word(std::string_view text) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@+:,./-_").find(c) != std::string_view::npos;
    };
    if (!text.empty() && std::ranges::all_of(text, plain)) return std::string(text);
    return shell_quote(text);
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape every style shares, or the style's own for the line breaks, tab and NUL; null when the byte
// has no short escape in the style.
const char* short_escape(char c, Quoting style) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return style == Quoting::D2 ? nullptr : "\\r";
        case '\t':
            return style == Quoting::D2 ? nullptr : "\\t";
        case '\b':
            return style == Quoting::Json || style == Quoting::TomlBasic ? "\\b" : nullptr;
        case '\f':
            return style == Quoting::Json || style == Quoting::TomlBasic ? "\\f" : nullptr;
        case '\0':
            return style == Quoting::Debug || style == Quoting::Shown ? "\\0" : nullptr;
        default:
            return nullptr;
    }
}

// \u{x}: the code point in lower-case hex, as few digits as it takes.
void append_braced_escape(std::string& out, char32_t code) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHexDigits[code & 0xF];
        code >>= 4;
    } while (code != 0);
    out += "\\u{";
    while (n > 0) out += digits[--n];
    out += '}';
}

bool is_invisible(char32_t code) {
    return code == 0xAD || reorders_or_hides(code) || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) || code == 0xFEFF;
}

// The styles that go byte by byte.
void append_quoted_bytes(std::string& out, std::string_view text, Quoting style) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F && c != '"' && c != '\\') {
            out += c;  // most bytes
        } else if (const char* escape = short_escape(c, style)) {
            out += escape;
        } else if (style == Quoting::D2 || (byte >= 0x20 && (byte != 0x7F || style == Quoting::Json))) {
            out += c;
        } else if (style == Quoting::Json) {
            out += "\\u00";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
        } else if (style == Quoting::TomlBasic) {
            out += "\\u00";
            out += static_cast<char>(std::toupper(kHexDigits[byte >> 4]));
            out += static_cast<char>(std::toupper(kHexDigits[byte & 0xF]));
        } else {
            append_braced_escape(out, byte);
        }
    }
}

// The Shown style, by character.
void append_shown(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Char c = char_at(text, i);
        const char* escape =
            c.code < 0x80 ? short_escape(static_cast<char>(c.code), Quoting::Shown) : nullptr;
        if (escape)
            out += escape;
        else if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0) || is_invisible(c.code))
            append_braced_escape(out, c.code);
        else
            out.append(text.substr(i, c.length));
        i += c.length;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, Quoting style) {
    out += '"';
    if (style == Quoting::Shown)
        append_shown(out, text);
    else
        append_quoted_bytes(out, text, style);
    out += '"';
}

std::string quoted(std::string_view text, Quoting style) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text, style);
    return out;
}

std::string inert(std::string_view text, Breaks breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
            out += text[i++];
            continue;
        }
        const Char c = char_at(text, i);
        i += c.length;
        if (!c.valid) {
            append_utf8(out, 0xFFFD);
        } else if (c.code == '\t' || (c.code == '\n' && breaks == Breaks::Keep)) {
            out += static_cast<char>(c.code);
        } else if (!unsafe_on_terminal(c.code)) {
            out.append(text.substr(i - c.length, c.length));
        } else if (const char* escape =
                       c.code < 0x80 ? short_escape(static_cast<char>(c.code), Quoting::Shown) : nullptr) {
            out += escape;
        } else {
            append_braced_escape(out, c.code);
        }
    }
    return out;
}

std::string blank_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Char c = char_at(text, i);
        if (!c.valid)
            append_utf8(out, 0xFFFD);
        else if (unsafe_on_terminal(c.code))
            out += ' ';
        else
            out.append(text.substr(i, c.length));
        i += c.length;
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower_for_ascii_needles(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (c == 0xC4 && text.substr(i, 2) == "\xC4\xB0") {
            out += "i\xCC\x87";
            i += 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
        out += text.substr(at, found - at);
        out += to;
        at = found + from.size();
    }
    out += text.substr(at);
    return out;
}

}  // namespace velto::text
