/*
 * Matches an argument vector against a tree of CommandSpecs and checks each value against its
 * declared type. match_command dispatches on whether a command has subcommands. match_group
 * consumes one word (help, version, the help subcommand or a subcommand name) and recurses with
 * the rest. match_leaf walks the tokens and fills one ArgMatch per declared argument. Each early
 * stop returns a ParseExit with status 0 for help and version or status 2 for usage errors, and
 * the path grows by one word per level so messages name the full command.
 */
#include "cli/parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/help.h"

namespace velto::cli {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

using Outcome = std::variant<Matches, ParseExit>;

ParseExit help_exit(const CommandSpec& command, std::string_view path, bool long_form) {
    return ParseExit{0, false, help_page(command, path, long_form)};
}

ParseExit error_exit(std::string_view message, const CommandSpec& command, std::string_view path) {
    return ParseExit{2, true, usage_error(message, command, path)};
}

// The '--' tip is added only for a single-dash token such as '-x' or '-5'; '--x' gets the bare
// message.
std::string unexpected(std::string_view token) {
    std::string message = fmt::format("unexpected argument '{}' found", token);
    if (token.size() > 1 && token[0] == '-' && token[1] != '-') {
        message += fmt::format("\n\n  tip: to pass '{}' as a value, use '-- {}'", token, token);
    }
    return message;
}

std::string invalid_value(std::string_view value, const ArgSpec& arg, std::string_view reason) {
    return fmt::format("invalid value '{}' for '{}': {}", text::decode_lossy(value), arg_display(arg),
                       reason);
}

// Returns the index of the first option or flag whose long name or any hidden alias equals name;
// positionals are never matched.
std::size_t find_long(const CommandSpec& command, std::string_view name) {
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const ArgSpec& arg = command.args[i];
        if (arg.kind == ArgKind::Positional) continue;
        if (arg.long_name == name) return i;
        for (const auto& alias : arg.hidden_aliases) {
            if (alias == name) return i;
        }
    }
    return none;
}

std::size_t find_id(const CommandSpec& command, std::string_view id) {
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        if (command.args[i].id == id) return i;
    }
    return none;
}

// A token that starts with "-" is an option (or a mistake), never an option's value; "-" alone is a value,
// and so is a negative number given to a numeric option (it is then refused as a value, not as missing).
bool usable_as_value(std::string_view token, ValueType type) {
    // For a numeric option '-5' is taken as the value and then refused by check_value with
    // "invalid digit found in string"; for a Text option the same token is not a value, so the
    // option reports a missing value.
    if (token.empty() || token[0] != '-' || token == "-") return true;
    bool negative_number = token.size() > 1 && ((token[1] >= '0' && token[1] <= '9') || token[1] == '.');
    return negative_number && type != ValueType::Text;
}

// Options and flags may appear anywhere among the positionals. Positionals fill the declared
// positional slots in declaration order.
Outcome match_leaf(const CommandSpec& command, const std::string& path, std::span<const std::string> args) {
    // One ArgMatch per declared argument at the same index, so args[i] and matches.args[i] always
    // describe the same argument.
    Matches matches{&command, std::vector<ArgMatch>(command.args.size())};
    auto error = [&](std::string_view message) { return error_exit(message, command, path); };

    std::vector<std::size_t> positionals;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        if (command.args[i].kind == ArgKind::Positional) positionals.push_back(i);
    }
    std::size_t next_positional = 0;
    bool options_ended = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        if (!options_ended) {
            if (token == "--") {
                options_ended = true;
                continue;
            }
            // Help is checked before the option lookup, so '-h' and '--help' work on every leaf
            // without being declared in its args.
            if (token == "-h") return help_exit(command, path, false);
            if (token == "--help") return help_exit(command, path, true);
            if (token.starts_with("--")) {
                std::string_view body = std::string_view(token).substr(2);
                std::size_t equals = body.find('=');
                std::string_view name = body.substr(0, equals);
                std::optional<std::string> attached;
                // Only the first '=' separates name from value, so '--gate=a=b' gives 'a=b'; an
                // attached value may be empty or start with '-'.
                if (equals != std::string_view::npos) attached = std::string(body.substr(equals + 1));

                std::size_t index = find_long(command, name);
                if (index == none) return error(unexpected(fmt::format("--{}", name)));
                const ArgSpec& arg = command.args[index];
                ArgMatch& match = matches.args[index];
                if (match.present && !arg.multiple) {
                    return error(
                        fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
                }
                if (arg.kind == ArgKind::Flag) {
                    if (attached) {
                        return error(
                            fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                        *attached, arg_display(arg)));
                    }
                    match.present = true;
                    // Clearing the partner's match means that when two flags each name the other,
                    // only the one given last is present. An unknown overrides_id is ignored.
                    if (!arg.overrides_id.empty()) {
                        std::size_t partner = find_id(command, arg.overrides_id);
                        if (partner != none) matches.args[partner] = ArgMatch{};
                    }
                    continue;
                }
                std::string value;
                if (attached) {
                    value = *attached;
                } else if (i + 1 < args.size() && usable_as_value(args[i + 1], arg.type)) {
                    value = args[++i];
                } else {
                    return error(
                        fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
                }
                if (auto reason = check_value(arg.type, value)) {
                    return error(invalid_value(value, arg, *reason));
                }
                match.present = true;
                match.values.push_back(std::move(value));
                continue;
            }
            // Any other token with a leading '-' is refused; a lone '-' falls through and is taken
            // as a positional.
            if (token.size() > 1 && token[0] == '-') return error(unexpected(token));
        }
        // Tokens beyond the last positional slot, or any positional when none is declared, are
        // unexpected.
        if (next_positional >= positionals.size()) return error(unexpected(token));
        std::size_t index = positionals[next_positional];
        const ArgSpec& arg = command.args[index];
        if (auto reason = check_value(arg.type, token)) {
            return error(invalid_value(token, arg, *reason));
        }
        matches.args[index].present = true;
        matches.args[index].values.push_back(token);
        // A multiple positional never advances the slot, so it takes every later positional token
        // and any positional declared after it receives nothing.
        if (!arg.multiple) ++next_positional;
    }

    // Every missing required positional goes into one message; required is checked only for
    // positionals here.
    std::string missing;
    for (std::size_t index : positionals) {
        const ArgSpec& arg = command.args[index];
        if (arg.required && !matches.args[index].present) missing += "\n  " + arg_display(arg);
    }
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);

    // The requires check runs before defaults are filled, so a default does not satisfy it; an
    // unknown requires_id is ignored.
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const ArgSpec& arg = command.args[i];
        if (arg.requires_id.empty() || !matches.args[i].present) continue;
        std::size_t needed = find_id(command, arg.requires_id);
        if (needed != none && !matches.args[needed].present) {
            return error("the following required arguments were not provided:\n  " +
                         arg_display(command.args[needed]));
        }
    }

    // Defaults fill only absent arguments, as a one-value list, and present stays false, so
    // callers can tell a default from a given value.
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        ArgMatch& match = matches.args[i];
        if (!match.present && command.args[i].default_value) match.values = {*command.args[i].default_value};
    }
    return matches;
}

Outcome match_group(const CommandSpec& group, const std::string& path, std::span<const std::string> args);

Outcome match_command(const CommandSpec& command, const std::string& path,
                      std::span<const std::string> args) {
    return command.subcommands.empty() ? match_leaf(command, path, args) : match_group(command, path, args);
}

// `help [command...]`: the long help of the command that the words name, on standard output.
Outcome help_command(const CommandSpec& group, const std::string& path, std::span<const std::string> words) {
    // Walks the words down the subcommand tree from the group, extending the path as it goes; with
    // no words it shows the group's own long help.
    const CommandSpec* target = &group;
    std::string target_path = path;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // `help help`: the help command's own page.
        if (word == "help" && i + 1 == words.size())
            return ParseExit{
                0, false,
                fmt::format("Print this message or the help of the given subcommand(s)\n\nUsage: {} help "
                            "[COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the "
                            "subcommand(s)\n",
                            target_path)};
        const CommandSpec* found = nullptr;
        for (const auto& sub : target->subcommands) {
            if (sub.name == word) found = &sub;
        }
        if (!found)
            return error_exit(fmt::format("unrecognized subcommand '{}'", word), *target, target_path);
        target = found;
        target_path += " " + word;
    }
    return help_exit(*target, target_path, true);
}

Outcome match_group(const CommandSpec& group, const std::string& path, std::span<const std::string> args) {
    // A group given no further word prints its short help, but with status 2 as for a usage error.
    if (args.empty()) return ParseExit{2, true, help_page(group, path, false)};
    const std::string& token = args.front();
    if (token == "-h") return help_exit(group, path, false);
    if (token == "--help") return help_exit(group, path, true);
    if (!group.version.empty() && (token == "-V" || token == "--version")) {
        return ParseExit{0, false, fmt::format("{} {}\n", group.name, group.version)};
    }
    if (token == "help") return help_command(group, path, args.subspan(1));
    for (const auto& sub : group.subcommands) {
        if (sub.name == token) return match_command(sub, path + " " + token, args.subspan(1));
    }
    if (token.size() > 1 && token[0] == '-') return error_exit(unexpected(token), group, path);
    return error_exit(fmt::format("unrecognized subcommand '{}'", token), group, path);
}

}  // namespace

std::variant<Matches, ParseExit> match_command_line(const CommandSpec& root, std::string_view program,
                                                    std::span<const std::string> args) {
    return match_command(root, std::string(program), args);
}

// Accepts one optional leading '+' followed by decimal digits only; empty, non-digit or over-max
// text yields nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so nothing overflows: with max 255 and value 25, digit 6 gives
        // (255-6)/10 = 24 < 25 and '256' is refused, while digit 5 gives 25 and '255' is accepted.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Any floating-point text, NaN included.
std::optional<double> parse_float_any(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        // A single '+' is stripped here because from_chars rejects a leading '+' though it accepts
        // '-'; '+-1' and '++1' are refused.
        if (body.starts_with('+') || body.starts_with('-')) return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    double value = 0;
    auto [end, error] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    // On out-of-range, from_chars leaves value untouched, so strtod reparses a copy that gives it
    // a terminated string.
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: round the way the C library does (to infinity or zero).
        std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
    auto value = parse_float_any(text);
    if (!value || std::isnan(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> check_value(ValueType type, std::string_view text) {
    std::uint64_t max = 0;
    switch (type) {
        case ValueType::Text:
            if (text::is_valid_utf8(text)) return std::nullopt;
            return std::string("invalid UTF-8");
        case ValueType::F64: {
            auto value = parse_float_any(text);
            if (!value) return std::string("invalid float literal");
            if (std::isnan(*value)) return std::string("not a number (NaN)");
            return std::nullopt;
        }
        case ValueType::U8:
            max = std::numeric_limits<std::uint8_t>::max();
            break;
        case ValueType::U32:
            max = std::numeric_limits<std::uint32_t>::max();
            break;
        case ValueType::U64:
            max = std::numeric_limits<std::uint64_t>::max();
            break;
    }
    // On failure the text is scanned again to choose the reason: nothing after an optional '+', a
    // non-digit, or else too large, e.g. '300' for U8 gives "300 is not in 0..=255".
    if (parse_unsigned(text, max)) return std::nullopt;
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return std::string("cannot parse integer from empty string");
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
    }
    return fmt::format("{} is not in 0..={}", text, max);
}

}  // namespace velto::cli
