#pragma once
// A small table-driven command-line parser. Each command is described once, as data: its about texts,
// its arguments (positionals, options with a value, flags) and, for a leaf, how the matched values become
// its argument record. That one description drives parsing, the help pages and the usage errors.
//
// Conventions: long options only (plus -h/--help everywhere and -V/--version where a version is set);
// "--name value" or "--name=value"; a token starting with "-" (other than "-" alone) is never taken as an
// option's value; "--" ends the options; a single-value option or flag given twice is an error, except
// that of a pair of flags that override each other the later one wins. Help text is never wrapped.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.h"

namespace velto::cli {

enum class ArgKind { Positional, Option, Flag };

// The type a value must parse as; anything else is a usage error.
enum class ValueType { Text, U8, U32, U64, F64 };

struct ArgSpec {
    std::string id;  // the record's field name
    ArgKind kind = ArgKind::Option;
    std::string long_name;                     // without "--"; derived from the id in kebab case when empty
    std::string value_name;                    // derived from the id in upper case when empty
    std::string help;                          // may be empty: listed without a description
    std::optional<std::string> default_value;  // parsed like a given value
    ValueType type = ValueType::Text;
    bool required = false;  // positionals only
    bool multiple = false;  // a repeatable option, or a positional taking every remaining value
    std::vector<std::string> hidden_aliases;  // further long names, not shown in the help
    std::string requires_id;                  // the argument that must be given together with this one
    std::string overrides_id;                 // the partner flag: of the two, the later one given wins
};

// What the parser found for one argument.
struct ArgMatch {
    bool present = false;             // given on the command line
    std::vector<std::string> values;  // the given values in order, else the default (when there is one)
};

struct CommandSpec {
    std::string name;
    std::string about;       // shown in command lists and by -h
    std::string long_about;  // shown by --help instead of the about, when not empty
    std::string version;     // when not empty, -V/--version print "<name> <version>"
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;  // a group: one of them is required
    // A leaf's record, from one match per argument (in the order of `args`).
    std::function<CliCommand(const std::vector<ArgMatch>&)> build;
};

// The parser's result for an accepted command line.
struct Matches {
    const CommandSpec* command = nullptr;  // the leaf
    std::vector<ArgMatch> args;
};

// The parser asked the process to end: help, version or a usage error, with what to print where.
struct ParseExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

// Matches the arguments (without the program's path) against the tree. `program` is the name that help
// and usage texts use.
std::variant<Matches, ParseExit> match_command_line(const CommandSpec& root, std::string_view program,
                                                    std::span<const std::string> args);

// Parses a whole unsigned number: decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Parses a floating-point number in the usual text forms (5, +2.5, 1e1, .5, inf); none for anything
// else, NaN included.
std::optional<double> parse_float(std::string_view text);

// Checks one value against its type: none when it is acceptable, else the reason it is not.
std::optional<std::string> check_value(ValueType type, std::string_view text);

}  // namespace velto::cli
