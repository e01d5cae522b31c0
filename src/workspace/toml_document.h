#pragma once
// A TOML file as an editable sequence of its own lines. Every header, key/value entry, comment and blank
// line keeps its exact bytes, so rendering an untouched document gives back the text it was read from
// byte for byte (line endings, spacing, quoting, a missing final newline). The reader only finds where
// things stand: the text must already have passed the TOML parser, which is what judges its syntax.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::workspace::toml_doc {

enum class ItemKind {
    trivia,     // a blank line or a comment line
    header,     // [table] or [[array of tables]]
    key_value,  // key = value, possibly spanning lines (arrays, multi-line strings)
};

struct Item {
    ItemKind kind = ItemKind::trivia;
    std::string text;               // the raw text, line ending(s) included when the file has them
    std::vector<std::string> keys;  // the decoded key path (header: the table; entry: the dotted key)
    bool array_header = false;      // [[…]]
    // key_value only: text = text[0, key_end) + text[key_end, value_begin) + value + text[value_end, …).
    std::size_t key_end = 0;      // just past the key as written (indentation and key)
    std::size_t value_begin = 0;  // where the value's text starts
    std::size_t value_end = 0;    // just past the value's text
};

struct Document {
    std::vector<Item> items;
    std::string newline = "\n";  // the line ending new lines get: the file's first one
};

// Splits valid TOML text into items. Text the reader does not understand is an error naming the line.
Result<Document> read_document(std::string_view text);

// The whole file as it would be written.
std::string render_document(const Document& document);

// Whether the item ends with a line ending.
bool ends_line(const Item& item);

// The items of the table whose header is at `header`: from header + 1 up to the next header.
std::size_t section_end(const Document& document, std::size_t header);

// The header of the table with exactly this key path ([[…]] headers are not tables); npos when none.
std::size_t find_header(const Document& document, const std::vector<std::string>& keys);

// The last key/value entry of the header's table; the header itself when the table has none.
std::size_t last_entry(const Document& document, std::size_t header);

// A key/value entry as this editor writes one: "{indent}{key} = {value}{rest}".
Item make_entry(std::string_view indent_and_key, std::vector<std::string> keys, std::string_view value,
                std::string_view rest);

// The entry with its value replaced; the key as written and whatever follows the value (a comment, the
// line ending) stay, and the equals sign gets one blank on each side.
void replace_value(Item& item, std::string_view value);

}  // namespace velto::workspace::toml_doc
