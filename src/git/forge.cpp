#include "git/forge.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workspace/operator.h"

namespace velto::git {

namespace {

constexpr std::string_view kGithubHost = "github.com";
constexpr std::string_view kGitlabHost = "gitlab.com";

bool is_host_or_subdomain(std::string_view host, std::string_view public_host) {
    if (host == public_host) return true;
    return host.size() > public_host.size() && text::ends_with(host, public_host) &&
           host[host.size() - public_host.size() - 1] == '.';
}

// The authority of a "scheme://authority/..." URL; none for other forms.
std::optional<std::pair<std::size_t, std::size_t>> authority_span(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t start = scheme_end + 3;
    std::size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    return std::pair{start, end};
}

}  // namespace

std::string_view forge_name(ForgeKind kind) {
    switch (kind) {
        case ForgeKind::github:
            return "github";
        case ForgeKind::gitlab:
            return "gitlab";
        case ForgeKind::other:
            return "other";
    }
    return "other";
}

std::optional<RemoteUrlParts> parse_remote_url(std::string_view url) {
    const std::string_view trimmed = text::trim(url);
    if (trimmed.empty()) return std::nullopt;
    if (const auto scheme_end = trimmed.find("://"); scheme_end != std::string_view::npos) {
        const std::string_view rest = trimmed.substr(scheme_end + 3);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view host = rest.substr(0, slash);
        if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
        if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
        if (host.empty()) return std::nullopt;
        return RemoteUrlParts{std::string(host), std::string(rest.substr(slash + 1))};
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view left = trimmed.substr(0, colon);
    const std::string_view path = trimmed.substr(colon + 1);
    if (left.find('/') != std::string_view::npos || left.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = left;
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (host.empty() || path.empty()) return std::nullopt;
    return RemoteUrlParts{std::string(host), std::string(path)};
}

ForgeKind forge_of_url(std::string_view url) {
    const auto parts = parse_remote_url(url);
    if (!parts) return ForgeKind::other;
    const std::string host = text::to_lower_ascii(parts->host);
    if (is_host_or_subdomain(host, kGithubHost)) return ForgeKind::github;
    if (is_host_or_subdomain(host, kGitlabHost)) return ForgeKind::gitlab;
    return ForgeKind::other;
}

Result<std::optional<ForgeKind>> parse_host_setting(std::string_view value) {
    const std::string word = text::to_lower_ascii(text::trim(value));
    if (word.empty()) return std::optional<ForgeKind>{};
    if (word == "github") return std::optional{ForgeKind::github};
    if (word == "gitlab") return std::optional{ForgeKind::gitlab};
    if (word == "other" || word == "none") return std::optional{ForgeKind::other};
    return fail("`{}` is not a known host (github, gitlab, other)", word);
}

ForgeKind forge_for_host_setting(std::optional<std::string_view> host_setting, std::string_view url) {
    if (host_setting) {
        if (auto kind = parse_host_setting(*host_setting); kind && *kind) return **kind;
    }
    return forge_of_url(url);
}

ForgeKind forge_for_repo(const workspace::Operator* config, std::string_view name, std::string_view url) {
    if (config != nullptr) {
        if (auto it = config->repos.find(std::string(name)); it != config->repos.end()) {
            return forge_for_host_setting(std::string_view(it->second.host), url);
        }
    }
    return forge_of_url(url);
}

std::optional<std::string> repo_slug(std::string_view url) {
    const auto parts = parse_remote_url(url);
    if (!parts) return std::nullopt;
    std::string_view path = parts->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (text::ends_with(path, ".git")) path.remove_suffix(4);
    if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
    return std::string(path);
}

std::string first_output_line(std::string_view output) {
    std::string line = "failed with no output";
    for (const auto& raw : text::split(output, '\n')) {
        std::string_view piece = raw;
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        const std::string_view trimmed = text::trim(piece);
        if (!trimmed.empty()) {
            line = std::string(trimmed);
            break;
        }
    }
    return text::take_chars(line, 300);
}

std::optional<std::string> first_url_in_text(std::string_view text) {
    for (auto& piece : text::split_white_space(text)) {
        if (!text::starts_with(piece, "https://") && !text::starts_with(piece, "http://")) continue;
        while (!piece.empty() && (piece.back() == '.' || piece.back() == ',' || piece.back() == ')'))
            piece.pop_back();
        return piece;
    }
    return std::nullopt;
}

std::string url_userinfo(std::string_view url) {
    const auto span = authority_span(url);
    if (!span) return {};
    const std::string_view authority = url.substr(span->first, span->second - span->first);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    return std::string(authority.substr(0, at));
}

std::string mask_url_credentials(std::string_view url) {
    const auto span = authority_span(url);
    if (!span) return std::string(url);
    const std::string_view authority = url.substr(span->first, span->second - span->first);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, span->first), url.substr(span->first + at));
}

std::string hide_url_credentials(std::string_view text, std::string_view url) {
    std::string userinfo = url_userinfo(url);
    if (userinfo.empty()) return std::string(text);
    std::string out = text::replace_all(text, url, mask_url_credentials(url));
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

}  // namespace velto::git
