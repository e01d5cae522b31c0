#include "records/one_line.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace velto::records {

namespace {

// The length of the UTF-8 sequence that starts with this byte (valid text assumed).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// ASCII white space is tab to carriage return and the space.
bool is_ascii_space(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

bool is_plain_ascii(unsigned char byte) { return byte < 0x80 && !is_ascii_space(byte); }

char32_t decode(std::string_view bytes) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
    switch (bytes.size()) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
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
    std::string out;
    std::size_t count = 0;
    bool pending_space = false;
    bool cut = false;
    out.reserve(std::min(input.size(), limit) + 4);
    for (std::size_t i = 0; i < input.size();) {
        const auto lead = static_cast<unsigned char>(input[i]);
        const char* at = input.data() + i;
        if (is_plain_ascii(lead)) {
            // A run of ASCII characters other than white space goes in whole (as far as the limit allows).
            const char* data = input.data();
            const std::size_t size = input.size();
            std::size_t end = i + 1;
            while (end < size && is_plain_ascii(static_cast<unsigned char>(data[end]))) ++end;
            if (pending_space) {
                if (count == limit) {
                    cut = true;
                    break;
                }
                out += ' ';
                ++count;
                pending_space = false;
            }
            const std::size_t taken = std::min(end - i, limit - count);
            out.append(at, taken);
            count += taken;
            if (taken < end - i) {
                cut = true;
                break;
            }
            i = end;
            continue;
        }
        std::size_t length = 1;
        bool space = false;
        if (lead < 0x80) {
            space = is_ascii_space(lead);
        } else {
            length = std::min(sequence_length(lead), input.size() - i);
            space = text::is_white_space(decode(input.substr(i, length)));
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
            out += ' ';
            ++count;
            pending_space = false;
        }
        if (count == limit) {
            cut = true;
            break;
        }
        if (length == 1) {
            out += *at;
        } else {
            out.append(at, length);
        }
        ++count;
    }
    if (cut) out += "\u2026";
    return out;
}

}  // namespace velto::records
