#include "run/review_text.h"

#include <gtest/gtest.h>

namespace velto::run {
namespace {

records::RunRecord sample() {
    records::RunRecord r;
    r.id = "00000000000000ab";
    r.mode = "task";
    r.task = "0007";
    r.prompt = "\n   \n  Fix the flaky test in the parser  \nsecond line";
    r.gate = "cargo test `--all`";
    r.model = "sonnet";
    r.commits = 3;
    r.iteration = 2;
    for (const char* model : {"haiku", "sonnet"}) {
        records::Turn turn;
        turn.n = static_cast<std::uint32_t>(r.turns.size() + 1);
        turn.model = model;
        r.turns.push_back(turn);
    }
    return r;
}

TEST(RunReviewText, Titles) {
    auto r = sample();
    EXPECT_EQ(review_request_title(r), "velto/task: task 0007 — Fix the flaky test in the parser");
    r.prompt = std::string(80, 'x');
    EXPECT_EQ(review_request_title(r), "velto/task: task 0007 — " + std::string(72, 'x'));
    r.prompt = "  ";
    EXPECT_EQ(review_request_title(r), "velto/task: task 0007");
    r.task.clear();
    r.mode = "prompt";
    EXPECT_EQ(review_request_title(r), "velto/prompt: run 00000000000000ab");
    r.prompt = "Add a README";
    EXPECT_EQ(review_request_title(r), "velto/prompt: Add a README");
}

TEST(RunReviewText, BodyWithoutAnAccount) {
    auto r = sample();
    r.final_text = "  \n ";
    EXPECT_EQ(
        review_request_body(r),
        "Opened by `velto` — an autonomous run on a local machine, not a person.\n\n"
        "- run: `00000000000000ab`\n"
        "- task: `0007`\n"
        "- mode: `task` · models: `haiku → sonnet`\n"
        "- 3 commit(s) over 2 iteration(s)\n"
        "- gate: `cargo test '--all'`\n\n"
        "The gate passed on this branch's head. That is the whole of what has been verified — no human has "
        "read this diff yet.\n");
}

TEST(RunReviewText, BodyQuotesTheAccountCutByCharacters) {
    auto r = sample();
    r.task.clear();
    r.turns.clear();
    r.final_text = "Done.\n\nAll " + std::string(3200, 'e');
    std::string body = review_request_body(r);
    EXPECT_NE(body.find("- mode: `task` · models: `sonnet`\n"), std::string::npos);
    EXPECT_EQ(body.find("- task:"), std::string::npos);
    std::string account =
        "\n### The velto's own account\n\n> Done.\n>\n> All " + std::string(2989, 'e') +
        "\n> …\n\nEvery commit carries `Velto-Run: 00000000000000ab`; on the machine that ran it, "
        "`velto transcript <commit>` prints the whole conversation.\n";
    ASSERT_GE(body.size(), account.size());
    EXPECT_EQ(body.substr(body.size() - account.size()), account);
    EXPECT_EQ(quote_line(""), ">");
    EXPECT_EQ(quote_line("x"), "> x");
}

}  // namespace
}  // namespace velto::run
