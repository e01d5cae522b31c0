/*
 * Checks the direct reader, scan_run_record, against the document reader, parse_run_record. When
 * scan_run_record returns a record, parse_run_record must accept the same text and return an equal
 * record, and the direct reader may decline any text. The inputs are rendered records, the
 * recorded fixtures, hand-written edge texts, number spellings, strings with special bytes at
 * every offset, white-space runs of every length, and every one-character edit of a rendered
 * record. expect_same_as_document is the check every test shares, and everyday_record supplies the
 * rich record most of them start from.
 */
#include "records/run_record_scan.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/run_record.h"
#include "support/support.h"

namespace velto::records {
namespace {

using velto::testing::read_text;
using velto::testing::tests_dir;

// Builds a record that touches the writer's harder cases: a prompt with quotes, a backslash, a
// newline, a tab and non-ASCII text; a cost that is not a short decimal; a token count at the
// uint64 maximum; and two turns with very small, very large and default figures.
RunRecord everyday_record() {
    RunRecord r = RunRecord{};
    r.id = "0123456789abcdef";
    r.repo = "bramlet";
    r.mode = "task";
    r.prompt = "Fix the \"login\" crash in C:\\src\n\tthen run the tests — héllo 日本";
    r.gate = "cargo test";
    r.branch = "velto";
    r.model = "opus";
    r.status = RunStatus::Passed;
    r.iteration = 3;
    // 0.1 + 0.2 is the double 0.30000000000000004 rather than 0.3, so the record only compares
    // equal after a round trip if every digit needed to recover that exact double is written and
    // read back.
    r.cost_usd = 0.1 + 0.2;
    r.commits = 2;
    r.pushed = true;
    r.created_at = "2026-03-04T05:06:07.250+00:00";
    r.ended_at = "2026-03-04T05:36:07+00:00";
    r.pid = 4242;
    r.pid_started = "Wed Mar  4 05:06:07 2026";
    r.task = "0042";
    r.final_text = "Done.\nNEXT: more";
    r.next_filed = {"0043", "0044"};
    // The third count is the largest uint64, 18446744073709551615, so the reader's unsigned range
    // check is reached at its very top.
    r.usage = Usage{1200, 340, std::numeric_limits<std::uint64_t>::max(), 7, 12.5};
    r.turns = {Turn{1, "sonnet", 1e-7, true, "fail", 0, Usage{1, 2, 3, 4, 1.5e300}, false},
               Turn{2, "opus", 1e15, false, "pass", 2, Usage{}, true}};
    return r;
}

// Whenever the direct reader takes a text, the document reader reads the same record from it.
void expect_same_as_document(const std::string& text) {
    // A text the direct reader declines needs no check, so only an accepted text has to match the
    // document reader.
    auto scanned = scan_run_record(text);
    if (!scanned) return;
    auto parsed = parse_run_record(text);
    // ASSERT rather than EXPECT, because parsed is dereferenced below. On failure the message
    // shows the refused text and the document reader's error.
    ASSERT_TRUE(parsed.has_value()) << "the direct reader took a text the document reader refuses ("
                                    << parsed.error().render() << "):\n"
                                    << text;
    // The whole record is compared, so any field read differently fails here, including a double
    // that is off in its last bit.
    EXPECT_TRUE(*scanned == *parsed) << text;
}

// Round-trips three records through render_run_record and scan_run_record: the everyday record; a
// bare one with its optional fields reset, its lists emptied and a zero cost; and one whose status
// text names no known status, which recorded_status keeps as written.
TEST(RunRecordScan, ReadsWhatTheProgramWrites) {
    RunRecord bare = everyday_record();
    bare.ended_at.reset();
    bare.pid.reset();
    bare.pid_started.reset();
    bare.turns.clear();
    bare.next_filed.clear();
    // A zero cost gives the direct reader a number with no fraction and no exponent.
    bare.cost_usd = 0;
    RunRecord odd = everyday_record();
    odd.status = recorded_status("halted by hand");
    for (const RunRecord& record : {everyday_record(), bare, odd}) {
        std::string text = render_run_record(record);
        auto scanned = scan_run_record(text);
        ASSERT_TRUE(scanned.has_value()) << "a record as written went to the document reader:\n" << text;
        EXPECT_TRUE(*scanned == record) << text;
        expect_same_as_document(text);
    }
    // The recorded fixtures, control characters and all, read the same either way.
    for (const char* name : {"run_full.json", "run_empty.json"})
        expect_same_as_document(read_text(tests_dir() / "fixtures" / "records" / name));
}

TEST(RunRecordScan, DeclinesOrAgreesOnHandWrittenTexts) {
    const std::string head =
        R"("id":"0123456789abcdef","repo":"r","mode":"task","prompt":"p","gate":"g",)"
        R"("branch":"velto","model":"m","status":"passed","created_at":"2026-03-04T05:06:07Z")";
    // object wraps the required members, plus any extra text, in braces. The extra text has to
    // start with its own comma.
    auto object = [&](const std::string& more) { return "{" + head + more + "}"; };
    auto with_status = [&](const std::string& status) {
        std::string text = object("");
        // Replaces the 8 bytes of "passed", quotes included, with the status text given. That text
        // can be unquoted, such as null, or an empty string.
        text.replace(text.find("\"passed\""), 8, status);
        return text;
    };
    // Covers odd statuses, surrounding white space, trailing text, an array in place of the
    // object, bytes before the brace, duplicate and unknown members, number spellings that JSON
    // forbids or the field types reject, escapes, raw control and high bytes, malformed lists, and
    // malformed nested objects. Each text only has to be declined or read the same way, so no
    // outcome is fixed here.
    const std::vector<std::string> texts = {
        object(""),
        with_status(R"("halted by hand")"),
        with_status(R"("Running")"),
        with_status(R"("")"),
        with_status("null"),
        "  \n" + object("") + "\n\t ",
        object("") + "x",
        object("") + "{}",
        "[" + head + "]",
        "\xef\xbb\xbf" + object(""),
        R"({"id":"0123456789abcdef"})",
        object(R"(,"id":"again")"),
        object(R"(,"unknown":1)"),
        object(R"(,"forge_pushed":true)"),
        object(R"(,"iteration":3)"),
        object(R"(,"iteration":03)"),
        object(R"(,"iteration":-3)"),
        object(R"(,"iteration":3.0)"),
        object(R"(,"iteration":3e0)"),
        object(R"(,"iteration":4294967295)"),
        object(R"(,"iteration":4294967296)"),
        object(R"(,"iteration":null)"),
        object(R"(,"iteration":"3")"),
        object(R"(,"cost_usd":0)"),
        object(R"(,"cost_usd":-0)"),
        object(R"(,"cost_usd":-0.5)"),
        object(R"(,"cost_usd":0.1)"),
        object(R"(,"cost_usd":1.5e300)"),
        object(R"(,"cost_usd":1e400)"),
        object(R"(,"cost_usd":18446744073709551617)"),
        object(R"(,"cost_usd":1.)"),
        object(R"(,"cost_usd":.5)"),
        object(R"(,"cost_usd":1E+2)"),
        object(R"(,"cost_usd":null)"),
        object(R"(,"pushed":true)"),
        object(R"(,"pushed":tru)"),
        object(R"(,"pushed":1)"),
        object(R"(,"ended_at":null)"),
        object(R"(,"ended_at":"x","pid":null,"pr_url":null)"),
        object(R"(,"pid":4294967296)"),
        object(R"(,"detail":"tab\there \"quoted\" back\\slash \/ \b\f\n\r")"),
        object(R"(,"detail":"\u00e9 \ud83d\ude00")"),
        object(R"(,"detail":"\ud83d")"),
        object(R"(,"detail":"\x")"),
        object(",\"detail\":\"raw\ttab\""),
        object(",\"detail\":\"bad \xff byte\""),
        object(",\"detail\":\"cut \xc3\""),
        object(R"(,"detail":"unterminated)"),
        object(R"(,"next_filed":[])"),
        object(R"(,"next_filed":["a","b"])"),
        object(R"(,"next_filed":["a",])"),
        object(R"(,"next_filed":["a" "b"])"),
        object(R"(,"next_filed":[1])"),
        object(R"(,"next_filed":"a")"),
        object(R"(,"usage":{})"),
        object(R"(,"usage":{"input_tokens":1,"list_usd":2.5})"),
        object(R"(,"usage":{"input_tokens":1,"input_tokens":2})"),
        object(R"(,"usage":{"other":1})"),
        object(R"(,"usage":[1,2])"),
        object(R"(,"turns":[])"),
        object(R"(,"turns":[{"n":1,"model":"m"}])"),
        object(R"(,"turns":[{"n":1}])"),
        object(R"(,"turns":[{"model":"m"}])"),
        object(R"(,"turns":[{"n":1,"model":"m","usage":{"input_tokens":5}}])"),
        object(R"(,"turns":[{"n":1,"model":"m","n":2}])"),
        object(R"(,"turns":[[1,"m"]])"),
        object(R"(,"turns":[{"n":1,"model":"m"},])"),
        object(R"(,"claude_pid":7,"claude_pid_started":"x")"),
        "{" + head + ",}",
        "{" + head,
        "{,}",
        "{}",
        "",
        "null",
    };
    for (const auto& text : texts) {
        // SCOPED_TRACE attaches the offending text to any failure that expect_same_as_document
        // reports.
        SCOPED_TRACE(text);
        expect_same_as_document(text);
    }
    // Without this check the test could pass without testing anything: if the direct reader
    // declined every text, each check above would return early.
    EXPECT_TRUE(scan_run_record(object("")).has_value());  // the smallest record takes the direct path
}

// The doubles cover integers past 2^53, where not every integer is a double; spellings that fall
// between two doubles; long mantissas; tiny and huge exponents; subnormals; and the largest finite
// value. The token counts then test the uint64 edge, and pid tests the uint32 edge.
TEST(RunRecordScan, NumbersReadAsTheDocumentReaderReadsThem) {
    const std::string head =
        R"({"id":"0123456789abcdef","repo":"r","mode":"task","prompt":"p","gate":"g",)"
        R"("branch":"velto","model":"m","status":"passed","created_at":"2026-03-04T05:06:07Z",)";
    // Every text here is a number the direct reader takes; `cost_usd` reads as a double, `pid` and the
    // usage's tokens as unsigned integers.
    const std::vector<std::string> doubles = {"0",
                                              "0.0",
                                              "0.42",
                                              "0.1",
                                              "0.30000000000000004",
                                              "5.0",
                                              "12.5",
                                              "1e-7",
                                              "1E+2",
                                              "1e22",
                                              "1e23",
                                              "9007199254740992",
                                              "9007199254740993",
                                              "9007199254740993.0",
                                              "0.9007199254740993",
                                              "123456789012345678",
                                              "1234567890123456789",
                                              "12345678901234567890",
                                              "1.2345678901234567890123",
                                              "0.000000000000000000001",
                                              "0.0000000000000000000001",
                                              "0.00000000000000000000001",
                                              "4.9e-324",
                                              "2.2250738585072014e-308",
                                              "1.7976931348623157e308",
                                              "1.5e300",
                                              "1e0",
                                              "1e-0",
                                              "1.00000000000000011102230246251565404236316680908203125",
                                              "7.0e-10",
                                              "100000000000000000000000",
                                              "3.0000000000000004440892098500626161694526672363281250",
                                              "0e99999",
                                              "0.5e-22",
                                              "4503599627370497.5"};
    for (const auto& number : doubles) {
        SCOPED_TRACE(number);
        std::string text = head + R"("cost_usd":)" + number + "}";
        auto scanned = scan_run_record(text);
        ASSERT_TRUE(scanned.has_value());
        // strtod gives the expected double, and EXPECT_EQ on doubles compares exactly, with no
        // tolerance, so an error of one last bit in rounding fails.
        EXPECT_EQ(scanned->cost_usd, std::strtod(number.c_str(), nullptr));
        expect_same_as_document(text);
    }
    // 18446744073709551615 is the uint64 maximum and is taken. One more, a larger 20-digit value,
    // a 21-digit value, a spelling with leading zeros and a fraction must all be declined.
    const std::vector<std::pair<std::string, bool>> tokens = {
        {"0", true},
        {"7", true},
        {"18446744073709551615", true},
        {"18446744073709551616", false},
        {"99999999999999999999", false},
        {"184467440737095516150", false},
        {"000", false},
        {"1.5", false},
    };
    for (const auto& [number, taken] : tokens) {
        SCOPED_TRACE(number);
        std::string text = head + R"("usage":{"cache_read_tokens":)" + number + "}}";
        auto scanned = scan_run_record(text);
        EXPECT_EQ(scanned.has_value(), taken);
        if (scanned) {
            // Only taken numbers reach this line, and stoull reads every one of them without going
            // out of range.
            EXPECT_EQ(scanned->usage.cache_read_tokens, std::stoull(number));
        }
        expect_same_as_document(text);
    }
    // pid is 32-bit: 4294967295 is the largest value taken, and 4294967296 and anything longer
    // must be declined.
    for (const auto& [number, taken] : std::vector<std::pair<std::string, bool>>{
             {"4294967295", true}, {"4294967296", false}, {"10000000000", false}}) {
        SCOPED_TRACE(number);
        std::string text = head + R"("pid":)" + number + "}";
        EXPECT_EQ(scan_run_record(text).has_value(), taken);
        expect_same_as_document(text);
    }
}

TEST(RunRecordScan, StringsReadTheSameWhereverTheirSpecialBytesFall) {
    // Strings of every length up to a few words, with one special piece at every place: the direct
    // reader looks at strings eight bytes at a time, so each piece has to be found in every position.
    const std::vector<std::string> pieces = {
        "\\\"", "\\\\",    "\\/",  "\\n",        "\\t",      "\\b",          "\\f",
        "\\r",  "\\u0041", "\\x",  "\\\xc3\xa9", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
        "\xc3", "\xff",    "\x01", "\x1f",       "\x7f",     "\"",           "'",
        " "};
    // Lengths up to 20 bytes let each piece straddle the first, second and third eight-byte block,
    // and fall wholly inside each of them.
    for (std::size_t length = 0; length <= 20; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const auto& piece : pieces) {
                std::string content(length, 'a');
                // The content cycles through the alphabet, so the traced text shows exactly where
                // the piece landed.
                for (std::size_t i = 0; i < length; ++i) content[i] = static_cast<char>('a' + i % 26);
                // at runs up to and including length, so the piece is also placed at the very end,
                // just before the closing quote.
                content.insert(at, piece);
                std::string text =
                    R"({"id":"x","repo":"r","mode":"task","prompt":")" + content +
                    R"(","gate":"g","branch":"b","model":"m","status":"passed","created_at":"t"})";
                SCOPED_TRACE(text);
                expect_same_as_document(text);
                // These pieces are valid inside a JSON string, so the direct reader must take the
                // text rather than decline it. The other pieces, such as raw control bytes, a bare
                // quote or an unknown escape, may be declined.
                if (piece == "\\\"" || piece == "\\\\" || piece == "\\n" || piece == "\xe6\x97\xa5" ||
                    piece == "\x7f" || piece == " ") {
                    EXPECT_TRUE(scan_run_record(text).has_value());
                }
            }
            // Stops at the first length that fails, so a single fault does not flood the log with
            // thousands of traced texts.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // What the program writes reads back whole, escapes and all.
    for (std::size_t length = 0; length <= 20; ++length) {
        RunRecord record = everyday_record();
        // Runs of length bytes before and after move the quote, backslash, control characters and
        // slash across the eight-byte boundaries, once at each offset.
        record.prompt = std::string(length, 'x') + "\"\\\n\t\r\b\f/" + std::string(length, 'y');
        // final_text puts runs of newlines and quotes on both sides of a multibyte character, so
        // the escapes written for them land in long runs at shifting offsets.
        record.final_text = std::string(length, '\n') + "\xc3\xa9" + std::string(length, '"');
        auto scanned = scan_run_record(render_run_record(record));
        ASSERT_TRUE(scanned.has_value()) << length;
        EXPECT_TRUE(*scanned == record) << length;
    }
}

TEST(RunRecordScan, WhiteSpaceOfEveryLengthAndWhatFollowsIt) {
    // White space is skipped eight bytes at a time: runs of every length, of each kind, and a stray byte
    // that is next to a white space character in value right after them, wherever white space may stand.
    const std::string parts[] = {"{",
                                 R"("id":)",
                                 R"("0123456789abcdef",)",
                                 R"("repo":"r","mode":"task",)",
                                 R"("prompt":"p","gate":"g","branch":"b","model":"m","status":"passed",)",
                                 R"("created_at":"t","next_filed":[)",
                                 R"("a",)",
                                 R"("b"])",
                                 "}"};
    const std::string strays[] = {
        "!", "\x08", "\x0b", "\x0c", "\x0e", "\x1f", "\x7f", "a", std::string(1, '\0')};
    // at is the number of parts before the gap, so the gap is tried after each part, including
    // after the closing brace, where it becomes trailing white space.
    for (std::size_t at = 1; at <= std::size(parts); ++at) {
        for (char space : {' ', '\n', '\r', '\t'}) {
            // Lengths 0 to 17 cover no gap, runs shorter than one eight-byte block, runs of
            // exactly one and two blocks, and a run one byte past two blocks.
            for (std::size_t length = 0; length <= 17; ++length) {
                std::string before, after;
                for (std::size_t i = 0; i < std::size(parts); ++i) (i < at ? before : after) += parts[i];
                std::string gap(length, space);
                SCOPED_TRACE(before + gap + after);
                auto scanned = scan_run_record(before + gap + after);
                // A run of white space alone is valid JSON in every one of these places, so the
                // direct reader must take the text and still find both list items.
                ASSERT_TRUE(scanned.has_value());
                EXPECT_EQ(scanned->next_filed, (std::vector<std::string>{"a", "b"}));
                // Each stray byte sits just after the gap and is not JSON white space, including a
                // NUL. Skipping has to stop on exactly that byte for the direct reader to decline
                // the text or agree with the document reader.
                for (const auto& stray : strays) expect_same_as_document(before + gap + stray + after);
            }
        }
    }
}

// Inserts each piece at every offset of a small rendered record, and also replaces each byte with
// it. Any edited text that the direct reader still accepts must read the same as in the document
// reader.
TEST(RunRecordScan, EveryOneCharacterEditAgreesWithTheDocumentReader) {
    RunRecord small = everyday_record();
    small.prompt = "p\n\"q\"";
    // One turn keeps the text short, since the number of checks grows with its length times the
    // number of pieces.
    small.turns.resize(1);
    const std::string text = render_run_record(small);
    const std::vector<std::string> pieces = {"\"", "\\", ",", ":", "{", "}",    "[",   "]",
                                             "0",  "-",  ".", "e", " ", "\x01", "\xc3"};
    for (std::size_t at = 0; at <= text.size(); ++at) {
        for (const auto& piece : pieces) {
            std::string inserted = text;
            inserted.insert(at, piece);
            expect_same_as_document(inserted);
            // Replacing needs an existing byte, so the offset at the end is only tried as an
            // insertion.
            if (at < text.size()) {
                std::string replaced = text;
                replaced.replace(at, 1, piece);
                expect_same_as_document(replaced);
            }
        }
        if (::testing::Test::HasFailure()) return;  // one report is enough to show the fault
    }
}

}  // namespace
}  // namespace velto::records
