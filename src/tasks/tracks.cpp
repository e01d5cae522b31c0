/*
 * Checks task bodies, mostly those of tracks. body_lines splits a body into lines, and two checks
 * build on it: body_headings feeds missing_track_sections, which matches headings against
 * track_sections, and diagram_fences collects the d2 and mermaid blocks. d2_fence_warnings pipes
 * each d2 block to the external `d2 --check` and keeps going whatever it finds. track_template is
 * a fixed body that holds every section and both kinds of fence.
 */
#include "tasks/tracks.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace {

// Only backtick fences count; a tilde fence is plain text here.
constexpr std::string_view fence_marker = "```";

}  // namespace

std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        // With no line feed, substr(0, npos) takes the rest and the loop stops after pushing it;
        // "a\r\nb\n" gives "a", "b", and "a\n\nb" gives "a", "", "b".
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
        // Trailing "#"s stay: "## Goal ##" becomes "goal ##", which still starts with "goal"; a
        // line holding only "#" gives an empty heading.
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
    // `open` says whether the scan is inside a fence, and `recorded` whether that fence is kept;
    // `collected` holds views into `body`, which outlives the loop; `number` is the 1-based line
    // count.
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
            // The language is the first word after the backticks, lower-cased: "```Mermaid title"
            // gives "mermaid", and a bare "```" gives an empty language that is not recorded.
            std::vector<std::string> words = text::split_white_space(stripped.substr(fence_marker.size()));
            std::string language = words.empty() ? std::string() : text::to_lower_ascii(words.front());
            open = true;
            recorded = language == "d2" || language == "mermaid";
            current = DiagramFence{std::move(language), number, {}};
            collected.clear();
            continue;
        }
        // Any line starting with backticks closes the fence, whatever follows them.
        if (marker) {
            open = false;
            if (recorded) {
                current.text = text::join(std::vector<std::string>(collected.begin(), collected.end()), "\n");
                fences.push_back(std::move(current));
            }
            continue;
        }
        // Lines are kept untrimmed, so indentation reaches `text`.
        if (recorded) collected.push_back(line);
    }
    // A fence still open here was never pushed.
    return fences;
}

std::string_view track_template() {
    return "## Goal\n"
           "\n"
           "One paragraph: what this track achieves and why now. Every child task serves this sentence.\n"
           "\n"
           "## Acceptance criteria\n"
           "\n"
           "- [ ] Something a gate, a test or a person can check.\n"
           "- [ ] …\n"
           "\n"
           "## Out of scope\n"
           "\n"
           "- What this track deliberately does not do, so no child drifts into it.\n"
           "\n"
           "## Design\n"
           "\n"
           "The shape of the solution. Draw it where a drawing is clearer than prose — the diagram is\n"
           "the spec, the way an ER diagram is the spec of a database:\n"
           "\n"
           "```d2\n"
           "# data, as tables; protocols, as `shape: sequence_diagram`; components, as containers\n"
           "store: {\n"
           "  shape: sql_table\n"
           "  id: string {constraint: primary_key}\n"
           "}\n"
           "```\n"
           "\n"
           "```mermaid\n"
           "stateDiagram-v2\n"
           "    open --> doing\n"
           "```\n"
           "\n"
           "## Plan\n"
           "\n"
           "The children of this task, filed with `--parent` and `--after` edges. The parent (this\n"
           "task) runs last as the integration pass; its gate closes the track.\n";
}

std::vector<std::string> d2_fence_warnings(std::string_view body) {
    std::vector<std::string> warnings;
    auto fences = diagram_fences(body);
    // Without any diagram fence, PATH is not searched at all.
    if (fences.empty()) return warnings;
    std::optional<std::filesystem::path> d2 = workspace::find_on_path("d2");
    for (const auto& fence : fences) {
        if (fence.language != "d2") continue;
        // Without d2 only one warning is given, naming the first d2 fence, and the loop stops.
        if (!d2) {
            warnings.push_back(
                fmt::format("a d2 fence at line {} was not checked: no `d2` on PATH (`cargo install --path "
                            "~/halvorix/d2`)",
                            fence.line));
            break;
        }
        process::Command command;
        command.program = d2->string();
        command.args = {"--check"};
        command.in = process::Stdio::Pipe;
        command.out = process::Stdio::Null;
        command.err = process::Stdio::Pipe;
        // The fence goes in on stdin; stdout is thrown away, and stderr is kept for the message.
        command.input = fence.text;
        auto ran = process::run(command);
        if (!ran) {
            warnings.push_back(fmt::format("d2 --check could not start: {}", ran.error().render()));
            // A d2 that cannot be started would fail for every fence, so one warning ends the
            // loop.
            break;
        }
        // A failing exit means a parse error, reported with d2's stderr decoded lossily and
        // trimmed.
        if (!ran->status.success())
            warnings.push_back(fmt::format("the d2 fence at line {} does not parse: {}", fence.line,
                                           text::trim(text::decode_lossy(ran->err))));
    }
    return warnings;
}

}  // namespace velto::tasks
