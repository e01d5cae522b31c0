#include "tasks/plain_front_matter.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "tasks/task_fields.h"

namespace velto::tasks {

namespace {

// The length of the UTF-8 character at the start of `text` when it is one YAML allows unescaped in a
// scalar on one line: no control characters, no line or paragraph separators, no byte order mark, no
// non-characters. Zero otherwise.
std::size_t printable_char(std::string_view text) {
    const text::Char c = text::char_at(text, 0);
    if (!c.valid) return 0;
    const char32_t code = c.code;
    if (code < 0x80) return code >= 0x20 && code != 0x7f ? 1 : 0;
    if (code < 0xa0) return 0;  // C1 controls, NEL among them
    if (code == 0x2028 || code == 0x2029 || code == 0xfeff) return 0;
    if (code == 0xfffe || code == 0xffff) return 0;
    return c.length;
}

// A plain scalar that YAML reads as exactly this text in a block mapping's value or sequence item.
bool is_simple_plain(std::string_view value) {
    if (value.empty()) return false;
    static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(value.front()) != std::string_view::npos || value.front() == ' ') return false;
    if (value.back() == ' ') return false;
    for (std::size_t i = 0; i < value.size();) {
        char c = value[i];
        if (c == ':' && (i + 1 == value.size() || value[i + 1] == ' ')) return false;
        if (c == '#' && value[i - 1] == ' ') return false;  // i > 0: '#' cannot come first
        std::size_t length = printable_char(value.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

enum class Style { Plain, Quoted };

struct Scalar {
    std::string text;
    Style style = Style::Plain;
};

// The scalar a value's text on one line holds: plain, or single-quoted with nothing after the quote.
std::optional<Scalar> read_scalar(std::string_view value) {
    if (value.empty() || value.front() != '\'') {
        if (!is_simple_plain(value)) return std::nullopt;
        return Scalar{std::string(value), Style::Plain};
    }
    Scalar out{std::string(), Style::Quoted};
    std::size_t i = 1;
    for (;;) {
        if (i >= value.size()) return std::nullopt;  // the quote goes on to another line
        if (value[i] == '\'') {
            if (i + 1 < value.size() && value[i + 1] == '\'') {
                out.text += '\'';
                i += 2;
                continue;
            }
            if (i + 1 != value.size()) return std::nullopt;  // something after the closing quote
            return out;
        }
        std::size_t length = printable_char(value.substr(i));
        if (length == 0) return std::nullopt;
        out.text.append(value.substr(i, length));
        i += length;
    }
}

// A plain decimal integer within [0, max].
std::optional<std::uint64_t> plain_number(const Scalar& scalar, std::uint64_t max) {
    if (scalar.style != Style::Plain) return std::nullopt;
    const std::string& text = scalar.text;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    if (value > max) return std::nullopt;
    return value;
}

struct Lines {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    std::string_view peek() const {
        std::size_t end = text.find('\n', at);
        return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    }
    std::string_view next() {
        std::string_view line = peek();
        at += line.size() + 1;
        return line;
    }
};

// Reads one field from the rest of its line (nothing when the colon ends it) and, for a list, the item
// lines that follow. False when the value is not of the everyday shape or not what the field takes.
template <class T>
[[nodiscard]] bool read_field(Task& task, const fields::Field<T>& field, std::string_view rest,
                              Lines& lines) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::vector<std::string>& items = task.*field.member;
        items.clear();
        if (!rest.empty()) return rest == "[]";
        while (!lines.done() && lines.peek().starts_with("- ")) {
            auto item = read_scalar(lines.next().substr(2));
            if (!item) return false;
            items.push_back(std::move(item->text));
        }
        return true;
    } else {
        std::optional<Scalar> value;  // none: nothing after the colon
        if (!rest.empty() && !(value = read_scalar(rest))) return false;
        if constexpr (std::is_same_v<T, std::string>) {
            task.*field.member = value ? std::move(value->text) : std::string();
        } else if constexpr (std::is_same_v<T, TaskStatus>) {
            // A text that names no status is the loader's to refuse, with the text as written.
            auto status = value ? parse_task_status(value->text) : std::nullopt;
            if (!status) return false;
            task.*field.member = *status;
        } else {
            static_assert(std::is_unsigned_v<T>, "a field of a kind the reader does not know");
            auto number = value ? plain_number(*value, std::numeric_limits<T>::max()) : std::nullopt;
            if (!number) return false;
            task.*field.member = static_cast<T>(*number);
        }
        return true;
    }
}

}  // namespace

std::optional<Task> read_plain_front_matter(std::string_view yaml) {
    Task task;
    std::array<bool, fields::kFieldCount> seen{};
    Lines lines{yaml};
    std::size_t hint = 0;
    if (lines.done()) return std::nullopt;  // an empty front matter is the YAML reader's to judge
    while (!lines.done()) {
        std::string_view line = lines.next();
        std::size_t colon = 0;
        while (colon < line.size() && line[colon] >= 'a' && line[colon] <= 'z') ++colon;
        if (colon == 0 || colon >= line.size() || line[colon] != ':') return std::nullopt;
        auto index = fields::field_index(line.substr(0, colon), hint);
        if (!index || seen[*index]) return std::nullopt;
        seen[*index] = true;
        hint = *index + 1;

        std::string_view rest = line.substr(colon + 1);
        if (!rest.empty()) {
            if (rest.front() != ' ') return std::nullopt;
            std::size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(start);
        }
        bool read = false;
        fields::visit_field(*index, [&](const auto& field) { read = read_field(task, field, rest, lines); });
        if (!read) return std::nullopt;
    }
    return task;
}

}  // namespace velto::tasks
