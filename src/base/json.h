#pragma once
// JSON in the program's exact forms. Parsing and the document model come from nlohmann::json (ordered,
// so members keep their order); output comes from our own writer: members in document order, two-space
// pretty or compact layout, floats as the shortest text that reads back the same and always with a
// decimal point or an exponent ("5.0", "0.0001", "1e-7", "1e16"), non-finite numbers as null,
// control characters escaped, non-ASCII written as it is.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::json {

using Value = nlohmann::ordered_json;

std::string to_pretty(const Value& value);   // no trailing line feed
std::string to_compact(const Value& value);  // no trailing line feed

// The float form used by the writer.
std::string format_float(double number);

// Parses JSON text. With reject_duplicates, a member repeated in one object (any object of the document)
// is an error ("duplicate field `name`"). Other errors carry the parser's message, which names the line and
// column ("parse error at line 3, column 3: ...").
Result<Value> parse(std::string_view text, bool reject_duplicates = false);

// JSON's grammar allows a \u escape of a surrogate without its pair (tools write one when they cut a
// string inside a character), but the parser refuses it. This gives the text with each such escape
// replaced by \ufffd, or none when the text holds none. Escapes of well-formed pairs stay as they are.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// `parse`, reading each unpaired surrogate escape as U+FFFD. The text is looked at again only when the
// parser refuses it; a text that still does not parse gives the parser's message about the text as given.
Result<Value> parse_lossy(std::string_view text);

}  // namespace velto::json
