#pragma once
// The title and body of the pull or merge request a passed run opens.

#include <string>
#include <string_view>

#include "records/run_record.h"

namespace velto::run {

std::string review_request_title(const records::RunRecord& record);
std::string review_request_body(const records::RunRecord& record);

// "> line", or ">" for an empty line.
std::string quote_line(std::string_view line);

}  // namespace velto::run
