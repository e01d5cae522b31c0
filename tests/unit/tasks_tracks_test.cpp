/*
 * Checks the task-body helpers in tasks/tracks.h against tables. The tables cover which of the
 * four track sections a body lacks, how heading lines are trimmed and lower-cased, and which d2 or
 * mermaid fences are found. Each failing row prints its body or name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/tracks.h"

namespace velto::tasks {
namespace {

using Sections = std::vector<std::string>;

// Missing sections come back in the fixed order Goal, Acceptance, Out of scope, Design. Matching
// ignores case, needs no space after the hashes and survives a trailing carriage return. "Goals
// and non-goals" counts as Goal, while "Non-goals" alone does not.
TEST(TasksTracks, MissingSections) {
    struct Case {
        std::string body;
        Sections missing;
    };
    const std::vector<Case> cases = {
        {"# Goal\n## ACCEPTANCE criteria\n### out of Scope\n#Design\n", {}},
        {"No headings at all.\n", {"Goal", "Acceptance", "Out of scope", "Design"}},
        {"", {"Goal", "Acceptance", "Out of scope", "Design"}},
        {"## Goals and non-goals\n## Acceptance\n## Out of scope\n## Design\n", {}},
        {"## Non-goals\n## Acceptance\n## Out of scope\n## Design\n", {"Goal"}},
        // A heading inside a fenced block counts; a heading needs its "#" first once trimmed.
        {"```md\n# Goal\n```\n   ## Design  \nAcceptance\n", {"Acceptance", "Out of scope"}},
        {"## Goal\r\n## Acceptance\r\n", {"Out of scope", "Design"}},
    };
    for (const auto& c : cases) EXPECT_EQ(missing_track_sections(c.body), c.missing) << c.body;
}

TEST(TasksTracks, HeadingsAreTrimmedAndLowerCased) {
    EXPECT_EQ(body_headings("  ### Out Of Scope  \ntext\n#\n#x"), (Sections{"out of scope", "", "x"}));
}

// A fence compares as language, number and inner text. The language is lower-cased and cut at the
// first space. The number is 1 for a fence opened on the first line, and 3 and 7 in the
// line-number row. The inner text keeps its indentation.
TEST(TasksTracks, DiagramFences) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<DiagramFence> fences;
    };
    const std::vector<Case> cases = {
        {"upper-case info word with more words", "```D2 title=x\na -> b\n```\n", {{"d2", 1, "a -> b"}}},
        {"four backticks are not a d2 fence", "````d2\na\n````\n", {}},
        {"a line opening mermaid inside another fence only closes it",
         "```python\nx = 1\n```mermaid\ngraph\n```\n",
         {}},
        {"indented opening fence keeps inner indentation",
         "text\n  ```mermaid\n    graph TD\n  a\n  ```\n",
         {{"mermaid", 2, "    graph TD\n  a"}}},
        {"line numbers and empty fence",
         "one\ntwo\n```d2\nx\ny\n```\n```d2\n```\n",
         {{"d2", 3, "x\ny"}, {"d2", 7, ""}}},
        {"unclosed fence dropped", "```mermaid\ngraph\n", {}},
        {"fence without language skipped", "```\n```d2\n```\n", {}},
        {"carriage returns removed", "```d2\r\na\r\n```\r\n", {{"d2", 1, "a"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(diagram_fences(c.body), c.fences) << c.name;
}

}  // namespace
}  // namespace velto::tasks
