#pragma once
// JSON in the program's exact forms. Parsing and the document model come from nlohmann::json (ordered,
// so members keep their order); output comes from our own writer: members in document order, two-space
// pretty or compact layout, floats as the shortest text that reads back the same and always with a
// decimal point or an exponent ("5.0", "0.0001", "1e-7", "1e16"), non-finite numbers as null,
// control characters escaped, non-ASCII written as it is.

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

}  // namespace velto::json
