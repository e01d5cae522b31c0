#pragma once
// What the task commands check in a body: the four sections a track's body (its spec) should carry, the
// body a new track starts with, and the fenced `d2` and `mermaid` diagrams it holds.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tasks {

// The sections of a track body, in their order. A section is present when some heading starts with its
// name, compared in lower case ("Acceptance criteria" counts as "Acceptance").
inline constexpr std::array<std::string_view, 4> track_sections = {"Goal", "Acceptance", "Out of scope",
                                                                   "Design"};

// The label that makes a task a track.
inline constexpr std::string_view track_label = "track";

// The body a new track gets when it is filed without one.
std::string_view track_template();

// One fenced diagram block of a body.
struct DiagramFence {
    std::string language;  // "d2" or "mermaid"
    std::size_t line = 0;  // 1-based line of the opening fence
    std::string text;      // the lines between the fences, joined with "\n", indentation kept
    bool operator==(const DiagramFence&) const = default;
};

// The body's lines: split at "\n", a "\r" at a line's end removed, no empty last line after a final "\n".
std::vector<std::string_view> body_lines(std::string_view body);

// The headings of the body in order: lines that begin with "#" once trimmed, without their leading "#"s,
// trimmed again and lower-cased (ASCII). Lines inside fenced blocks count too.
std::vector<std::string> body_headings(std::string_view body);

// The track sections the body lacks, in section order, spelled as in `track_sections`.
std::vector<std::string> missing_track_sections(std::string_view body);

// The `d2` and `mermaid` fences of the body, in order. Fences of other languages are skipped whole; a
// fence left open at the end of the body is dropped.
std::vector<DiagramFence> diagram_fences(std::string_view body);

// `d2 --check` over each d2 fence of the body, when `d2` is on PATH; one warning per fence it could not
// check or that does not parse (none for a body without fences). Never an error.
std::vector<std::string> d2_fence_warnings(std::string_view body);

}  // namespace velto::tasks
