#pragma once
// UTF-8 text helpers. Lengths, cuts and padding count characters (code points), never bytes;
// "white space" is Unicode White_Space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::text {

bool is_valid_utf8(std::string_view bytes);

namespace detail {
// The two checkers behind is_valid_utf8, open to tests and benchmarks: the portable one (a byte loop with
// an ASCII fast path), and one that checks 32 bytes at a time with AVX2. Both give the same answer for
// every input. Call the AVX2 one only where avx2_available() says so.
bool is_valid_utf8_portable(std::string_view bytes);
bool is_valid_utf8_avx2(std::string_view bytes);
bool avx2_available();
}  // namespace detail

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (as the usual lossy decoders do:
// one replacement per maximal invalid subpart).
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t c);

// Number of code points in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first n code points of the text (the whole text when it is shorter).
std::string take_chars(std::string_view text, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes Unicode White_Space from both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty or all Unicode White_Space.
bool is_blank(std::string_view text);

// Pads with spaces to `width` characters; a longer text is returned unchanged (never cut).
std::string pad_right(std::string_view text, std::size_t width);  // text left-aligned
std::string pad_left(std::string_view text, std::size_t width);   // text right-aligned

// Splits on a separator, keeping empty pieces.
std::vector<std::string> split(std::string_view text, char separator);

// Splits on Unicode White_Space runs, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view text);

// The text as one single-quoted POSIX shell word: abc -> 'abc', it's -> 'it'\''s'.
std::string shell_quote(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string to_lower_ascii(std::string_view text);

// The pieces joined with the separator between them ("" for none).
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// The text with every occurrence of `from` replaced by `to`, left to right; unchanged when `from` is empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Lower-cases text for a search of ASCII needles: the ASCII capitals, and the two characters whose full
// lower-case mapping holds ASCII letters, KELVIN SIGN (U+212A -> "k") and LATIN CAPITAL LETTER I WITH DOT
// ABOVE (U+0130 -> "i" + U+0307). Every other byte is kept: it cannot take part in such a match.
std::string lower_for_ascii_needles(std::string_view text);

}  // namespace velto::text
