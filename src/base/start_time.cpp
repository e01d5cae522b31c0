/*
 * Works out a process's start in two forms. The start text adds the process's start ticks, divided
 * by the clock tick rate, to btime and formats the result in UTC as ps -o lstart prints it. It
 * falls back to running ps when there is no /proc, or when the process exists but its line does
 * not parse. The start mark pairs the kernel's boot id with the raw ticks. same_start prefers
 * marks and falls back to texts, and matches_recorded_start reads only what that rule needs.
 */
#include "base/start_time.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace velto::process {

namespace {

// Fixed English names keep the text independent of the locale, as ps prints it under LC_ALL=C.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <typename Number>
std::optional<Number> parse_number(std::string_view digits) {
    Number value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole view must parse, so "12x", "" and out-of-range values all give none.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<long long> boot_time_now() {
    auto text = files::read_file("/proc/stat");
    if (!text) return std::nullopt;
    return boot_time_from_stat(*text);
}

std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat_line) {
    // "pid (comm) state ppid ...": the fields after the last ')' start at field 3.
    auto close = stat_line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_line.substr(close + 1);
    // Counting starts at 2 so that the first field after ')' (the state) is field 3; in "(a b) S 1
    // ...", "S" is field 3.
    constexpr int kStartField = 22;
    int field = 2;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && rest[at] == ' ') ++at;
        if (at == rest.size()) break;
        std::size_t end = rest.find(' ', at);
        if (end == std::string_view::npos) end = rest.size();
        if (++field == kStartField) {
            std::string_view digits = rest.substr(at, end - at);
            while (!digits.empty() && (digits.back() == '\n')) digits.remove_suffix(1);
            return parse_number<std::uint64_t>(digits);
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<long long> boot_time_from_stat(std::string_view proc_stat) {
    std::size_t at = 0;
    while (at < proc_stat.size()) {
        std::size_t end = proc_stat.find('\n', at);
        if (end == std::string_view::npos) end = proc_stat.size();
        std::string_view line = proc_stat.substr(at, end - at);
        // The value after "btime " is trimmed, so "btime 1000\n" gives 1000.
        if (line.starts_with("btime ")) return parse_number<long long>(text::trim(line.substr(6)));
        // After the last line, end + 1 passes the size and ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

std::string format_start_text(long long seconds) {
    auto when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r fails for seconds that tm cannot hold; the empty text returned then counts as
    // missing in same_start.
    if (::gmtime_r(&when, &parts) == nullptr) return {};
    // {:2} pads the day with a space as %e does (day 4 gives " 4"), and the year is 1900 plus
    // tm_year.
    return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}",
                       kWeekdays[static_cast<std::size_t>(parts.tm_wday) % 7],
                       kMonths[static_cast<std::size_t>(parts.tm_mon) % 12], parts.tm_mday, parts.tm_hour,
                       parts.tm_min, parts.tm_sec, 1900LL + parts.tm_year);
}

std::optional<std::string> start_text_from_proc(std::uint32_t pid, const BootTime& boot_time) {
    auto line = files::read_file(fmt::format("/proc/{}/stat", pid));
    if (!line) return std::nullopt;
    auto ticks = start_ticks_from_stat(*line);
    auto booted = boot_time ? boot_time() : boot_time_now();
    // The tick rate is read once per program. The division truncates: 12345 ticks at 100 Hz give
    // the boot time plus 123 seconds.
    static const long hertz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !booted || hertz <= 0) return std::nullopt;
    return format_start_text(*booted + static_cast<long long>(*ticks / static_cast<std::uint64_t>(hertz)));
}

std::optional<std::string> start_text_from_ps(std::uint32_t pid) {
    Command command;
    command.program = "ps";
    command.args = {"-o", "lstart=", "-p", std::to_string(pid)};
    // TZ and LC_ALL fix ps's output to the form that format_start_text makes.
    command.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    command.in = Stdio::Null;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    auto output = run(command);
    // A failed run or a nonzero exit, as for a pid that ps does not list, gives none.
    if (!output || !output->status.success()) return std::nullopt;
    // Bytes in the output that are not valid UTF-8 become U+FFFD instead of failing.
    std::string decoded = text::decode_lossy(output->out);
    std::string trimmed(text::trim(decoded));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> start_text(std::uint32_t pid, const BootTime& boot_time) {
    // A system with /proc answers for every process there is: a pid it does not list has no start.
    static const bool has_proc = ::access("/proc/self/stat", R_OK) == 0 && boot_time_now().has_value();
    if (!has_proc) return start_text_from_ps(pid);
    // No /proc entry exists for pid 0 or for a pid above the int range, so these give none without
    // reading anything.
    if (pid == 0 || pid > 2147483647u) return std::nullopt;
    if (auto text = start_text_from_proc(pid, boot_time)) return text;
    // A process that is there but whose line does not read (a kernel of another shape) is asked of ps.
    if (::access(fmt::format("/proc/{}", pid).c_str(), F_OK) != 0) return std::nullopt;
    return start_text_from_ps(pid);
}

}  // namespace velto::process

namespace velto::process {

std::optional<std::string> start_mark(std::uint32_t pid) {
    if (pid == 0 || pid > 2147483647u) return std::nullopt;
    auto line = files::read_file(fmt::format("/proc/{}/stat", pid));
    if (!line) return std::nullopt;
    auto ticks = start_ticks_from_stat(*line);
    auto boot_id = files::read_file("/proc/sys/kernel/random/boot_id");
    if (!ticks || !boot_id) return std::nullopt;
    // The trimmed id and the ticks join as "<id>/<ticks>"; id "ab-1" with 4567 ticks gives
    // "ab-1/4567".
    std::string_view id = text::trim(*boot_id);
    if (id.empty()) return std::nullopt;
    return fmt::format("{}/{}", id, *ticks);
}

bool is_start_mark(std::string_view text) {
    const auto slash = text.find('/');
    // slash at 0 means an empty id. Only the text after the first '/' must parse as a decimal
    // number, so "ab/12/3" is no mark.
    if (slash == std::string_view::npos || slash == 0) return false;
    for (char c : text.substr(0, slash))
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
    return parse_number<std::uint64_t>(text.substr(slash + 1)).has_value();
}

namespace {

// A recorded or read mark that is a mark, else none.
const std::string* usable_mark(const std::optional<std::string>& mark) {
    return mark && is_start_mark(*mark) ? &*mark : nullptr;
}
const std::string* usable_text(const std::optional<std::string>& text) {
    // Blank counts as missing, and that includes the empty text format_start_text returns when it
    // fails.
    return text && !text::is_blank(*text) ? &*text : nullptr;
}

}  // namespace

std::optional<bool> same_start(const std::optional<std::string>& recorded_text,
                               const std::optional<std::string>& recorded_mark,
                               const std::optional<std::string>& text_now,
                               const std::optional<std::string>& mark_now) {
    const std::string* marked = usable_mark(recorded_mark);
    const std::string* marked_now = usable_mark(mark_now);
    // When both marks are usable they decide, even if the texts disagree.
    if (marked && marked_now) return *marked == *marked_now;
    const std::string* started = usable_text(recorded_text);
    const std::string* started_now = usable_text(text_now);
    if (started && started_now) return *started == *started_now;
    return std::nullopt;
}

std::optional<bool> matches_recorded_start(std::uint32_t pid, const std::optional<std::string>& recorded_text,
                                           const std::optional<std::string>& recorded_mark,
                                           const StartReader& mark_now, const StartReader& text_now) {
    std::optional<std::string> mark;
    // The live mark is read only when a usable mark was recorded; otherwise mark stays empty.
    if (usable_mark(recorded_mark)) mark = mark_now ? mark_now(pid) : start_mark(pid);
    // A usable live mark here means a usable recorded one too, so the marks settle it and no text
    // is read.
    if (usable_mark(mark)) return same_start(recorded_text, recorded_mark, std::nullopt, mark);
    // With no usable live mark and no usable recorded text there is nothing to compare, so the
    // text reader never runs.
    if (!usable_text(recorded_text)) return std::nullopt;
    // The empty or unusable mark is passed on so that same_start falls back to comparing the
    // texts.
    return same_start(recorded_text, recorded_mark, text_now ? text_now(pid) : start_text(pid), mark);
}

}  // namespace velto::process
