#include "run/prompts.h"

#include <gtest/gtest.h>

namespace velto::run {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(RunPrompts, SystemPromptIsSevenParagraphsWithoutATrailingLineFeed) {
    const auto& text = unattended_system_prompt();
    EXPECT_TRUE(text.starts_with("You are running UNATTENDED, started by the `velto` tool"));
    EXPECT_TRUE(ends_with(text, "runs last as its own integration pass."));
    std::size_t breaks = 0;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++breaks;
    EXPECT_EQ(breaks, 6u);
}

TEST(RunPrompts, FailingGateWithNoOutputEndsWithAnEmptyLine) {
    EXPECT_EQ(failing_gate_prompt(" make test ", ""), "The gate command ` make test ` is failing. Fix it. Output:\n\n");
}

TEST(RunPrompts, TriageListAndFocus) {
    auto focused = triage_prompt("  tests  ", {"Fix a", "Add b"});
    EXPECT_NE(focused.find("which is:\n\n- Fix a\n- Add b\n\nIf nothing"), std::string::npos) << focused;
    EXPECT_TRUE(ends_with(focused, "and stop.\n\nFocus on: tests\n"));

    auto plain = triage_prompt(" \t", {});
    EXPECT_NE(plain.find("which is:\n\n(the work list is empty)\n\n"), std::string::npos);
    EXPECT_TRUE(ends_with(plain, "begin your final message with `WONTFIX:` and stop."));
}

TEST(RunPrompts, IncidentEvidenceIsFencedUnchanged) {
    auto text = incident_prompt("  502 at /health\n");
    EXPECT_NE(text.find("\n\n<evidence>\n  502 at /health\n\n</evidence>\n\nFind the root cause"), std::string::npos);
}

}  // namespace
}  // namespace velto::run
