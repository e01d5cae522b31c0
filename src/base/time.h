#pragma once
// UTC time helpers. Every stored time is UTC.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();

// "2026-01-01T00:00:00Z": whole seconds, capital Z, never a fraction.
std::string rfc3339_z(TimePoint t);

// "2026-01-01T00:00:00+00:00", with a fraction of 3, 6 or 9 digits only when it is not zero
// ("2026-01-01T00:00:00.120+00:00", "2026-01-01T00:00:00.000001+00:00").
std::string rfc3339_precise(TimePoint t);

std::string now_rfc3339();          // rfc3339_z(now())
std::string now_rfc3339_precise();  // rfc3339_precise(now())

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction of any length, "T" or "t" or " ").
// Digits past nanoseconds are dropped; a time outside what a TimePoint holds (years 1678 to 2262) is
// an error ("input is out of range").
Result<TimePoint> parse_rfc3339(std::string_view text);

std::string format_day(TimePoint t);          // "%Y-%m-%d"
std::string format_time_of_day(TimePoint t);  // "%H:%M:%S"

// Seconds since the Unix epoch <-> TimePoint.
TimePoint from_unix_seconds(long long seconds);
long long to_unix_seconds(TimePoint t);

}  // namespace velto::time
