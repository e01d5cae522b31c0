#include "run/guard_install.h"

#include <sys/stat.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/files.h"

namespace velto::run {

namespace fs = std::filesystem;

// The script's source, its parts in src/guard/ joined into one, as the build embeds it. It is valid
// Python as it stands: each value the run fills in stands there as a string literal holding the value's
// marker ('@NAME@'). render_deny_script replaces the whole literal, quotes and all, with the value's Python
// text; guard_program with a read of the value from RUN_VALUES, which the loader defines.
std::string_view guard_script_source();
// The loader the hook runs (src/guard/loader.py), with its markers.
std::string_view guard_loader_source();

namespace {

struct Marker {
    std::string name;
    std::string value;
};

// The template with each marker (a quoted literal) replaced by its value in one pass over the template,
// so a value that happens to hold a marker's text is never itself replaced.
std::string fill_markers(std::string_view text, const std::vector<Marker>& markers) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const Marker* found = nullptr;
        if (text[at] == '\'')
            for (const auto& marker : markers)
                if (text.substr(at).starts_with(marker.name)) found = &marker;
        if (found) {
            out += found->value;
            at += found->name.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace

std::string python_str_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace {

// The values a run fills into its guard, by the marker each stands at in the program.
struct RunValue {
    std::string_view name;
    std::string literal;
};

// The texts as a Python list of string literals.
template <typename Texts>
std::string python_list_literal(const Texts& texts) {
    std::string list = "[";
    bool first = true;
    for (const auto& text : texts) {
        if (!first) list += ", ";
        first = false;
        list += python_str_literal(text);
    }
    return list + "]";
}

std::vector<RunValue> run_values(const GuardValues& values) {
    return {{"PROTECTED_BRANCH", python_str_literal(values.branch)},
            {"RUN_BRANCH", python_str_literal(values.run_branch)},
            {"PLAN_MODE", "False"},
            {"PROTECTED_ROOTS", python_list_literal(values.roots)},
            {"GUARD_SCRIPT", python_str_literal(kGuardScriptName)},
            {"RUN_FILES", python_list_literal(kRunFolderFiles)}};
}

std::string quoted_marker(std::string_view name) {
    return fmt::format("'@{}@'", name);
}

// The kept compiled form's identity as the loader reads it (device, inode, size, modification and change
// times in nanoseconds), as a Python tuple: the file, unchanged since this install, is run without hashing
// it. None when it is not a plain file here, so the loader checks its digest.
std::string code_identity_literal(const fs::path& code) {
    struct stat st {};
    if (::lstat(code.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "None";
    auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return fmt::format("({}, {}, {}, {}, {})", static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                       ns(st.st_mtim), ns(st.st_ctim));
}

}  // namespace

std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots) {
    std::vector<Marker> markers;
    for (auto& value : run_values({std::string(branch), std::string(run_branch), roots}))
        markers.push_back({quoted_marker(value.name), std::move(value.literal)});
    return fill_markers(guard_script_source(), markers);
}

std::string guard_program() {
    std::vector<Marker> markers;
    for (const auto& value : run_values({}))
        markers.push_back(
            {quoted_marker(value.name), fmt::format("RUN_VALUES[{}]", python_str_literal(value.name))});
    return fill_markers(guard_script_source(), markers);
}

Status install_guard(const fs::path& run_dir, const PreparedGuard& prepared, const GuardValues& values) {
    std::string run = "{";
    bool first = true;
    for (const auto& value : run_values(values)) {
        if (!first) run += ", ";
        first = false;
        run += fmt::format("{}: {}", python_str_literal(value.name), value.literal);
    }
    run += "}";
    return files::write_executable_file(
        run_dir / kGuardScriptName,
        fill_markers(guard_loader_source(),
                     {{"'@RUN_VALUES@'", run},
                      {"'@INTERPRETER@'", python_str_literal(prepared.interpreter.kind)},
                      {"'@PROGRAM@'", python_str_literal(prepared.program.string())},
                      {"'@SOURCE_DIGEST@'", python_str_literal(prepared.source_digest)},
                      {"'@CODE@'", python_str_literal(prepared.code.string())},
                      {"'@CODE_DIGEST@'", python_str_literal(prepared.code_digest)},
                      {"'@CODE_IDENTITY@'", code_identity_literal(prepared.code)}}));
}

}  // namespace velto::run
