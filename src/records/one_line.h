#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::records {

// Collapses every run of white space to one space and trims the ends; when more than `limit` characters
// remain, keeps the first `limit` characters followed by "…". Never fails.
std::string one_line(std::string_view text, std::size_t limit);

}  // namespace velto::records
