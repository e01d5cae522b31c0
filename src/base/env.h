#pragma once
// Reading the program's own environment.

#include <optional>
#include <string>
#include <string_view>

namespace velto::env {

// The value of an environment variable; none when it is unset or its value is not valid UTF-8.
std::optional<std::string> getenv_text(std::string_view name);

}  // namespace velto::env
