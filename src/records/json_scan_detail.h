#pragma once
// The string skippers behind the stream scanner, reachable for tests. Each takes the text from a string's
// opening quote to the end of the line and gives one past its closing quote, or null when no valid JSON
// string starts there (a raw control character, a bad escape, or no closing quote before `end`). They
// never read at or past `end`.

namespace velto::records::scan::detail {

// Byte by byte between escapes; runs on any processor.
const char* skip_string_bytewise(const char* p, const char* end);

// 64 bytes at a time with AVX2. Call only where `has_wide_skip()` holds.
const char* skip_string_wide(const char* p, const char* end);

// Whether this processor runs the wide skipper; the scanner then uses it.
bool has_wide_skip();

// The skipper the scanner uses.
const char* skip_string(const char* p, const char* end);

// Finds the end of a string without checking its content: one past the first quote that no odd run of
// backslashes escapes. Where the checked skippers accept a string, it ends where they end; it may also
// end strings they reject.
const char* skip_string_unchecked(const char* p, const char* end);

}  // namespace velto::records::scan::detail
