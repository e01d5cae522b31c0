/*
 * Tests the RFC 3339 formatters and parser in base/time.h, with time points built from Unix
 * seconds plus a signed nanosecond offset. Formatting is checked for the whole-second "Z" form,
 * the shortest exact fraction in the precise form, and the day and time-of-day parts. Parsing is
 * checked for offsets, separators, fractions, and each error message. Round trips tie the two
 * together: the precise form reads back to the same nanosecond, and the Z form reads back to the
 * floored second.
 */
#include "base/time.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace velto::time {
namespace {

using std::chrono::nanoseconds;

// Negative nanos step back past the second, so at(0, -1) is one nanosecond before the epoch.
TimePoint at(long long unix_seconds, long long nanos = 0) {
    return from_unix_seconds(unix_seconds) + nanoseconds{nanos};
}

constexpr long long jan_1_2026 = 1767225600;  // 2026-01-01T00:00:00Z

// The fraction is dropped and the second is floored toward the past. This holds for the
// 999,999,999 row and for times before the epoch.
TEST(TimeFormat, ZFormHasWholeSecondsOnly) {
    struct Case {
        TimePoint t;
        std::string text;
    };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z"},
        {at(jan_1_2026), "2026-01-01T00:00:00Z"},
        {at(jan_1_2026, 999'999'999), "2026-01-01T00:00:00Z"},  // dropped, not rounded
        {at(1772600767), "2026-03-04T05:06:07Z"},
        {at(1709164800 + 86399), "2024-02-29T23:59:59Z"},  // leap day
        {at(951782400), "2000-02-29T00:00:00Z"},
        {at(-1), "1969-12-31T23:59:59Z"},
        {at(0, -1), "1969-12-31T23:59:59Z"},  // before the epoch the second is floored
        {at(4102444799), "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_z(c.t), c.text);
}

// The fraction uses 3, 6 or 9 digits, whichever is shortest and exact. 120 ms gives ".120",
// 1,500,000 ns needs ".001500" because three digits would lose the 500 µs, 1 ns needs all nine,
// and zero gives no fraction.
TEST(TimeFormat, PreciseFormPicksTheShortestExactFraction) {
    struct Case {
        long long nanos;
        std::string text;
    };
    const Case cases[] = {
        {0, "2026-01-01T00:00:00+00:00"},
        {120'000'000, "2026-01-01T00:00:00.120+00:00"},
        {250'000'000, "2026-01-01T00:00:00.250+00:00"},
        {1'000, "2026-01-01T00:00:00.000001+00:00"},
        {1'500'000, "2026-01-01T00:00:00.001500+00:00"},
        {123'456'000, "2026-01-01T00:00:00.123456+00:00"},
        {1, "2026-01-01T00:00:00.000000001+00:00"},
        {123'456'789, "2026-01-01T00:00:00.123456789+00:00"},
        {999'999'999, "2026-01-01T00:00:00.999999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_precise(at(jan_1_2026, c.nanos)), c.text) << c.nanos;
    // The fraction counts forward from the floored second, so one nanosecond before the epoch ends
    // in .999999999.
    EXPECT_EQ(rfc3339_precise(at(0, -1)), "1969-12-31T23:59:59.999999999+00:00");
}

// Byte order must match time order. A whole second ends "+00:00", and '+' sorts before '.'.
// ".250+" sorts before ".250000001+" because '+' sorts before '0'. ".025" for 25 ms sorts before
// ".250".
TEST(TimeFormat, PreciseTextOrderIsTimeOrder) {
    std::vector<TimePoint> times = {at(jan_1_2026, 250'000'000),
                                    at(jan_1_2026),
                                    at(jan_1_2026, 1'000),
                                    at(jan_1_2026 + 1),
                                    at(jan_1_2026, 250'000'001),
                                    at(jan_1_2026, 25'000'000),
                                    at(jan_1_2026 - 86400, 999'999'999)};
    std::vector<std::string> texts;
    for (auto t : times) texts.push_back(rfc3339_precise(t));
    std::sort(times.begin(), times.end());
    std::sort(texts.begin(), texts.end());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], rfc3339_precise(times[i]));
}

// Both parts ignore nanoseconds, and one second before 2026 falls on 2025-12-31 at 23:59:59.
TEST(TimeFormat, DayAndTimeOfDay) {
    EXPECT_EQ(format_day(at(1772600767, 5)), "2026-03-04");
    EXPECT_EQ(format_time_of_day(at(1772600767, 5)), "05:06:07");
    EXPECT_EQ(format_day(at(jan_1_2026 - 1)), "2025-12-31");
    EXPECT_EQ(format_time_of_day(at(jan_1_2026 - 1)), "23:59:59");
    EXPECT_EQ(format_time_of_day(at(jan_1_2026)), "00:00:00");
}

// Lower-case t and z and a space separator are accepted. The offset is subtracted to reach UTC, so
// 05:30 at +05:30 is midnight UTC. A short fraction is scaled, so ".5" is 500,000,000 ns, and
// digits past the ninth are cut rather than rounded.
TEST(TimeParse, AcceptsOffsetsFractionsAndSeparators) {
    struct Case {
        std::string text;
        TimePoint t;
    };
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", at(jan_1_2026)},
        {"2026-01-01t00:00:00z", at(jan_1_2026)},
        {"2026-01-01 00:00:00Z", at(jan_1_2026)},
        {"2026-01-01T00:00:00+00:00", at(jan_1_2026)},
        {"2026-01-01T00:00:00-00:00", at(jan_1_2026)},
        {"2026-01-01T05:30:00+05:30", at(jan_1_2026)},
        {"2025-12-31T16:00:00-08:00", at(jan_1_2026)},
        {"2026-01-01T00:00:00.250+00:00", at(jan_1_2026, 250'000'000)},
        {"2026-01-01T00:00:00.5Z", at(jan_1_2026, 500'000'000)},
        {"2026-01-01T00:00:00.000001+00:00", at(jan_1_2026, 1'000)},
        {"2026-01-01T00:00:00.123456789Z", at(jan_1_2026, 123'456'789)},
        {"2026-01-01T00:00:00.1234567891234Z", at(jan_1_2026, 123'456'789)},  // beyond nanoseconds: cut
        {"2024-02-29T23:59:59Z", at(1709164800 + 86399)},
        {"1969-12-31T23:59:59Z", at(-1)},
        {"2026-03-04T05:06:07+23:59", at(1772600767 - 23 * 3600 - 59 * 60)},
        {"2262-01-01T00:00:00Z", at(9214646400)},
        {"1678-01-01T00:00:00Z", at(-9214560000)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        // gtest builds the streamed message only when the assertion fails, so error() is read only
        // after a failed parse.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().render();
        EXPECT_EQ(*parsed, c.t) << c.text;
    }
}

// Each message names the first problem met. A text that stops early reports end of input, an
// offset without its colon is an invalid character, and text after a full timestamp is trailing
// input. 2026-02-29 fails because 2026 is not a leap year, and years 0001 and 9999 fall outside
// the accepted span.
TEST(TimeParse, RejectsWhatIsNotRfc3339) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "premature end of input"},
        {"2026-01-01", "premature end of input"},
        {"2026-01-01T00:00:00", "premature end of input"},
        {"2026-01-01T00:00:00.", "premature end of input"},
        {"2026-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2026-01-01T00:00:00+0000", "input contains invalid characters"},
        {"2026-01-01T00:00", "premature end of input"},
        {"2026-1-01T00:00:00Z", "input contains invalid characters"},
        {"2026-01-01X00:00:00Z", "input contains invalid characters"},
        {"2026-01-01T00:00:00 UTC", "input contains invalid characters"},
        {"not a time", "input contains invalid characters"},
        {"2026-01-01T00:00:00Zjunk", "trailing input"},
        {" 2026-01-01T00:00:00Z", "input contains invalid characters"},
        {"2026-13-01T00:00:00Z", "input is out of range"},
        {"2026-00-10T00:00:00Z", "input is out of range"},
        {"2026-02-29T00:00:00Z", "input is out of range"},
        {"2026-04-31T00:00:00Z", "input is out of range"},
        {"2026-01-01T24:00:00Z", "input is out of range"},
        {"2026-01-01T00:60:00Z", "input is out of range"},
        {"2026-01-01T00:00:61Z", "input is out of range"},
        {"2026-01-01T00:00:00+24:00", "input is out of range"},
        {"9999-12-31T23:59:59Z", "input is out of range"},
        {"0001-01-01T00:00:00Z", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().render(), c.message) << c.text;
    }
}

// The precise form must read back to the same instant, and the Z form to the instant floored to a
// whole second.
TEST(TimeParse, ReadsBackWhatTheFormattersWrite) {
    const TimePoint times[] = {at(0), at(jan_1_2026, 1), at(jan_1_2026, 120'000'000),
                               at(1772600767, 654'321'000), at(-86400 * 365, 7)};
    for (auto t : times) {
        EXPECT_EQ(parse_rfc3339(rfc3339_precise(t)).value(), t) << rfc3339_precise(t);
        EXPECT_EQ(parse_rfc3339(rfc3339_z(t)).value(), from_unix_seconds(to_unix_seconds(t))) << rfc3339_z(t);
    }
    auto current = now();
    // A reading of the live clock must survive the precise form to the nanosecond, so no clock
    // digits are lost.
    EXPECT_EQ(parse_rfc3339(rfc3339_precise(current)).value(), current);
    EXPECT_TRUE(parse_rfc3339(now_rfc3339()).has_value());
    EXPECT_TRUE(now_rfc3339().ends_with("Z"));
    EXPECT_TRUE(now_rfc3339_precise().ends_with("+00:00"));
}

// to_unix_seconds floors: 999,999,999 ns past a second stays in that second, and one nanosecond
// before the epoch gives -1, not 0.
TEST(TimeUnix, SecondsRoundTripAndFloor) {
    EXPECT_EQ(to_unix_seconds(from_unix_seconds(jan_1_2026)), jan_1_2026);
    EXPECT_EQ(to_unix_seconds(at(jan_1_2026, 999'999'999)), jan_1_2026);
    EXPECT_EQ(to_unix_seconds(at(0, -1)), -1);
    EXPECT_EQ(rfc3339_z(from_unix_seconds(jan_1_2026)), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace velto::time
