#include "records/run_record_scan.h"

#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "records/json_scan.h"
#include "records/run_record_fields.h"

namespace velto::records {

namespace {

// Listing a runs directory reads thousands of these records, so the reader walks the text with a bare
// cursor: member names are matched against the name expected next, strings are looked at eight bytes at a
// time, and values are written straight into the record.

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// The high bit of each byte of the word that is a quote, a backslash, a control character or not ASCII.
// A marked byte may be a false alarm only above a byte that is rightly marked, so the lowest mark is sound.
std::uint64_t string_stops(std::uint64_t word) {
    std::uint64_t quote = word ^ (kOnes * '"');
    std::uint64_t backslash = word ^ (kOnes * '\\');
    std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                          ((word - kOnes * 0x20) & ~word) | word;
    return found & kHighs;
}

constexpr bool kWordScan = std::endian::native == std::endian::little;

bool is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

struct Cursor {
    const char* p;
    const char* end;

    void skip_ws() {
        while (p < end) {
            char c = *p;
            if (static_cast<unsigned char>(c) > ' ') return;
            if (c == ' ' && kWordScan && end - p >= 8) {
                // The indentation of a pretty record: a run of spaces, eight bytes at a time; the first
                // byte that is no space is the lowest one that differs.
                std::uint64_t others = load8(p) ^ (kOnes * ' ');
                p += others ? std::countr_zero(others) / 8 : 8;
                continue;
            }
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p;
        }
    }
    [[nodiscard]] bool take(char c) {
        skip_ws();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // The word, after white space; the text after it is left for the caller to judge.
    template <std::size_t N>
    [[nodiscard]] bool take_word(const char (&word)[N]) {
        skip_ws();
        constexpr std::size_t size = N - 1;
        if (static_cast<std::size_t>(end - p) < size || std::memcmp(p, word, size) != 0) return false;
        p += size;
        return true;
    }
};

// ---- strings ----

// A string's raw content, between its quotes, with the cursor past the closing quote. Content must be
// valid UTF-8 without control characters; \u escapes are declined; other escapes are only stepped over.
struct RawString {
    std::string_view content;
    bool escaped = false;
};

[[nodiscard]] bool read_raw_string(Cursor& c, RawString& out) {
    if (!c.take('"')) return false;
    const char* start = c.p;
    const char* p = c.p;
    const char* end = c.end;
    bool escaped = false;
    bool high = false;
    for (;;) {
        if constexpr (kWordScan) {
            while (end - p >= 8) {
                std::uint64_t stops = string_stops(load8(p));
                if (stops) {
                    p += std::countr_zero(stops) / 8;
                    break;
                }
                p += 8;
            }
        }
        if (p >= end) return false;
        auto byte = static_cast<unsigned char>(*p);
        if (byte == '"') break;
        if (byte < 0x20) return false;
        if (byte == '\\') {
            if (p + 1 >= end || p[1] == 'u') return false;
            escaped = true;
            p += 2;
            continue;
        }
        high |= byte >= 0x80;
        ++p;
    }
    std::string_view content(start, static_cast<std::size_t>(p - start));
    c.p = p + 1;
    if (high && !text::is_valid_utf8(content)) return false;
    out.content = content;
    out.escaped = escaped;
    return true;
}

// The content with its escapes (none of them \u) replaced; false for an escape JSON does not have.
[[nodiscard]] bool unescape(std::string_view content, std::string& out) {
    out.clear();
    out.reserve(content.size());
    const char* p = content.data();
    const char* end = p + content.size();
    while (p < end) {
        const char* backslash = p;
        while (backslash < end && *backslash != '\\') ++backslash;
        out.append(p, backslash);
        if (backslash == end) break;
        const char plain =
            scan::short_escape(backslash[1]);  // the raw reader saw a character after every backslash
        if (plain == 0) return false;
        out += plain;
        p = backslash + 2;
    }
    return true;
}

[[nodiscard]] bool read_string(Cursor& c, std::string& out) {
    RawString raw;
    if (!read_raw_string(c, raw)) return false;
    if (!raw.escaped) {
        out.assign(raw.content);
        return true;
    }
    return unescape(raw.content, out);
}

// ---- numbers ----

// A non-negative JSON integer (no sign, fraction or exponent) within [0, max].
template <class Int>
[[nodiscard]] bool read_unsigned(Cursor& c, Int& out) {
    c.skip_ws();
    const char* p = c.p;
    const char* start = p;
    // Nineteen digits always fit in 64 bits; only a twentieth can overflow.
    const char* sure = c.end - p > 19 ? p + 19 : c.end;
    std::uint64_t value = 0;
    while (p < sure && is_digit(*p)) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    bool overflow = false;
    while (p < c.end && is_digit(*p)) {
        overflow |= __builtin_mul_overflow(value, 10u, &value);
        overflow |= __builtin_add_overflow(value, static_cast<unsigned>(*p - '0'), &value);
        ++p;
    }
    if (p == start || (*start == '0' && p - start > 1)) return false;
    if (p < c.end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    if (overflow || value > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(value);
    c.p = p;
    return true;
}

// Powers of ten a double holds exactly.
constexpr std::array<double, 23> kExactPowers = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A non-negative JSON number of any form, read to the nearest double.
[[nodiscard]] bool read_double(Cursor& c, double& out) {
    c.skip_ws();
    const char* start = c.p;
    const char* p = c.p;
    const char* end = c.end;
    // The digits as one integer, while it stays exact, and the power of ten that scales it.
    std::uint64_t mantissa = 0;
    int digits_kept = 0;
    bool exact = true;
    auto take_digit = [&](char d) {
        if (mantissa == 0 && d == '0') return;  // leading zeros add nothing
        if (digits_kept == 19) {
            exact = false;
            return;
        }
        mantissa = mantissa * 10 + static_cast<unsigned>(d - '0');
        ++digits_kept;
    };
    while (p < end && is_digit(*p)) take_digit(*p++);
    std::ptrdiff_t whole = p - start;
    if (whole == 0 || (*start == '0' && whole > 1)) return false;
    int scale = 0;
    if (p < end && *p == '.') {
        ++p;
        const char* fraction = p;
        while (p < end && is_digit(*p)) {
            take_digit(*p++);
            --scale;
        }
        if (p == fraction) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        const char* exponent = p;
        int power = 0;
        while (p < end && is_digit(*p)) {
            if (power < 10000) power = power * 10 + (*p - '0');
            ++p;
        }
        if (p == exponent) return false;
        if (power >= 10000) exact = false;
        scale += negative ? -power : power;
    }
    // Both operands exact and one rounding: the nearest double, as the general reader gives it.
    if (exact && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        auto m = static_cast<double>(mantissa);
        out = scale >= 0 ? m * kExactPowers[static_cast<std::size_t>(scale)]
                         : m / kExactPowers[static_cast<std::size_t>(-scale)];
        c.p = p;
        return true;
    }
    auto [stop, ec] = std::from_chars(start, p, out);
    if (ec != std::errc() || stop != p || !std::isfinite(out)) return false;
    c.p = p;
    return true;
}

// ---- values ----

[[nodiscard]] bool read_bool(Cursor& c, bool& out) {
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

[[nodiscard]] bool read_value(Cursor& c, std::string& out) {
    return read_string(c, out);
}
[[nodiscard]] bool read_value(Cursor& c, std::uint32_t& out) {
    return read_unsigned(c, out);
}
[[nodiscard]] bool read_value(Cursor& c, std::uint64_t& out) {
    return read_unsigned(c, out);
}
[[nodiscard]] bool read_value(Cursor& c, double& out) {
    return read_double(c, out);
}
[[nodiscard]] bool read_value(Cursor& c, bool& out) {
    return read_bool(c, out);
}
[[nodiscard]] bool read_value(Cursor& c, RecordedStatus& out) {
    RawString raw;
    if (!read_raw_string(c, raw)) return false;
    if (!raw.escaped) {
        out = recorded_status(raw.content);
        return true;
    }
    std::string text;
    if (!unescape(raw.content, text)) return false;
    out = recorded_status(text);
    return true;
}

template <class T>
[[nodiscard]] bool read_value(Cursor& c, std::optional<T>& out) {
    if (c.take_word("null")) {
        out.reset();
        return true;
    }
    return read_value(c, out.emplace());
}

// An array, each element read by `element`.
template <class F>
[[nodiscard]] bool read_array(Cursor& c, F&& element) {
    if (!c.take('[')) return false;
    if (c.take(']')) return true;
    do {
        if (!element()) return false;
    } while (c.take(','));
    return c.take(']');
}

[[nodiscard]] bool read_value(Cursor& c, std::vector<std::string>& out) {
    out.clear();
    return read_array(c, [&] { return read_string(c, out.emplace_back()); });
}

// ---- objects ----

// Whether the n bytes at a and b are the same.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8)
        if (load8(a) != load8(b)) return false;
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

// A member name as the matcher keeps it: the name, and its bytes as whole words (as a little-endian load
// of the text would give them), zero after its end.
struct Name {
    std::string_view text;
    std::array<std::uint64_t, 3> words{};
};

template <std::size_t N>
constexpr std::array<Name, N> matcher_names(const std::array<std::string_view, N>& texts) {
    std::array<Name, N> names{};
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i].size() >= 24) throw "a member name longer than the matcher's words";
        names[i].text = texts[i];
        for (std::size_t b = 0; b < texts[i].size(); ++b)
            names[i].words[b / 8] |= std::uint64_t{static_cast<unsigned char>(texts[i][b])} << (8 * (b % 8));
    }
    return names;
}

// Whether the member name at the cursor (past its opening quote) is `name`, closing quote and all.
bool name_here(const Cursor& c, const Name& name) {
    std::size_t size = name.text.size();
    if constexpr (kWordScan) {
        if (c.end - c.p >= 24) {
            if (c.p[size] != '"') return false;
            std::uint64_t differ = 0;
            for (std::size_t word = 0; word * 8 < size; ++word) {
                std::size_t left = size - word * 8;
                std::uint64_t mask = left >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * left)) - 1;
                differ |= (load8(c.p + word * 8) ^ name.words[word]) & mask;
            }
            return differ == 0;
        }
    }
    return static_cast<std::size_t>(c.end - c.p) > size && c.p[size] == '"' &&
           same_bytes(c.p, name.text.data(), size);
}

// The index in `names` of the member name at the cursor (past its opening quote), with the cursor then
// past the closing quote; N when the name is none of them or has an escape or a control character. The
// name at `hint` is tried first: members usually come in the order they are written.
template <std::size_t N>
std::size_t read_name(Cursor& c, const std::array<Name, N>& names, std::size_t hint) {
    if (hint < N && name_here(c, names[hint])) {
        c.p += names[hint].text.size() + 1;
        return hint;
    }
    const char* quote = c.p;
    while (quote < c.end && *quote != '"') {
        if (*quote == '\\' || static_cast<unsigned char>(*quote) < 0x20) return N;
        ++quote;
    }
    if (quote == c.end) return N;
    auto size = static_cast<std::size_t>(quote - c.p);
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index].text.size() == size && same_bytes(c.p, names[index].text.data(), size)) {
            c.p = quote + 1;
            return index;
        }
    }
    return N;
}

// An object whose members all name one of `names`, each once; `member(index)` reads a value. Gives the
// members seen, or none.
template <std::size_t N, class F>
std::optional<std::bitset<N>> read_object(Cursor& c, const std::array<Name, N>& names, F&& member) {
    std::bitset<N> seen;
    if (!c.take('{')) return std::nullopt;
    if (c.take('}')) return seen;
    std::size_t hint = 0;
    do {
        if (!c.take('"')) return std::nullopt;
        std::size_t index = read_name(c, names, hint);
        if (index == N || seen[index] || !c.take(':')) return std::nullopt;
        seen[index] = true;
        hint = index + 1;
        if (!member(index)) return std::nullopt;
    } while (c.take(','));
    if (!c.take('}')) return std::nullopt;
    return seen;
}

// ---- structs, from the field tables ----

[[nodiscard]] bool read_value(Cursor& c, Usage& usage);
[[nodiscard]] bool read_value(Cursor& c, Turn& turn);
[[nodiscard]] bool read_value(Cursor& c, std::vector<Turn>& out);

// What the scanner knows of a struct with a field table: the names to match, the fields that must be
// present, and one reader per field, in the table's order.
template <class S, std::size_t N>
struct StructReader {
    std::array<Name, N> names;
    std::bitset<N> required;
    std::array<bool (*)(Cursor&, S&), N> read;
};

template <class S, const auto& kTable, std::size_t... I>
constexpr StructReader<S, sizeof...(I)> struct_reader(std::index_sequence<I...>) {
    constexpr std::size_t N = sizeof...(I);
    StructReader<S, N> reader{matcher_names<N>(fields::field_names_of(kTable)), {}, {[](Cursor& c, S& s) {
                                  return read_value(c, s.*(std::get<I>(kTable).place));
                              }...}};
    const auto required = fields::field_required_of(kTable);
    for (std::size_t i = 0; i < N; ++i) reader.required[i] = required[i];
    return reader;
}

template <class S, const auto& kTable>
const auto& reader_of() {
    static const auto reader = struct_reader<S, kTable>(
        std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(kTable)>>>{});
    return reader;
}

// Reads into a struct that holds its defaults; a member left out keeps its default.
template <class S, const auto& kTable>
[[nodiscard]] bool read_struct(Cursor& c, S& out) {
    const auto& reader = reader_of<S, kTable>();
    auto seen = read_object(c, reader.names, [&](std::size_t index) { return reader.read[index](c, out); });
    return seen && (*seen & reader.required) == reader.required;
}

[[nodiscard]] bool read_value(Cursor& c, Usage& usage) {
    return read_struct<Usage, fields::kUsageTable>(c, usage);
}

[[nodiscard]] bool read_value(Cursor& c, Turn& turn) {
    return read_struct<Turn, fields::kTurnTable>(c, turn);
}

[[nodiscard]] bool read_value(Cursor& c, std::vector<Turn>& out) {
    out.clear();
    return read_array(c, [&] { return read_value(c, out.emplace_back()); });
}

}  // namespace

[[nodiscard]] bool scan_run_record(std::string_view text, RunRecord& record) {
    Cursor c{text.data(), text.data() + text.size()};
    if (!read_struct<RunRecord, fields::kRecordTable>(c, record)) return false;
    c.skip_ws();
    return c.p == c.end;
}

std::optional<RunRecord> scan_run_record(std::string_view text) {
    std::optional<RunRecord> record(std::in_place);
    if (!scan_run_record(text, *record)) record.reset();
    return record;
}

}  // namespace velto::records
