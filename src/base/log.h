#pragma once
// The process-wide logger. One line per event on standard output, written in one piece:
//   " INFO velto_cli::queue: message name=value"
// Level right-aligned in five characters, the target and ":", the message, then each field as
// name=value. ANSI colour unless NO_COLOR is set and non-empty. The filter comes from VELTO_LOG
// (comma-separated directives: a level, or target=level), "info" when unset or unparsable.
//
// Filtering: the most specific directive whose target is a prefix of the event's target at a "::"
// boundary decides (a directive without a target matches everything); among equally specific ones the
// last wins; a target that no directive matches is off. A filter without directives (VELTO_LOG set but
// empty) lets error events through only.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string_view name;
    std::string value;
};

struct Directive {
    std::string target;  // empty: applies to every target
    Level level = Level::Info;
};

struct Filter {
    std::vector<Directive> directives;
};

// The targets events are emitted with: the emitting module's path.
namespace target {
inline constexpr std::string_view velto = "velto";          // the command handlers' own events
inline constexpr std::string_view velto_cli = "velto_cli";  // shared helpers
inline constexpr std::string_view queue = "velto_cli::queue";
inline constexpr std::string_view daemon = "velto_cli::daemon";
inline constexpr std::string_view record = "velto_cli::record";
inline constexpr std::string_view plan = "velto_cli::plan";
inline constexpr std::string_view taskstore = "velto_cli::taskstore";
}  // namespace target

// Parses a filter value; none when it does not parse. An empty value is a filter without directives.
std::optional<Filter> parse_filter(std::string_view value);

// The filter for a VELTO_LOG value (none: unset): "info" when unset or unparsable.
Filter filter_from_variable(std::optional<std::string_view> value);

// Whether lines are coloured for a NO_COLOR value (none: unset): colour unless set and non-empty.
bool colour_from_variable(std::optional<std::string_view> no_color);

// Whether the filter lets an event of this level and target through (longest matching target prefix wins,
// a prefix matching at a "::" boundary).
bool allows(const Filter& filter, Level level, std::string_view target);

// Formats one line (with its trailing line feed). The message and the field values are shown inert on one
// line (text::inert with Breaks::Show): only the colours are the logger's own control sequences.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Installs the global logger from NO_COLOR and VELTO_LOG; makes standard output line-buffered.
void init_from_env();

// Installs the global logger with explicit settings (tests may point it at another descriptor).
void init(Filter filter, bool colour, int fd = 1);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// For a burst of events written in one piece: `defer` appends the event's line to `lines` when the filter
// lets it through (formatted as `emit` would), and `write_deferred` writes what was gathered and empties it.
void defer(std::string& lines, Level level, std::string_view target, std::string_view message);
void write_deferred(std::string& lines);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}

}  // namespace velto::log
