#pragma once
// Stream lines that are not clean UTF-8 JSON, for the tests of every reader of the assistant's stream.

#include <string>

namespace velto::testing {

// Text the assistant's stream may hold that is not clean UTF-8 JSON: bytes that are not UTF-8 anywhere in
// a line, and \u escapes of surrogates without their pair. Each reads as U+FFFD; the line is digested and
// its result taken like any other. Valid pairs and escaped backslashes are the controls.
struct HostileText {
    std::string json;     // the content of a JSON string as it stands in the line
    std::string decoded;  // what it reads as
    bool bytes;           // holds bytes that are not UTF-8
};

inline const HostileText kHostileTexts[] = {
    {"bad \xff byte", "bad \uFFFD byte", true},
    {"\xfe\xff at the start", "\uFFFD\uFFFD at the start", true},
    {"cut at the end \xe6\x97", "cut at the end \uFFFD", true},
    {"overlong \xc0\xaf slash", "overlong \uFFFD\uFFFD slash", true},
    {"encoded surrogate \xed\xa0\xbd", "encoded surrogate \uFFFD\uFFFD\uFFFD", true},
    {"above U+10FFFF \xf4\x90\x80\x80", "above U+10FFFF \uFFFD\uFFFD\uFFFD\uFFFD", true},
    {"lone continuation \x80 byte", "lone continuation \uFFFD byte", true},
    {R"(lone high \ud83d here)", "lone high \uFFFD here", false},
    {R"(lone low \ude00 here)", "lone low \uFFFD here", false},
    {R"(cut at the end \ud83d)", "cut at the end \uFFFD", false},
    {R"(\ude00\ud83d swapped)", "\uFFFD\uFFFD swapped", false},
    {R"(high then A \ud83d\u0041)", "high then A \uFFFDA", false},
    {"both \\ud83d and \xff", "both \uFFFD and \uFFFD", true},
    {R"(pair \ud83d\ude00)", "pair \U0001F600", false},
    {R"(escaped backslash \\ud83d)", "escaped backslash \\ud83d", false},
    {"valid caf\xc3\xa9 \\u00e9", "valid caf\u00e9 \u00e9", false},
};

inline std::string assistant_line(const std::string& json_text) {
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + json_text + "\"}]}}";
}

inline std::string result_line(const std::string& json_text) {
    return R"({"type":"result","total_cost_usd":0.25,"result":")" + json_text +
           R"(","modelUsage":{"m":{"outputTokens":7,"costUSD":0.5}}})";
}

// The line with a long member in front, so that it is read as a long line.
inline std::string padded_line(std::string line) {
    line.insert(1, R"("pad":")" + std::string(5000, 'p') + R"(",)");
    return line;
}

}  // namespace velto::testing
