/*
 * Converts between nanosecond UTC time points and text: RFC 3339 output with whole seconds or an
 * exact fraction, a strict RFC 3339 parser, day and clock-time strings, and whole Unix seconds.
 * Every formatter first splits the time point with civil() into date, clock fields and leftover
 * nanoseconds. The parser moves a Reader through the text one fixed-width field at a time and
 * fails on the first problem with one of the shared messages.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace velto::time {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A time point broken into UTC calendar and clock fields, with hour 0..23 and minute and second
// 0..59.
struct Civil {
    int year;
    unsigned month;
    unsigned day;
    long long hour;
    long long minute;
    long long second;
    long long nanos;  // within the second, 0..999999999
};

// Flooring to days rather than truncating keeps the time of day non-negative for instants before
// 1970. Example: one day plus 3661.5 s gives 1970-01-02 and second_of_day 3661, so 01:01:01 with
// nanos 500000000.
Civil civil(TimePoint t) {
    auto day_point = floor<days>(t);
    std::chrono::year_month_day ymd{std::chrono::sys_days{day_point}};
    long long in_day = (t - day_point).count();  // nanoseconds since midnight
    long long second_of_day = in_day / 1'000'000'000;
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 second_of_day / 3600,
                 second_of_day / 60 % 60,
                 second_of_day % 60,
                 in_day % 1'000'000'000};
}

// Whole seconds only and no zone suffix; each caller appends its own fraction and zone.
std::string date_and_time(const Civil& c) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

// A small cursor over the text being parsed.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
};

constexpr const char* premature_end = "premature end of input";
constexpr const char* invalid_characters = "input contains invalid characters";
constexpr const char* out_of_range = "input is out of range";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly count digits as a decimal number and advances past each one. At most four are
// asked for, so the int cannot overflow. It fails at the first missing or non-digit character and
// leaves pos on it.
Result<int> read_digits(Reader& r, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (r.at_end()) return fail(premature_end);
        char c = r.peek();
        if (!is_digit(c)) return fail(invalid_characters);
        value = value * 10 + (c - '0');
        ++r.pos;
    }
    return value;
}

Status expect(Reader& r, char wanted) {
    if (r.at_end()) return fail(premature_end);
    if (r.peek() != wanted) return fail(invalid_characters);
    ++r.pos;
    return {};
}

}  // namespace

TimePoint now() {
    return std::chrono::time_point_cast<nanoseconds>(Clock::now());
}

std::string rfc3339_z(TimePoint t) {
    return date_and_time(civil(t)) + "Z";
}

// Picks the shortest of 3, 6 or 9 fraction digits that still shows nanos exactly. 120000000
// divides by 1000000 and gives .120. 1000 does not divide by 1000000 but does divide by 1000, so
// it gives .000001. 5 gives .000000005.
std::string rfc3339_precise(TimePoint t) {
    Civil c = civil(t);
    std::string out = date_and_time(c);
    if (c.nanos != 0) {
        if (c.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", c.nanos / 1'000'000);
        else if (c.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", c.nanos / 1'000);
        else
            out += fmt::format(".{:09}", c.nanos);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return rfc3339_z(now());
}

std::string now_rfc3339_precise() {
    return rfc3339_precise(now());
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
    Reader r{text};
    int year = TRY(read_digits(r, 4));
    TRY(expect(r, '-'));
    int month = TRY(read_digits(r, 2));
    TRY(expect(r, '-'));
    int day = TRY(read_digits(r, 2));
    if (r.at_end()) return fail(premature_end);
    char separator = r.peek();
    if (separator != 'T' && separator != 't' && separator != ' ') return fail(invalid_characters);
    ++r.pos;
    int hour = TRY(read_digits(r, 2));
    TRY(expect(r, ':'));
    int minute = TRY(read_digits(r, 2));
    TRY(expect(r, ':'));
    int second = TRY(read_digits(r, 2));

    long long nanos = 0;
    // A fraction may have any length, but only its first nine digits count; later ones are read
    // and dropped, so the value is truncated, not rounded. Example: .12 gives nanos 12 with digits
    // 2, and seven multiplications by ten then make 120000000.
    if (!r.at_end() && r.peek() == '.') {
        ++r.pos;
        int digits = 0;
        while (!r.at_end() && is_digit(r.peek())) {
            if (digits < 9) nanos = nanos * 10 + (r.peek() - '0');
            ++digits;
            ++r.pos;
        }
        if (digits == 0) return fail(r.at_end() ? premature_end : invalid_characters);
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }

    // A zone is required, so a date-time with neither Z nor an offset fails here.
    if (r.at_end()) return fail(premature_end);
    long long offset_seconds = 0;
    char zone = r.peek();
    if (zone == 'Z' || zone == 'z') {
        ++r.pos;
    } else if (zone == '+' || zone == '-') {
        ++r.pos;
        int offset_hours = TRY(read_digits(r, 2));
        TRY(expect(r, ':'));
        int offset_minutes = TRY(read_digits(r, 2));
        if (offset_hours > 23 || offset_minutes > 59) return fail(out_of_range);
        // The offset is subtracted below to reach UTC. For example, +02:30 gives 9000 here, so
        // 12:00+02:30 becomes 09:30 UTC.
        offset_seconds = (offset_hours * 3600LL + offset_minutes * 60LL) * (zone == '-' ? -1 : 1);
    } else {
        return fail(invalid_characters);
    }
    if (!r.at_end()) return fail("trailing input");

    std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
    // A second of 60 stands for a leap second; it reads as the first second of the next minute.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(out_of_range);

    // This is built in whole seconds, where adding the offset cannot overflow, so the range check
    // runs before any conversion to nanoseconds.
    auto utc_seconds = std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       seconds{second} - seconds{offset_seconds};
    // A time point counts nanoseconds in 64 bits, which covers the years 1678 to 2262.
    constexpr auto earliest = floor<seconds>(TimePoint::min()).time_since_epoch() + seconds{1};
    // One second is trimmed at each end. Flooring min to seconds may fall below min, and up to
    // 999999999 nanoseconds are still added on return, which must not pass max.
    constexpr auto latest = floor<seconds>(TimePoint::max()).time_since_epoch() - seconds{1};
    if (utc_seconds.time_since_epoch() < earliest || utc_seconds.time_since_epoch() > latest)
        return fail(out_of_range);
    return TimePoint{utc_seconds} + nanoseconds{nanos};
}

std::string format_day(TimePoint t) {
    Civil c = civil(t);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_time_of_day(TimePoint t) {
    Civil c = civil(t);
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

TimePoint from_unix_seconds(long long unix_seconds) {
    return TimePoint{seconds{unix_seconds}};
}

// Floors rather than truncates, so times before the epoch round down: -0.5 s gives -1.
long long to_unix_seconds(TimePoint t) {
    return floor<seconds>(t).time_since_epoch().count();
}

}  // namespace velto::time
