#pragma once
// The strict record reader over parsed TOML. It turns a document into our records: each table declares
// its fields (with older alias names), absent keys keep the record's defaults, undeclared keys, a key
// given under both its names, wrong types and out-of-range integers are errors, and a record may also be
// written as an array whose values fill the fields in declaration order. Problems are reported in the
// order the keys stand in the file, each placed at its line and column.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"

namespace velto::workspace::toml_reader {

// A problem found while reading a record, with the place in the file it is about.
struct Problem {
    toml::source_region where;
    std::string message;
};

using Read = std::expected<void, Problem>;

// Parses a TOML document. A syntax error (a key or table defined twice included) is an error whose one
// message is placed in the text (see `placed_message`).
Result<toml::table> parse_document(std::string_view text);

// The message placed in the text:
//   TOML parse error at line L, column C
//     |
//   L | the offending line
//     |   ^^^
//   message
std::string placed_message(std::string_view source, const toml::source_region& where,
                           std::string_view message);

// The error for a reader problem, placed in the source text.
Error to_error(std::string_view source, const Problem& problem);

// One declared field: its name, its older alias (empty when none) and how to read its value.
struct Field {
    std::string_view name;
    std::string_view alias;
    std::function<Read(const toml::node&)> read;
};

// Reads a record from a table (keys matched against the fields) or from an array (values fill the
// fields in order; fields past the end keep their values, values past the last field are ignored).
// Any other value is "invalid type: …, expected {expected}" (e.g. "struct Daemon").
Read read_record(const toml::node& node, std::string_view expected, const std::vector<Field>& fields);

// The entries of a table in the order their keys stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table);

// Reads a table whose keys are free names ("a map"), in file order.
Read read_map(const toml::node& node,
              const std::function<Read(const std::string& key, const toml::node& value)>& read_value);

// Scalar readers. Numbers: `name` is how the type is called in messages ("u64", "u32", "usize", "i64").
Read read_unsigned(const toml::node& node, std::uint64_t max, std::string_view name, std::uint64_t& out);
Read read_u64(const toml::node& node, std::uint64_t& out);
Read read_u32(const toml::node& node, std::uint32_t& out);
Read read_usize(const toml::node& node, std::size_t& out);
Read read_i64(const toml::node& node, std::int64_t& out);
Read read_f64(const toml::node& node, double& out);
Read read_bool(const toml::node& node, bool& out);
Read read_string(const toml::node& node, std::string& out);
Read read_strings(const toml::node& node, std::vector<std::string>& out);

// How a found value is named in a wrong-type message: `string "x"`, "integer `5`", "floating point
// `1.5`", "boolean `true`", "sequence", "map", "date-time `…`".
std::string describe(const toml::node& node);

// "unknown field `{}`, expected {}" with the accepted names listed.
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& accepted);

// A compact TOML-like text of any value, for values that are kept but never interpreted.
std::string raw_text(const toml::node& node);

}  // namespace velto::workspace::toml_reader

namespace velto::workspace::toml_text {

// The text as a TOML basic string: quotes, backslashes and control characters escaped.
std::string basic_string(std::string_view text);

// A key as written in TOML: bare when it is letters, digits, '-' and '_' only, else a basic string.
std::string key(std::string_view text);

}  // namespace velto::workspace::toml_text
