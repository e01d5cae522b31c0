/*
 * Splits TOML text into line-level items: trivia (blank and comment lines, and a leading
 * byte-order mark), table headers, and key/value entries. Each item keeps its exact text, so
 * render_document gives back the input byte for byte until an item is changed. Reader is the
 * cursor every parse step advances. A key/value item records where its key ends and its value
 * begins and ends, which lets make_entry and replace_value rewrite only the value. The section
 * helpers find a table's extent by item kind alone.
 */
#include "workspace/toml_document.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::workspace::toml_doc {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Only ASCII letters, digits, '-' and '_' make up a bare key.
bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A cursor over the text. Every method leaves `pos` just past what it read.
struct Reader {
    std::string_view s;
    std::size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    // Past the end this answers '\0', so lookahead at the end of the text never matches a quote or
    // a line break.
    char peek(std::size_t ahead = 0) const { return pos + ahead < s.size() ? s[pos + ahead] : '\0'; }
    // substr clamps at the end of the text, so a test near the end simply fails rather than
    // reading past it.
    bool looking_at(std::string_view what) const { return s.substr(pos, what.size()) == what; }

    void skip_blanks() {
        while (!at_end() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    }
    // The length of the line ending at pos (0 when there is none).
    std::size_t newline_length() const {
        // A lone '\r' is not a line end, and it stays part of the line's text.
        if (peek() == '\n') return 1;
        if (peek() == '\r' && peek(1) == '\n') return 2;
        return 0;
    }
    void skip_to_line_end() {
        while (!at_end() && newline_length() == 0) ++pos;
    }
    void skip_line_end() { pos += newline_length(); }

    // Skips a string of any of the four kinds; pos must be at its opening quote.
    [[nodiscard]] bool skip_string() {
        char quote = peek();
        if (looking_at(quote == '"' ? "\"\"\"" : "'''")) {
            std::string_view delimiter = quote == '"' ? "\"\"\"" : "'''";
            pos += 3;
            while (!at_end()) {
                // In basic strings a backslash skips two characters, so an escaped quote never
                // closes the string.
                if (quote == '"' && s[pos] == '\\') {
                    pos += 2;
                    continue;
                }
                if (looking_at(delimiter)) {
                    pos += 3;
                    // Up to two quotes may stand right before the closing delimiter.
                    for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos;
                    return true;
                }
                ++pos;
            }
            return false;
        }
        ++pos;
        // Single-line strings fail at a line break or at the end of the text.
        while (!at_end() && newline_length() == 0) {
            if (quote == '"' && s[pos] == '\\') {
                pos += 2;
                continue;
            }
            if (s[pos] == quote) {
                ++pos;
                return true;
            }
            ++pos;
        }
        return false;
    }

    // Reads one key part (bare, "basic" or 'literal') and decodes it.
    std::optional<std::string> read_simple_key() {
        std::string out;
        if (peek() == '"') {
            ++pos;
            while (!at_end() && s[pos] != '"') {
                if (newline_length() != 0) return std::nullopt;
                if (s[pos] != '\\') {
                    out += s[pos++];
                    continue;
                }
                char e = peek(1);
                // Skips the backslash and the escape letter; any hex digits are read next.
                pos += 2;
                switch (e) {
                    case 'b':
                        out += '\b';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 'e':
                        out += '\x1b';
                        break;
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case 'x':
                    case 'u':
                    case 'U': {
                        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                        if (pos + digits > s.size()) return std::nullopt;
                        std::uint32_t code = 0;
                        for (std::size_t i = 0; i < digits; ++i) {
                            char h = s[pos + i];
                            code <<= 4;
                            if (h >= '0' && h <= '9')
                                code |= static_cast<std::uint32_t>(h - '0');
                            else if (h >= 'a' && h <= 'f')
                                code |= static_cast<std::uint32_t>(h - 'a' + 10);
                            else if (h >= 'A' && h <= 'F')
                                code |= static_cast<std::uint32_t>(h - 'A' + 10);
                            else
                                return std::nullopt;
                        }
                        pos += digits;
                        text::append_utf8(out, code);
                        break;
                    }
                    default:
                        return std::nullopt;
                }
            }
            if (at_end()) return std::nullopt;
            ++pos;
            return out;
        }
        if (peek() == '\'') {
            ++pos;
            // A literal key has no escapes, so the next single quote ends it.
            auto end = s.find('\'', pos);
            if (end == npos) return std::nullopt;
            out = std::string(s.substr(pos, end - pos));
            pos = end + 1;
            return out;
        }
        auto start = pos;
        while (!at_end() && is_bare_key_char(s[pos])) ++pos;
        // An empty bare key is not a key, so a line starting with a character outside the bare set
        // is unreadable.
        if (pos == start) return std::nullopt;
        return std::string(s.substr(start, pos - start));
    }

    // Reads a dotted key; `end` is set just past its last part (before any blanks that follow).
    [[nodiscard]] bool read_key_path(std::vector<std::string>& keys, std::size_t& end) {
        while (true) {
            skip_blanks();
            auto part = read_simple_key();
            if (!part) return false;
            keys.push_back(std::move(*part));
            end = pos;
            skip_blanks();
            if (peek() != '.') return true;
            ++pos;
        }
    }

    // Skips a value: a string, an array or inline table (comments and line breaks allowed inside), or a
    // scalar that runs to a comment or the end of the line.
    [[nodiscard]] bool skip_value() {
        char c = peek();
        if (c == '"' || c == '\'') return skip_string();
        if (c == '[' || c == '{') {
            // Brackets and braces share one depth count, and strings and comments are skipped, so
            // a ']' inside either does not close the value.
            int depth = 0;
            while (!at_end()) {
                char d = s[pos];
                if (d == '"' || d == '\'') {
                    if (!skip_string()) return false;
                    continue;
                }
                if (d == '#') {
                    skip_to_line_end();
                    continue;
                }
                if (d == '[' || d == '{') ++depth;
                if (d == ']' || d == '}') {
                    --depth;
                    if (depth == 0) {
                        ++pos;
                        return true;
                    }
                }
                ++pos;
            }
            return false;
        }
        auto start = pos;
        while (!at_end() && newline_length() == 0 && s[pos] != '#') ++pos;
        while (pos > start && (s[pos - 1] == ' ' || s[pos - 1] == '\t')) --pos;
        return pos > start;
    }

    // Blanks, an optional comment and the line ending (or the end of the text).
    [[nodiscard]] bool finish_line() {
        // Anything but blanks and a comment after a value or header makes the line unreadable.
        skip_blanks();
        if (peek() == '#') skip_to_line_end();
        if (at_end()) return true;
        if (newline_length() == 0) return false;
        skip_line_end();
        return true;
    }
};

// One-based: the count of '\n' before the offset, plus one.
std::size_t line_number(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

}  // namespace

Result<Document> read_document(std::string_view text) {
    auto first_newline = text.find('\n');
    // The newline style comes from the first line alone, and inserted lines use it.
    bool crlf = first_newline != npos && first_newline > 0 && text[first_newline - 1] == '\r';
    Document document{{}, crlf ? std::string("\r\n") : std::string("\n")};
    Reader r{text};
    // A byte-order mark is kept as an item of its own, ahead of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) {
        document.items.push_back(Item{ItemKind::trivia, std::string(text.substr(0, 3)), {}, false, 0, 0, 0});
        r.pos = 3;
    }
    while (!r.at_end()) {
        auto start = r.pos;
        // The error names the line where the failing item began, even when a multi-line value
        // fails further down.
        auto unreadable = [&]() {
            return fail("cannot follow line {} of this TOML text", line_number(text, start));
        };
        Item item;
        r.skip_blanks();
        // Blank and comment lines become one trivia item each, including their line ending; the
        // final line of the text may have none.
        if (r.at_end() || r.newline_length() != 0 || r.peek() == '#') {
            r.skip_to_line_end();
            r.skip_line_end();
            item.kind = ItemKind::trivia;
        } else if (r.peek() == '[') {
            item.kind = ItemKind::header;
            // A header starting with "[[" is an array-of-tables header and must close with "]]".
            item.array_header = r.peek(1) == '[';
            r.pos += item.array_header ? 2 : 1;
            std::size_t key_end = 0;
            if (!r.read_key_path(item.keys, key_end)) return unreadable();
            if (!r.looking_at(item.array_header ? "]]" : "]")) return unreadable();
            r.pos += item.array_header ? 2 : 1;
            if (!r.finish_line()) return unreadable();
        } else {
            item.kind = ItemKind::key_value;
            std::size_t key_end = 0;
            if (!r.read_key_path(item.keys, key_end)) return unreadable();
            if (r.peek() != '=') return unreadable();
            ++r.pos;
            r.skip_blanks();
            auto value_begin = r.pos;
            if (!r.skip_value()) return unreadable();
            // The offsets count from the item's start, which includes any indentation, so they
            // index straight into item.text.
            item.key_end = key_end - start;
            item.value_begin = value_begin - start;
            item.value_end = r.pos - start;
            if (!r.finish_line()) return unreadable();
        }
        // The item's text includes a trailing comment and the line end, and a multi-line array or
        // string makes one item of several lines.
        item.text = std::string(text.substr(start, r.pos - start));
        document.items.push_back(std::move(item));
    }
    return document;
}

std::string render_document(const Document& document) {
    std::string out;
    for (const auto& item : document.items) out += item.text;
    return out;
}

bool ends_line(const Item& item) {
    // A CRLF line also ends in '\n', so both styles count.
    return !item.text.empty() && item.text.back() == '\n';
}

std::size_t section_end(const Document& document, std::size_t header) {
    // A section runs to the next header of any kind or depth, so [repos.x.y] ends [repos.x].
    std::size_t i = header + 1;
    while (i < document.items.size() && document.items[i].kind != ItemKind::header) ++i;
    return i;
}

std::size_t find_header(const Document& document, const std::vector<std::string>& keys) {
    for (std::size_t i = 0; i < document.items.size(); ++i) {
        const auto& item = document.items[i];
        // Array-of-tables headers never match, and the first matching header wins.
        if (item.kind == ItemKind::header && !item.array_header && item.keys == keys) return i;
    }
    return npos;
}

std::size_t last_entry(const Document& document, std::size_t header) {
    // Answers the header itself when the section has no key_value item; comment and blank lines
    // after the last entry are not counted.
    std::size_t last = header;
    for (std::size_t i = header + 1; i < section_end(document, header); ++i)
        if (document.items[i].kind == ItemKind::key_value) last = i;
    return last;
}

Item make_entry(std::string_view indent_and_key, std::vector<std::string> keys, std::string_view value,
                std::string_view rest) {
    Item item;
    item.kind = ItemKind::key_value;
    item.keys = std::move(keys);
    item.text = fmt::format("{} = {}{}", indent_and_key, value, rest);
    item.key_end = indent_and_key.size();
    // The 3 is the " = " written between key and value. Example: "  pr" gives key_end 4 and
    // value_begin 7.
    item.value_begin = item.key_end + 3;
    item.value_end = item.value_begin + value.size();
    return item;
}

void replace_value(Item& item, std::string_view value) {
    std::string_view text = item.text;
    // Everything before the key's end and after the old value, such as a trailing comment and the
    // line end, is kept, while the separator becomes " = ". For example, "loop=true # x\n" becomes
    // "loop = false # x\n".
    item = make_entry(text.substr(0, item.key_end), item.keys, value, text.substr(item.value_end));
}

}  // namespace velto::workspace::toml_doc
