#pragma once
// A small validating JSON scanner for the assistant's stream: it checks that a line is one JSON value and
// reads the few members the digest needs without building a document, so long tool outputs are skipped at
// the speed of a byte search.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::records::scan {

// True when the text is exactly one JSON value with white space around it (nesting at most 128 deep).
bool is_json(std::string_view text);

// The kind of a valid JSON value, from its first character.
enum class Kind { Object, Array, String, Number, Literal, Invalid };
Kind kind_of(std::string_view value);

// Calls `member` with each key (unescaped) and the text of its value, in document order. The text must be
// a valid object (checked with is_json beforehand); false when it is not an object.
bool for_each_member(std::string_view object, const std::function<void(const std::string& key, std::string_view value)>& member);

// Calls `element` with the text of each element of a valid array; false when it is not an array.
bool for_each_element(std::string_view array, const std::function<void(std::string_view value)>& element);

// The last value of the member with that key in a valid object, if any.
std::optional<std::string_view> member(std::string_view object, std::string_view key);

// The unescaped content of a valid JSON string value; none when the value is not a string.
std::optional<std::string> string_value(std::string_view value);

}  // namespace velto::records::scan
