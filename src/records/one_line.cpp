#include "records/one_line.h"

#include "base/text.h"

namespace velto::records {

std::string one_line(std::string_view input, std::size_t limit) {
    std::string decoded;
    if (!text::is_valid_utf8(input)) {
        decoded = text::decode_lossy(input);
        input = decoded;
    }
    std::string joined;
    joined.reserve(input.size());
    for (const std::string& piece : text::split_white_space(input)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    if (text::char_count(joined) <= limit) return joined;
    std::string cut = text::take_chars(joined, limit);
    cut += "\u2026";
    return cut;
}

}  // namespace velto::records
