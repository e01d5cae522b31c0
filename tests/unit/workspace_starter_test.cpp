/*
 * Tests the stock operator file text: it must validate to exactly the default config, keep a fixed
 * 60-line layout with aligned trailing comments, and its commented-out examples must load once
 * uncommented. The three helpers split the text into lines, find where a line's trailing comment
 * starts, and strip the "# " from a 1-based, inclusive range of lines before validating.
 */
#include "workspace/starter.h"

#include <gtest/gtest.h>

#include "workspace/operator.h"

namespace velto::workspace {
namespace {

// Splits at each newline; text that ends in a newline yields no empty last entry.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Column (from 1, counting characters) of the number sign that starts the line's trailing comment.
std::size_t trailing_comment_column(const std::string& line) {
    // A commented-out line starts with "# ", so the search starts past it; the returned column is
    // 1-based, e.g. "a = 1 # x" finds " #" at index 5 and returns 7. 0 means there is no trailing
    // comment.
    std::size_t from = line.starts_with("# ") ? 2 : 0;
    auto at = line.find(" #", from);
    if (at == std::string::npos) return 0;
    return at + 2;  // everything before it is ASCII
}

std::string uncommented(std::string_view text, std::size_t first, std::size_t last) {
    auto lines = lines_of(text);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        std::size_t number = i + 1;
        // The range is 1-based and inclusive; lines outside it are copied unchanged, and every
        // output line ends in "\n".
        if (number >= first && number <= last) {
            if (line.starts_with("# "))
                line = line.substr(2);
            else if (line == "#")
                line.clear();
        }
        out += line + "\n";
    }
    return out;
}

TEST(WorkspaceStarter, LoadsAsExactlyTheDefaults) {
    auto config = validate_operator(starter_operator_text());
    ASSERT_TRUE(config) << config.error().render();
    EXPECT_EQ(*config, default_operator());
}

TEST(WorkspaceStarter, Layout) {
    std::string_view text = starter_operator_text();
    EXPECT_TRUE(text.ends_with("\"~/halvorix/trusk\"]\n"));
    // No blank line at the end; the stanza-edit test expects an appended stanza to be preceded by
    // a blank line.
    EXPECT_FALSE(text.ends_with("\n\n"));
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines[0], "# ~/.velto/operator.toml — what the daemon works and what it may do.");
    EXPECT_EQ(lines[3], "[daemon]");
    EXPECT_EQ(lines[8], "[remote]");
    EXPECT_EQ(lines[13], "[loop]");
    EXPECT_EQ(lines[27], "[proposals]");
    EXPECT_EQ(lines[36], "[models]");
    EXPECT_EQ(lines[49], "# [repos.bramlet]");
    EXPECT_EQ(lines[53], "#");
    EXPECT_EQ(lines[54], "# [repos.korvid]");
    EXPECT_EQ(lines[59], "# siblings = [\"~/halvorix/pellow\", \"~/halvorix/trusk\"]");
    for (std::size_t i : {2u, 6u, 11u, 24u, 32u, 44u}) EXPECT_EQ(lines[i], "") << i + 1;

    // Pairs of 1-based line number and the expected column of its trailing comment.
    const std::vector<std::pair<std::size_t, std::size_t>> columns{
        {5, 30},  {6, 30},  {10, 30}, {11, 30}, {15, 30}, {17, 29}, {18, 30}, {19, 30},
        {21, 30}, {22, 30}, {23, 30}, {24, 31}, {29, 30}, {31, 30}, {32, 30}, {40, 30},
        {41, 30}, {42, 30}, {43, 30}, {44, 30}, {56, 30}, {57, 30}, {58, 30}, {59, 30},
    };
    for (const auto& [number, column] : columns)
        EXPECT_EQ(trailing_comment_column(lines[number - 1]), column) << number << ": " << lines[number - 1];
    EXPECT_EQ(lines[17], std::string(29, ' ') + "# afternoon is a usage window spent in an afternoon");
    EXPECT_EQ(
        lines[37],
        "ladder = [\"haiku\", \"sonnet\", \"opus\"]   # cheapest → most capable; add \"fable\" to go higher");
    for (std::size_t number : {16u, 20u, 30u, 39u})
        EXPECT_EQ(trailing_comment_column(lines[number - 1]), 0u) << number;
}

TEST(WorkspaceStarter, CommentedLinesLoadWhenUncommented) {
    std::string_view text = starter_operator_text();
    auto hour = validate_operator(uncommented(text, 6, 6));
    ASSERT_TRUE(hour) << hour.error().render();
    EXPECT_EQ(hour->daemon.triage_hour_utc, 3u);

    auto models = validate_operator(uncommented(text, 43, 44));
    ASSERT_TRUE(models) << models.error().render();
    EXPECT_EQ(models->models.incident, "opus");
    EXPECT_EQ(models->models.ceiling, "opus");

    auto stanzas = validate_operator(uncommented(text, 50, 60));
    ASSERT_TRUE(stanzas) << stanzas.error().render();
    ASSERT_EQ(stanzas->repos.size(), 2u);
    const Repo& bramlet = stanzas->repos.at("bramlet");
    EXPECT_TRUE(bramlet.loop);
    EXPECT_TRUE(bramlet.pr);
    EXPECT_FALSE(bramlet.remote.empty());
    const Repo& korvid = stanzas->repos.at("korvid");
    EXPECT_TRUE(korvid.loop);
    EXPECT_FALSE(korvid.triage);
    EXPECT_EQ(korvid.merge, "manual");
    EXPECT_EQ(korvid.merge_kinds, std::vector<std::string>{"docs"});
    EXPECT_EQ(korvid.siblings, (std::vector<std::string>{"~/halvorix/pellow", "~/halvorix/trusk"}));
    EXPECT_EQ(korvid.host, "");
}

}  // namespace
}  // namespace velto::workspace
