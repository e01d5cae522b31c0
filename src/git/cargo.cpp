/*
 * Scans Cargo manifest text and Rust source lines with a few fixed patterns. manifest_lines splits
 * on line feeds; cargo_path_deps and cfg_feature_name both hand the text after a keyword to
 * quoted_assignment, which accepts only `= "value"`. default_cargo_features reads the [features]
 * section into a table, then walks it from `default`. path_dep_sibling and normalize_path work on
 * path text alone, and block_has_cfg_test counts braces across lines.
 */
#include "git/cargo.h"

#include <map>

#include "base/text.h"

namespace velto::git {

namespace {

// Lines end at a line feed; a carriage return right before it is dropped.
std::vector<std::string> manifest_lines(std::string_view text) {
    auto lines = text::split(text, '\n');
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return lines;
}

// The part of a line before its first "#" outside double quotes.
std::string_view before_comment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == '#' && !quoted) {
            // A '#' inside a quoted value stays: `path = "a#b" # note` keeps `path = "a#b" `.
            return line.substr(0, i);
        }
    }
    return line;
}

// After `= "`, the quoted value up to the next double quote: `rest` begins right after the key.
std::optional<std::string> quoted_assignment(std::string_view rest) {
    rest = text::trim_start(rest);
    // Requires '=' right after optional white space, so a longer word such as `pathname = "x"`
    // yields nothing.
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = text::trim_start(rest.substr(1));
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    const auto close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close));
}

std::string_view strip_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<std::string> cargo_path_deps(std::string_view manifest) {
    std::vector<std::string> paths;
    for (const auto& line : manifest_lines(manifest)) {
        const std::string_view useful = before_comment(line);
        // Every occurrence on the line is tried; for `x = { path = "../a" }` the text after the
        // hit is ` = "../a" }`, giving `../a`.
        for (auto at = useful.find("path"); at != std::string_view::npos; at = useful.find("path", at + 4)) {
            if (auto value = quoted_assignment(useful.substr(at + 4))) paths.push_back(std::move(*value));
        }
    }
    return paths;
}

std::optional<std::string> path_dep_sibling(const std::vector<std::string>& components,
                                            std::string_view path) {
    // '..' first consumes the manifest directory's own components; only once they are gone does it
    // count as climbing above the root.
    std::vector<std::string> stack = components;
    std::size_t climbed = 0;
    for (const auto& piece : text::split(path, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!stack.empty()) {
                stack.pop_back();
            } else {
                ++climbed;
            }
            continue;
        }
        // Components {crates, x} with `../../../other/lib` pop both, climb once and return
        // `other`; `../y` stays inside and gives none.
        if (climbed > 0) return piece;
        stack.push_back(piece);
    }
    return std::nullopt;
}

fs::path normalize_path(const fs::path& path) {
    std::vector<fs::path> parts;
    fs::path root;
    for (const auto& part : path) {
        // Only a leading '/' is kept as root and a '..' with nothing left is dropped, so
        // `/a/./b/../c` gives `/a/c` and `../a` gives `a`.
        if (part == "/" && parts.empty() && root.empty()) {
            root = part;
        } else if (part.empty() || part == ".") {
            continue;
        } else if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    fs::path out = root;
    for (const auto& part : parts) out /= part;
    return out;
}

std::optional<std::string> cfg_feature_name(std::string_view line) {
    constexpr std::string_view prefix = "#[cfg(feature";
    const std::string_view trimmed = text::trim(line);
    // `#[cfg(feature = "x")]` gives x; `#[cfg(all(feature = "x"))]` gives none, since the trimmed
    // line must start with the prefix.
    if (!text::starts_with(trimmed, prefix)) return std::nullopt;
    return quoted_assignment(trimmed.substr(prefix.size()));
}

std::set<std::string> default_cargo_features(std::string_view manifest) {
    std::map<std::string, std::vector<std::string>, std::less<>> table;
    bool in_features = false;
    for (const auto& raw : manifest_lines(manifest)) {
        const std::string_view line = text::trim(raw);
        if (text::starts_with(line, "[")) {
            in_features = line == "[features]";
            continue;
        }
        if (!in_features || text::starts_with(line, "#")) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key(text::trim(line.substr(0, equals)));
        std::string_view value = text::trim(line.substr(equals + 1));
        while (!value.empty() && value.front() == '[') value.remove_prefix(1);
        while (!value.empty() && value.back() == ']') value.remove_suffix(1);
        std::vector<std::string> members;
        for (const auto& piece : text::split(value, ',')) {
            const std::string_view member = strip_char(text::trim(piece), '"');
            // Entries `dep:name` are skipped; the rest keep their text, so `serde/std` stays as it
            // is.
            if (member.empty() || text::starts_with(member, "dep:")) continue;
            members.emplace_back(member);
        }
        table[key] = std::move(members);
    }

    std::set<std::string> seen;
    std::vector<std::string> stack = {"default"};
    while (!stack.empty()) {
        std::string name = std::move(stack.back());
        stack.pop_back();
        // The seen set stops cycles such as a = ["b"], b = ["a"]; with default = ["a"], a = ["b"]
        // the result is {a, b}.
        if (!seen.insert(name).second) continue;
        if (auto it = table.find(name); it != table.end()) {
            for (const auto& member : it->second) stack.push_back(member);
        }
    }
    seen.erase("default");
    return seen;
}

bool block_has_cfg_test(const std::vector<std::string>& lines, std::size_t start) {
    std::size_t depth = 0;
    bool opened = false;
    for (std::size_t i = start; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        for (char c : line) {
            if (c == '{') {
                ++depth;
                opened = true;
            } else if (c == '}' && depth > 0) {
                --depth;
            }
        }
        // Tested after the whole line's braces are counted, so a line that closes the block while
        // holding the attribute still returns true; lines before the first '{' are not checked.
        if (opened && line.find("#[cfg(test)]") != std::string::npos) return true;
        if (opened && depth == 0) return false;
    }
    // Lines that run out, whether the block never opened or never closed, give false.
    return false;
}

}  // namespace velto::git
