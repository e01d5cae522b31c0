#pragma once
// Building JSON values from texts that should be UTF-8 but may not be: invalid bytes are replaced, so the
// writer never meets them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velto::records {

json::Value json_text(std::string_view text);
json::Value json_optional_text(const std::optional<std::string>& text);  // null when absent
json::Value json_text_list(const std::vector<std::string>& texts);

}  // namespace velto::records
