/*
 * Reads one environment variable, returning a copy only when its value is valid UTF-8.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/text.h"

namespace velto::env {

std::optional<std::string> getenv_text(std::string_view name) {
    // getenv needs a null-terminated name, which a string_view does not promise.
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace velto::env
