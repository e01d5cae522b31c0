/*
 * Tests for the JSON module covering how numbers and documents are written, how text is read back,
 * and how errors are reported. format_float must give the shortest digits that read back to the
 * same double, always with a point or exponent, or "null" for non-finite values. to_pretty and
 * to_compact must keep member insertion order and escape strings the same way in values and keys.
 * parse optionally rejects duplicate keys within one object. parse_lossy turns lone surrogate
 * escapes into U+FFFD and otherwise reports the same errors as parse.
 */
#include "base/json.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace velto::json {
namespace {

// Whole numbers keep ".0". Fixed notation runs from 0.00001 up to just under 1e16; smaller and
// larger magnitudes switch to exponent form with no "+" and no leading zeros. The
// 9007199254740993.0 literal rounds to the double 2^53, so the expected text shows
// 9007199254740992.0.
TEST(JsonFloat, LayoutTable) {
    struct Case {
        double number;
        std::string text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 0.1 + 0.2 needs 17 significant digits to read back, while 0.1 needs one. This shows the
    // digit count is the shortest that round-trips, not a fixed precision.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {-5.0, "-5.0"},
        {4.5, "4.5"},
        {12.0, "12.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {-2.5e-7, "-2.5e-7"},
        {1.2345e-10, "1.2345e-10"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {1.5e300, "1.5e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.5, "0.5"},
        {100.0, "100.0"},
        {1.25, "1.25"},
        {0.012345, "0.012345"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // Streaming the expected text names the failing row, since the double alone may print
    // ambiguously.
    for (const auto& c : cases) EXPECT_EQ(format_float(c.number), c.text) << c.text;
}

TEST(JsonFloat, EveryFormReadsBackTheSameAndHasAPointOrExponent) {
    // A fixed seed makes the 20000 samples the same on every run, so a failure can be reproduced.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 20000; ++i) {
        // Raw bit patterns reach every exponent, subnormals, NaN and infinities.
        double number = std::bit_cast<double>(random());
        if (i % 2 == 0)
            number = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 70);
        // Non-finite values print as "null", which has neither a point nor an exponent and cannot
        // read back as a double.
        if (!std::isfinite(number)) continue;
        std::string text = format_float(number);
        // A point or exponent keeps the text a float on reading; plain digits would parse as an
        // integer kind.
        EXPECT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
        // The parser reads it back as the same float.
        EXPECT_EQ(Value::parse(text).get<double>(), number) << text;
    }
}

// Keys are inserted out of alphabetical order. Both expected texts show that insertion order is
// kept rather than sorted.
TEST(JsonWrite, PrettyLayout) {
    Value usage = Value::object();
    usage["input_tokens"] = 12;
    usage["list_usd"] = 0.5;
    Value turn = Value::object();
    // An unsigned value and a double holding a whole number (5.0 below) keep their kinds: "1"
    // versus "5.0".
    turn["n"] = 1u;
    turn["model"] = "sonnet";
    turn["cost_usd"] = 5.0;
    Value doc = Value::object();
    doc["id"] = "0123456789abcdef";
    doc["zeta"] = nullptr;
    doc["alpha"] = true;
    doc["empty_list"] = Value::array();
    doc["empty_object"] = Value::object();
    doc["usage"] = usage;
    doc["turns"] = Value::array({turn, Value::array({1, 2})});
    doc["names"] = Value::array({"a", "b"});

    // Pretty layout uses a two-space indent per level and ": " after keys, and writes empty arrays
    // and objects inline as [] and {}.
    EXPECT_EQ(to_pretty(doc),
              "{\n"
              "  \"id\": \"0123456789abcdef\",\n"
              "  \"zeta\": null,\n"
              "  \"alpha\": true,\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"usage\": {\n"
              "    \"input_tokens\": 12,\n"
              "    \"list_usd\": 0.5\n"
              "  },\n"
              "  \"turns\": [\n"
              "    {\n"
              "      \"n\": 1,\n"
              "      \"model\": \"sonnet\",\n"
              "      \"cost_usd\": 5.0\n"
              "    },\n"
              "    [\n"
              "      1,\n"
              "      2\n"
              "    ]\n"
              "  ],\n"
              "  \"names\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ]\n"
              "}");
    // Compact layout drops every space and newline but keeps the same order.
    EXPECT_EQ(
        to_compact(doc),
        "{\"id\":\"0123456789abcdef\",\"zeta\":null,\"alpha\":true,\"empty_list\":[],\"empty_object\":{},"
        "\"usage\":{\"input_tokens\":12,\"list_usd\":0.5},"
        "\"turns\":[{\"n\":1,\"model\":\"sonnet\",\"cost_usd\":5.0},[1,2]],\"names\":[\"a\",\"b\"]}");
}

// With nothing nested there is nothing to indent, so both layouts must give identical text. The
// 64-bit extremes print exactly, not through a double.
TEST(JsonWrite, ScalarsAtTheTop) {
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Value(nullptr), "null"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(4294967296u), "4294967296"},
        {Value(3.0), "3.0"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(std::nan("")), "null"},
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value(""), "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_pretty(c.value), c.text);
        EXPECT_EQ(to_compact(c.value), c.text);
    }
}

// Each case is checked as a value and as an object key, so the same escaping holds for both.
TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"\b\f", "\"\\b\\f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
        {"\x7f", "\"\x7f\""},
        {"a/b", "\"a/b\""},
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 as it is
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_compact(Value(c.text)), c.written) << c.text;
        Value object = Value::object();
        object[c.text] = 1;
        EXPECT_EQ(to_compact(object), "{" + c.written + ":1}") << c.text;
    }
}

// Comparing Values after reparsing checks that escapes, small exponents and uint64 max survive
// both layouts.
TEST(JsonWrite, OutputParsesBackToTheSameDocument) {
    auto doc = Value::parse(
        R"({"b":[1,-2,3.25,1e-7,"x\u0001y",{"c":null,"d":[]}],"a":{"e":{}},"u":18446744073709551615})");
    EXPECT_EQ(Value::parse(to_pretty(doc)), doc);
    EXPECT_EQ(Value::parse(to_compact(doc)), doc);
    // Reparsing pretty output and compacting it must match the direct compact text byte for byte.
    EXPECT_EQ(to_compact(Value::parse(to_pretty(doc))), to_compact(doc));
}

// parse returns a value-or-error result whose error renders as text. Non-negative integers read as
// unsigned kinds and negative ones as signed.
TEST(JsonParse, ReadsDocumentsInOrder) {
    auto doc = parse("{\"z\": 1, \"a\": [true, null], \"m\": 2.5}");
    ASSERT_TRUE(doc) << doc.error().render();
    EXPECT_EQ(to_compact(*doc), "{\"z\":1,\"a\":[true,null],\"m\":2.5}");
    EXPECT_TRUE((*doc)["z"].is_number_unsigned());
    EXPECT_TRUE(parse("-1").value().is_number_integer());
}

// Without the second argument the last duplicate wins, as "b" shows.
TEST(JsonParse, DuplicateMembersRejectedOnlyWhenAsked) {
    const std::string repeated = R"({"id": "a", "repo": "r", "id": "b"})";
    auto lenient = parse(repeated);
    ASSERT_TRUE(lenient);
    EXPECT_EQ((*lenient)["id"], "b");

    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // A duplicate counts only within one object. The same key in sibling, nested or parent objects
    // is accepted, and the message names the key in backticks.
    const Case cases[] = {
        {repeated, "duplicate field `id`"},
        {R"({"usage": {"input_tokens": 1, "input_tokens": 2}})", "duplicate field `input_tokens`"},
        {R"([{"n": 1}, {"n": 2, "n": 3}])", "duplicate field `n`"},
        {R"({"a": {"x": 1}, "b": {"x": 2}, "x": 3})", ""},
        {R"({"a": [{"a": 1}, {"a": 2}], "b": {"a": {"a": {}}}})", ""},
        {R"({"a": {"b": 1}, "c": 2, "a": 3})", "duplicate field `a`"},
    };
    for (const auto& c : cases) {
        // true turns on the per-object duplicate check.
        auto result = parse(c.text, true);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.text << ": " << result.error().render();
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().render(), c.error) << c.text;
        }
    }
}

// Every malformed input, in both modes, must yield a message with the same "parse error at line "
// prefix.
TEST(JsonParse, ErrorsCarryTheParsersMessage) {
    const std::string bad[] = {"",         "{",   "{\"a\": 1} trailing", "{\"a\" 1}", "[1,]",
                               "\"\xFF\"", "NaN", "{\"a\":1,}"};
    for (const auto& text : bad) {
        for (bool strict : {false, true}) {
            auto result = parse(text, strict);
            ASSERT_FALSE(result) << text;
            EXPECT_TRUE(result.error().render().starts_with("parse error at line "))
                << result.error().render();
        }
    }
    EXPECT_EQ(parse("{\n  \"a\": 1,\n  oops\n}").error().render(),
              "parse error at line 3, column 3: syntax error while parsing object key - invalid literal; "
              "last read: '1,<U+000A>  o'; expected string literal");
}

// A \u escape of a surrogate without its pair is JSON the parser refuses; the lossy reading takes it as
// U+FFFD and leaves every other escape, pairs included, as it was.
TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacters) {
    // Whenever replaced is empty, strict parse must succeed; whenever it is set, strict parse must
    // fail.
    struct Case {
        std::string text;
        std::optional<std::string> replaced;  // none: nothing to replace
        std::string value;                    // the string the lossy parse reads
    };
    const Case cases[] = {
        {R"("lone high \ud83d here")", R"("lone high \ufffd here")", "lone high \uFFFD here"},
        {R"("lone low \uDE00 here")", R"("lone low \ufffd here")", "lone low \uFFFD here"},
        {R"("at the end \ud83d")", R"("at the end \ufffd")", "at the end \uFFFD"},
        {R"("\ud83d")", R"("\ufffd")", "\uFFFD"},
        {R"("high then A \ud83d\u0041")", R"("high then A \ufffd\u0041")", "high then A \uFFFDA"},
        {R"("two highs \ud83d\ud83d\ude00")", R"("two highs \ufffd\ud83d\ude00")",
         "two highs \uFFFD\U0001F600"},
        {R"("low then high \ude00\ud83d")", R"("low then high \ufffd\ufffd")", "low then high \uFFFD\uFFFD"},
        {R"("high, escaped low \ud83d\\ude00")", R"("high, escaped low \ufffd\\ude00")",
         "high, escaped low \uFFFD\\ude00"},
        {R"({"\udc00key":["\ud800",1]})", R"({"\ufffdkey":["\ufffd",1]})", ""},
        // Nothing to replace.
        {R"("pair \ud83d\ude00")", std::nullopt, "pair \U0001F600"},
        {R"("escaped backslash \\ud83d")", std::nullopt, "escaped backslash \\ud83d"},
        {R"("\\\\\ud83d\ude00")", std::nullopt, "\\\\\U0001F600"},
        {R"("caf\u00e9 \uFFFD")", std::nullopt, "caf\u00e9 \uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_lone_surrogates(c.text), c.replaced) << c.text;
        auto strict = parse(c.text);
        EXPECT_EQ(strict.has_value(), !c.replaced.has_value()) << c.text;
        auto lossy = parse_lossy(c.text);
        ASSERT_TRUE(lossy) << c.text << ": " << lossy.error().render();
        // Only string documents are compared, so the object case leaves value empty and is checked
        // separately below.
        if (lossy->is_string()) {
            EXPECT_EQ(lossy->get<std::string>(), c.value) << c.text;
        }
    }
    // A lone surrogate nested inside an array inside an object is also replaced.
    EXPECT_EQ(parse_lossy(R"({"a":["\ud800",1]})")->at("a").at(0), "\uFFFD");

    // A text that is not JSON for another reason keeps the parser's message about the text as given.
    auto broken = parse_lossy(R"(["\ud83d", oops])");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().render(), parse(R"(["\ud83d", oops])").error().render());
    // A malformed hex escape still fails the lossy parse even though the text also holds a lone
    // surrogate.
    EXPECT_FALSE(parse_lossy(R"("\u12G4 \ud83d")"));
}

}  // namespace
}  // namespace velto::json
