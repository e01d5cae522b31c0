#pragma once
// Hiding the credentials of a remote URL in texts that are logged or shown.

#include <string>
#include <string_view>

namespace velto::run {

// The text with every occurrence of the URL replaced by its masked form and any remaining occurrence of
// the URL's user and password replaced by "***". Unchanged when the URL carries no credentials.
std::string hide_url_credentials(std::string_view text, std::string_view url);

}  // namespace velto::run
