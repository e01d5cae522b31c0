/*
 * Checks how a free-text NEEDS line becomes a question kind, a question text and its answer
 * choices. The optional NEEDS: prefix is matched in any case. A leading bool or choice tag sets
 * the kind, and text or string tags give Text with the tag removed. An unknown, unclosed or
 * non-leading tag, or a choice with fewer than two non-empty options, falls back to Text and keeps
 * the whole remainder, brackets included.
 */
#include "tasks/questions.h"

#include <gtest/gtest.h>

namespace velto::tasks {
namespace {

struct NeedsCase {
    const char* text;
    NeedsKind kind;
    const char* question;
    std::vector<std::string> answers;
};

TEST(TasksQuestions, ParsesTypedQuestions) {
    const NeedsCase cases[] = {
        {"needs: [bool] Ship it?", NeedsKind::Bool, "Ship it?", {"yes", "no"}},
        {"NEEDS:   [Yes/No] ok?", NeedsKind::Bool, "ok?", {"yes", "no"}},
        {"NEEDS: [Choice: Red | Blue] Which?", NeedsKind::Choice, "Which?", {"Red", "Blue"}},
        {"[choice a|b|c] pick", NeedsKind::Choice, "pick", {"a", "b", "c"}},
        {"[one of: x|y]", NeedsKind::Choice, "", {"x", "y"}},
        {"NEEDS: [choice: only] Which?", NeedsKind::Text, "[choice: only] Which?", {}},
        {"NEEDS: [choice: | | ] Which?", NeedsKind::Text, "[choice: | | ] Which?", {}},
        {"NEEDS: [maybe] Hm?", NeedsKind::Text, "[maybe] Hm?", {}},
        {"NEEDS: [bool Hm?", NeedsKind::Text, "[bool Hm?", {}},
        {"NEEDS: What now [bool]?", NeedsKind::Text, "What now [bool]?", {}},
        {"NEEDS: [text]", NeedsKind::Text, "", {}},
        {"  [string]  Why?  ", NeedsKind::Text, "Why?", {}},
        {"NEEDS:", NeedsKind::Text, "", {}},
        {"", NeedsKind::Text, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto q = parse_needs(c.text);
        EXPECT_EQ(q.kind, c.kind);
        EXPECT_EQ(q.question, c.question);
        EXPECT_EQ(needs_choices(q), c.answers);
    }
}

// Pieces between bars are trimmed, and empty or blank pieces are dropped.
TEST(TasksQuestions, SplitChoicesDropsEmptyPieces) {
    EXPECT_EQ(split_choices(" a || b |  "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_choices(" | ").empty());
}

}  // namespace
}  // namespace velto::tasks
