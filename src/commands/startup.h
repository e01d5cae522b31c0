#pragma once
// What the program does before it looks at its arguments, and how a failed command is reported.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::commands {

// The variable that sets the number of worker threads.
inline constexpr std::string_view worker_threads_variable = "VELTO_WORKER_THREADS";

// Opens standard input, output and error on /dev/null where one is closed, so that no file the program
// opens later can take their place.
void reopen_closed_std_streams();

// The worker count from the variable's value (none: unset, which gives `processors`). A set value must be
// decimal digits with an optional leading "+", no blanks, above 0; anything else is an error naming the
// variable and the value.
Result<std::size_t> worker_count(std::optional<std::string_view> value, std::size_t processors);

// The one line that reports a failed command on standard error: "error: " and the chain joined with ": ".
std::string error_line(const Error& error);

}  // namespace velto::commands
