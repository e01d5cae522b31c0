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

// Stepping through UTF-8 one character at a time. Every walk over characters outside this module goes
// through these, so each rule of the encoding is written once.

// Whether the byte continues a sequence (10xxxxxx).
constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed sequence a lead byte opens: 1 for ASCII, 2 for C2-DF, 3 for E0-EF, 4 for
// F0-F4; 0 for a byte that opens none (a continuation byte, C0, C1, F5-FF).
constexpr std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80                    ? 1
           : lead >= 0xC2 && lead <= 0xDF ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}

// One character of a text: its code point and the bytes it takes. Bytes that are not UTF-8 read as
// U+FFFD over one maximal invalid subpart (at least one byte), with `valid` false.
struct Char {
    char32_t code = 0;
    std::size_t length = 0;
    bool valid = false;
};

// The character that starts at byte `pos` (pos < text.size()).
Char char_at(std::string_view text, std::size_t pos);

// The character that ends just before byte `pos` (0 < pos <= text.size()); bytes that are not UTF-8 read
// as U+FFFD one byte at a time.
Char char_before(std::string_view text, std::size_t pos);

// The start of the character byte `pos` falls inside: `pos` moved back over at most three continuation
// bytes, never before the start of the text.
std::size_t char_start(std::string_view text, std::size_t pos);

// The number of bytes at the end of the text that open a sequence not yet complete (a character still
// being written); 0 when the text ends on a whole character or on bytes that are not UTF-8.
std::size_t incomplete_tail(std::string_view text);

// The byte offset of character number `n` (from 0), counting characters as `char_count` does (every byte
// that does not continue a sequence starts one); the text's size when it has no more than `n`.
std::size_t char_offset(std::string_view text, std::size_t n);

// Number of code points in valid UTF-8 text (the bytes that do not continue a sequence).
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

// The text as one POSIX shell word for a person to paste, quoted only when the shell needs it: a text made
// only of ASCII letters, digits and @ + : , . / - _ is given as it is (/Users/ann/src/app), so a plain path
// reads as the path itself; any other (empty, blanks, quotes, $, ~, =, *, non-ASCII, ...) is shell_quote'd.
std::string shell_word(std::string_view text);

// The double-quoted string forms the program writes, one style for each reader. Every style escapes the
// double quote and the backslash with a backslash; they differ in what else they escape, and how.
enum class Quoting {
    // JSON: \b \f \n \r \t, other controls below 0x20 as \u00xx; the rest as it is (UTF-8 expected).
    Json,
    // A TOML basic string: \b \t \n \f \r, other controls below 0x20 and DEL as \uXXXX.
    TomlBasic,
    // A debug form, byte by byte: \n \r \t \0, other controls below 0x20 and DEL as \u{x}.
    Debug,
    // The debug form by character, for showing a value to a person: \n \r \t \0, C0 and C1 controls,
    // DEL, the soft hyphen and the invisible format characters (U+200B-200F, U+2028-202E, U+2060-2064,
    // U+2066-2069, U+FEFF) as \u{x}; other characters as they are.
    Shown,
    // A d2 string: line feeds as \n, nothing else.
    D2,
};

// Appends the text in double quotes, escaped in the given style.
void append_quoted(std::string& out, std::string_view text, Quoting style);

// The text in double quotes, escaped in the given style.
std::string quoted(std::string_view text, Quoting style);

// Whether a character is a control: C0 (line feed and tab among them), DEL or C1 (U+0080-U+009F).
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Whether a character reorders or hides the text around it on a terminal: the bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069), the direction marks (U+200E, U+200F), the zero-width
// space (U+200B) and the line and paragraph separators (U+2028, U+2029). The joiners U+200C and U+200D are
// not among them: emoji and several scripts need them.
constexpr bool reorders_or_hides(char32_t c) {
    return c == 0x200B || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether text from outside may not carry the character to a terminal as it is: a control, or a character
// that reorders or hides text. `inert` shows each such character escaped; `blank_controls` blanks it.
constexpr bool unsafe_on_terminal(char32_t c) {
    return is_control(c) || reorders_or_hides(c);
}

// What `inert` does with a line feed: keeps it (text of many lines), or shows it (one line: a title, a log
// entry, where a real break would start a line that is not there).
enum class Breaks { Keep, Show };

// Text from outside (a run's model, a task file, git) as it may be shown on a terminal: every character
// `unsafe_on_terminal` names but tab and (with Breaks::Keep) line feed is written out in the Shown style of
// `quoted`, so no escape sequence (ESC, the 8-bit CSI U+009B, ...), bell, carriage return, backspace or
// character that reorders or hides the text around it reaches the terminal: NUL as \0, carriage return as
// \r, a shown line feed as \n, every other one as \u{x} with its code point in lower-case hex (ESC as
// \u{1b}, DEL as \u{7f}, U+009B as \u{9b}, U+202E as \u{202e}). The printable text around them
// stays as it is, so "ESC ] 0 ; title BEL" shows as "\u{1b}]0;title\u{7}". Bytes that are not UTF-8 read
// as U+FFFD (as decode_lossy reads them). Every printer of the program goes through it.
std::string inert(std::string_view text, Breaks breaks = Breaks::Keep);

// The text with every character `unsafe_on_terminal` names (tab and line feed too) replaced by a space: for a
// one-line field filed from outside text, which then holds none. Bytes that are not UTF-8 read as U+FFFD.
std::string blank_controls(std::string_view text);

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
