#include "records/transcript.h"

#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/hostile_text.h"
#include "support/support.h"

namespace velto::records {
namespace {

using velto::testing::assistant_line;
using velto::testing::HostileText;
using velto::testing::kHostileTexts;
using velto::testing::padded_line;
using velto::testing::result_line;
using velto::testing::TempDir;
using velto::testing::write_text;

std::string text_event(const char* type, const std::string& text) {
    return fmt::format(R"({{"type":"{}","message":{{"content":[{{"type":"text","text":{}}}]}}}})", type,
                       json::to_compact(json::Value(text)));
}

std::string tool_use(const std::string& id, const std::string& name, const std::string& input_json) {
    return fmt::format(
        R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}]}}}})",
        id, name, input_json);
}

std::string tool_result(const std::string& id, const std::string& content_json, const std::string& is_error) {
    return fmt::format(
        R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":{},"is_error":{}}}]}}}})",
        id, content_json, is_error);
}

std::string render(const std::string& text) {
    return render_transcript(parse_transcript_text(text));
}

TEST(RecordsTranscript, RendersATurnWithEveryPart) {
    std::string text =
        text_event("user", "  Fix the parser  ") + "\n" +
        R"({"type":"system","subtype":"init"})"
        "\n" +
        text_event("assistant", "I'll look.") + "\n" +
        tool_use("t1", "Read", R"({"file_path":"src/lib.rs","b":1,"a":[true,null,1.50]})") + "\n" +
        tool_result("t1", R"("fn main() {}")", "false") + "\n" +
        tool_use("t2", "Bash", R"({"command":"cargo test"})") + "\n" +
        tool_result("t2", R"([{"type":"text","text":"error: boom\r\nmore"},{"type":"text","text":"second"}])",
                    "true") +
        "\n" +
        R"({"type":"rate_limit_event"})"
        "\n" +
        R"({"type":"result","total_cost_usd":0.1234567,"result":"  Done.  "})"
        "\n";
    EXPECT_EQ(render(text),
              "── turn 1 · $0.1235\n"
              "› Fix the parser\n"
              "I'll look.\n"
              "  ⏺ Read {\"a\":[true,null,1.5],\"b\":1,\"file_path\":\"src/lib.rs\"}\n"
              "  ⏺ Bash {\"command\":\"cargo test\"}\n"
              "    ✗ error: boom\n"
              "⇒ Done.\n"
              "\n");
}

TEST(RecordsTranscript, EmptyAndDamagedFiles) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::string result = R"({"type":"result","total_cost_usd":1,"result":"ok"})";
    const Case cases[] = {
        {"empty file", "", ""},
        {"only blank lines", "\n  \n", ""},
        {"torn last line, even when it is valid JSON", result + "\n" + result,
         "── turn 1 · $1.0000\n⇒ ok\n\n(the transcript ends mid-line — the run was killed)\n"},
        {"a line in the middle that is not JSON", result + "\n{not json\n" + result + "\n",
         "── turn 1 · $1.0000\n⇒ ok\n\n── turn 2 · $1.0000\n⇒ ok\n\n"
         "(the transcript ends mid-line — the run was killed)\n"},
        {"no result event: unfinished, no cost", text_event("assistant", "working") + "\n",
         "── turn 1 · unfinished\nworking\n\n"},
        {"result without cost members",
         R"({"type":"result","result":"x"})"
         "\n",
         "── turn 1\n⇒ x\n\n"},
        {"total_cost_usd wins over cost_usd, even when not a number",
         R"({"type":"result","total_cost_usd":null,"cost_usd":0.5})"
         "\n",
         "── turn 1\n\n"},
        {"cost_usd alone",
         R"({"type":"result","cost_usd":0.5,"result":"   "})"
         "\n",
         "── turn 1 · $0.5000\n\n"},
        {"values without a string type are passed over", "[1,2]\n{\"type\":7}\n\"text\"\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.text), c.expected) << c.what;
}

TEST(RecordsTranscript, KilledTurnRunsIntoTheNextAndNumbersFollowClosedTurns) {
    std::string text = text_event("assistant", "first try") + "\n" + text_event("assistant", "second try") +
                       "\n" +
                       R"({"type":"result","cost_usd":0.25})"
                       "\n" +
                       text_event("user", "again") + "\n";
    ParsedTranscript parsed = parse_transcript_text(text);
    ASSERT_EQ(parsed.turns.size(), 2u);
    EXPECT_EQ(parsed.turns[0].n, 1u);
    EXPECT_EQ(parsed.turns[0].assistant_text, "first try\n\nsecond try");
    EXPECT_FALSE(parsed.turns[0].unfinished);
    EXPECT_EQ(parsed.turns[1].n, 2u);
    EXPECT_TRUE(parsed.turns[1].unfinished);
    EXPECT_EQ(parsed.turns[1].user_text, "again");
}

TEST(RecordsTranscript, TextBlocksKeepTheirIndentationAndOnlyTheEndIsTrimmed) {
    std::string text =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"  one\n    indented"},)"
        R"({"type":"text","text":"   "},{"type":"text","text":"two  \n\n"}]}})"
        "\n";
    EXPECT_EQ(render(text), "── turn 1 · unfinished\n  one\n    indented\n\ntwo\n\n");
}

TEST(RecordsTranscript, ToolResultsMatchTheNewestWaitingCallAcrossOneTurnBoundary) {
    std::string text = tool_use("a", "Bash", R"({"command":"make"})") + "\n" +
                       R"({"type":"result","cost_usd":0})"
                       "\n" +
                       tool_result("a", R"("make: *** failed")", "true") + "\n" +
                       // A second result for the same id finds no waiting call and is dropped.
                       tool_result("a", R"("other")", "false") + "\n" +
                       // No call at all with this id: dropped.
                       tool_result("zz", R"("x")", "true") + "\n";
    ParsedTranscript parsed = parse_transcript_text(text);
    ASSERT_EQ(parsed.turns.size(), 1u);  // the dropped results leave the second turn empty
    ASSERT_TRUE(parsed.turns[0].calls[0].result);
    EXPECT_EQ(*parsed.turns[0].calls[0].result, "make: *** failed");
    EXPECT_TRUE(parsed.turns[0].calls[0].is_error);
    EXPECT_EQ(render(text),
              "── turn 1 · $0.0000\n  ⏺ Bash {\"command\":\"make\"}\n    ✗ make: *** failed\n\n");

    // Two calls with one id in one turn: the later one gets the first result.
    std::string twice = tool_use("d", "Read", "{}") + "\n" + tool_use("d", "Grep", "{}") + "\n" +
                        tool_result("d", "null", "true") + "\n";
    ParsedTranscript both = parse_transcript_text(twice);
    ASSERT_EQ(both.turns.size(), 1u);
    EXPECT_FALSE(both.turns[0].calls[0].result);
    ASSERT_TRUE(both.turns[0].calls[1].result);
    EXPECT_EQ(*both.turns[0].calls[1].result, "");
}

TEST(RecordsTranscript, ResultContentForms) {
    struct Case {
        std::string content;
        std::string shown;  // the ✗ line's text
    };
    const Case cases[] = {
        {"null", ""},
        {R"("")", ""},
        {R"("line one\nline two")", "line one"},
        {R"([{"type":"text","text":"first\nrest"},{"type":"text","text":"second"}])", "first"},
        {R"([{"type":"image"},{"text":"only text"}])", "only text"},
        {R"({"z":1,"a":{"y":2,"b":3}})", R"({"a":{"b":3,"y":2},"z":1})"},
        {"42", "42"},
    };
    for (const Case& c : cases) {
        std::string text = tool_use("t", "X", "{}") + "\n" + tool_result("t", c.content, "true") + "\n";
        EXPECT_EQ(render(text),
                  fmt::format("── turn 1 · unfinished\n  ⏺ X {{}}\n    ✗ {}\n\n", c.shown))
            << c.content;
    }
    // is_error given as a string is not an error: the result is not shown.
    std::string text = tool_use("t", "X", "{}") + "\n" + tool_result("t", R"("bad")", R"("true")") + "\n";
    EXPECT_EQ(render(text), "── turn 1 · unfinished\n  ⏺ X {}\n\n");
}

TEST(RecordsTranscript, LongInputsAndResultsAreShortenedByCharacters) {
    std::string long_command(500, 'x');
    std::string error_line;
    for (int i = 0; i < 200; ++i) error_line += "\u00e9";
    std::string text = tool_use("t", "Bash", fmt::format(R"({{"command":"{}"}})", long_command)) + "\n" +
                       tool_result("t", json::to_compact(json::Value(error_line)), "true") + "\n";
    std::string input = fmt::format(R"({{"command":"{}"}})", long_command);
    std::string shown_error;
    for (int i = 0; i < 160; ++i) shown_error += "\u00e9";
    EXPECT_EQ(render(text),
              fmt::format("── turn 1 · unfinished\n  ⏺ Bash {}\u2026\n    ✗ {}\u2026\n\n",
                          input.substr(0, 120), shown_error));
}

TEST(RecordsTranscript, DeeplyNestedLinesAreUnreadableNotACrash) {
    std::string deep = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":)" +
                       std::string(100000, '[') + std::string(100000, ']') + "}]}}\n";
    ParsedTranscript parsed = parse_transcript_text(deep);
    EXPECT_TRUE(parsed.turns.empty());
    EXPECT_EQ(parsed.stray, 1u);
}

TEST(RecordsTranscript, ReadingFromTheRunDirectory) {
    TempDir dir;
    EXPECT_FALSE(parse_transcript(dir.path()));  // missing
    write_text(dir / "transcript.jsonl", "\xff\xfe\n");
    auto not_utf8 = parse_transcript(dir.path());  // read with U+FFFD: a line that is not JSON
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(not_utf8->stray, 1u);
    EXPECT_EQ(usage_from_transcript(dir / "transcript.jsonl"), Usage{});
    write_text(dir / "transcript.jsonl", text_event("assistant", "hi") + "\n");
    auto parsed = parse_transcript(dir.path());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->turns.size(), 1u);
}

TEST(RecordsTranscript, UsageSumsEveryResultEvent) {
    TempDir dir;
    fs::path path = dir / "transcript.jsonl";
    EXPECT_EQ(usage_from_transcript(path), Usage{});  // missing file
    write_text(
        path,
        R"({"type":"result","modelUsage":{"opus":{"inputTokens":10,"outputTokens":20,"cacheReadInputTokens":30,"cacheCreationInputTokens":40,"costUSD":0.5},"haiku":{"inputTokens":1,"outputTokens":2,"costUSD":0.25}}})"
        "\r\n"
        "not json\n"
        // Not a result event, though it carries usage: not counted.
        R"({"type":"assistant","modelUsage":{"opus":{"inputTokens":1000}}})"
        "\n"
        R"({"type":"result","modelUsage":{"opus":{"inputTokens":-5,"outputTokens":1.5,"costUSD":1}}})"
        "\n"
        R"({"type":"result"})");
    Usage usage = usage_from_transcript(path);
    EXPECT_EQ(usage.input_tokens, 11u);
    EXPECT_EQ(usage.output_tokens, 22u);
    EXPECT_EQ(usage.cache_read_tokens, 30u);
    EXPECT_EQ(usage.cache_creation_tokens, 40u);
    EXPECT_DOUBLE_EQ(usage.list_usd, 1.75);
}

TEST(RecordsTranscript, UsageSkipsALastLineCutShort) {
    TempDir dir;
    fs::path path = dir / "transcript.jsonl";
    const std::string result = R"({"type":"result","modelUsage":{"opus":{"inputTokens":10,"costUSD":0.5}}})";
    // Written with its line feed in one piece: a last line without one was cut short, whatever it holds.
    write_text(path, result + "\n" + result);
    EXPECT_EQ(usage_from_transcript(path), (Usage{10, 0, 0, 0, 0.5}));
    write_text(path, result + "\n" + result + "\n");
    EXPECT_EQ(usage_from_transcript(path), (Usage{20, 0, 0, 0, 1.0}));
}

TEST(RecordsTranscript, UsageArithmetic) {
    Usage total{1, 2, 3, 4, 0.5};
    add_usage(total, Usage{10, 20, 30, 40, 1.0});
    EXPECT_EQ(total, (Usage{11, 22, 33, 44, 1.5}));
    Usage full{~0ull, 0, 0, 0, 0.0};
    add_usage(full, Usage{5, 0, 0, 0, 0.0});
    EXPECT_EQ(full.input_tokens, ~0ull);  // saturates instead of wrapping
    Usage costly{0, 0, 0, 0, 1e308};
    add_usage(costly, Usage{0, 0, 0, 0, 1e308});
    EXPECT_EQ(costly.list_usd, std::numeric_limits<double>::max());  // a finite cost, never infinity
    EXPECT_TRUE(usage_is_zero(Usage{}));
    EXPECT_FALSE(usage_is_zero(Usage{0, 0, 0, 1, 0.0}));
    EXPECT_FALSE(usage_is_zero(Usage{0, 0, 0, 0, 0.01}));
}

// Every turn's text and result hold hostile text; the transcript is read lossily, never dropped, and each
// turn keeps its cost, final text and usage.
TEST(RecordsTranscript, HostileTextIsReadLossily) {
    std::string text;
    for (const HostileText& hostile : kHostileTexts)
        text += assistant_line(hostile.json) + "\n" + padded_line(result_line(hostile.json)) + "\n";
    TempDir dir;
    write_text(dir / "transcript.jsonl", text);
    auto parsed = parse_transcript(dir.path());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stray, 0u);
    ASSERT_EQ(parsed->turns.size(), std::size(kHostileTexts));
    for (std::size_t i = 0; i < parsed->turns.size(); ++i) {
        const TranscriptTurn& turn = parsed->turns[i];
        SCOPED_TRACE(kHostileTexts[i].json);
        EXPECT_EQ(turn.n, i + 1);
        EXPECT_EQ(turn.assistant_text, kHostileTexts[i].decoded);
        EXPECT_EQ(turn.final_text, kHostileTexts[i].decoded);
        EXPECT_EQ(turn.cost, 0.25);
        EXPECT_FALSE(turn.unfinished);
    }
    const std::string shown = render_transcript(*parsed);
    EXPECT_EQ(shown.find("the run was killed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("── turn 8 · $0.2500\nlone high \uFFFD here\n⇒ lone high \uFFFD here\n"),
              std::string::npos)
        << shown;

    const Usage usage = usage_from_transcript(dir / "transcript.jsonl");
    EXPECT_EQ(usage.output_tokens, 7 * std::size(kHostileTexts));
    EXPECT_DOUBLE_EQ(usage.list_usd, 0.5 * static_cast<double>(std::size(kHostileTexts)));
}

}  // namespace
}  // namespace velto::records
