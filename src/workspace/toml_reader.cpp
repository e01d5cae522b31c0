#include "workspace/toml_reader.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::workspace::toml_reader {

namespace {

// The text of line `number` (counted from 1), without its line ending; empty past the end.
std::string_view line_of(std::string_view source, std::size_t number) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < number; ++n) {
        auto nl = source.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = source.find('\n', start);
    auto line = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Byte offset of the character at `column` (counted from 1) in the line.
std::size_t byte_of_column(std::string_view line, std::size_t column) {
    return column == 0 ? line.size() : text::char_offset(line, column - 1);
}

// Rust-like debug form of a string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view text) {
    return text::quoted(text, text::Quoting::Debug);
}

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

Problem wrong_type(const toml::node& node, std::string_view expected) {
    return Problem{node.source(), fmt::format("invalid type: {}, expected {}", describe(node), expected)};
}

// A key or table defined twice: the key as written in the file and its place. toml++ points at the
// value of a key-value pair (move back to the key) and at the start of a table header.
struct Duplicate {
    toml::source_region where;
    std::string key;
};

std::optional<Duplicate> duplicate_key(std::string_view source, std::string_view description,
                                       toml::source_region where) {
    if (description.find("cannot redefine existing ") == std::string_view::npos) return std::nullopt;
    auto line = line_of(source, where.begin.line);
    std::size_t start = 0;
    std::size_t end = 0;
    if (description.find("table header") != std::string_view::npos) {
        std::size_t i = byte_of_column(line, where.begin.column);
        while (i < line.size() && line[i] == '[') ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        start = i;
        while (i < line.size() && line[i] != ']') {
            char quote = line[i++];
            if (quote == '"' || quote == '\'') {
                while (i < line.size() && line[i] != quote) i += line[i] == '\\' && quote == '"' ? 2 : 1;
                if (i < line.size()) ++i;
            }
        }
        end = std::min(i, line.size());
        while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    } else {
        std::size_t i = byte_of_column(line, where.begin.column);
        auto skip_blanks = [&] {
            while (i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) --i;
        };
        skip_blanks();
        if (i == 0 || line[i - 1] != '=') return std::nullopt;
        --i;
        skip_blanks();
        end = i;
        // Walk back over the (possibly dotted) key; quoted parts may hold blanks.
        while (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t' && line[i - 1] != '{' &&
               line[i - 1] != ',') {
            char quote = line[i - 1];
            --i;
            if (quote == '"' || quote == '\'') {
                while (i > 0 && line[i - 1] != quote) --i;
                if (i > 0) --i;
            }
        }
        start = i;
    }
    if (end <= start) return std::nullopt;
    Duplicate duplicate{where, std::string(line.substr(start, end - start))};
    duplicate.where.begin.column =
        static_cast<toml::source_index>(text::char_count(line.substr(0, start)) + 1);
    duplicate.where.end.line = where.begin.line;
    duplicate.where.end.column = static_cast<toml::source_index>(text::char_count(line.substr(0, end)) + 1);
    return duplicate;
}

}  // namespace

std::string placed_message(std::string_view source, const toml::source_region& where,
                           std::string_view message) {
    std::size_t line_number = std::max<std::size_t>(where.begin.line, 1);
    std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    auto line = line_of(source, line_number);
    std::string gutter(fmt::format("{}", line_number).size() + 1, ' ');

    std::size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column)
        width = where.end.column - where.begin.column;
    std::size_t line_chars = text::char_count(line);
    std::size_t room = line_chars >= column ? line_chars - column + 1 : 1;
    width = std::max<std::size_t>(1, std::min(width, room));

    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line_number, column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", line_number, line);
    out += gutter + "|" + std::string(column, ' ') + std::string(width, '^') + "\n";
    out += message;
    return out;
}

Error to_error(std::string_view source, const Problem& problem) {
    return Error::msg(placed_message(source, problem.where, problem.message));
}

Result<toml::table> parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        toml::source_region where = error.source();
        std::string message(error.description());
        if (auto duplicate = duplicate_key(text, message, where)) {
            where = duplicate->where;
            message = fmt::format("duplicate key `{}`", duplicate->key);
        }
        return fail(placed_message(text, where, message));
    }
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + debug_string(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
            return fmt::format("date-time `{}`", streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("date-time `{}`", streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", streamed(node.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& accepted) {
    std::string expected;
    if (accepted.empty()) {
        expected = "nothing";
    } else if (accepted.size() == 1) {
        expected = fmt::format("`{}`", accepted[0]);
    } else if (accepted.size() == 2) {
        expected = fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", accepted[i]);
        }
    }
    return fmt::format("unknown field `{}`, expected {}", key, expected);
}

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        if (pa.line != pb.line) return pa.line < pb.line;
        return pa.column < pb.column;
    });
    return entries;
}

Read read_record(const toml::node& node, std::string_view expected, const std::vector<Field>& fields) {
    if (const auto* array = node.as_array()) {
        std::size_t n = std::min(array->size(), fields.size());
        for (std::size_t i = 0; i < n; ++i) {
            auto done = fields[i].read(*array->get(i));
            if (!done) return done;
        }
        return {};
    }
    const auto* table = node.as_table();
    if (!table) return std::unexpected(wrong_type(node, expected));

    std::vector<std::string_view> accepted;
    for (const auto& field : fields) {
        if (!field.alias.empty()) accepted.push_back(field.alias);
        accepted.push_back(field.name);
    }
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries_in_file_order(*table)) {
        const std::string_view name = key->str();
        auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& field) {
            return field.name == name || (!field.alias.empty() && field.alias == name);
        });
        if (it == fields.end())
            return std::unexpected(Problem{key->source(), unknown_field_message(name, accepted)});
        auto index = static_cast<std::size_t>(it - fields.begin());
        if (seen[index])
            return std::unexpected(Problem{key->source(), fmt::format("duplicate field `{}`", it->name)});
        seen[index] = true;
        auto done = it->read(*value);
        if (!done) return done;
    }
    return {};
}

Read read_map(const toml::node& node,
              const std::function<Read(const std::string& key, const toml::node& value)>& read_value) {
    const auto* table = node.as_table();
    if (!table) return std::unexpected(wrong_type(node, "a map"));
    for (const auto& [key, value] : entries_in_file_order(*table)) {
        auto done = read_value(std::string(key->str()), *value);
        if (!done) return done;
    }
    return {};
}

Read read_unsigned(const toml::node& node, std::uint64_t max, std::string_view name, std::uint64_t& out) {
    const auto* integer = node.as_integer();
    if (!integer) return std::unexpected(wrong_type(node, name));
    std::int64_t value = integer->get();
    if (value < 0 || static_cast<std::uint64_t>(value) > max)
        return std::unexpected(
            Problem{node.source(), fmt::format("invalid value: integer `{}`, expected {}", value, name)});
    out = static_cast<std::uint64_t>(value);
    return {};
}

Read read_u64(const toml::node& node, std::uint64_t& out) {
    return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Read read_u32(const toml::node& node, std::uint32_t& out) {
    std::uint64_t value = 0;
    auto done = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32", value);
    if (done) out = static_cast<std::uint32_t>(value);
    return done;
}

Read read_usize(const toml::node& node, std::size_t& out) {
    std::uint64_t value = 0;
    auto done = read_unsigned(node, std::numeric_limits<std::size_t>::max(), "usize", value);
    if (done) out = static_cast<std::size_t>(value);
    return done;
}

Read read_i64(const toml::node& node, std::int64_t& out) {
    const auto* integer = node.as_integer();
    if (!integer) return std::unexpected(wrong_type(node, "i64"));
    out = integer->get();
    return {};
}

Read read_f64(const toml::node& node, double& out) {
    if (const auto* number = node.as_floating_point()) {
        out = number->get();
        return {};
    }
    if (const auto* integer = node.as_integer()) {
        out = static_cast<double>(integer->get());
        return {};
    }
    return std::unexpected(wrong_type(node, "f64"));
}

Read read_bool(const toml::node& node, bool& out) {
    const auto* boolean = node.as_boolean();
    if (!boolean) return std::unexpected(wrong_type(node, "a boolean"));
    out = boolean->get();
    return {};
}

Read read_string(const toml::node& node, std::string& out) {
    const auto* text = node.as_string();
    if (!text) return std::unexpected(wrong_type(node, "a string"));
    out = text->get();
    return {};
}

Read read_strings(const toml::node& node, std::vector<std::string>& out) {
    const auto* array = node.as_array();
    if (!array) return std::unexpected(wrong_type(node, "a sequence"));
    std::vector<std::string> values;
    for (const auto& element : *array) {
        std::string value;
        auto done = read_string(element, value);
        if (!done) return done;
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
}

std::string raw_text(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return toml_text::basic_string(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("{}", node.as_integer()->get());
        case toml::node_type::floating_point:
            return float_text(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return node.as_boolean()->get() ? "true" : "false";
        case toml::node_type::date:
            return streamed(node.as_date()->get());
        case toml::node_type::time:
            return streamed(node.as_time()->get());
        case toml::node_type::date_time:
            return streamed(node.as_date_time()->get());
        case toml::node_type::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& element : *node.as_array()) {
                if (!first) out += ", ";
                first = false;
                out += raw_text(element);
            }
            return out + "]";
        }
        case toml::node_type::table: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, value] : entries_in_file_order(*node.as_table())) {
                out += first ? " " : ", ";
                first = false;
                out += toml_text::key(key->str()) + " = " + raw_text(*value);
            }
            return out + (first ? "}" : " }");
        }
        case toml::node_type::none:
            break;
    }
    return {};
}

}  // namespace velto::workspace::toml_reader

namespace velto::workspace::toml_text {

std::string basic_string(std::string_view text) {
    return text::quoted(text, text::Quoting::TomlBasic);
}

std::string key(std::string_view text) {
    bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
    return bare ? std::string(text) : basic_string(text);
}

}  // namespace velto::workspace::toml_text
