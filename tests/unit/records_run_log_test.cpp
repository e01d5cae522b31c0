#include "records/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "records/one_line.h"
#include "support/hostile_text.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace velto::records {
namespace {

using velto::testing::assistant_line;
using velto::testing::HostileText;
using velto::testing::kHostileTexts;
using velto::testing::padded_line;
using velto::testing::read_text;
using velto::testing::result_line;
using velto::testing::TempDir;
using velto::testing::write_text;

TEST(RecordsOneLine, CollapsesAndCutsByCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"a\n\tb", 10, "a b"},
        {"  a \u00a0\u2003 b  ", 10, "a b"},  // Unicode white space collapses too
        {"abcdef", 3, "abc\u2026"},
        {"abc", 3, "abc"},
        {"ab cd", 3, "ab \u2026"},
        {"x", 0, "\u2026"},
        {"   ", 0, ""},
        {"", 5, ""},
        {"\u00e9\u00e8\u00ea", 2, "\u00e9\u00e8\u2026"},
        {"\u65e5\u672c\u8a9e", 3, "\u65e5\u672c\u8a9e"},
        {"a\xff"
         "b",
         10, "a\ufffdb"},                             // invalid bytes are replaced, never passed on
        {"a\v\f\rb\x1c\x1f c", 10, "a b\x1c\x1f c"},  // ASCII white space is \t to \r and the space only
        {"a\u0085\u2028b", 10, "a b"},
        {"abc def", 7, "abc def"},
        {"abc def", 6, "abc de\u2026"},
        {"abc def", 3, "abc\u2026"},
        {"abc  def", 4, "abc \u2026"},
        {"ab\u00e9cd ef", 5, "ab\u00e9cd\u2026"},
        {"abc   ", 3, "abc"},
        {"abc  d", 3, "abc\u2026"},
        {"abc d", 4, "abc \u2026"},
        {"abc d", 5, "abc d"},
        {" abc", 3, "abc"},
        {"abc ", 3, "abc"},
        {"abc ", 4, "abc"},
        {"a\tbc", 3, "a b\u2026"},
        {"abc\td", 5, "abc d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one_line(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

// The log's lines without their time stamps; every line must carry one.
std::vector<std::string> log_messages(const fs::path& run_dir) {
    std::vector<std::string> messages;
    static const std::regex stamped(R"(^\[\d\d:\d\d:\d\d\] (.*)$)");
    std::string text = read_run_log(run_dir);
    for (const std::string& line : text::split(text, '\n')) {
        if (line.empty()) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
        messages.push_back(m[1]);
    }
    return messages;
}

TEST(RecordsRunLog, AppendsStampedLines) {
    TempDir dir;
    append_run_log(dir.path(), "iteration 1 · sonnet");
    append_run_log(dir.path(), "gate passed");
    EXPECT_EQ(log_messages(dir.path()), (std::vector<std::string>{"iteration 1 · sonnet", "gate passed"}));
    EXPECT_TRUE(read_text(dir / "log.txt").ends_with("] gate passed\n"));
    append_run_log(dir / "missing", "lost");  // never fails
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RecordsRunLog, AFailedAppendIsSaidOnceAndTheWholeLogSkipsALineCutShort) {
    TempDir dir;
    {
        velto::testing::LogCapture captured;
        append_run_log(dir / "missing", "lost");
        append_run_warning(dir / "missing", "lost too");
        EXPECT_EQ(captured.count(fmt::format("could not write {}: No such file or directory",
                                             (dir / "missing" / "log.txt").string())),
                  1u)
            << captured.text();
        EXPECT_TRUE(captured.has("lost too"));
    }
    // A missing log reads as empty. A last line without its line feed (a process killed while writing it,
    // maybe inside a character) is not read; the lines before it are.
    EXPECT_EQ(read_run_log(dir / "missing"), "");
    for (std::string torn : {"[10:00:01] tw", "[10:00:01] tw\xe2\x82"}) {
        write_text(dir / "log.txt", "[10:00:00] one\n" + torn);
        EXPECT_EQ(read_run_log(dir.path()), "[10:00:00] one\n");
        write_text(dir / "log.txt", torn);
        EXPECT_EQ(read_run_log(dir.path()), "");
    }
}

TEST(RecordsRunLog, ChunksFollowAGrowingLogWithoutStartingOver) {
    TempDir dir;
    EXPECT_EQ(read_run_log_chunk(dir.path(), 5).next, 5u);  // no log yet: wait at the same offset
    EXPECT_EQ(read_run_log_chunk(dir.path(), 5).text, "");

    write_text(dir / "log.txt", "ab\u00e9cd\xe2\x82");  // the euro sign is still being written
    LogChunk first = read_run_log_chunk(dir.path(), 0);
    EXPECT_EQ(first.text, "ab\u00e9cd");
    EXPECT_EQ(first.next, 6u);
    EXPECT_FALSE(first.more);
    EXPECT_EQ(read_run_log_chunk(dir.path(), 6).text, "");
    EXPECT_EQ(read_run_log_chunk(dir.path(), 6).next, 6u);
    EXPECT_EQ(read_run_log_chunk(dir.path(), 3).text, "\u00e9cd");  // an offset inside a character

    write_text(dir / "log.txt", "ab\u00e9cd\u20ac!");
    EXPECT_EQ(read_run_log_chunk(dir.path(), 6).text, "\u20ac!");
    EXPECT_EQ(read_run_log_chunk(dir.path(), 6).next, 10u);
    EXPECT_EQ(read_run_log_chunk(dir.path(), 99).next, 10u);  // a log cut shorter: continue at its end

    // Bytes that are not UTF-8 are shown replaced; the reading goes on past them.
    write_text(dir / "log.txt",
               "a\xff"
               "b\n");
    LogChunk bad = read_run_log_chunk(dir.path(), 1);
    EXPECT_EQ(bad.text,
              "\ufffd"
              "b\n");
    EXPECT_EQ(bad.next, 4u);
}

TEST(RecordsRunLog, ChunksOfAnyLimitJoinToTheWholeLog) {
    TempDir dir;
    const std::string log =
        "[10:00:00] caf\u00e9 \u65e5\u672c \U0001F600 done\n[10:00:01] \u00e9\u00e9\u00e9\n";
    write_text(dir / "log.txt", log);
    for (std::size_t limit : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 1000u}) {
        std::string joined;
        std::size_t offset = 0;
        for (int reads = 0; reads < 200; ++reads) {
            LogChunk chunk = read_run_log_chunk(dir.path(), offset, limit);
            EXPECT_TRUE(text::is_valid_utf8(chunk.text)) << limit;
            EXPECT_LE(chunk.text.size(), std::max<std::size_t>(limit, 4)) << limit;
            joined += chunk.text;
            offset = chunk.next;
            if (!chunk.more) break;
        }
        EXPECT_EQ(joined, log) << limit;
    }
}

// A turn's output stream, read from a file the test writes.
struct Stream {
    TempDir dir;
    int fd = -1;
    explicit Stream(const std::string& bytes) {
        write_text(dir / "stream", bytes);
        fd = ::open((dir / "stream").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Stream() {
        if (fd >= 0) ::close(fd);
    }
};

// A result the stream has not touched yet.
TurnResult untouched() {
    return TurnResult{-1.0, "untouched", Usage{9, 9, 9, 9, 9.0}, 0, ""};
}

struct TurnFixture {
    TempDir run;
    TurnResult slots = untouched();
    Result<StreamEnd> read(const std::string& bytes) {
        Stream stream(bytes);
        process::LineReader reader{stream.fd, {}, false};
        return read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots);
    }
};

const std::string kSystem = R"({"type":"system","subtype":"init","session_id":"s"})";
const std::string kTextAndTool =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"  Hello  "},)"
    R"({"type":"tool_use","name":"Read","input":{"file_path":"x"}},{"type":"text","text":"  world  "}]}})";
const std::string kTools =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"src/lib.rs"}},)"
    R"({"type":"tool_use","name":"Grep","input":{"pattern":"fn main","path":"src"}},)"
    R"({"type":"tool_use","name":"Bash","input":{"command":"make\n  check"}},)"
    R"({"type":"tool_use","input":{"command":"nameless"}},)"
    R"({"type":"tool_use","name":"TodoWrite","input":{"todos":[],"path":7}}]}})";
const std::string kFailedTools =
    R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"},)"
    R"({"type":"tool_result","is_error":true},{"type":"tool_result","is_error":true}]}})";
const std::string kErrorAsText =
    R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"true"}]}})";
const std::string kFirstResult =
    R"({"type":"result","total_cost_usd":null,"cost_usd":0.5,"result":"first",)"
    R"("modelUsage":{"b":{"inputTokens":10,"costUSD":0.25},)"
    R"("a":{"inputTokens":5,"outputTokens":-5,"cacheReadInputTokens":1.5,"cacheCreationInputTokens":3,"costUSD":0.5}}})";
const std::string kLastResult =
    R"({"type":"result","cost_usd":0.5,"modelUsage":{"m":{"outputTokens":7,"costUSD":1}}})";

// While a run has a label, every event its log emits starts with it (the run's own lines and the digest
// of its assistant's stream alike); the log file stays the run's own, unlabelled. Another run, and the
// same run once the label is gone, emit their lines as they are.
TEST(RecordsRunLog, ALabelledRunSaysWhoseEveryLineIs) {
    TempDir runs;
    const fs::path labelled_run = runs / "00000000000000a1";
    const fs::path other_run = runs / "00000000000000b2";
    fs::create_directories(labelled_run);
    fs::create_directories(other_run);
    velto::testing::LogCapture logger;
    {
        RunLogLabel label(labelled_run, "[00000000000000a1] app:");
        EXPECT_EQ(run_log_label(labelled_run), "[00000000000000a1] app: ");
        EXPECT_EQ(run_log_label(other_run), "");
        append_run_log(labelled_run, "gate: pass");
        append_run_warning(labelled_run, "push failed");
        append_run_log(other_run, "gate: FAIL");
        Stream stream(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})"
                      "\n\xff\n");
        process::LineReader reader{stream.fd, {}, false};
        TurnResult slots = untouched();
        ASSERT_TRUE(read_turn_stream(reader, labelled_run / "transcript.jsonl", labelled_run, slots));
    }
    append_run_log(labelled_run, "task 0001 → done");
    EXPECT_EQ(run_log_label(labelled_run), "");

    std::vector<std::string> lines;
    for (const std::string& line : text::split(logger.text(), '\n'))
        if (!line.empty()) lines.push_back(line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  " INFO velto_cli::record: [00000000000000a1] app: gate: pass",
                  " WARN velto_cli::record: [00000000000000a1] app: push failed",
                  " INFO velto_cli::record: gate: FAIL",
                  " INFO velto_cli::record: [00000000000000a1] app: · Hello",
                  " WARN velto_cli::record: [00000000000000a1] app: claude's output held invalid UTF-8 "
                  "— each bad sequence is read as U+FFFD",
                  " INFO velto_cli::record: task 0001 → done",
              }));
    EXPECT_EQ(
        log_messages(labelled_run),
        (std::vector<std::string>{"gate: pass", "push failed", "· Hello",
                                  "claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD",
                                  "task 0001 → done"}));
}

TEST(RecordsTurnStream, CannedTurn) {
    TurnFixture turn;
    std::string stream = kSystem + "\n" + kTextAndTool + "\n \t \n" + "not json {\n" + kTools + "\n" +
                         kFailedTools + "\n" + kErrorAsText + "\n" + kFirstResult + "\r\n" +
                         R"({"type":"rate_limit_event"})" + "\n\n" + kLastResult;  // no final line feed
    auto ended = turn.read(stream);
    ASSERT_TRUE(ended) << ended.error().render();
    EXPECT_EQ(*ended, StreamEnd::Ended);

    EXPECT_EQ(read_text(turn.run / "transcript.jsonl"),
              kSystem + "\n" + kTextAndTool + "\nnot json {\n" + kTools + "\n" + kFailedTools + "\n" +
                  kErrorAsText + "\n" + kFirstResult + "\n" + R"({"type":"rate_limit_event"})" + "\n" +
                  kLastResult + "\n");
    EXPECT_EQ(
        log_messages(turn.run.path()),
        (std::vector<std::string>{"· Hello world", "  Read src/lib.rs, Grep src, Bash make check, TodoWrite",
                                  "  ! a tool call failed"}));
    // The last result wins, whole.
    EXPECT_EQ(turn.slots.cost_usd, 0.5);
    EXPECT_EQ(turn.slots.final_text, "");
    EXPECT_EQ(turn.slots.usage, (Usage{0, 7, 0, 0, 1.0}));
}

TEST(RecordsTurnStream, ResultFields) {
    TurnFixture turn;
    ASSERT_TRUE(turn.read(kFirstResult + "\n"));
    EXPECT_EQ(turn.slots.cost_usd, 0.0);  // total_cost_usd present but null: not the cost_usd
    EXPECT_EQ(turn.slots.final_text, "first");
    EXPECT_EQ(turn.slots.usage, (Usage{15, 0, 0, 3, 0.75}));

    TurnFixture text_cost;
    ASSERT_TRUE(text_cost.read(R"({"type":"result","total_cost_usd":"1","result":7})"));
    EXPECT_EQ(text_cost.slots.cost_usd, 0.0);
    EXPECT_EQ(text_cost.slots.final_text, "");
    EXPECT_EQ(text_cost.slots.usage, Usage{});

    TurnFixture total;
    ASSERT_TRUE(total.read(R"({"result":"done","total_cost_usd":2,"cost_usd":0.5,"type":"result"})"));
    EXPECT_EQ(total.slots.cost_usd, 2.0);
    EXPECT_EQ(total.slots.final_text, "done");

    // A cost below zero counts as 0: a turn never lowers the run's cost.
    for (std::string cost : {"-3", "-0.01", "-1e300"}) {
        TurnFixture odd;
        ASSERT_TRUE(odd.read(R"({"type":"result","total_cost_usd":)" + cost +
                             R"(,"modelUsage":{"m":{"costUSD":)" + cost + "}}}"));
        EXPECT_EQ(odd.slots.cost_usd, 0.0) << cost;
        EXPECT_EQ(odd.slots.usage.list_usd, 0.0) << cost;
    }
}

TEST(RecordsTurnStream, PerModelCostsSumToAFiniteValue) {
    TurnFixture turn;
    ASSERT_TRUE(turn.read(R"({"type":"result","total_cost_usd":1e308,"modelUsage":{"a":{"costUSD":1e308},)"
                          R"("b":{"costUSD":1e308},"c":{"costUSD":1e308}}})"));
    EXPECT_EQ(turn.slots.cost_usd, 1e308);
    EXPECT_EQ(turn.slots.usage.list_usd, std::numeric_limits<double>::max());
}

TEST(RecordsTurnStream, LongTextIsShortened) {
    TurnFixture turn;
    std::string text(400, 'x');
    ASSERT_TRUE(turn.read(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text +
                          "\"}]}}\n"));
    EXPECT_EQ(log_messages(turn.run.path()),
              std::vector<std::string>{"· " + std::string(300, 'x') + "\u2026"});
}

TEST(RecordsTurnStream, WritesCutShortLeaveNoFragments) {
    TurnFixture turn;
    const std::string started = "[10:00:00] started " + std::string(60, '.') + "\n";
    write_text(turn.run / "transcript.jsonl", kSystem + "\n");
    write_text(turn.run / "log.txt", started);
    Stream stream(kTextAndTool + "\n");
    {
        // Room for a part of the next transcript line, and of the next log line.
        velto::testing::FileSizeLimit limit(std::max(kSystem.size() + 1, started.size()) + 10);
        process::LineReader reader{stream.fd, {}, false};
        ASSERT_TRUE(read_turn_stream(reader, turn.run / "transcript.jsonl", turn.run.path(), turn.slots));
    }
    EXPECT_EQ(read_text(turn.run / "transcript.jsonl"), kSystem + "\n");
    EXPECT_EQ(read_text(turn.run / "log.txt"), started);
    // With room again, the next turn's lines are lines of their own.
    ASSERT_TRUE(turn.read(kTools + "\n"));
    EXPECT_EQ(read_text(turn.run / "transcript.jsonl"), kSystem + "\n" + kTools + "\n");
    EXPECT_EQ(log_messages(turn.run.path()),
              (std::vector<std::string>{"started " + std::string(60, '.'),
                                        "  Read src/lib.rs, Grep src, Bash make check, TodoWrite"}));
}

TEST(RecordsTurnStream, BlankStreamWritesNothing) {
    TurnFixture turn;
    auto ended = turn.read("\n   \n\t\r\n");
    ASSERT_TRUE(ended);
    EXPECT_FALSE(fs::exists(turn.run / "transcript.jsonl"));
    EXPECT_FALSE(fs::exists(turn.run / "log.txt"));
    EXPECT_EQ(turn.slots.cost_usd, -1.0);  // slots change only with a result
    EXPECT_EQ(turn.slots.final_text, "untouched");
}

TEST(RecordsTurnStream, NotJsonAndOddShapesGiveNoDigest) {
    TurnFixture turn;
    const std::string lines[] = {
        R"({"type":"result","cost_usd":1)",  // cut short
        R"({"type":"result","cost_usd":1} trailing)",
        R"({"type":"assistant","message":{"content":"text"}})",  // content not an array
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"   "}]}})",
        R"({"type":["result"],"cost_usd":1})",  // type not a string
        R"(["result"])",
        R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true)",
    };
    std::string stream;
    for (const std::string& line : lines) stream += line + "\n";
    ASSERT_TRUE(turn.read(stream));
    EXPECT_EQ(read_text(turn.run / "transcript.jsonl"), stream);
    EXPECT_FALSE(fs::exists(turn.run / "log.txt"));
    EXPECT_EQ(turn.slots.cost_usd, -1.0);
}

// One line each, and what it logs (empty: nothing). The line counts as JSON exactly as a strict parser
// would take it; members repeated take their last value.
TEST(RecordsTurnStream, JsonEdgeCases) {
    auto text_event = [](const std::string& text) {
        return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + "\"}]}}";
    };
    // The line with a long member in front, so that it is read as a long line.
    auto padded = [](std::string line) {
        line.insert(1, R"("pad":")" + std::string(5000, 'p') + R"(",)");
        return line;
    };
    std::string deep = text_event("deep");
    deep.insert(deep.size() - 1, R"(,"x":)" + std::string(130, '[') + std::string(130, ']'));
    std::string shallow = text_event("shallow");
    shallow.insert(shallow.size() - 1, R"(,"x":)" + std::string(100, '[') + std::string(100, ']'));
    struct Case {
        std::string line;
        std::string logged;
    };
    const Case cases[] = {
        {text_event(R"(smile \ud83d\ude00 \"q\" \\ \u00e9\/)"), "· smile \U0001F600 \"q\" \\ \u00e9/"},
        {text_event(R"(escaped \\ud800 backslash)"), "· escaped \\ud800 backslash"},
        {text_event(R"(ends \\)"), "· ends \\"},
        {text_event(R"(lone \ud800)"), "· lone \uFFFD"},  // a surrogate without its pair is valid JSON
        {text_event(R"(low \udc00 first)"), "· low \uFFFD first"},
        {text_event(R"(pair \ud800\u0041)"), "· pair \uFFFDA"},
        {text_event("tab\there"), ""},  // a raw control character in a string
        {text_event(R"(bad \q escape)"), ""},
        {text_event(R"(short \u12 escape)"), ""},
        {text_event(R"(cut \)"), ""},  // the closing quote is escaped: the string never ends
        {deep, ""},                    // nested deeper than a strict parser goes
        {shallow, "· shallow"},
        {R"({"type":"user","type":"assistant","message":{"content":[{"type":"text","text":"last type"}]}})",
         "· last type"},
        {R"({"\u0074ype":"assistant","message":{"content":[{"type":"text","text":"escaped key"}]}})",
         "· escaped key"},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}]},"message":{"content":"x"}})",
         ""},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"path":"a","path":"b"}}]}})",
         "  Read b"},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":"src/x"}]}})",
         "  Read"},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"num"}]},"n":-0.5e+3,"m":[true,false,null]})",
         "· num"},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"num"}]},"n":01})", ""},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"num"}]},"n":1.})", ""},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"comma"}],}})", ""},
        {R"(  {"type":"assistant","message":{"content":[{"type":"text","text":"spaced"}]}}  )", "· spaced"},
        // A bad string in a member the digest does not read still makes the line not JSON, short or long.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]},"x":"tab)"
         "\t"
         R"(here"})",
         ""},
        {padded(R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]},"x":"tab)"
                "\t"
                R"(here"})"),
         ""},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok","y":"bad \q"}]}})", ""},
        {padded(R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok","y":"bad \q"}]}})"),
         ""},
        {padded(R"({"type":"assistant","x":["\ud800"],"message":{"content":[{"type":"text","text":"ok"}]}})"),
         "· ok"},
        {padded(
             R"({"type":"user","message":{"content":[{"type":"tool_result","content":"\u12","is_error":true}]}})"),
         ""},
        {padded(
             R"({"type":"user","message":{"content":[{"type":"tool_result","content":"\u0041\\","is_error":true}]}})"),
         "  ! a tool call failed"},
        {padded(R"({"type":"assistant","message":{"content":[{"type":"text","text":"long"}]}})"), "· long"},
    };
    for (const Case& c : cases) {
        TurnFixture turn;
        ASSERT_TRUE(turn.read(c.line + "\n")) << c.line;
        std::vector<std::string> expected;
        if (!c.logged.empty()) expected.push_back(c.logged);
        EXPECT_EQ(log_messages(turn.run.path()), expected) << c.line;
        EXPECT_EQ(read_text(turn.run / "transcript.jsonl"), c.line + "\n");
    }
}

TEST(RecordsTurnStream, HostileTextIsReadLossilyAndTheLineIsDigested) {
    for (const HostileText& hostile : kHostileTexts) {
        for (bool long_lines : {false, true}) {
            SCOPED_TRACE(hostile.json + (long_lines ? " (long lines)" : ""));
            std::string assistant = assistant_line(hostile.json);
            std::string result = result_line(hostile.json);
            std::string tool =
                R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash",)"
                R"("input":{"command":")" +
                hostile.json + R"("}}]}})";
            if (long_lines) {
                assistant = padded_line(assistant);
                result = padded_line(result);
                tool = padded_line(tool);
            }
            TurnFixture turn;
            velto::testing::LogCapture logger;
            auto ended = turn.read(kSystem + "\n" + assistant + "\n" + tool + "\n" + result + "\n");
            ASSERT_TRUE(ended) << ended.error().render();
            EXPECT_EQ(*ended, StreamEnd::Ended);

            std::vector<std::string> expected;
            const std::string warning =
                "claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD";
            if (hostile.bytes) expected.push_back(warning);
            expected.push_back("· " + hostile.decoded);
            expected.push_back("  Bash " + one_line(hostile.decoded, 100));
            EXPECT_EQ(log_messages(turn.run.path()), expected);
            if (hostile.bytes) {
                EXPECT_NE(logger.text().find(" WARN velto_cli::record: " + warning + "\n"), std::string::npos)
                    << logger.text();
            }
            EXPECT_EQ(turn.slots.cost_usd, 0.25);
            EXPECT_EQ(turn.slots.final_text, hostile.decoded);
            EXPECT_EQ(turn.slots.usage, (Usage{0, 7, 0, 0, 0.5}));
            // The transcript keeps every line, UTF-8 throughout: bad bytes as U+FFFD, escapes as written.
            const std::string transcript = read_text(turn.run / "transcript.jsonl");
            EXPECT_EQ(transcript,
                      text::decode_lossy(kSystem + "\n" + assistant + "\n" + tool + "\n" + result + "\n"));
        }
    }
}

// However many lines and turns hold bad bytes, a run logs the warning once; the notes carry it from one
// reading to the next.
TEST(RecordsTurnStream, InvalidUtf8IsWarnedOncePerRun) {
    TempDir run;
    StreamNotes notes;
    velto::testing::LogCapture logger;
    for (int turn = 1; turn <= 2; ++turn) {
        Stream stream(assistant_line(fmt::format("turn {} \xff", turn)) + "\n" +
                      assistant_line("\xfe again") + "\n" + result_line(fmt::format("done \xff{}", turn)) +
                      "\n");
        process::LineReader reader{stream.fd, {}, false};
        TurnResult slots = untouched();
        auto ended =
            read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots, std::nullopt, &notes);
        ASSERT_TRUE(ended) << ended.error().render();
        EXPECT_EQ(slots.final_text, fmt::format("done \uFFFD{}", turn));
    }
    EXPECT_TRUE(notes.invalid_utf8);
    const std::string warning = "claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD";
    EXPECT_EQ(log_messages(run.path()),
              (std::vector<std::string>{warning, "· turn 1 \uFFFD", "· \uFFFD again", "· turn 2 \uFFFD",
                                        "· \uFFFD again"}));
    std::size_t warnings = 0;
    for (const std::string& line : text::split(logger.text(), '\n')) warnings += line.starts_with(" WARN ");
    EXPECT_EQ(warnings, 1u) << logger.text();

    // A stream without bad bytes warns of nothing.
    TurnFixture clean;
    ASSERT_TRUE(clean.read(assistant_line(R"(lone \ud83d)") + "\n"));
    EXPECT_EQ(log_messages(clean.run.path()), std::vector<std::string>{"· lone \uFFFD"});
}

TEST(RecordsTurnStream, DeadlineEndsTheWait) {
    TempDir run;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string first = kSystem + "\n";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    process::LineReader reader{fds[0], {}, false};
    TurnResult slots = untouched();
    auto timed_out = read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots,
                                      std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(*timed_out, StreamEnd::TimedOut);
    EXPECT_EQ(read_text(run / "transcript.jsonl"), first);

    ASSERT_EQ(::write(fds[1], kLastResult.data(), kLastResult.size()),
              static_cast<ssize_t>(kLastResult.size()));
    ::close(fds[1]);
    auto ended = read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots);
    ::close(fds[0]);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, StreamEnd::Ended);
    EXPECT_EQ(slots.cost_usd, 0.5);
    EXPECT_EQ(read_text(run / "transcript.jsonl"), first + kLastResult + "\n");
}

// Lines of every length reach the reader in pieces that cut them anywhere (long ones span many reads);
// the transcript, the run log and the logger get each line once, whole and in order.
TEST(RecordsTurnStream, LinesCutAcrossReadsComeOutWholeAndInOrder) {
    TempDir run;
    std::string stream;
    std::string transcript;
    std::vector<std::string> digests;
    const std::size_t lengths[] = {0, 1, 40, 65535, 65536, 200000, 3, 70000, 12, 1500000};
    for (int i = 0; i < 60; ++i) {
        std::size_t pad = lengths[static_cast<std::size_t>(i) % std::size(lengths)];
        std::string text = fmt::format("turn {} {}", i, std::string(pad, 'a' + static_cast<char>(i % 26)));
        std::string line =
            R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
        transcript += line + "\n";
        digests.push_back("· " + one_line(text, 300));
        stream += line;
        stream += i % 7 == 3 ? "\r\n" : "\n";
        if (i % 5 == 2) stream += i % 2 ? "\n" : " \t\r\n";  // blank lines are left out
    }
    stream += kLastResult;  // the last line without a line feed
    transcript += kLastResult + "\n";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t sizes[] = {1, 7000, 65537, 13, 100000};
        std::size_t at = 0;
        for (std::size_t n = 0; at < stream.size(); ++n) {
            std::size_t size = std::min(sizes[n % std::size(sizes)], stream.size() - at);
            ssize_t put = ::write(fds[1], stream.data() + at, size);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
            if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fds[1]);
    });
    Result<StreamEnd> ended = StreamEnd::TimedOut;
    std::vector<std::string> logged;
    TurnResult slots = untouched();
    {
        velto::testing::LogCapture logger;
        process::LineReader reader{fds[0], {}, false};
        ended = read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots);
        for (const std::string& line : logger.lines())
            if (!line.empty()) logged.push_back(line);
    }
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(ended) << ended.error().render();
    EXPECT_EQ(*ended, StreamEnd::Ended);

    EXPECT_TRUE(read_text(run / "transcript.jsonl") == transcript);
    EXPECT_EQ(log_messages(run.path()), digests);
    ASSERT_EQ(logged.size(), digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i)
        EXPECT_EQ(logged[i], " INFO velto_cli::record: " + digests[i]);
    EXPECT_EQ(slots.cost_usd, 0.5);

    // From a file the whole stream is at hand at once: lines wait for their batch across reads.
    TempDir again;
    write_text(again / "stream.jsonl", stream);
    int file = ::open((again / "stream.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    TurnResult file_slots = untouched();
    {
        velto::testing::LogCapture logger;
        process::LineReader reader{file, {}, false};
        ended = read_turn_stream(reader, again / "transcript.jsonl", again.path(), file_slots);
    }
    ::close(file);
    ASSERT_TRUE(ended) << ended.error().render();
    EXPECT_TRUE(read_text(again / "transcript.jsonl") == transcript);
    EXPECT_EQ(log_messages(again.path()), digests);
    EXPECT_EQ(file_slots.cost_usd, 0.5);
}

// A long burst of output is at hand all at once, so its lines are digested on a second thread while the
// stream is read on. Every line still comes out once and in its place: a line that is not UTF-8 (with the
// warning just before its digest), blank lines left out, CR LF, failed tools, the last result counting,
// with the reader's buffer moving many times under the burst or not at all.
TEST(RecordsTurnStream, ABurstKeepsEveryLineInItsPlace) {
    std::string stream;
    std::string transcript;
    std::vector<std::string> digests;
    std::size_t warning_at = 0;
    for (int i = 0; i < 400; ++i) {
        std::string text =
            fmt::format("step {} {}", i, std::string(9000 + (i % 7) * 1000, static_cast<char>('a' + i % 26)));
        std::string line = assistant_line(text);
        std::string kept = line;
        std::string digest = "· " + one_line(text, 300);
        if (i == 211) {  // bytes that are not UTF-8 in the middle of the burst
            line = assistant_line("bad \xff byte " + std::to_string(i));
            kept = assistant_line("bad \ufffd byte " + std::to_string(i));
            warning_at = digests.size();
            digests.push_back("claude's output held invalid UTF-8 — each bad sequence is read as U+FFFD");
            digest = "· bad \ufffd byte " + std::to_string(i);
        }
        stream += line + (i % 9 == 4 ? "\r\n" : "\n");
        transcript += kept + "\n";
        digests.push_back(digest);
        if (i % 11 == 5) stream += i % 2 ? "\n" : "  \t\r\n";  // blank lines are left out
        if (i % 50 == 17) {
            stream += kFailedTools + "\n";
            transcript += kFailedTools + "\n";
            digests.push_back("  ! a tool call failed");
        }
        if (i == 300) {
            stream += kFirstResult + "\n";
            transcript += kFirstResult + "\n";
        }
    }
    stream += kLastResult;  // the last line without a line feed
    transcript += kLastResult + "\n";
    ASSERT_GT(stream.size(), std::size_t{3} << 20);

    for (std::size_t capacity : {std::size_t{1} << 20, process::kLineReaderCapacity}) {
        TempDir run;
        Stream file(stream);
        TurnResult slots = untouched();
        StreamNotes notes;
        std::vector<std::string> logged;
        Result<StreamEnd> ended = StreamEnd::TimedOut;
        {
            velto::testing::LogCapture logger;
            process::LineReader reader{file.fd, {}, false};
            reader.capacity = capacity;
            ended =
                read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots, std::nullopt, &notes);
            for (const std::string& line : logger.lines())
                if (!line.empty()) logged.push_back(line);
        }
        ASSERT_TRUE(ended) << ended.error().render();
        EXPECT_EQ(*ended, StreamEnd::Ended);
        EXPECT_TRUE(read_text(run / "transcript.jsonl") == transcript) << capacity;
        EXPECT_EQ(log_messages(run.path()), digests) << capacity;
        ASSERT_EQ(logged.size(), digests.size()) << capacity;
        EXPECT_EQ(logged[0], " INFO velto_cli::record: " + digests[0]);
        EXPECT_EQ(logged[warning_at], " WARN velto_cli::record: " + digests[warning_at]);
        EXPECT_EQ(logged.back(), " INFO velto_cli::record: " + digests.back());
        EXPECT_TRUE(notes.invalid_utf8);
        EXPECT_EQ(slots.cost_usd, 0.5);
        EXPECT_EQ(slots.final_text, "");
        EXPECT_EQ(slots.usage.output_tokens, 7u);
    }
}

// A stream that comes in bursts and pauses, read in slices as a run reads it: whenever a slice ends, every
// line read so far is in the transcript and its digest in the log, and none twice.
TEST(RecordsTurnStream, EverySliceEndsWithTheLinesReadWrittenOut) {
    TempDir run;
    std::vector<std::string> lines;
    for (int i = 0; i < 240; ++i)
        lines.push_back(assistant_line(fmt::format("line {} {}", i, std::string(20000, 'x'))));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i] + "\n";
            for (std::size_t at = 0; at < line.size();) {
                ssize_t put = ::write(fds[1], line.data() + at, line.size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            if (i % 60 == 59) std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a pause
        }
        ::close(fds[1]);
    });
    std::string whole;              // the transcript the whole stream gives
    std::vector<std::size_t> ends;  // its size after each line
    for (const std::string& line : lines) {
        whole += line + "\n";
        ends.push_back(whole.size());
    }
    velto::testing::LogCapture logger;
    process::LineReader reader{fds[0], {}, false};
    TurnResult slots = untouched();
    int slices = 0;
    bool consistent = true;
    Result<StreamEnd> read = StreamEnd::TimedOut;
    while (read && *read == StreamEnd::TimedOut && slices < 100000) {
        ++slices;
        read = read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        // The transcript ends after a whole line, and the log has a digest for each line in it.
        std::error_code ec;
        std::size_t size =
            fs::exists(run / "transcript.jsonl") ? fs::file_size(run / "transcript.jsonl", ec) : 0;
        auto at = std::find(ends.begin(), ends.end(), size);
        std::size_t count = size == 0 ? 0 : static_cast<std::size_t>(at - ends.begin()) + 1;
        std::string log = read_run_log(run.path());
        if ((size != 0 && at == ends.end()) ||
            static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) != count)
            consistent = false;
    }
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(*read, StreamEnd::Ended);
    EXPECT_TRUE(consistent);
    EXPECT_GT(slices, 1);
    EXPECT_TRUE(read_text(run / "transcript.jsonl") == whole);
    EXPECT_EQ(log_messages(run.path()).size(), lines.size());
}

// A line reaches the transcript, the run log and the logger before the reader waits for more of the stream.
TEST(RecordsTurnStream, LinesAreOutBeforeTheReadWaits) {
    TempDir run;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string first = kTextAndTool + "\n";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    velto::testing::LogCapture logger;
    std::string transcript_seen;
    std::string run_log_seen;
    std::string logger_seen;
    std::thread watcher([&] {
        // The stream stays open until all three have the line (or five seconds have passed).
        for (int i = 0; i < 500; ++i) {
            transcript_seen = fs::exists(run / "transcript.jsonl") ? read_text(run / "transcript.jsonl") : "";
            run_log_seen = read_run_log(run.path());
            logger_seen = logger.text();
            if (!transcript_seen.empty() && !run_log_seen.empty() && !logger_seen.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fds[1]);
    });
    process::LineReader reader{fds[0], {}, false};
    TurnResult slots = untouched();
    auto ended = read_turn_stream(reader, run / "transcript.jsonl", run.path(), slots);  // waits, no deadline
    watcher.join();
    ::close(fds[0]);
    ASSERT_TRUE(ended) << ended.error().render();
    EXPECT_EQ(transcript_seen, first);
    EXPECT_NE(run_log_seen.find("] · Hello world\n"), std::string::npos) << run_log_seen;
    EXPECT_EQ(logger_seen, " INFO velto_cli::record: · Hello world\n");
}

}  // namespace
}  // namespace velto::records
