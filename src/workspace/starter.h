#pragma once
// The commented starter operator.toml that `velto daemon --init` writes. It loads as exactly the
// defaults: its comments document them rather than change them.

#include <string_view>

namespace velto::workspace {

std::string_view starter_operator_text();

}  // namespace velto::workspace
