#pragma once
// Which forge a repository's remote lives on (GitHub, GitLab or neither), and the small text helpers the
// review-request step needs: URL parts, the owner/repo slug, the first useful line of a command's
// output, the first URL in a text, and credentials hidden for display.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::workspace {
struct Operator;
}

namespace velto::git {

enum class ForgeKind { github, gitlab, other };

// "github", "gitlab", "other".
std::string_view forge_name(ForgeKind kind);

struct RemoteUrlParts {
    std::string host;  // as written, without user and port
    std::string path;  // after the host's separator, e.g. "owner/repo.git"
    bool operator==(const RemoteUrlParts&) const = default;
};

// Splits "scheme://[user@]host[:port]/path" or "[user@]host:path"; none for anything else (local paths).
std::optional<RemoteUrlParts> parse_remote_url(std::string_view url);

// github for github.com and its subdomains, gitlab for gitlab.com and its subdomains, else other.
ForgeKind forge_of_url(std::string_view url);

// A `[repos.<name>].host` value: none when blank, else its kind; "none" reads as other. Anything else:
// "`{}` is not a known host (github, gitlab, other)".
Result<std::optional<ForgeKind>> parse_host_setting(std::string_view value);

// The kind a repository's `host` setting names (absent or unparsable: ignored), else the URL's.
ForgeKind forge_for_host_setting(std::optional<std::string_view> host_setting, std::string_view url);

// The forge of a repository: its stanza's `host` when a configuration is given and the value names a
// kind, else the URL's.
ForgeKind forge_for_repo(const workspace::Operator* config, std::string_view name, std::string_view url);

// "owner/repo" (nested groups kept) from a remote URL; none when the path has no "/".
std::optional<std::string> repo_slug(std::string_view url);

// The first non-blank line, trimmed, else "failed with no output"; at most 300 characters.
std::string first_output_line(std::string_view output);

// The first white-space separated piece that begins with "https://" or "http://", without trailing
// ".", "," and ")".
std::optional<std::string> first_url_in_text(std::string_view text);

// The URL with its user and password replaced by "***" ("https://***@host/path"); unchanged when it
// carries none.
std::string mask_url_credentials(std::string_view url);

// The text with every occurrence of the URL replaced by its masked form and any remaining occurrence of
// the URL's user and password replaced by "***". Unchanged when the URL carries no credentials.
std::string hide_url_credentials(std::string_view text, std::string_view url);

// The user (and password) part of a "scheme://user:password@host/..." URL; empty when there is none.
std::string url_userinfo(std::string_view url);

}  // namespace velto::git
