#include "base/error.h"

#include <cstring>

namespace velto {

std::string Error::render() const {
    std::string out;
    for (const auto& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

Error Error::os(int error_number) {
    Error error = msg(os_error_text(error_number));
    error.system_error = error_number;
    return error;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the message pointer, which may or may not be the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return text;
}

}  // namespace velto
