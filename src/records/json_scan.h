#pragma once
// A small validating JSON scanner for the assistant's stream. It checks that a line is one JSON object and
// picks out the few members the log digest needs in the same pass, without building a document, so long
// tool outputs cost one quick look at each byte.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::records::scan {

// One content block of an event's message. Values are the JSON texts of the members (the last one when a
// member is repeated).
struct Block {
    std::optional<std::string> type;  // when `type` is a string
    std::optional<std::string_view> text;
    std::optional<std::string_view> name;
    std::optional<std::string_view> is_error;
    bool has_input = false;
    // The values of "file_path", "path", "command" and "pattern" in `input`, when it is an object.
    std::array<std::optional<std::string_view>, 4> input_keys;
};

struct Event {
    std::optional<std::string_view> type;  // the JSON text of `type`
    // The blocks of `message`'s `content`, when the message is an object whose content is an array.
    std::optional<std::vector<Block>> content;
};

// The event a line holds, or none when the line is not exactly one JSON object (with white space around
// it, nested at most 128 deep). Inside strings it refuses raw control characters and bad escapes; bytes
// from 0x80 up are taken as they are, without checking that they are UTF-8 (the stream's readers decode
// text lossily).
std::optional<Event> scan_event(std::string_view line);

// The same reading, but the content of strings is not checked, only where each one ends; quicker on long
// strings. On a line `scan_event` accepts it gives the same event; it may also give one for a line that
// `scan_event` rejects (a raw control character or a bad escape inside a string).
std::optional<Event> scan_event_unchecked(std::string_view line);

// The string value of the first member named `key` of the object the text begins with (after white
// space), read without looking at the rest of the object; none when the text does not begin with an
// object, the member is missing, is not a string, or the object is malformed before it.
std::optional<std::string> object_member_string(std::string_view text, std::string_view key);

// The unescaped content of a JSON string value's text (a \u escape of a surrogate without its pair gives
// U+FFFD); none when it is not a valid string.
std::optional<std::string> string_value(std::string_view value);

// What a backslash followed by `escaped` stands for in a JSON string, for every escape but \u; 0 when the
// pair is not such an escape.
constexpr char short_escape(char escaped) {
    switch (escaped) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

}  // namespace velto::records::scan
