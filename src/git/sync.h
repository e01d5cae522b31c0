#pragma once
// Bringing a checkout's default branch up to date with the repository's remote, the one-line status of
// the result, and the worktree that holds a branch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "git/refusal.h"
#include "git/runner.h"

namespace velto::workspace {
struct Operator;
struct Workspace;
}  // namespace velto::workspace

namespace velto::git {

namespace fs = std::filesystem;

struct SyncOutcome {
    std::string branch;                // the default branch that was synced
    std::string upstream;              // commit of the fetched upstream ref; empty when unreadable
    std::string before;                // the local branch's commit before; empty when it did not exist
    std::string after;                 // its commit after; equal to `before` when nothing moved
    std::optional<fs::path> worktree;  // the worktree the fast-forward was attempted in
    std::optional<Refusal> blocked;    // the fast-forward in that worktree failed
    std::uint32_t ahead = 0;           // local commits the upstream lacks
    std::uint32_t behind = 0;          // upstream commits the local branch lacks
};

// The checkout's configured remote URLs, read in one call: the entries `git config -z --get-regexp
// ^remote\..*\.url$` would list, in its format; none when git fails. The same call tells whether git
// found a repository there: one whose own configuration holds core.repositoryformatversion. The remotes'
// fetch refspecs come with it ("remote.<name>.fetch" and its value, in order), and so do the repository's
// own default-branch settings: the entries `git config --local -z --get-regexp
// ^(velto|ornel)\.defaultbranch$` would list, in its format; none when git found no repository or when the
// repository's own configuration includes further files (whose settings `--local` leaves out).
struct RemoteUrls {
    std::optional<std::string> listing;
    bool repository = false;
    std::vector<std::pair<std::string, std::string>> fetch_refspecs;
    std::optional<std::string> branch_settings;
};
RemoteUrls read_remote_urls(const fs::path& checkout, const GitEnv& env = {});

// remote.origin.url among them: its last value, trimmed; none when unset or blank.
std::optional<std::string> origin_url_among(const RemoteUrls& remotes);

// The configured remote whose URL, trimmed, is this one (trimmed): the first in the listing; none when
// there is none, or when an entry without a value or with an unusual key comes first.
std::optional<std::string> remote_with_url(const RemoteUrls& remotes, std::string_view url);

// Fetches the default branch from the URL (through the configured remote with that URL, else straight
// into refs/velto/upstream/<branch>), counts ahead and behind, and moves the local branch forward when it
// is only behind. The fetch leaves out git's automatic maintenance, which the user did not ask for and
// which changes nothing the sync reports.
Result<SyncOutcome> sync_default_branch(const fs::path& checkout, std::string_view url,
                                        const GitEnv& env = {});
// The same with the checkout's remote URLs already read.
Result<SyncOutcome> sync_default_branch(const fs::path& checkout, std::string_view url,
                                        const RemoteUrls& remotes, const GitEnv& env = {});

// "BEHIND …", "DIVERGED …", "ahead …", "{before}..{after}" or "up to date".
std::string branch_status_line(const SyncOutcome& outcome);

// The worktree whose HEAD is refs/heads/<branch>; none when there is none or git fails.
std::optional<fs::path> worktree_with_branch(const fs::path& checkout, std::string_view branch,
                                             const GitEnv& env = {});

// The URL a repository syncs from and pushes to: its stanza's `remote` (trimmed) when set, else the
// registered checkout's origin URL; none when the name is not registered or there is no origin.
std::optional<std::string> repo_remote_url(const workspace::Workspace& workspace, std::string_view name,
                                           const workspace::Operator* config, const GitEnv& env = {});
// The same for a registered checkout whose remote URLs are already read.
std::optional<std::string> repo_remote_url(const workspace::Operator* config, std::string_view name,
                                           const RemoteUrls& remotes);

}  // namespace velto::git
