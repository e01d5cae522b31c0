/*
 * Writes JSON values as text with its own writer, parses text through the ordered nlohmann model,
 * and can retry refused text after rewriting lone surrogate escapes. to_pretty and to_compact both
 * run the recursive write_value, which dispatches on the value's type: it recurses into arrays and
 * objects with a nesting level that sets the indent, sends strings and member names through
 * write_string, and sends doubles through format_float. parse can track member names per open
 * object through a parser callback, turning a repeat into an error. parse_lossy calls parse, then
 * replace_lone_surrogates, then parse once more.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::json {

namespace {

void write_escaped_valid(std::string& out, std::string_view text) {
    text::append_quoted(out, text, text::Quoting::Json);
}

// Texts are written as UTF-8; bytes that are not UTF-8 are replaced rather than passed on.
void write_string(std::string& out, std::string_view text) {
    if (text::is_valid_utf8(text))
        write_escaped_valid(out, text);
    else
        write_escaped_valid(out, text::decode_lossy(text));
}

void write_indent(std::string& out, int level) {
    // Two spaces per level, so level 3 gives six spaces.
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_value(std::string& out, const Value& value, bool pretty, int level) {
    switch (value.type()) {
        case Value::value_t::null:
        // A discarded value is written like null, so every value type has some output.
        case Value::value_t::discarded:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            out += fmt::format("{}", value.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out += fmt::format("{}", value.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            out += format_float(value.get<double>());
            return;
        case Value::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Value::value_t::binary: {
            // Raw bytes have no JSON form of their own; they are written as a list of numbers.
            Value bytes = Value::array();
            for (std::uint8_t b : value.get_binary()) bytes.push_back(b);
            write_value(out, bytes, pretty, level);
            return;
        }
        case Value::value_t::array: {
            // Empty containers are written as "[]" with no line break, even in the pretty layout.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            // A comma goes before each element but the first. When pretty, each element sits on
            // its own line one level deeper, and the bracket returns to the container's level:
            // [1,2] becomes "[\n  1,\n  2\n]".
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (pretty) {
                    out += '\n';
                    write_indent(out, level + 1);
                }
                write_value(out, element, pretty, level + 1);
            }
            if (pretty) {
                out += '\n';
                write_indent(out, level);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (pretty) {
                    out += '\n';
                    write_indent(out, level + 1);
                }
                write_string(out, key);
                // Pretty output puts a space after the colon; compact output does not.
                out += pretty ? ": " : ":";
                write_value(out, member, pretty, level + 1);
            }
            if (pretty) {
                out += '\n';
                write_indent(out, level);
            }
            out += '}';
            return;
        }
    }
}

// Thrown out of the parser callback so parsing stops at the first repeated name; parse catches it
// and names the member.
struct DuplicateMember {
    std::string name;
};

// The parser's message without the library's "[json.exception.…] " tag.
std::string parser_message(const char* what) {
    std::string_view message = what;
    // Only a leading bracketed tag ending in "] " is cut: "[json.exception.parse_error.101] parse
    // error at ..." becomes "parse error at ...". A message without that tag is kept whole.
    if (message.starts_with("[")) {
        auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

}  // namespace

std::string format_float(double number) {
    // JSON has no form for NaN or infinities, so they become null. Zero keeps its sign.
    if (!std::isfinite(number)) return "null";
    if (number == 0) return std::signbit(number) ? "-0.0" : "0.0";

    // The shortest digits that read back as the same double, in scientific form: "-d.ddde+XX".
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest round-trip digits. For 1234.5
    // that is "1.2345e+03": digits "12345", exponent 3, length 5, kk 4, k -1.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));

    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // The value is digits × 10^k, and 10^(kk-1) <= value < 10^kk.
    int length = static_cast<int>(digits.size());
    int kk = exponent + 1;
    int k = kk - length;

    // Whole numbers up to 16 digits are padded with zeros and ".0". For 100 ("1e+02"), kk is 3 and
    // k is 2, giving "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string to_pretty(const Value& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

std::string to_compact(const Value& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

Result<Value> parse(std::string_view text, bool reject_duplicates) {
    try {
        // Without the check the parse runs with no callback, and the last of any repeated members
        // is kept.
        if (!reject_duplicates) return Value::parse(text.begin(), text.end());

        // The member names seen so far in each object being read, innermost last.
        std::vector<std::unordered_set<std::string>> open_objects;
        // Each object gets its own name set, pushed at its start and popped at its end. The same
        // name may therefore appear in sibling or nested objects. Returning true keeps every
        // value.
        Value::parser_callback_t check = [&open_objects](int, Value::parse_event_t event, Value& parsed) {
            switch (event) {
                case Value::parse_event_t::object_start:
                    open_objects.emplace_back();
                    break;
                case Value::parse_event_t::key: {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if (!open_objects.back().insert(name).second) throw DuplicateMember{name};
                    break;
                }
                case Value::parse_event_t::object_end:
                    open_objects.pop_back();
                    break;
                default:
                    break;
            }
            return true;
        };
        return Value::parse(text.begin(), text.end(), check);
    } catch (const DuplicateMember& duplicate) {
        return fail("duplicate field `{}`", duplicate.name);
    } catch (const Value::exception& e) {
        return fail(parser_message(e.what()));
    }
}

namespace {

// The value of four hex digits at `at`, or none.
std::optional<unsigned> hex4_at(std::string_view text, std::size_t at) {
    // Needs four bytes from `at` and accepts hex digits in either case: "00e9" gives 0xE9.
    if (text.size() < at + 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    // Backslashes stand only inside strings in JSON, and there each one escapes the byte after it, so the
    // escapes are found by taking the text's backslashes in pairs with the byte that follows them.
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    std::size_t i = text.find('\\');
    // A backslash that is the text's last byte ends the scan.
    while (i != std::string_view::npos && i + 1 < text.size()) {
        std::size_t next = i + 2;
        if (text[i + 1] == 'u') {
            if (std::optional<unsigned> unit = hex4_at(text, i + 2)) {
                next = i + 6;
                bool lone = is_low_surrogate(*unit);
                if (is_high_surrogate(*unit)) {
                    std::optional<unsigned> low;
                    if (text.substr(next, 2) == "\\u") low = hex4_at(text, next + 2);
                    if (low && is_low_surrogate(*low))
                        next += 6;  // a pair, kept whole
                    else
                        lone = true;
                }
                if (lone) {
                    out.append(text.substr(copied, i - copied));
                    out += "\\ufffd";
                    copied = next;
                    replaced = true;
                }
            }
        }
        i = text.find('\\', next);
    }
    // None when nothing was replaced, so parse_lossy does not parse the same text twice.
    if (!replaced) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

Result<Value> parse_lossy(std::string_view text) {
    Result<Value> parsed = parse(text);
    if (parsed) return parsed;
    if (std::optional<std::string> replaced = replace_lone_surrogates(text)) {
        if (Result<Value> again = parse(*replaced)) return again;
    }
    // Both the first failure and a failed retry return the error about the unchanged text.
    return parsed;
}

}  // namespace velto::json
