/*
 * Wraps text that should be UTF-8 as JSON string values: valid text is copied unchanged, invalid
 * text is lossily decoded first, and the optional and list forms build on json_text.
 */
#include "records/json_text.h"

#include "base/text.h"

namespace velto::records {

json::Value json_text(std::string_view text) {
    if (text::is_valid_utf8(text)) return json::Value(std::string(text));
    return json::Value(text::decode_lossy(text));
}

json::Value json_optional_text(const std::optional<std::string>& text) {
    if (!text) return json::Value(nullptr);
    return json_text(*text);
}

json::Value json_text_list(const std::vector<std::string>& texts) {
    json::Value list = json::Value::array();
    for (const std::string& text : texts) list.push_back(json_text(text));
    return list;
}

}  // namespace velto::records
