#include "run/credentials.h"

#include "base/text.h"
#include "git/forge.h"

namespace velto::run {

std::string hide_url_credentials(std::string_view text, std::string_view url) {
    std::string userinfo = git::url_userinfo(url);
    if (userinfo.empty()) return std::string(text);
    std::string out = text::replace_all(text, url, git::mask_url_credentials(url));
    // Elsewhere in the text (git may quote the URL in its own words) hide what is secret: a password,
    // and over http a user given alone (usually a token). The user of "ssh://git@host" is no secret, and
    // hiding every "git" would garble the message.
    bool web = url.starts_with("https://") || url.starts_with("http://");
    auto colon = userinfo.find(':');
    if (colon != std::string::npos) {
        out = text::replace_all(out, userinfo, "***");
        std::string password = userinfo.substr(colon + 1);
        if (!password.empty()) out = text::replace_all(out, password, "***");
    } else if (web) {
        out = text::replace_all(out, userinfo, "***");
    }
    return out;
}

}  // namespace velto::run
