/*
 * Checks the byte-level text helpers in base/text.h with tables and exhaustive sweeps. Validity
 * checking, lossy decoding and char_at stepping are tested against each other, so each must read
 * invalid UTF-8 the same way. Further tests cover code-point counting and cutting, Unicode
 * white-space trimming and splitting, and padding. Shell quoting is run through a real shell, and
 * several string-quoting styles are compared byte for byte. `inert` and `blank_controls` must
 * neutralise every terminal control and reordering character while keeping joiners, newlines and
 * tabs.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velto::text {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Rows cover each rejection class: lone continuation, cut-short sequence, overlong form,
// surrogate, code points above U+10FFFF, and bytes such as F5 and FF that never start a sequence.
// The NUL row needs the length argument, because a plain literal would stop at the zero byte.
TEST(TextUtf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"h\xC3\xA9llo", true},          // é
        {"\xE2\x82\xAC", true},          // €
        {"\xF0\x9F\x98\x80", true},      // 😀
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {std::string("a\0b", 3), true},  // NUL is a character
        {"\x80", false},                 // lone continuation
        {"\xC3", false},                 // cut short
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},         // surrogate U+D800
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xF5\x80\x80\x80", false},     // invalid lead
        {"\xFF", false},
        {"\xF0\x9F\x98", false},  // 4-byte sequence cut short
        {"ok\xE2\x82", false},    // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextUtf8, ValidityAgreesWithTheDecoderOnEveryShortSequence) {
    // The check and the lossy decoder read sequences separately; a text is valid exactly when decoding
    // leaves it as it is. Every one- and two-byte text, and three- and four-byte texts around each lead's
    // limits, behind runs of ASCII of several lengths (the check takes ASCII eight bytes at a time) and
    // with and without text after them.
    std::vector<std::string> texts;
    // Builds all 256 one-byte texts and all 65,536 two-byte texts, so every lead byte meets every
    // possible second byte.
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // The leads sit at class edges. C2 and DF bound the two-byte leads. E0, ED, F0 and F4 have
    // narrowed second-byte ranges. E1, EE, EF and F1 are ordinary leads, and F5 can never lead.
    const unsigned char leads[] = {0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
    // The tails straddle the continuation range 80–BF and the narrowed sub-ranges 80–8F, 90–9F and
    // A0–BF, with ASCII and C0 and FF on either side.
    const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned char lead : leads)
        for (unsigned char second : tails)
            for (unsigned char third : tails) {
                std::string three{static_cast<char>(lead), static_cast<char>(second),
                                  static_cast<char>(third)};
                texts.push_back(three);
                // Adds a fourth byte of ASCII, either continuation limit, or C0, so four-byte
                // leads see complete and broken endings. This gives 11 × 11 × 11 × 5 = 6,655 texts
                // here.
                for (unsigned char fourth : {0x41, 0x80, 0xBF, 0xC0})
                    texts.push_back(three + static_cast<char>(fourth));
            }
    for (const std::string& text : texts)
        for (std::size_t ascii : {0, 9})
            for (const char* after : {"", "z"}) {
                std::string whole = std::string(ascii, 'a') + text + after;
                // ASSERT stops at the first disagreement rather than logging thousands of failures
                // from one broken rule.
                ASSERT_EQ(is_valid_utf8(whole), decode_lossy(whole) == whole)
                    << testing::PrintToString(whole);
            }
}

// A stretch that begins a valid sequence but breaks off becomes one U+FFFD. A byte that cannot
// start such a stretch becomes its own. In E2 82 E2 82 AC, the first two bytes form one broken
// stretch, and the second E2 starts a complete euro sign.
TEST(TextUtf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string bytes;
        std::string decoded;
    };
    const Case cases[] = {
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xFF", fffd},
        {"a\x80\x80z", "a" + fffd + fffd + "z"},
        {"\xC3", fffd},
        {"\xC3(", fffd + "("},
        {"\xF0\x9F\x98", fffd},  // one truncated sequence, one replacement
        {"\xF0\x9F\x98!", fffd + "!"},
        {"\xC0\xAF", fffd + fffd},             // C0 is never a lead byte
        {"\xE0\x80\xAF", fffd + fffd + fffd},  // E0 80: 80 is outside E0's second-byte range
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
        // The classic table: a F1 80 80 E1 80 C2 b 80 c 80 BF d
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        std::string decoded = decode_lossy(c.bytes);
        EXPECT_EQ(decoded, c.decoded) << c.bytes;
        // Whatever went in, the decoded text must pass the validity check itself.
        EXPECT_TRUE(is_valid_utf8(decoded));
    }
}

// Counting and taking go by code point. Asking for more characters than exist returns the whole
// text, zero returns empty, and a four-byte emoji counts once, so taking 2 from emoji-x-emoji
// stops after the "x".
TEST(TextChars, CountAndTakeByCodePoint) {
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t n;
        std::string taken;
    };
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 0, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 10, "abc"},
        {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 2, 1, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x\xF0\x9F\x98\x80", 3, 2, "\xF0\x9F\x98\x80x"},
        {"\xF0\x9F\x98\x80", 1, 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(char_count(c.text), c.count) << c.text;
        EXPECT_EQ(take_chars(c.text, c.n), c.taken) << c.text << " / " << c.n;
    }
}

TEST(TextStepping, CharAtWalksAsTheLossyDecoderReads) {
    // Stepping with char_at over any text, keeping valid characters and writing U+FFFD for the rest, gives
    // exactly what decode_lossy gives; every step takes at least one byte and its length fits the text.
    std::vector<std::string> texts = {"",
                                      "abc",
                                      "h\xC3\xA9llo",
                                      "\xF0\x9F\x98\x80x",
                                      "\x80\xBF",
                                      "\xC0\xAF",
                                      "\xE2\x82",
                                      "\xE2\x82x",
                                      "\xED\xA0\x80",
                                      "\xF4\x90\x80\x80",
                                      "\xF0\x9F\x98",
                                      "a\xFF"
                                      "b",
                                      "\xE0\x9F\xBF"};
    // These 19 bytes, three at a time with a continuation byte after them, give 19³ = 6,859 more
    // four-byte texts.
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                         0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (unsigned char a : interesting)
        for (unsigned char b : interesting)
            for (unsigned char c : interesting)
                texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                 static_cast<char>(0x80)});
    for (const std::string& t : texts) {
        std::string stepped;
        for (std::size_t pos = 0; pos < t.size();) {
            const Char c = char_at(t, pos);
            // A zero length would make this loop spin forever, and a length past the end would
            // read beyond the text.
            ASSERT_GE(c.length, 1u) << testing::PrintToString(t) << " at " << pos;
            ASSERT_LE(pos + c.length, t.size()) << testing::PrintToString(t);
            if (c.valid) {
                // A valid character spans exactly the length its lead byte announces.
                EXPECT_EQ(c.length, sequence_length(static_cast<unsigned char>(t[pos])))
                    << testing::PrintToString(t);
                std::string encoded;
                // Re-encoding the code point must give back the same bytes, which also rules out
                // char_at accepting an overlong form.
                append_utf8(encoded, c.code);
                EXPECT_EQ(encoded, t.substr(pos, c.length)) << testing::PrintToString(t);
                stepped += encoded;
            } else {
                EXPECT_EQ(c.code, U'\uFFFD');
                stepped += fffd;
            }
            pos += c.length;
        }
        EXPECT_EQ(stepped, decode_lossy(t)) << testing::PrintToString(t);
        // Only valid text is walked backwards. The two fixed calls after the loop cover
        // char_before on broken input.
        if (is_valid_utf8(t)) {
            // Backwards over valid text, char_before meets the same characters.
            std::size_t end = t.size();
            while (end > 0) {
                const Char c = char_before(t, end);
                ASSERT_TRUE(c.valid);
                ASSERT_EQ(char_at(t, end - c.length).code, c.code);
                end -= c.length;
            }
        }
    }
    // A cut-short euro sign ending at 3 reads as U+FFFD. On the next line, the complete euro sign
    // ending at 3 is found although an "x" follows it.
    EXPECT_EQ(char_before("a\xE2\x82", 3).code, U'\uFFFD');
    EXPECT_EQ(char_before("\xE2\x82\xACx", 3).code, U'\u20AC');
}

TEST(TextStepping, CharStartTailAndOffsetTable) {
    const std::string euro = "\xE2\x82\xAC";
    // char_start: back to the lead byte, never more than three bytes, never before the text.
    EXPECT_EQ(char_start("a" + euro, 0), 0u);
    EXPECT_EQ(char_start("a" + euro, 1), 1u);
    EXPECT_EQ(char_start("a" + euro, 2), 1u);
    EXPECT_EQ(char_start("a" + euro, 3), 1u);
    // From position 1 over a continuation byte it steps back to 0 and stops at the text's start.
    EXPECT_EQ(char_start("\x80\x80", 1), 0u);
    // From 4 it steps back at most three bytes over continuations, landing on the continuation at
    // 1, not on the "a" at 0.
    EXPECT_EQ(char_start("a\x80\x80\x80\x80", 4), 1u);
    // incomplete_tail: the bytes of a character still being written at the end, else 0.
    struct Tail {
        std::string text;
        std::size_t tail;
    };
    // A tail counts only while it could still complete. E2 and E2 82 at the end give 1 and 2. A
    // lone continuation, FF, C0 and a continuation after a finished character give 0. F0 with four
    // continuations is already too long and gives 0.
    const Tail tails[] = {
        {"", 0},
        {"abc", 0},
        {"a" + euro, 0},
        {"a\xE2", 1},
        {"a\xE2\x82", 2},
        {"\xF0\x9F\x98", 3},
        {"\xF0\x9F", 2},
        {"\xC3", 1},
        {"\x82", 0},
        {"a\xFF", 0},
        {"\xC0", 0},
        {"\xC3\xA9\x80", 0},
        {"\x80\x80\x80", 0},
        {"\xF0\x80\x80\x80\x80", 0},
    };
    for (const auto& t : tails) EXPECT_EQ(incomplete_tail(t.text), t.tail) << testing::PrintToString(t.text);
    // char_offset counts as char_count does.
    const std::string text = "h\xC3\xA9" + euro + "x";
    EXPECT_EQ(char_offset(text, 0), 0u);
    EXPECT_EQ(char_offset(text, 1), 1u);
    EXPECT_EQ(char_offset(text, 2), 3u);
    EXPECT_EQ(char_offset(text, 3), 6u);
    EXPECT_EQ(char_offset(text, 4), text.size());
    EXPECT_EQ(char_offset(text, 99), text.size());
    // Cutting at the offset of n characters leaves exactly n characters, for each n from 0 to the
    // count.
    for (std::size_t n = 0; n <= char_count(text); ++n)
        EXPECT_EQ(char_count(text.substr(0, char_offset(text, n))), n);
}

// The first list holds code points with the Unicode White_Space property, including NEL, no-break
// space and the ideographic space. The second holds controls and format characters often taken for
// spaces, which must be rejected.
TEST(TextWhiteSpace, IsTheUnicodeProperty) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Look-alikes that are not White_Space.
    const char32_t other[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   'a',
                              0x180E, 0x200B, 0x2060, 0xFEFF, 0x1FFF, 0x200C};
    for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// Zero-width space survives at both ends because it is not white space. In the last row, a lone A0
// byte and a cut-short C2 are not valid UTF-8, so they never decode to U+00A0 and stay. is_blank
// must agree with trim giving empty.
TEST(TextWhiteSpace, TrimRemovesUnicodeWhiteSpaceAtTheEnds) {
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string nbsp = "\xC2\xA0";             // U+00A0
    const std::string nel = "\xC2\x85";              // U+0085
    const std::string zwsp = "\xE2\x80\x8B";         // U+200B, not white space
    struct Case {
        std::string text;
        std::string both, start, end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {" \t\nabc \r\n", "abc", "abc \r\n", " \t\nabc"},
        {ideographic + "a b" + nbsp, "a b", "a b" + nbsp, ideographic + "a b"},
        {nel + "x" + nel, "x", "x" + nel, nel + "x"},
        {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
        {" \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", " \xC3\xA9"},
        {" " + ideographic + "\t", "", "", ""},
        // Bytes that are not UTF-8 are kept, never taken for white space.
        {"\xA0 x \xC2", "\xA0 x \xC2", "\xA0 x \xC2", "\xA0 x \xC2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text), c.both) << c.text;
        EXPECT_EQ(trim_start(c.text), c.start) << c.text;
        EXPECT_EQ(trim_end(c.text), c.end) << c.text;
        EXPECT_EQ(is_blank(c.text), c.both.empty()) << c.text;
    }
}

// Width counts characters, not bytes. The five-byte "été" is three characters, so width 5 adds two
// spaces, and one emoji at width 2 gets one space. Text already at or past the width comes back
// unchanged.
TEST(TextPad, PadsByCharactersAndNeverCuts) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string right, left;
    };
    const Case cases[] = {
        {"ab", 4, "ab  ", "  ab"},
        {"\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9  ", "  \xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80 ", " \xF0\x9F\x98\x80"},
        {"abc", 3, "abc", "abc"},
        {"abcdef", 3, "abcdef", "abcdef"},
        {"", 2, "  ", "  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pad_right(c.text, c.width), c.right) << c.text;
        EXPECT_EQ(pad_left(c.text, c.width), c.left) << c.text;
    }
}

// n separators always give n + 1 pieces, so an empty text gives one empty piece and ",a,,b," gives
// five.
TEST(TextSplit, KeepsEmptyPiecesOnASeparator) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split("a,b,c", ','), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split(",a,,b,", ','), (Pieces{"", "a", "", "b", ""}));
    EXPECT_EQ(split("", ','), (Pieces{""}));
    EXPECT_EQ(split("abc", ','), (Pieces{"abc"}));
}

// Any run of Unicode white space, including U+3000 and U+00A0, separates pieces, and empty pieces
// are dropped. A zero-width space between two é characters does not split them.
TEST(TextSplit, WhiteSpaceRunsDropEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split_white_space("  a  b\tc\n"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split_white_space("x\xE3\x80\x80y\xC2\xA0z"), (Pieces{"x", "y", "z"}));
    EXPECT_EQ(split_white_space(" \t "), Pieces{});
    EXPECT_EQ(split_white_space(""), Pieces{});
    EXPECT_EQ(split_white_space("\xC3\xA9\xE2\x80\x8B\xC3\xA9"), (Pieces{"\xC3\xA9\xE2\x80\x8B\xC3\xA9"}));
}

// The whole text goes inside single quotes, and each quote inside becomes '\'' (close, escaped
// quote, reopen). So two quotes give '' + '\'' + '\'' + ''.
TEST(TextShellQuote, Table) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"$HOME `x` \"q\" \\", "'$HOME `x` \"q\" \\'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
}

// Letters, digits and / . _ - @ : , + pass unquoted. A leading ~ or =, globs, braces, separators,
// white space, shell specials and non-ASCII bytes make the whole word quoted, and empty text
// becomes ''.
TEST(TextShellWord, PlainPathsAsTheyAreOthersQuoted) {
    struct Case {
        std::string text, word;
    };
    const Case cases[] = {
        // Plain: pasted byte for byte.
        {"/Users/ann/src/app", "/Users/ann/src/app"},
        {"/tmp/velto-test-Ab12Cd/home", "/tmp/velto-test-Ab12Cd/home"},
        {"/srv/git/my_repo.v2/checkout-1", "/srv/git/my_repo.v2/checkout-1"},
        {"relative/dir", "relative/dir"},
        {"/a/user@host:9,x+y", "/a/user@host:9,x+y"},
        // Anything the shell would read differently: quoted whole.
        {"", "''"},
        {"/Users/ann/Mes projets/app", "'/Users/ann/Mes projets/app'"},
        {"/home/ann/l'app", "'/home/ann/l'\\''app'"},
        {"/x/$HOME/`id`", "'/x/$HOME/`id`'"},
        {"~/src", "'~/src'"},
        {"=cmd", "'=cmd'"},
        {"/x/a*b?[c]", "'/x/a*b?[c]'"},
        {"/x/{a,b}", "'/x/{a,b}'"},
        {"/x/a;b&c|d", "'/x/a;b&c|d'"},
        {"/x/tab\there", "'/x/tab\there'"},
        {"/x/\xC3\xA9t\xC3\xA9", "'/x/\xC3\xA9t\xC3\xA9'"},
        {"/x/\"q\"\\b!#%^()<>", "'/x/\"q\"\\b!#%^()<>'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
}

TEST(TextShellQuote, ShellReadsTheWordBackUnchanged) {
    const std::string texts[] = {"plain",
                                 "/Users/ann/src/app",
                                 "/x/{a,b}",
                                 "~/src",
                                 "/x/a*b?[c]",
                                 "",
                                 "it's",
                                 "a 'b' c",
                                 "$(echo hi) `id` $HOME",
                                 "tab\there",
                                 "new\nline",
                                 "back\\slash",
                                 "\xC3\xA9t\xC3\xA9 *?[x]",
                                 "-n",
                                 "; rm -rf x"};
    // popen runs the command through the system shell. printf %s prints its argument with no
    // newline, so the output equals the text exactly when the shell read the quoted word back as
    // one unchanged argument. A nonzero pclose status fails the row.
    auto shell_prints = [](const std::string& command) {
        FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string out;
        if (!pipe) return out;
        char buffer[256];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        return out;
    };
    for (const auto& text : texts) {
        EXPECT_EQ(shell_prints("printf %s " + shell_quote(text)), text);
        EXPECT_EQ(shell_prints("printf %s " + shell_word(text)), text);
    }
    // A word after a plain "~/" keeps the tilde expansion and stays one word.
    EXPECT_EQ(shell_prints("HOME=/h; printf '<%s>' ~/halvorix/" + shell_word("my lib")),
              "</h/halvorix/my lib>");
}

TEST(TextQuoted, EachStyleEscapesItsOwnSet) {
    // One text holding every byte some style treats apart, and a few characters beyond ASCII.
    const std::string text = std::string("a\"b\\c\nd\re\tf\bg\fh") + std::string(1, '\0') + "\x01\x1F\x7F" +
                             "\xC3\xA9\xC2\x85\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF";
    struct Case {
        Quoting style;
        std::string expected;
    };
    const Case cases[] = {
        {Quoting::Json, R"("a\"b\\c\nd\re\tf\bg\fh\u0000\u0001\u001f)"
                        "\x7F\xC3\xA9\xC2\x85\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF\""},
        {Quoting::TomlBasic, R"("a\"b\\c\nd\re\tf\bg\fh\u0000\u0001\u001F\u007F)"
                             "\xC3\xA9\xC2\x85\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF\""},
        {Quoting::Debug, R"("a\"b\\c\nd\re\tf\u{8}g\u{c}h\0\u{1}\u{1f}\u{7f})"
                         "\xC3\xA9\xC2\x85\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF\""},
        {Quoting::Shown, R"("a\"b\\c\nd\re\tf\u{8}g\u{c}h\0\u{1}\u{1f}\u{7f})"
                         "\xC3\xA9"
                         R"(\u{85}\u{ad}\u{200b}\u{feff}")"},
        {Quoting::D2, std::string("\"a\\\"b\\\\c\\nd\re\tf\bg\fh") + std::string(1, '\0') + "\x01\x1F\x7F" +
                          "\xC3\xA9\xC2\x85\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(text, c.style), c.expected) << static_cast<int>(c.style);
        // append_quoted adds to what the string already holds, and an empty text becomes two
        // quotes in every style.
        std::string appended = "x";
        append_quoted(appended, "", c.style);
        EXPECT_EQ(appended, "x\"\"");
    }
}

TEST(TextAscii, PrefixSuffixLower) {
    EXPECT_TRUE(starts_with("velto run", "velto"));
    EXPECT_FALSE(starts_with("vel", "velto"));
    EXPECT_TRUE(ends_with("task.md", ".md"));
    EXPECT_FALSE(ends_with("task.md", ".txt"));
    // Only A–Z change, so the bytes of É pass through untouched.
    EXPECT_EQ(to_lower_ascii("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
}

}  // namespace
}  // namespace velto::text

namespace velto::text {
namespace {

TEST(TextJoinReplace, JoinAndReplaceAll) {
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    // An empty piece still gets a separator on each side.
    EXPECT_EQ(join({"haiku", "", "opus"}, " → "), "haiku →  → opus");
    EXPECT_EQ(replace_all("a/run/b/run", "/run", "<run>"), "a<run>/b<run>");
    // Matches are taken left to right without overlap: "aaa" matches "aa" once at 0, leaving "b" +
    // "a".
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    // An empty pattern leaves the text as it is.
    EXPECT_EQ(replace_all("text", "", "x"), "text");
    EXPECT_EQ(replace_all("", "x", "y"), "");
}

// The controls a text holds after `inert`: code points below 0x20 other than those allowed, DEL and C1,
// read as the terminal would read the bytes.
std::vector<char32_t> controls_in(std::string_view text, std::u32string_view allowed) {
    std::vector<char32_t> found;
    for (std::size_t i = 0; i < text.size();) {
        const Char c = char_at(text, i);
        // An invalid step counts as found too, so any byte `inert` left undecodable fails the
        // check as surely as a control.
        if (!c.valid || (is_control(c.code) && allowed.find(c.code) == std::u32string_view::npos))
            found.push_back(c.code);
        i += c.length;
    }
    return found;
}

TEST(TextInert, EverySequenceATerminalActsOnIsShownNotSent) {
    struct Case {
        std::string name;
        std::string text;
        std::string kept;   // Breaks::Keep
        std::string shown;  // Breaks::Show, when it differs
    };
    const Case cases[] = {
        {"OSC window title", "\x1b]0;pwned\x07rest", R"(\u{1b}]0;pwned\u{7}rest)", ""},
        {"OSC 52 clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07", R"(\u{1b}]52;c;cm0gLXJmIH4=\u{7})", ""},
        {"OSC 8 link", "\x1b]8;;https://evil.example\x1b\\click\x1b]8;;\x1b\\",
         R"(\u{1b}]8;;https://evil.example\u{1b}\click\u{1b}]8;;\u{1b}\)", ""},
        {"CSI moves and clears", "\x1b[2J\x1b[H\x1b[3A\x1b[2K", R"(\u{1b}[2J\u{1b}[H\u{1b}[3A\u{1b}[2K)", ""},
        {"DCS", "\x1bP1$r0m\x1b\\", R"(\u{1b}P1$r0m\u{1b}\)", ""},
        {"8-bit DCS and ST", "\xc2\x90q\xc2\x9c", R"(\u{90}q\u{9c})", ""},
        {"8-bit CSI", "\u009b2J", R"(\u{9b}2J)", ""},
        {"8-bit CSI as a bare byte", "\x9b[2J", "\uFFFD[2J", ""},
        {"BEL", "ding\x07", R"(ding\u{7})", ""},
        {"CR hiding the start", "safe\rEVIL", R"(safe\rEVIL)", ""},
        {"backspace", "pass\b\b\b\bfail", R"(pass\u{8}\u{8}\u{8}\u{8}fail)", ""},
        {"DEL", "a\u007fb", R"(a\u{7f}b)", ""},
        {"NUL", std::string("a\0b", 3), R"(a\0b)", ""},
        {"vertical tab, form feed, NEL", "a\u000bb\u000cc\u0085d", R"(a\u{b}b\u{c}c\u{85}d)", ""},
        {"line feed and tab", "one\ttab\ntwo\n", "one\ttab\ntwo\n", "one\ttab\\ntwo\\n"},
        {"plain text", "caf\xc3\xa9 \xe2\x80\x94 a\\b \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x80\x94 a\\b \xf0\x9f\x98\x80", ""},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        const std::string kept = inert(c.text);
        const std::string shown = inert(c.text, Breaks::Show);
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(shown, c.shown.empty() ? c.kept : c.shown) << c.name;
        EXPECT_TRUE(is_valid_utf8(kept)) << c.name;
        // Kept text may still hold newline and tab. Text from Breaks::Show may hold only tab,
        // since it writes newlines as \n.
        EXPECT_EQ(controls_in(kept, U"\n\t"), std::vector<char32_t>{}) << c.name;
        EXPECT_EQ(controls_in(shown, U"\t"), std::vector<char32_t>{}) << c.name;
        // Inert text is inert again as it stands.
        EXPECT_EQ(inert(kept), kept) << c.name;
    }
}

// Characters that reorder or hide the text around them on a terminal (a right-to-left override turns
// "txt.exe" round; a zero-width space hides inside a word) are shown escaped like a control, and blanked in
// a one-line field; the joiners that emoji and several scripts need stay as they are.
TEST(TextInert, CharactersThatReorderOrHideTextAreShownAndJoinersStay) {
    struct Case {
        char32_t code;
        bool shown;  // false: kept as it is
    };
    // The shown codes are the bidi embeddings and overrides, the isolates, the directional marks,
    // zero-width space and the line and paragraph separators. The kept codes are the two joiners
    // plus neighbours just outside each shown range (200A, 2027, 202F, 2065), which pin the range
    // bounds.
    const Case cases[] = {
        {0x202A, true},  {0x202B, true},  {0x202C, true},  {0x202D, true},  {0x202E, true},
        {0x2066, true},  {0x2067, true},  {0x2068, true},  {0x2069, true},  {0x200E, true},
        {0x200F, true},  {0x200B, true},  {0x2028, true},  {0x2029, true},  {0x200C, false},
        {0x200D, false}, {0x2065, false}, {0x202F, false}, {0x2027, false}, {0x200A, false},
    };
    for (const auto& c : cases) {
        std::string text = "a";
        append_utf8(text, c.code);
        text += "b";
        const auto code = static_cast<std::uint32_t>(c.code);
        SCOPED_TRACE(fmt::format("U+{:04X}", code));
        const std::string escaped = fmt::format("a\\u{{{:x}}}b", code);
        EXPECT_EQ(inert(text), c.shown ? escaped : text);
        EXPECT_EQ(inert(text, Breaks::Show), c.shown ? escaped : text);
        // blank_controls puts one space where `inert` would write an escape.
        EXPECT_EQ(blank_controls(text), c.shown ? "a b" : text);
        // Showing a value to a person in quotes escapes at least what inert text escapes.
        if (c.shown) {
            EXPECT_EQ(quoted(text, Quoting::Shown), "\"" + escaped + "\"");
        }
    }
    // A zero-width joiner inside an emoji sequence is part of the one picture it draws.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    EXPECT_EQ(inert(family), family);
}

TEST(TextInert, BlankControlsLeavesOnlyPrintableText) {
    // ESC, BEL, tab, newline, CR, the two-byte CSI and DEL each become one space. The text between
    // them, including "]0;t", is kept as printable.
    EXPECT_EQ(blank_controls("\u001b]0;t\u0007a\tb\nc\rd\u009be\u007f"), " ]0;t a b c d e ");
    // A stray 9B byte is not a valid character, so it becomes U+FFFD rather than a space.
    EXPECT_EQ(blank_controls("caf\xc3\xa9 \x9b"), "caf\xc3\xa9 \xEF\xBF\xBD");
    EXPECT_EQ(blank_controls(""), "");
}

}  // namespace
}  // namespace velto::text
