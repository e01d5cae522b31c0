/*
 * Renders help pages, usage lines and usage errors from a CommandSpec. help_page splits a
 * command's arguments into positional and option entries and adds the built-in help and version
 * lines. It hands each group to render_section, which pads every name to the widest one in its
 * section. usage_text and arg_display supply the one-line forms that help pages and the parser's
 * error messages both reuse.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto::cli {

namespace {

struct Entry {
    std::string name;  // the left column, indent included
    std::string help;
};

// Pads each name to the section's widest name plus two spaces, so the help texts start in one
// column: names of 6 and 10 characters put every text at column 12. An entry with empty help
// prints its name alone.
std::string render_section(std::string_view heading, const std::vector<Entry>& entries) {
    std::size_t width = 0;
    for (const auto& entry : entries) width = std::max(width, entry.name.size());
    std::string out = fmt::format("{}:\n", heading);
    for (const auto& entry : entries) {
        if (entry.help.empty()) {
            out += entry.name + "\n";
        } else {
            out += entry.name + std::string(width - entry.name.size() + 2, ' ') + entry.help + "\n";
        }
    }
    return out;
}

// Appends the default in brackets, after a space only when help text exists; an absent or empty
// default adds nothing.
std::string with_default(const ArgSpec& arg) {
    std::string text = arg.help;
    if (arg.default_value && !arg.default_value->empty()) {
        if (!text.empty()) text += ' ';
        text += fmt::format("[default: {}]", *arg.default_value);
    }
    return text;
}

bool has_options(const CommandSpec& command) {
    return std::ranges::any_of(command.args, [](const ArgSpec& a) { return a.kind != ArgKind::Positional; });
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
    switch (arg.kind) {
        case ArgKind::Positional: {
            std::string text =
                arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name);
            if (arg.multiple) text += "...";
            return text;
        }
        case ArgKind::Option:
            return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
        case ArgKind::Flag:
            return "--" + arg.long_name;
    }
    return arg.id;
}

// The text after `width` spaces.
static std::string indented(std::size_t width, std::string_view text) {
    std::string out(width, ' ');
    out += text;
    return out;
}

std::string usage_text(const CommandSpec& command, std::string_view path) {
    std::string out(path);
    // A command with subcommands shows only <COMMAND>; its own options and positionals are left
    // out of the line.
    if (!command.subcommands.empty()) return out + " <COMMAND>";
    if (has_options(command)) out += " [OPTIONS]";
    for (const auto& arg : command.args) {
        if (arg.kind != ArgKind::Positional) continue;
        out += ' ';
        out += arg_display(arg);
    }
    return out;
}

std::string help_page(const CommandSpec& command, std::string_view path, bool long_form) {
    const bool has_long = !command.long_about.empty();
    std::string out = (long_form && has_long) ? command.long_about : command.about;
    out += fmt::format("\n\nUsage: {}\n", usage_text(command, path));

    std::vector<Entry> positionals;
    std::vector<Entry> options;
    for (const auto& arg : command.args) {
        if (arg.kind == ArgKind::Positional) {
            // Positionals are indented two spaces and options six, which lines option names up
            // after the "-h, " and "-V, " short forms of the built-in entries.
            positionals.push_back({indented(2, arg_display(arg)), with_default(arg)});
        } else {
            options.push_back({indented(6, arg_display(arg)), with_default(arg)});
        }
    }
    std::string help_line = "Print help";
    // The hint to the other form appears only when a long about exists; without one both forms
    // print the same page.
    if (has_long) help_line += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    options.push_back({"  -h, --help", help_line});
    if (!command.version.empty()) options.push_back({"  -V, --version", "Print version"});

    if (!command.subcommands.empty()) {
        std::vector<Entry> commands;
        for (const auto& sub : command.subcommands) commands.push_back({indented(2, sub.name), sub.about});
        commands.push_back({"  help", "Print this message or the help of the given subcommand(s)"});
        out += '\n';
        out += render_section("Commands", commands);
    }
    if (!positionals.empty()) {
        out += '\n';
        out += render_section("Arguments", positionals);
    }
    out += '\n';
    out += render_section("Options", options);
    return out;
}

std::string usage_error(std::string_view message, const CommandSpec& command, std::string_view path) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       usage_text(command, path));
}

}  // namespace velto::cli
