#pragma once
// SHA-256, for checking that a file holds the bytes velto wrote there (the guard's kept program is checked
// this way by velto and by the guard's own loader alike).

#include <string>
#include <string_view>

namespace velto::sha256 {

// The digest of the bytes as 64 lower-case hexadecimal digits.
std::string hex_digest(std::string_view bytes);

}  // namespace velto::sha256
