/*
 * Tests the parsers that read marker text in a run's message. parse_verdict takes a verdict word
 * from the message's start, parse_followup_tag reads a kind/priority/effort tag, and
 * parse_followup_lines and subtask_lines turn marker lines into titled entries. Each test feeds
 * literal text and compares the parsed fields, so the cases spell out the grammar.
 */
#include "run/markers.h"

#include <gtest/gtest.h>

namespace velto::run {
namespace {

// Leading whitespace, including multibyte spaces and line breaks, is skipped, then a word directly
// followed by a colon is lower-cased into the verdict. A marker after other text, a word without a
// colon, or empty input gives "".
TEST(RunMarkers, VerdictReadsOnlyTheStartOfTheMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"  blocked: the API is down", "blocked"},
        {"\xE2\x80\x83\nWONTFIX: not worth it", "wontfix"},  // em space and a line feed first
        {"NEEDS: [bool] ok?", "needs"},
        {"Needs:anything", "needs"},
        {"Done.\nBLOCKED: later line", ""},
        {"BLOCKED without colon", ""},
        {"", ""},
    };
    for (const auto& [text, verdict] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_verdict(text), verdict);
    }
}

// A tag is kind/pN/effort with optional spaces around each part. Kind and effort must be
// lower-case and known, and the priority takes p in either case, an optional plus and a value 1
// through 4. " feature / P+1 / large " gives feature, 1, large, while p0, p5, p256 and a missing
// or extra part fail.
TEST(RunMarkers, FollowUpTagGrammar) {
    struct Case {
        const char* text;
        bool ok;
        const char* kind;
        int priority;
        const char* effort;
    };
    const Case cases[] = {
        {"bug/p2/small", true, "bug", 2, "small"},
        {" feature / P+1 / large ", true, "feature", 1, "large"},
        {"incident/p4/unknown", true, "incident", 4, "unknown"},
        {"Bug/p2/small", false, "", 0, ""},
        {"bug/p5/small", false, "", 0, ""},
        {"bug/p0/small", false, "", 0, ""},
        {"bug/p-1/small", false, "", 0, ""},
        {"bug/p/small", false, "", 0, ""},
        {"bug/p+/small", false, "", 0, ""},
        {"bug/2/small", false, "", 0, ""},
        {"bug/p2", false, "", 0, ""},
        {"bug/p2/small/", false, "", 0, ""},
        {"bug/p2/small/x", false, "", 0, ""},
        {"bug/p2/huge", false, "", 0, ""},
        {"bug/p256/small", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tag = parse_followup_tag(c.text);
        ASSERT_EQ(tag.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(tag->kind, c.kind);
        EXPECT_EQ(tag->priority, c.priority);
        EXPECT_EQ(tag->effort, c.effort);
    }
}

// The marker matches in any case. A tag may follow it bracketed, or followed by a colon or a dash
// separator, and a bracketed tag that fails to parse is dropped for chore, 3, unknown. " -- "
// splits title from context. Of the two multibyte dashes, one splits like " -- " and the other
// stays in the title.
TEST(RunMarkers, FollowUpLines) {
    struct Case {
        const char* line;
        const char* title;
        const char* kind;
        int priority;
        const char* effort;
        const char* context;
    };
    const Case cases[] = {
        {"NEXT: [bug/p2/small] Fix the parser -- it drops tabs", "Fix the parser", "bug", 2, "small",
         "it drops tabs"},
        {"next: feature/p1/large: Add export", "Add export", "feature", 1, "large", ""},
        {"NEXT: feature/p1/large - Add export", "Add export", "feature", 1, "large", ""},
        {"NEXT: feature/p1/large \xE2\x80\x94-: Add export", "Add export", "feature", 1, "large", ""},
        {"NEXT: feature/p1/large Add export", "feature/p1/large Add export", "chore", 3, "unknown", ""},
        {"NEXT: [BUG/p2/small] Title", "Title", "chore", 3, "unknown", ""},
        {"NEXT: [bug/p5/small]Title", "Title", "chore", 3, "unknown", ""},
        {"NEXT: [unclosed tag", "[unclosed tag", "chore", 3, "unknown", ""},
        {"NEXT: A \xE2\x80\x94 b -- c", "A \xE2\x80\x94 b", "chore", 3, "unknown", "c"},
        {"NEXT: A \xE2\x80\x93 b", "A", "chore", 3, "unknown", "b"},
        {"  NEXT:   spaced    out   title  \r", "spaced out title", "chore", 3, "unknown", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto entries = parse_followup_lines(c.line, "NEXT:");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].title, c.title);
        EXPECT_EQ(entries[0].kind, c.kind);
        EXPECT_EQ(entries[0].priority, c.priority);
        EXPECT_EQ(entries[0].effort, c.effort);
        EXPECT_EQ(entries[0].context, c.context);
    }
}

// A line counts only if the marker starts it, so a bulleted one is skipped. Entries with no text
// or only a tag are dropped, and the first five are kept in order. "next: four" counts, so the
// fifth is "five".
TEST(RunMarkers, FollowUpLinesSkipAndCap) {
    std::string message =
        "Summary.\n- NEXT: in a bullet\nNEXT:\nNEXT: [bug/p1/small]\nNEXT: [docs/p1/small]   \n"
        "NEXT: one\nNEXT: two\nNEXT: three\nnext: four\nNEXT: five\nNEXT: six\nNEXT: seven\n";
    auto entries = parse_followup_lines(message, "NEXT:");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.front().title, "one");
    EXPECT_EQ(entries.back().title, "five");
    // A different marker matches none of these lines.
    EXPECT_TRUE(parse_followup_lines(message, "SUBTASK:").empty());
}

// A 130-character title is cut to 120 and given a three-byte suffix, and subtask_lines keeps
// duplicate titles.
TEST(RunMarkers, LongTitlesAreCutByCharacters) {
    std::string title(130, 'x');
    auto entries = parse_followup_lines("SUBTASK: " + title, "SUBTASK:");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, std::string(120, 'x') + "\xE2\x80\xA6");
    auto dup = subtask_lines("SUBTASK: same\nSUBTASK: same");
    EXPECT_EQ(dup.size(), 2u);
}

TEST(RunMarkers, TitlesHoldNoControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"NEXT: \u001b]0;pwned\u0007Fix it", "]0;pwned Fix it"},
        {"NEXT: [bug/p2/small] \u001b[2JClear\u009b31mred -- con\u001btext", "[2JClear 31mred"},
        {"NEXT: copy \x1b]52;c;ZXZpbA==\x07 this", "copy ]52;c;ZXZpbA== this"},
        {"NEXT: safe\rEVIL\b\x7f!", "safe EVIL !"},
    };
    for (const auto& [line, title] : cases) {
        SCOPED_TRACE(line);
        auto entries = parse_followup_lines(line, "NEXT:");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].title, title);
    }
    // The context goes into the task's body as it came; a title of controls alone is no title.
    EXPECT_EQ(parse_followup_lines(cases[1].first, "NEXT:")[0].context, "con\x1btext");
    // A line whose title is made only of controls is dropped, which leaves "real" as the one
    // entry.
    auto entries = subtask_lines("SUBTASK: \u001b\u0007\u007f\u009b\nSUBTASK: real");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "real");
}

}  // namespace
}  // namespace velto::run
