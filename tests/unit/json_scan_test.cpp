#include "records/json_scan.h"

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "records/json_scan_detail.h"

namespace velto::records::scan {
namespace {

// What a skipper says about a text: the offset just past the closing quote, or none.
using Answer = std::optional<std::ptrdiff_t>;

// The answers of the byte-by-byte skipper, the wide one and the one the scanner uses. The text is copied
// to a heap block of exactly its size, so the sanitizer catches any read past the end.
struct Answers {
    Answer bytewise;
    Answer wide;
    Answer chosen;
    Answer unchecked;
};

Answers skip_all(std::string_view text) {
    auto block = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), block.get());
    const char* begin = block.get();
    const char* end = begin + text.size();
    auto answer = [&](const char* after) -> Answer {
        if (!after) return std::nullopt;
        return after - begin;
    };
    return {answer(detail::skip_string_bytewise(begin, end)), answer(detail::skip_string_wide(begin, end)),
            answer(detail::skip_string(begin, end)), answer(detail::skip_string_unchecked(begin, end))};
}

std::string show(std::string_view text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch >= 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[ch >> 4];
            out += digits[ch & 15];
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// Checks that every skipper this processor runs agrees on `text`, and gives the byte-by-byte answer.
Answer agreed(std::string_view text) {
    Answers a = skip_all(text);
    if (detail::has_wide_skip()) {
        EXPECT_EQ(a.wide, a.bytewise)
            << "wide skipper on \"" << show(text) << "\" (" << text.size() << " bytes)";
    }
    EXPECT_EQ(a.chosen, a.bytewise) << "chosen skipper on \"" << show(text) << "\"";
    // Where the content is valid, the skipper that does not check it ends the string at the same place.
    if (a.bytewise) {
        EXPECT_EQ(a.unchecked, a.bytewise) << "unchecked skipper on \"" << show(text) << "\"";
    }
    return a.bytewise;
}

// For the tests that only compare the skippers: without AVX2 there is nothing to compare.
#define SKIP_WITHOUT_WIDE_SKIPPER() \
    if (!detail::has_wide_skip())   \
    GTEST_SKIP() << "this processor has no AVX2: only the byte-by-byte skipper runs"

TEST(JsonScanSkipChoice, WideSkipperRunsWhereTheProcessorHasAvx2) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_EQ(detail::has_wide_skip(), __builtin_cpu_supports("avx2") != 0);
#else
    EXPECT_FALSE(detail::has_wide_skip());
#endif
}

// Known answers, so the byte-by-byte skipper the others are held to is itself right.
TEST(JsonScanSkip, KnownStrings) {
    const std::string filler(70, 'x');
    struct Case {
        std::string text;
        Answer expected;
    };
    const Case cases[] = {
        {R"("")", 2},
        {R"("abc"rest)", 5},
        {R"("a\"b"x)", 6},
        {R"("a\\"b")", 5},
        {R"("\\\"")", 6},
        {R"("\/\b\f\n\r\t")", 14},
        {R"("\u00e9\uD83D\uDE00")", 20},
        {R"("\uD83D\uDE00)", std::nullopt},  // cut before the closing quote
        // A surrogate without its pair is valid JSON.
        {R"("\uD800")", 8},  // a lone leading surrogate
        {R"("\uDC00")", 8},  // a lone trailing surrogate
        {R"("\uD800\u0041")", 14},
        {R"("\uD800\\uDC00")", 15},
        {R"("\uD800\u12G4")", std::nullopt},  // what follows a lone surrogate is still checked
        {R"("\u12G4")", std::nullopt},
        {R"("\u12"34")", std::nullopt},
        {R"("\q")", std::nullopt},
        {"\"a\tb\"", std::nullopt},
        {std::string("\"a\0b\"", 5), std::nullopt},
        {"\"\x7F\xC3\xA9\xFF\"", 6},  // DEL and any byte from 0x80 up are plain content
        {R"("abc)", std::nullopt},
        {R"("abc\)", std::nullopt},
        {R"(abc")", std::nullopt},  // no opening quote
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agreed(c.text), c.expected) << show(c.text);
        // The same string with a long rest of the line, so the wide skipper reads it in whole blocks.
        EXPECT_EQ(agreed(c.text + filler), c.expected) << show(c.text) << " + filler";
        // And pushed across a block's edge.
        std::string pushed = "\"" + std::string(60, 'p') + c.text.substr(c.text.empty() ? 0 : 1) + filler;
        Answer shifted = c.expected ? Answer(*c.expected + 60) : std::nullopt;
        if (!c.text.empty() && c.text[0] == '"') {
            EXPECT_EQ(agreed(pushed), shifted) << show(pushed);
        }
    }
}

// Every byte after a backslash, at offsets around a block's edges.
TEST(JsonScanSkip, EveryByteAfterABackslash) {
    const std::string_view short_escapes = "\"\\/bfnrt";
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t before : {0, 30, 31, 62, 63, 64, 100}) {
            std::string text = "\"" + std::string(before, 'a') + "\\" + static_cast<char>(byte) + "b\"" +
                               std::string(80, 'z');
            const bool valid = short_escapes.find(static_cast<char>(byte)) != std::string_view::npos;
            EXPECT_EQ(agreed(text), valid ? Answer(static_cast<std::ptrdiff_t>(before + 5)) : std::nullopt)
                << show(text);
        }
    }
}

// A closing quote at every offset, after plain content and after escapes, with a short or a long rest.
TEST(JsonScanSkip, ClosingQuoteAtEveryOffset) {
    const std::string leads[] = {"", "\\n", "\\\\", "\\\"", "\\u00e9", "\\uD83D\\uDE00", "\xE6\x97\xA5"};
    const std::string lasts[] = {"", "\\\\", "\\\\\\\\", "\\n"};
    for (const std::string& lead : leads) {
        for (const std::string& last : lasts) {
            for (std::size_t length = 0; length <= 140; ++length) {
                for (std::size_t rest : {0, 1, 40, 130}) {
                    std::string content = lead + std::string(length, 'c') + last;
                    std::string text = "\"" + content + "\"" + std::string(rest, 'r');
                    EXPECT_EQ(agreed(text), Answer(static_cast<std::ptrdiff_t>(content.size() + 2)))
                        << show(text);
                }
            }
        }
    }
}

// Runs of backslashes of every length up to nine, ending at every offset around the edges, before a quote.
TEST(JsonScanSkip, BackslashRunsAcrossEdges) {
    for (std::size_t run = 1; run <= 9; ++run) {
        for (std::size_t before = 50; before <= 135; ++before) {
            std::string text =
                "\"" + std::string(before, 'a') + std::string(run, '\\') + "\"tail\"" + std::string(70, 'z');
            // An even run leaves the first quote closing; an odd one escapes it and the next quote closes.
            std::ptrdiff_t first = static_cast<std::ptrdiff_t>(1 + before + run + 1);
            EXPECT_EQ(agreed(text), Answer(run % 2 == 0 ? first : first + 5)) << run << " after " << before;
        }
    }
}

// \u escapes and surrogate pairs at every offset, so a pair or its hex digits fall across a block's edge.
TEST(JsonScanSkip, UnicodeEscapesAcrossEdges) {
    struct Escape {
        std::string text;
        bool valid;
    };
    const Escape escapes[] = {
        {"\\u00e9", true},         {"\\uFFFF", true},          {"\\uD83D\\uDE00", true},
        {"\\udbff\\udfff", true},  {"\\uD83D", true},          {"\\uDE00", true},
        {"\\uD83D\\u0041", true},  {"\\uD83D\\n", true},       {"\\uD83D\\\\uDE00", true},
        {"\\uD83D\\uD83D", true},  {"\\uDE00\\uD83D", true},   {"\\uD83D\\uDE0\\n", false},
        {"\\u00G9", false},        {"\\u00\"9", false},        {"\\u0\\n0", false},
        {"\\uD83D\\uDE0G", false}, {"\\uD83D\\uDE\"0", false}, {"\\\\u00zz", true},
    };
    for (const Escape& e : escapes) {
        for (std::size_t before = 48; before <= 134; ++before) {
            for (std::size_t rest : {0, 90}) {
                std::string text = "\"" + std::string(before, 'a') + e.text + "b\"" + std::string(rest, 'z');
                Answer expected =
                    e.valid ? Answer(static_cast<std::ptrdiff_t>(before + e.text.size() + 3)) : std::nullopt;
                EXPECT_EQ(agreed(text), expected) << show(text);
            }
        }
    }
}

// Every byte in every hex digit's place of a \u escape and of a pair's second half: only the 22 hex
// digits keep the string valid (a second half that is no trailing surrogate leaves the first one lone,
// which is valid too).
TEST(JsonScanSkip, EveryByteAsAHexDigit) {
    auto is_hex = [](int byte) {
        return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
    };
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t place = 0; place < 4; ++place) {
            for (std::size_t before : {0, 60}) {
                std::string single = "\\u00e9";
                single[2 + place] = static_cast<char>(byte);
                std::string text = "\"" + std::string(before, 'a') + single + "\"" + std::string(70, 'z');
                Answer expected =
                    is_hex(byte) ? Answer(static_cast<std::ptrdiff_t>(before + 8)) : std::nullopt;
                EXPECT_EQ(agreed(text), expected) << show(text);

                std::string pair = "\\uD83D\\uDE00";
                pair[8 + place] = static_cast<char>(byte);
                text = "\"" + std::string(before, 'a') + pair + "\"" + std::string(70, 'z');
                expected = is_hex(byte) ? Answer(static_cast<std::ptrdiff_t>(before + 14)) : std::nullopt;
                EXPECT_EQ(agreed(text), expected) << show(text);
            }
        }
    }
}

// A string cut off by the line's end anywhere: right after a backslash, inside \uXX, inside a pair.
TEST(JsonScanSkip, CutStrings) {
    const std::string whole = "\"" + std::string(58, 'a') + "\\n\\\\\\uD83D\\uDE00\\u00e9\\\"" +
                              std::string(70, 'b') + "\\t\\\\\"" + std::string(80, 'z');
    Answer full = agreed(whole);
    ASSERT_TRUE(full.has_value());
    for (std::size_t length = 0; length < whole.size(); ++length) {
        Answer cut = agreed(std::string_view(whole).substr(0, length));
        EXPECT_EQ(cut, length >= static_cast<std::size_t>(*full) ? full : std::nullopt) << length;
    }
}

// Every short string over a few telling bytes, placed so that it straddles a block's edge.
TEST(JsonScanSkip, EveryShortStringNearAnEdge) {
    SKIP_WITHOUT_WIDE_SKIPPER();
    const char alphabet[] = {'a', '"', '\\', 'u', '0', '\n'};
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (std::size_t lead : {0, 59, 61, 63}) {
        const std::string head = "\"" + std::string(lead, 'p');
        for (std::size_t length = 0; length <= 6; ++length) {
            std::vector<std::size_t> digits(length, 0);
            for (;;) {
                std::string text = head;
                for (std::size_t d : digits) text += alphabet[d];
                text += "\"";
                text += std::string(70, 'z');
                (agreed(text) ? valid : invalid)++;
                std::size_t i = 0;
                while (i < length && ++digits[i] == std::size(alphabet)) digits[i++] = 0;
                if (i == length) break;
            }
        }
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

// Random strings built from pieces, and random mutations of them.
TEST(JsonScanSkip, RandomStringsAndMutations) {
    SKIP_WITHOUT_WIDE_SKIPPER();
    const std::vector<std::string> pieces = {"a",
                                             "plain text ",
                                             std::string(15, 'x'),
                                             std::string(31, 'y'),
                                             std::string(64, 'w'),
                                             std::string(97, 'v'),
                                             "\\\"",
                                             "\\\\",
                                             "\\/",
                                             "\\b",
                                             "\\f",
                                             "\\n",
                                             "\\r",
                                             "\\t",
                                             "\\u00e9",
                                             "\\uABCD",
                                             "\\u12G4",
                                             "\\u12",
                                             "\\uD83D\\uDE00",
                                             "\\uD800",
                                             "\\uDC00",
                                             "\\uD800\\u0041",
                                             "\\uDBFF\\uDFFF",
                                             "\\",
                                             "\\\\\\",
                                             "\\\\\\\\\\",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\n",
                                             "\x1F",
                                             "\x7F",
                                             " ",
                                             "\xC3\xA9",
                                             "\xE6\x97\xA5\xE6\x9C\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xFF",
                                             "\"",
                                             "\\q",
                                             "\\u"};
    const std::string mutation_bytes("\"\\u0aDdF\n\x01 z\0", 13);
    std::mt19937 random(20261214);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string text = "\"";
        const std::size_t count = 1 + pick(24);
        for (std::size_t i = 0; i < count; ++i) {
            // Mostly pieces that keep the string going, so that the closing quote often comes late.
            const std::string& piece = pieces[pick(pieces.size())];
            if ((piece == "\"" || static_cast<unsigned char>(piece[0]) < 0x20) && pick(4) != 0) continue;
            text += piece;
        }
        if (pick(5) != 0) text += "\"";
        text += std::string(pick(3) == 0 ? pick(8) : pick(150), 'r');
        (agreed(text) ? valid : invalid)++;
        for (int m = 0; m < 4; ++m) {
            std::string mutated = text;
            const std::size_t at = 1 + pick(mutated.size());
            switch (pick(4)) {
                case 0:
                    mutated[at - 1 + (at < mutated.size())] = mutation_bytes[pick(mutation_bytes.size())];
                    break;
                case 1:
                    mutated.insert(at, 1, mutation_bytes[pick(mutation_bytes.size())]);
                    break;
                case 2:
                    mutated.erase(at - 1 + (at < mutated.size()), 1);
                    break;
                default:
                    mutated.resize(at);
                    break;
            }
            (agreed(mutated) ? valid : invalid)++;
        }
    }
    EXPECT_GT(valid, 1000u);
    EXPECT_GT(invalid, 1000u);
}

// The unchecked reading of an event gives what the checked one gives wherever the checked one accepts
// the line; only lines with bad string content can be read by it alone.
TEST(JsonScanEvent, UncheckedReadingAgreesOnValidLines) {
    const std::vector<std::string> lines = {
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"a \"q\" \\ b"},)"
        R"({"type":"tool_use","name":"Edit","input":{"file_path":"s\\x.rs","old_string":"\\\"","path":"p"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"\\\\\"\n\u00e9","is_error":true}]}})",
        R"( {"message":{"content":[{"type":"text","text":"\uD83D\uDE00"}],"x":[1,-2.5e3,true,null,{}]},"type":"a"} )",
        R"({"type":"result","result":"\\","total_cost_usd":0.25,"modelUsage":{"m":{"inputTokens":3}}})",
    };
    auto same_value = [](const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    };
    auto same_event = [&](const Event& a, const Event& b) {
        if (!same_value(a.type, b.type) || a.content.has_value() != b.content.has_value()) return false;
        if (!a.content) return true;
        if (a.content->size() != b.content->size()) return false;
        for (std::size_t i = 0; i < a.content->size(); ++i) {
            const Block& x = (*a.content)[i];
            const Block& y = (*b.content)[i];
            if (x.type != y.type || !same_value(x.text, y.text) || !same_value(x.name, y.name) ||
                !same_value(x.is_error, y.is_error) || x.has_input != y.has_input)
                return false;
            for (std::size_t k = 0; k < x.input_keys.size(); ++k)
                if (!same_value(x.input_keys[k], y.input_keys[k])) return false;
        }
        return true;
    };
    const std::string mutation_bytes("\"\\u0aDdF\t\x01 z{}[],:\0", 19);
    std::mt19937 random(1214);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::size_t accepted = 0;
    std::size_t rejected = 0;
    std::size_t unchecked_only = 0;
    for (const std::string& line : lines) {
        ASSERT_TRUE(scan_event(line)) << line;
        for (int round = 0; round < 3000; ++round) {
            std::string mutated = line;
            for (std::size_t edits = 1 + pick(2); edits > 0; --edits) {
                const std::size_t at = pick(mutated.size());
                switch (pick(3)) {
                    case 0:
                        mutated[at] = mutation_bytes[pick(mutation_bytes.size())];
                        break;
                    case 1:
                        mutated.insert(at, 1, mutation_bytes[pick(mutation_bytes.size())]);
                        break;
                    default:
                        mutated.erase(at, 1);
                        break;
                }
            }
            std::optional<Event> checked = scan_event(mutated);
            std::optional<Event> unchecked = scan_event_unchecked(mutated);
            if (checked) {
                ++accepted;
                ASSERT_TRUE(unchecked) << show(mutated);
                EXPECT_TRUE(same_event(*checked, *unchecked)) << show(mutated);
            } else {
                ++rejected;
                if (unchecked) ++unchecked_only;
            }
        }
    }
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(rejected, 1000u);
    EXPECT_GT(unchecked_only, 50u);  // bad escapes and control characters inside strings
}

// Members after long strings full of escapes are still found, and a string value is given whole.
TEST(JsonScanEvent, MembersAfterLongEscapedStrings) {
    for (std::size_t shift = 0; shift <= 70; ++shift) {
        const std::string text = "\"" + std::string(shift, 'x') + "\\\\\\\"\\uD83D\\uDE00\\n" +
                                 std::string(80, 'y') + "\\u00e9\\\\\"";
        const std::string line =
            R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + text +
            R"(,"name":"after"},{"type":"tool_use","input":{"command":"c\\d"}}]},"n":1})";
        std::optional<Event> event = scan_event(line);
        ASSERT_TRUE(event) << shift;
        ASSERT_TRUE(event->content && event->content->size() == 2) << shift;
        const Block& first = (*event->content)[0];
        EXPECT_EQ(first.text, std::optional<std::string_view>(text)) << shift;
        EXPECT_EQ(first.name, std::optional<std::string_view>("\"after\"")) << shift;
        EXPECT_EQ(string_value(*first.text),
                  std::string(shift, 'x') + "\\\"\U0001F600\n" + std::string(80, 'y') + "\u00e9\\");
        EXPECT_EQ((*event->content)[1].input_keys[2], std::optional<std::string_view>(R"("c\\d")"));
        // Escaping the string's closing quote leaves the line without a valid object.
        std::string broken = line;
        broken.insert(line.find(text) + text.size() - 1, "\\");
        EXPECT_FALSE(scan_event(broken)) << shift;
    }
}

// A surrogate escape without its pair reads as U+FFFD, exactly as the document reader's lossy parse reads
// it, whatever surrounds it; random strings of escapes agree with it too.
TEST(JsonScanEvent, LoneSurrogatesReadAsTheDocumentReaderReadsThem) {
    const std::pair<std::string, std::string> known[] = {
        {R"("cut \ud83d")", "cut \uFFFD"},       {R"("\ude00 low first")", "\uFFFD low first"},
        {R"("\ud83d\u0041")", "\uFFFDA"},        {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
        {R"("\ud83d\\ude00")", "\uFFFD\\ude00"}, {R"("\ud83d\ude00")", "\U0001F600"},
    };
    for (const auto& [text, value] : known) {
        EXPECT_EQ(string_value(text), value) << text;
        std::string line =
            R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + text + "}]}}";
        for (bool long_line : {false, true}) {
            if (long_line) line.insert(1, R"("pad":")" + std::string(5000, 'p') + R"(",)");
            for (auto read : {scan_event, scan_event_unchecked}) {
                std::optional<Event> event = read(line);
                ASSERT_TRUE(event && event->content && event->content->size() == 1) << line;
                EXPECT_EQ(string_value(*(*event->content)[0].text), value) << line;
            }
        }
    }

    const std::vector<std::string> pieces = {
        "a",    "\\u00e9",   "\\uD83D", "\\uDE00",  "\\uDBFF\\uDFFF", "\\uD800\\u0041",
        "\\\\", "\\\\uD83D", "\\n",     "\xC3\xA9", "\\uD83D\\uDE00", std::string(70, 'x')};
    std::mt19937 random(1215);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 3000; ++round) {
        std::string text = "\"";
        for (std::size_t i = 1 + pick(12); i > 0; --i) text += pieces[pick(pieces.size())];
        text += "\"";
        auto document = json::parse_lossy(text);
        ASSERT_TRUE(document) << show(text);
        EXPECT_EQ(string_value(text), document->get<std::string>()) << show(text);
    }
}

// ---- the scanner against the JSON parser ----

// What the parser reads from a line, as the digest hands it to the scanner: with each bad UTF-8 sequence
// and each surrogate escape without its pair read as U+FFFD. None when the parser refuses it. The parser
// takes a NUL byte for the end of its input and reads "{}\0x" as "{}"; JSON has no place for a raw NUL
// (inside a string it is a control character, outside one no token), and the scanner refuses it.
std::optional<json::Value> oracle(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    auto parsed = json::parse_lossy(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The value the scanner's JSON text of a member stands for, read by the parser.
std::optional<json::Value> value_of(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    auto parsed = json::parse_lossy(*text);
    if (!parsed)
        return json::Value("<the scanner gave a text the parser refuses: " + std::string(*text) + ">");
    return std::move(*parsed);
}

// A member of an object value, the last one when the name repeats (as the scanner keeps it).
std::optional<json::Value> member_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    return *it;
}

// Checks that the scanner accepts the line exactly when the parser reads one object from it, and that the
// members the digest uses hold what the parser reads; gives false at the first difference.
::testing::AssertionResult agrees_with_parser(const std::string& raw) {
    // The digest decodes a line that is not UTF-8 before anything reads it.
    const std::string line = text::is_valid_utf8(raw) ? raw : text::decode_lossy(raw);
    const std::optional<Event> event = scan_event(line);
    const std::optional<json::Value> document = oracle(line);
    const bool object = document && document->is_object();
    if (event.has_value() != object)
        return ::testing::AssertionFailure()
               << (event ? "only the scanner" : "only the parser") << " accepts " << show(raw);
    if (!event) return ::testing::AssertionSuccess();
    auto differ = [&](std::string_view what) {
        return ::testing::AssertionFailure() << "the readings of " << what << " differ in " << show(raw);
    };
    if (value_of(event->type) != member_of(*document, "type")) return differ("type");
    const std::optional<json::Value> message = member_of(*document, "message");
    const std::optional<json::Value> content = message ? member_of(*message, "content") : std::nullopt;
    if (event->content.has_value() != (content && content->is_array())) return differ("content");
    if (!event->content) return ::testing::AssertionSuccess();
    if (event->content->size() != content->size()) return differ("the number of blocks");
    for (std::size_t i = 0; i < content->size(); ++i) {
        const Block& block = (*event->content)[i];
        const json::Value& expected = (*content)[i];
        std::optional<json::Value> type = member_of(expected, "type");
        std::optional<std::string> type_text;
        if (type && type->is_string()) type_text = type->get<std::string>();
        if (block.type != type_text) return differ("a block's type");
        if (value_of(block.text) != member_of(expected, "text")) return differ("a block's text");
        if (value_of(block.name) != member_of(expected, "name")) return differ("a block's name");
        if (value_of(block.is_error) != member_of(expected, "is_error")) return differ("a block's is_error");
        const std::optional<json::Value> input = member_of(expected, "input");
        if (block.has_input != input.has_value()) return differ("whether a block has input");
        const std::string_view keys[] = {"file_path", "path", "command", "pattern"};
        for (std::size_t k = 0; k < 4; ++k) {
            std::optional<json::Value> wanted = input ? member_of(*input, keys[k]) : std::nullopt;
            if (value_of(block.input_keys[k]) != wanted) return differ(keys[k]);
        }
        // The digest reads string values through string_value: it gives the parser's text.
        if (block.text && type_text == "text") {
            std::optional<std::string> text = string_value(*block.text);
            const std::optional<json::Value> wanted = member_of(expected, "text");
            if (wanted->is_string() ? text != wanted->get<std::string>() : text.has_value())
                return differ("a text block's string");
        }
    }
    // Where the checked reading accepts, the quick unchecked one reads the same members.
    const std::optional<Event> quick = scan_event_unchecked(line);
    if (!quick || quick->type != event->type || quick->content.has_value() != event->content.has_value() ||
        (quick->content && quick->content->size() != event->content->size()))
        return differ("the unchecked reading");
    return ::testing::AssertionSuccess();
}

// Lines as the assistant's stream holds them: compact as the real program writes them, and spaced as the
// stand-in writes them.
const std::vector<std::string>& stream_lines() {
    static const std::vector<std::string> lines = {
        R"({"type":"system","subtype":"init","session_id":"s1","tools":["Read","Bash"],"model":"sonnet"})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Fix \"it\" \u00e9\\n"}],)"
        R"("usage":{"input_tokens":12,"output_tokens":8}}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Edit","input":)"
        R"({"file_path":"src/a.rs","old_string":"x\ty","new_string":"caf\u00e9 \ud83d\ude00"}}]}})",
        R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t1", )"
        R"("content": "ok\n", "is_error": true}]}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"done \u2014 NEXT: x",)"
        R"("total_cost_usd":0.25,"modelUsage":{"m":{"inputTokens":3,"costUSD":1e-2}}})",
    };
    return lines;
}

TEST(JsonScanEvent, EveryOneCharacterEditOfStreamLinesAgreesWithTheParser) {
    // Inserting or replacing one character (or a short run) anywhere in real stream lines: the scanner
    // accepts exactly the lines the parser reads as one object, and reads the same values from them.
    const std::vector<std::string> pieces = {
        "\"",
        "\\",
        "{",
        "}",
        "[",
        "]",
        ":",
        ",",
        " ",
        "\t",
        "\n",
        "\r",
        "0",
        "1",
        "-",
        ".",
        "e",
        "+",
        "t",
        "n",
        "u",
        "x",
        "/",
        "\\/",
        "\\u",
        "\\ud800",
        "\\udc00",
        "\\u00e9",
        "\\uD83D\\uDE00",
        std::string(1, '\0'),
        "\x01",
        "\x7f",
        "\xc3\xa9",
        "\xc3",
        "\xe2\x80",
        "\xff",
        "\"x\":1,",
        ",\"type\":\"user\"",
    };
    for (const std::string& line : stream_lines()) {
        ASSERT_TRUE(agrees_with_parser(line));
        ASSERT_TRUE(scan_event(line)) << line;
        for (std::size_t at = 0; at <= line.size(); ++at) {
            for (const std::string& piece : pieces) {
                std::string inserted = line;
                inserted.insert(at, piece);
                EXPECT_TRUE(agrees_with_parser(inserted));
                if (at < line.size()) {
                    std::string replaced = line;
                    replaced.replace(at, 1, piece);
                    EXPECT_TRUE(agrees_with_parser(replaced));
                }
            }
            if (at < line.size()) {
                std::string removed = line;
                removed.erase(at, 1);
                EXPECT_TRUE(agrees_with_parser(removed));
            }
            if (::testing::Test::HasFailure()) return;  // one report is enough to show the fault
        }
    }
}

}  // namespace
}  // namespace velto::records::scan
