#include "run/credentials.h"

#include "git/forge.h"

namespace velto::run {

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto found = text.find(from, at);
        if (found == std::string_view::npos) break;
        out += text.substr(at, found - at);
        out += to;
        at = found + from.size();
    }
    out += text.substr(at);
    return out;
}

}  // namespace

std::string hide_url_credentials(std::string_view text, std::string_view url) {
    std::string userinfo = git::url_userinfo(url);
    if (userinfo.empty()) return std::string(text);
    std::string out = replace_all(text, url, git::mask_url_credentials(url));
    // Elsewhere in the text (git may quote the URL in its own words) hide what is secret: a password,
    // and over http a user given alone (usually a token). The user of "ssh://git@host" is no secret, and
    // hiding every "git" would garble the message.
    bool web = url.starts_with("https://") || url.starts_with("http://");
    auto colon = userinfo.find(':');
    if (colon != std::string::npos) {
        out = replace_all(out, userinfo, "***");
        std::string password = userinfo.substr(colon + 1);
        if (!password.empty()) out = replace_all(out, password, "***");
    } else if (web) {
        out = replace_all(out, userinfo, "***");
    }
    return out;
}

}  // namespace velto::run
