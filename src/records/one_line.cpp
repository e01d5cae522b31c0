#include "records/one_line.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace velto::records {

namespace {

// ASCII white space is tab to carriage return and the space.
bool is_ascii_space(unsigned char byte) {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// Whether these bytes are ASCII with white space only as single spaces between other characters.
bool is_plain_ascii_text(std::string_view bytes) {
    if (bytes.empty()) return true;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned bad = at(0) == ' ' || at(bytes.size() - 1) == ' ';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = at(i);
        bad |= static_cast<unsigned>(byte >= 0x80) | static_cast<unsigned>(byte - 0x09 <= 0x0D - 0x09);
    }
    for (std::size_t i = 1; i < bytes.size(); ++i)
        bad |= static_cast<unsigned>(at(i) == ' ') & static_cast<unsigned>(at(i - 1) == ' ');
    return bad == 0;
}

// The result when nothing collapses: ASCII text with single spaces between words, cut or not.
std::optional<std::string> as_it_stands(std::string_view input, std::size_t limit) {
    if (input.size() <= limit) {
        if (!is_plain_ascii_text(input)) return std::nullopt;
        return std::string(input);
    }
    // Longer than the limit: cut after `limit` characters when a character other than a space follows
    // right there (after a space the rest decides).
    if (input[limit] == ' ' || !is_plain_ascii_text(input.substr(0, limit + 1))) return std::nullopt;
    std::string out;
    out.reserve(limit + 3);
    out.append(input.substr(0, limit));
    out += "\u2026";
    return out;
}

}  // namespace

// Walks the text once and stops as soon as the limit is passed, so a long text costs only its first
// `limit` characters.
std::string one_line(std::string_view input, std::size_t limit) {
    std::string decoded;
    if (!text::is_valid_utf8(input)) {
        decoded = text::decode_lossy(input);
        input = decoded;
    }
    if (auto plain = as_it_stands(input, limit)) return *plain;
    // Collapsing only shortens the text, and at most `limit` characters of up to four bytes each stay;
    // then comes "…".
    const std::size_t room = (limit >= input.size() ? input.size() : std::min(input.size(), limit * 4)) + 3;
    std::string out;
    out.resize_and_overwrite(room, [&](char* buffer, std::size_t) {
        const char* const data = input.data();
        const std::size_t size = input.size();
        char* to = buffer;
        std::size_t count = 0;
        bool pending_space = false;
        bool cut = false;
        for (std::size_t i = 0; i < size;) {
            const auto lead = static_cast<unsigned char>(data[i]);
            const char* at = data + i;
            std::size_t length = 1;
            bool space = false;
            if (lead < 0x80) {
                space = is_ascii_space(lead);
            } else {
                const text::Char c = text::char_at(input, i);
                length = c.length;
                space = text::is_white_space(c.code);
            }
            i += length;
            if (space) {
                pending_space = count > 0;
                continue;
            }
            if (pending_space) {
                if (count == limit) {
                    cut = true;
                    break;
                }
                *to++ = ' ';
                ++count;
                pending_space = false;
            }
            if (count == limit) {
                cut = true;
                break;
            }
            for (std::size_t k = 0; k < length; ++k) *to++ = at[k];
            ++count;
        }
        if (cut) {
            constexpr std::string_view ellipsis = "\u2026";
            for (char ch : ellipsis) *to++ = ch;
        }
        return static_cast<std::size_t>(to - buffer);
    });
    return out;
}

}  // namespace velto::records
