/*
 * Process-wide logging: one shared Logger (mutex, filter, colour flag, descriptor), reached
 * through logger() and replaced as a whole by init, which init_from_env calls with settings from
 * VELTO_LOG and NO_COLOR. A VELTO_LOG value is split into directives by parse_filter, and allows
 * picks the longest matching one for each event. emit and defer both check the filter and format
 * under the same mutex, then emit writes the line at once while defer appends it to a caller's
 * string for write_deferred to write in one piece. Before any init, the default Logger lets info
 * and more severe events through to standard output without colour.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/text.h"

namespace velto::log {

namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds only ASCII A–Z; every other byte, including UTF-8, must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : names)
        if (equals_ignoring_case(text, name)) return level;
    return std::nullopt;
}

// Rejects the bytes parse_filter uses to split a value into directives and their parts, so "a
// b=info" or a control byte makes the whole value fail.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target)
        if (c == ' ' || c == '\t' || c == '=' || c == ',' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// A directive's target matches the event's target itself or any module below it.
bool target_matches(std::string_view directive, std::string_view target) {
    // An untargeted directive matches every event; otherwise "velto_cli" matches "velto_cli" and
    // "velto_cli::queue" but not "velto_clix".
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Every label is five characters wide, so targets line up; Off never reaches here through emit,
// since allows refuses it.
std::string_view label(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "  OFF";
}

std::string_view colour_code(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

struct Logger {
    std::mutex mutex;
    // One untargeted info directive: the same filter filter_from_variable falls back to.
    Filter filter{{Directive{"", Level::Info}}};
    bool colour = false;
    int fd = STDOUT_FILENO;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

// A partial write goes on from where it stopped and an interrupted one is retried; any other error
// drops the rest of the line.
void write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view value) {
    Filter filter;
    std::size_t start = 0;
    // The "<=" visits the piece after the last comma too; empty pieces are skipped, so "" gives no
    // directives and ",info," gives one.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view piece = trim_blanks(value.substr(start, end - start));
        // When no comma is left, end is the size and start passes it, which ends the loop.
        start = end + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        // A bare level applies to every target, e.g. "warn" in "warn,velto_cli::queue=debug".
        if (eq == std::string_view::npos) {
            auto level = parse_level(piece);
            if (!level) return std::nullopt;
            filter.directives.push_back(Directive{"", *level});
            continue;
        }
        std::string_view target = trim_blanks(piece.substr(0, eq));
        auto level = parse_level(trim_blanks(piece.substr(eq + 1)));
        // One bad piece rejects the whole value, and the caller then falls back to info.
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives.push_back(Directive{std::string(target), *level});
    }
    return filter;
}

bool allows(const Filter& filter, Level level, std::string_view target) {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    for (const auto& directive : filter.directives) {
        if (!target_matches(directive.target, target)) continue;
        // The ">=" lets a later directive of equal length win: for
        // "velto_cli=debug,velto_cli=warn" an event in velto_cli::queue is judged by warn.
        if (!best || directive.target.size() >= best->target.size()) best = &directive;
    }
    // Without any directive only errors pass; with directives, a target none of them matches is off.
    Level limit = best ? best->level : filter.directives.empty() ? Level::Error : Level::Off;
    // Levels compare by number: a limit of Info (3) passes Warn (2) but not Debug (4), and a limit
    // of Off (0) passes nothing.
    return static_cast<int>(level) <= static_cast<int>(limit);
}

Filter filter_from_variable(std::optional<std::string_view> value) {
    if (value)
        if (auto parsed = parse_filter(*value)) return *parsed;
    return Filter{{Directive{"", Level::Info}}};
}

bool colour_from_variable(std::optional<std::string_view> no_color) {
    return !no_color || no_color->empty();
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    // The 32 bytes leave room for the label, the colour sequences and the separators.
    line.reserve(32 + target.size() + message.size());
    if (colour) line += colour_code(level);
    line += label(level);
    if (colour) line += reset;
    line += ' ';
    if (colour) line += dim;
    line += target;
    line += ':';
    if (colour) line += reset;
    line += ' ';
    // The message and the values carry outside text (a run's model, git): shown inert, on one line.
    line += text::inert(message, text::Breaks::Show);
    for (const auto& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += text::inert(field.value, text::Breaks::Show);
    }
    line += '\n';
    return line;
}

void init_from_env() {
    // Only stdio output is line-buffered here; the logger itself writes with write(2) and bypasses
    // stdio.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* no_color = std::getenv("NO_COLOR");
    auto filter_value = env::getenv_text("VELTO_LOG");
    init(filter_from_variable(filter_value ? std::optional<std::string_view>(*filter_value) : std::nullopt),
         colour_from_variable(no_color ? std::optional<std::string_view>(no_color) : std::nullopt));
}

void init(Filter filter, bool colour, int fd) {
    Logger& l = logger();
    // The mutex makes each event see either the old settings or the new ones, never a mix.
    std::lock_guard lock(l.mutex);
    l.filter = std::move(filter);
    l.colour = colour;
    l.fd = fd;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    // The write happens under the mutex too, so lines from different threads never interleave.
    if (!allows(l.filter, level, target)) return;
    write_whole(l.fd, format_line(level, target, message, fields, l.colour));
}

void defer(std::string& lines, Level level, std::string_view target, std::string_view message) {
    Logger& l = logger();
    std::lock_guard lock(l.mutex);
    // The filter and colour in force now decide the line, not those in force when it is written.
    if (!allows(l.filter, level, target)) return;
    lines += format_line(level, target, message, {}, l.colour);
}

void write_deferred(std::string& lines) {
    // An empty burst returns without taking the mutex.
    if (lines.empty()) return;
    Logger& l = logger();
    {
        // The whole burst goes out under one lock, so no other thread's line lands inside it.
        std::lock_guard lock(l.mutex);
        write_whole(l.fd, lines);
    }
    lines.clear();
}

}  // namespace velto::log
