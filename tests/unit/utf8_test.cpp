// The UTF-8 check against a plain decoder written here: both checkers behind text::is_valid_utf8 (the
// portable one and the 32-bytes-at-a-time one) must give the decoder's answer for every text.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velto::text {
namespace {

// Decodes each sequence to its code point and applies the rules to the value: the shortest form only,
// no surrogates, nothing above U+10FFFF, continuation bytes only where a lead byte announces them.
bool reference_valid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        const char32_t shortest_from[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < shortest_from[length]) return false;
        if (value >= 0xD800 && value <= 0xDFFF) return false;
        if (value > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

bool have_avx2() {
    return detail::avx2_available();
}

std::string shown(std::string_view text) {
    return testing::PrintToString(std::string(text));
}

TEST(Utf8Reference, KnownAnswers) {
    // The reference itself, on the cases whose answers are plain.
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {std::string("\0\x7F", 2), true},
        {"\xC2\x80\xDF\xBF", true},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},
        {"\xE1\x80", false},
        {"\xC2\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reference_valid(c.bytes), c.valid) << shown(c.bytes);
}

// Every sequence of one to four bytes drawn from bytes at the edges of the ranges that matter, in ASCII,
// starting at each place from a few bytes before a block edge to just after it (the 16-byte halves of a
// 32-byte block, the blocks, the 64-byte steps), with the text ending right after the sequence or going on
// in ASCII past the next block. ASCII around a sequence does not change the answer, so the reference reads
// the sequence alone.
void check_boundary_sequences(bool with_avx2) {
    const unsigned char boundary[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                      0xE0, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF, 'q'};
    constexpr std::size_t n = std::size(boundary);
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (std::size_t length = 1; length <= 4; ++length) {
        std::size_t count = 1;
        for (std::size_t k = 0; k < length; ++k) count *= n;
        std::vector<std::string> sequences(count, std::string(length, '\0'));
        std::vector<char> answers(count);
        for (std::size_t index = 0; index < count; ++index) {
            std::size_t rest = index;
            for (std::size_t k = 0; k < length; ++k, rest /= n)
                sequences[index][k] = static_cast<char>(boundary[rest % n]);
            answers[index] = reference_valid(sequences[index]);
            (answers[index] ? valid : invalid) += 1;
        }
        for (std::size_t edge : {16, 32, 48, 64})
            for (std::size_t offset = edge - 4; offset <= edge + 1; ++offset)
                for (std::size_t after : {0, 70}) {
                    // Exactly as long as the text, so a read past its end is caught by the sanitizer.
                    std::vector<char> buffer(offset + length + after, 'a');
                    const std::string_view text(buffer.data(), buffer.size());
                    for (std::size_t index = 0; index < count; ++index) {
                        std::copy(sequences[index].begin(), sequences[index].end(), buffer.begin() + offset);
                        const bool expected = answers[index];
                        const bool got = with_avx2 ? detail::is_valid_utf8_avx2(text)
                                                   : detail::is_valid_utf8_portable(text);
                        if (got != expected) {
                            ADD_FAILURE()
                                << (with_avx2 ? "avx2" : "portable") << " says " << got << " for "
                                << shown(sequences[index]) << " at " << offset << " of " << text.size();
                            return;
                        }
                    }
                }
    }
    // Both answers must have come up many times, or the comparison shows little.
    EXPECT_GT(valid, 1000u);
    EXPECT_GT(invalid, 100000u);
}

TEST(Utf8Check, Avx2AgreesOnBoundarySequencesAroundBlockEdges) {
    if (!have_avx2()) GTEST_SKIP() << "this processor has no AVX2";
    check_boundary_sequences(true);
}

TEST(Utf8Check, PortableAgreesOnBoundarySequencesAroundBlockEdges) {
    check_boundary_sequences(false);
}

// Characters of every length, with a weight on the limits of each range.
char32_t random_code_point(std::mt19937& random) {
    static const char32_t limits[] = {0x00,   0x09,   0x7F,   0x80,   0xFF,    0x7FF,   0x800,   0xFFF,
                                      0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF};
    switch (random() % 8) {
        case 0:
            return limits[random() % std::size(limits)];
        case 1:
            return 0x80 + random() % (0x800 - 0x80);
        case 2: {
            char32_t c = 0x800 + random() % (0x10000 - 0x800);
            return c >= 0xD800 && c <= 0xDFFF ? c + 0x800 : c;
        }
        case 3:
            return 0x10000 + random() % (0x110000 - 0x10000);
        default:
            return random() % 0x80;
    }
}

// A text of exactly `size` bytes (its last character may be cut short) in which about one character in
// `ascii_run` is not ASCII, with `corruptions` bytes then replaced by random ones.
std::string random_text(std::mt19937& random, std::size_t size, unsigned ascii_run, unsigned corruptions) {
    std::string text;
    while (text.size() < size) {
        if (random() % ascii_run == 0)
            append_utf8(text, random_code_point(random));
        else
            text += static_cast<char>(0x20 + random() % 0x5F);
    }
    text.resize(size);
    static const unsigned char wrong[] = {0x80, 0xBF, 0xC0, 0xC1, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    for (unsigned k = 0; k < corruptions && size > 0; ++k) {
        std::size_t at = random() % size;
        text[at] = static_cast<char>(random() % 2 ? wrong[random() % std::size(wrong)] : random() % 256);
    }
    return text;
}

TEST(Utf8Check, CheckersAgreeOnRandomTexts) {
    std::mt19937 random(20261214);
    const unsigned ascii_runs[] = {1, 2, 8, 60, 200};
    std::size_t valid = 0;
    std::size_t invalid = 0;
    for (int round = 0; round < 60000; ++round) {
        const std::size_t size = random() % 301;
        const unsigned corruptions = random() % 3 == 0 ? 0 : 1 + random() % 2;
        const std::string made =
            random_text(random, size, ascii_runs[random() % std::size(ascii_runs)], corruptions);
        const std::vector<char> exact(made.begin(), made.end());  // no terminating NUL to read into
        const std::string_view text(exact.data(), exact.size());
        const bool expected = reference_valid(text);
        (expected ? valid : invalid) += 1;
        ASSERT_EQ(detail::is_valid_utf8_portable(text), expected) << shown(text);
        if (have_avx2()) {
            ASSERT_EQ(detail::is_valid_utf8_avx2(text), expected) << shown(text);
        }
        ASSERT_EQ(is_valid_utf8(text), expected) << shown(text);
    }
    EXPECT_GT(valid, 10000u);
    EXPECT_GT(invalid, 10000u);
}

TEST(Utf8Check, OneWrongByteAnywhereInALongText) {
    // A long text in many blocks, mostly ASCII with CJK runs, valid as made; then one byte changed at
    // places all over it, in the ASCII and inside characters.
    std::mt19937 random(13);
    std::string made;
    while (made.size() < 100000) {
        if (random() % 4 == 0)
            for (int k = 0; k < 20; ++k) append_utf8(made, 0x4E00 + random() % 0x5000);
        else
            made += std::string(1 + random() % 120, static_cast<char>('a' + random() % 26));
    }
    ASSERT_TRUE(reference_valid(made));
    std::vector<char> exact(made.begin(), made.end());
    const std::string_view text(exact.data(), exact.size());
    ASSERT_TRUE(is_valid_utf8(text));
    if (have_avx2()) {
        ASSERT_TRUE(detail::is_valid_utf8_avx2(text));
    }
    std::size_t invalid = 0;
    for (int round = 0; round < 400; ++round) {
        const std::size_t at = round < 8 ? exact.size() - 1 - round : random() % exact.size();
        const char kept = exact[at];
        exact[at] = static_cast<char>(random() % 256);
        const bool expected = reference_valid(text);
        invalid += expected ? 0 : 1;
        ASSERT_EQ(is_valid_utf8(text), expected) << "byte " << at;
        ASSERT_EQ(detail::is_valid_utf8_portable(text), expected) << "byte " << at;
        if (have_avx2()) {
            ASSERT_EQ(detail::is_valid_utf8_avx2(text), expected) << "byte " << at;
        }
        exact[at] = kept;
    }
    EXPECT_GT(invalid, 100u);
}

}  // namespace
}  // namespace velto::text
