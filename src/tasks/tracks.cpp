#include "tasks/tracks.h"

#include "base/text.h"

namespace velto::tasks {

namespace {

constexpr std::string_view fence_marker = "```";

}  // namespace

std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        std::size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> body_headings(std::string_view body) {
    std::vector<std::string> headings;
    for (std::string_view line : body_lines(body)) {
        std::string_view trimmed = text::trim(line);
        if (!trimmed.starts_with('#')) continue;
        while (trimmed.starts_with('#')) trimmed.remove_prefix(1);
        headings.push_back(text::to_lower_ascii(text::trim(trimmed)));
    }
    return headings;
}

std::vector<std::string> missing_track_sections(std::string_view body) {
    std::vector<std::string> headings = body_headings(body);
    std::vector<std::string> missing;
    for (std::string_view section : track_sections) {
        std::string name = text::to_lower_ascii(section);
        bool present = false;
        for (const auto& heading : headings)
            if (heading.starts_with(name)) present = true;
        if (!present) missing.emplace_back(section);
    }
    return missing;
}

std::vector<DiagramFence> diagram_fences(std::string_view body) {
    std::vector<DiagramFence> fences;
    bool open = false;
    bool recorded = false;
    DiagramFence current;
    std::vector<std::string_view> collected;
    std::size_t number = 0;
    for (std::string_view line : body_lines(body)) {
        ++number;
        std::string_view stripped = text::trim_start(line);
        bool marker = stripped.starts_with(fence_marker);
        if (!open) {
            if (!marker) continue;
            std::vector<std::string> words = text::split_white_space(stripped.substr(fence_marker.size()));
            std::string language = words.empty() ? std::string() : text::to_lower_ascii(words.front());
            open = true;
            recorded = language == "d2" || language == "mermaid";
            current = DiagramFence{std::move(language), number, {}};
            collected.clear();
            continue;
        }
        if (marker) {
            open = false;
            if (recorded) {
                current.text = text::join(std::vector<std::string>(collected.begin(), collected.end()), "\n");
                fences.push_back(std::move(current));
            }
            continue;
        }
        if (recorded) collected.push_back(line);
    }
    return fences;
}

}  // namespace velto::tasks
