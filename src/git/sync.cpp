/*
 * Reads a checkout's remote configuration with one `git config` call into RemoteUrls, which the
 * other functions then consult instead of asking git again. sync_default_branch picks the
 * configured remote whose URL matches, or fetches the URL straight into a private ref. It then
 * counts commits ahead and behind and fast-forwards the local branch. It does that either by
 * moving the ref directly or, when a worktree has the branch checked out, by merging there. The
 * result is gathered in a SyncOutcome that branch_status_line turns into one line. Credentials in
 * the URL are masked in any fetch error. repo_remote_url prefers the repository stanza's `remote`
 * over the checkout's origin URL.
 */
#include "git/sync.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "git/config_listing.h"
#include "git/default_branch.h"
#include "git/forge.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::git {

namespace {

// The six characters the C locale's isspace accepts, tested without depending on the locale or on
// the signedness of char.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The listing as plain `git config --get-regexp` would print it: "key value" per line, "key" alone for a
// key without a value.
std::string listing_lines(std::string_view listing) {
    std::string lines;
    // config_entries yields each NUL-terminated "key\nvalue" entry as a pair; a key with no value
    // gives an empty optional, which becomes a line holding the key alone, with no space.
    for (const auto& [key, value] : config_entries(listing)) {
        lines.append(key);
        if (value) {
            lines += ' ';
            lines.append(*value);
        }
        lines += '\n';
    }
    return lines;
}

// The environment of a fetch that starts no automatic maintenance afterwards: maintenance.auto=false is
// added to the settings the environment already passes to git (GIT_CONFIG_COUNT and its pairs). A count
// that git would refuse is left for git to refuse.
GitEnv without_auto_maintenance(const GitEnv& env) {
    // The new pair takes the slot at the current count, so the pairs already passed keep their
    // indexes: with GIT_CONFIG_COUNT=2, KEY_2 and VALUE_2 are added and the count becomes 3. An
    // unset or empty count starts at slot 0.
    const std::optional<std::string> count = effective_env(env, "GIT_CONFIG_COUNT");
    std::size_t index = 0;
    if (count && !count->empty()) {
        // from_chars accepts no sign or whitespace, and the end check rejects trailing text, so
        // "2x" or "-1" leaves the environment unchanged.
        auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), index);
        if (error != std::errc() || end != count->data() + count->size()) return env;
    }
    GitEnv quiet = env;
    quiet.edits.push_back({fmt::format("GIT_CONFIG_KEY_{}", index), "maintenance.auto"});
    quiet.edits.push_back({fmt::format("GIT_CONFIG_VALUE_{}", index), "false"});
    quiet.edits.push_back({"GIT_CONFIG_COUNT", std::to_string(index + 1)});
    return quiet;
}

// A missing piece, a non-number or a value too large for 32 bits reads as 0, which
// sync_default_branch then treats as nothing ahead or nothing behind.
std::uint32_t parse_count(const std::vector<std::string>& pieces, std::size_t index) {
    if (index >= pieces.size()) return 0;
    const std::string& piece = pieces[index];
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// Hides the credentials of a URL wherever an error's messages repeat them.
Error mask_credentials_in(Error error, std::string_view url) {
    const std::string masked = mask_url_credentials(url);
    // A URL without credentials masks to itself, and the error is then returned untouched.
    if (masked == url) return error;
    for (auto& message : error.chain) {
        // Each match is replaced by the masked URL, and the search resumes just past the inserted
        // text, so that text is never searched again.
        for (std::size_t at = message.find(url); at != std::string::npos;
             at = message.find(url, at + masked.size())) {
            message.replace(at, url.size(), masked);
        }
        // Messages may repeat only the userinfo part of the URL followed by "@", so that is
        // replaced on its own. The search resumes 4 characters on, which is the length of "***@".
        if (auto userinfo = url_userinfo(url); !userinfo.empty()) {
            const std::string needle = userinfo + "@";
            for (std::size_t at = message.find(needle); at != std::string::npos;
                 at = message.find(needle, at + 4)) {
                message.replace(at, needle.size(), "***@");
            }
        }
    }
    return error;
}

// Whether fetching from the remote may also write a branch of the checkout: one of its fetch refspecs
// stores somewhere other than under refs/remotes/ (a mirror's "+refs/*:refs/*", say).
bool fetch_may_write_branches(const RemoteUrls& remotes, std::string_view remote) {
    // Only the refspecs configured for this remote are considered; fetch_refspecs holds every
    // remote's entries in configuration order.
    const std::string key = fmt::format("remote.{}.fetch", remote);
    for (const auto& [name, refspec] : remotes.fetch_refspecs) {
        if (name != key) continue;
        std::string_view spec = text::trim(refspec);
        // A leading "+" only forces the update and is dropped. A refspec starting with "^" is
        // negative: it excludes refs and stores nothing.
        if (text::starts_with(spec, "+")) spec.remove_prefix(1);
        if (text::starts_with(spec, "^")) continue;
        const std::size_t colon = spec.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view destination = spec.substr(colon + 1);
        if (!destination.empty() && !text::starts_with(destination, "refs/remotes/")) return true;
    }
    return false;
}

// The commits of the given refs, in one call; a ref that does not resolve is left out.
std::map<std::string, std::string> ref_commits(const fs::path& checkout, const std::vector<std::string>& refs,
                                               const GitEnv& env) {
    // The refs are passed as full names; for-each-ref also matches a pattern against names that
    // continue it after a slash.
    std::vector<std::string> args = {"for-each-ref", "--format=%(objectname) %(refname)"};
    args.insert(args.end(), refs.begin(), refs.end());
    std::map<std::string, std::string> commits;
    auto out = run_git(checkout, args, env);
    // When git fails, the map comes back empty and callers read empty commits for every ref.
    if (!out) return commits;
    for (const auto& line : text::split(*out, '\n')) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string ref = line.substr(space + 1);
        // The exact-name check drops refs that matched only as a prefix, such as refs/heads/main/x
        // for refs/heads/main.
        if (std::find(refs.begin(), refs.end(), ref) != refs.end()) commits[ref] = line.substr(0, space);
    }
    return commits;
}

}  // namespace

// One call gathers URLs, fetch refspecs, the format version, the default-branch settings and the
// include keys from every scope. Each entry is then sorted by its key.
RemoteUrls read_remote_urls(const fs::path& checkout, const GitEnv& env) {
    // With --show-scope each entry is "scope\0key\nvalue\0" ("scope\0key\0" for a key without a value).
    auto out =
        run_git(checkout,
                {"config", "-z", "--show-scope", "--get-regexp",
                 "^(remote\\..*\\.(url|fetch)|core\\.repositoryformatversion|(velto|ornel)\\.defaultbranch|"
                 "include\\.path|includeif\\..*\\.path)$"},
                env);
    if (!out) return {};
    RemoteUrls remotes;
    remotes.listing.emplace();
    std::string branch_settings;
    bool includes_files = false;
    std::string_view listing = *out;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t scope_end = listing.find('\0', at);
        // A scope without a terminating NUL means the output ends mid-entry, so parsing stops
        // there.
        if (scope_end == std::string_view::npos) break;
        const std::string_view scope = listing.substr(at, scope_end - at);
        std::size_t end = listing.find('\0', scope_end + 1);
        // A final entry lacking its trailing NUL runs to the end of the output.
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view entry = listing.substr(scope_end + 1, end - scope_end - 1);
        at = end + 1;
        // The key runs up to the newline, or is the whole entry when the key has no value.
        const std::string_view key = entry.substr(0, entry.find('\n'));
        if (key == "core.repositoryformatversion") {
            // The setting counts only in the local scope, so a global or system value does not
            // make a non-repository look like one.
            if (scope == "local") remotes.repository = true;
            continue;
        }
        if (key == "velto.defaultbranch" || key == "ornel.defaultbranch") {
            if (scope == "local") {
                // Each entry is kept with its NUL terminator, so branch_settings has the same
                // layout as the listing.
                branch_settings.append(entry);
                branch_settings.push_back('\0');
            }
            continue;
        }
        if (key == "include.path" || text::starts_with(key, "includeif.")) {
            if (scope == "local") includes_files = true;
            continue;
        }
        // Only remote.<name>.fetch keys end in ".fetch" here, because the other matched keys were
        // handled above. Refspecs from every scope are kept, and a value-less key gets an empty
        // refspec.
        if (text::ends_with(key, ".fetch")) {
            const std::size_t split = entry.find('\n');
            remotes.fetch_refspecs.emplace_back(std::string(key), split == std::string_view::npos
                                                                      ? std::string()
                                                                      : std::string(entry.substr(split + 1)));
            continue;
        }
        // What remains are remote URL entries from any scope, stored without their scope.
        remotes.listing->append(entry);
        remotes.listing->push_back('\0');
    }
    // No remote URL at all: `git config --get-regexp` would have failed.
    if (remotes.listing->empty()) remotes.listing.reset();
    // branch_settings stays unset unless a local repository was found and includes no further
    // files; default_branch receives it as it is.
    if (remotes.repository && !includes_files) remotes.branch_settings = std::move(branch_settings);
    return remotes;
}

std::optional<std::string> origin_url_among(const RemoteUrls& remotes) {
    if (!remotes.listing) return std::nullopt;
    // `git config --get` answers with a key's last value.
    std::optional<std::string_view> last;
    for (const auto& [key, value] : config_entries(*remotes.listing))
        if (key == "remote.origin.url") last = value.value_or("");
    if (!last) return std::nullopt;
    std::string trimmed(text::trim(*last));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> remote_with_url(const RemoteUrls& remotes, std::string_view url) {
    if (!remotes.listing) return std::nullopt;
    const std::string_view wanted = text::trim(url);
    // Each line is the key, one space, then the value, as built by listing_lines.
    for (const auto& raw : text::split(listing_lines(*remotes.listing), '\n')) {
        if (raw.empty()) continue;
        std::string_view line = raw;
        std::size_t cut = 0;
        while (cut < line.size() && !is_ascii_space(line[cut])) ++cut;
        if (cut == line.size()) return std::nullopt;
        const std::string_view key = line.substr(0, cut);
        const std::string_view value = line.substr(cut + 1);
        if (text::trim(value) != wanted) continue;
        constexpr std::string_view prefix = "remote.";
        constexpr std::string_view suffix = ".url";
        if (key.size() < prefix.size() + suffix.size() || !text::starts_with(key, prefix) ||
            !text::ends_with(key, suffix)) {
            return std::nullopt;
        }
        // The remote name is what lies between the prefix and the suffix: "remote.origin.url"
        // gives substr(7, 17 - 7 - 4), which is "origin". The size check above keeps that length
        // from going negative.
        return std::string(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
    }
    return std::nullopt;
}

Result<SyncOutcome> sync_default_branch(const fs::path& checkout, std::string_view url, const GitEnv& env) {
    // The remote configuration is read here and passed to the overload that does the work.
    return sync_default_branch(checkout, url, read_remote_urls(checkout, env), env);
}

Result<SyncOutcome> sync_default_branch(const fs::path& checkout, std::string_view url,
                                        const RemoteUrls& remotes, const GitEnv& env) {
    SyncOutcome outcome;
    // The stanza-derived branch_settings may be unset, and default_branch gets it as it is.
    outcome.branch = default_branch(checkout, env, remotes.branch_settings);
    const std::string& branch = outcome.branch;
    const auto remote = remote_with_url(remotes, url);
    // A fetch leaves the checkout's branches alone unless a fetch refspec of the remote says otherwise:
    // then the branch's commit is read before the fetch, else after it together with the upstream's.
    const bool read_before_first = remote && fetch_may_write_branches(remotes, *remote);
    if (read_before_first) outcome.before = branch_commit(checkout, branch, env);

    std::string upstream_ref;
    // The repository and the branch come from configuration and from what a remote advertises: after
    // "--" neither can be read as an option (one such as --upload-pack runs a command).
    std::vector<std::string> fetch = {
        "fetch", "--quiet", "--no-tags", "--no-prune", "--no-recurse-submodules", "--"};
    if (remote) {
        // A configured remote is fetched by name with a plain branch. The upstream ref is then
        // that remote's tracking ref, which git updates when fetching a branch through a
        // configured remote.
        fetch.push_back(*remote);
        fetch.push_back(branch);
        upstream_ref = fmt::format("refs/remotes/{}/{}", *remote, branch);
    } else {
        // With no matching remote, the URL is fetched directly and forced into a ref under
        // refs/velto/upstream/.
        upstream_ref = fmt::format("refs/velto/upstream/{}", branch);
        fetch.emplace_back(url);
        // The upstream ref is this program's own scratch ref: a rewritten upstream branch replaces it.
        fetch.push_back(fmt::format("+refs/heads/{}:{}", branch, upstream_ref));
    }
    if (auto fetched = run_git_retrying(checkout, fetch, without_auto_maintenance(env)); !fetched) {
        // The error names the remote, or the masked URL, so credentials appear neither in the
        // context nor in the messages.
        const std::string source = remote ? *remote : mask_url_credentials(url);
        return std::unexpected(mask_credentials_in(std::move(fetched.error()), url)
                                   .context(fmt::format("fetching {} from {}", branch, source)));
    }

    const std::string local_ref = fmt::format("refs/heads/{}", branch);
    // Both commits are read in one call. A ref that does not exist is inserted as an empty string
    // by operator[], so before and upstream are empty rather than missing.
    auto commits = ref_commits(checkout, {local_ref, upstream_ref}, env);
    if (!read_before_first) outcome.before = commits[local_ref];
    outcome.upstream = commits[upstream_ref];
    // With --left-right --count, A...B prints the commits only in A and then those only in B:
    // output "2 5" means 2 ahead and 5 behind. If either ref is missing, git fails and both counts
    // stay 0.
    if (auto out = run_git(
            checkout,
            {"rev-list", "--left-right", "--count", fmt::format("refs/heads/{}...{}", branch, upstream_ref)},
            env)) {
        const auto pieces = text::split_white_space(*out);
        outcome.ahead = parse_count(pieces, 0);
        outcome.behind = parse_count(pieces, 1);
    }
    // after starts equal to before, so every early return below reports nothing moved.
    outcome.after = outcome.before;

    // With nothing to take, or no upstream commit to move to, the counts alone are reported.
    if (outcome.behind == 0 || outcome.upstream.empty()) return outcome;

    const auto worktree = worktree_with_branch(checkout, branch, env);
    // No worktree holds the branch, so the ref can be moved without touching any files.
    if (!worktree) {
        // A diverged branch is never moved here. It is returned unchanged and shows as DIVERGED.
        if (outcome.ahead == 0) {
            // update-ref with the old value refuses if the branch moved since it was read, and
            // that refusal becomes the error.
            auto moved = run_git(
                checkout,
                {"update-ref", fmt::format("refs/heads/{}", branch), outcome.upstream, outcome.before}, env);
            if (!moved)
                return std::unexpected(std::move(moved.error()).context(fmt::format("advancing {}", branch)));
            // The branch is read again rather than assumed to equal the upstream commit.
            outcome.after = branch_commit(checkout, branch, env);
        }
        return outcome;
    }

    outcome.worktree = *worktree;
    // The merge runs inside the worktree, so its index and files move along with the branch.
    // --ff-only makes a diverged branch fail here too.
    auto merged = run_git(*worktree, {"merge", "--ff-only", "--quiet", outcome.upstream}, env);
    if (merged) {
        outcome.after = branch_commit(checkout, branch, env);
    } else {
        // A failed fast-forward is a Refusal in a successful result, not an error. Its detail is
        // what branch_status_line shows after BEHIND, even for a branch that is also ahead.
        outcome.blocked =
            Refusal{fmt::format("{} could not fast-forward: {}", worktree->string(), merged.error().render()),
                    fmt::format("fetched; you are {} behind — commit or stash, then retry", outcome.behind)};
    }
    return outcome;
}

std::string branch_status_line(const SyncOutcome& outcome) {
    // Checks run in order of precedence: blocked first, then diverged, ahead, and moved.
    if (outcome.blocked) return fmt::format("BEHIND {} — {}", outcome.behind, outcome.blocked->detail);
    if (outcome.ahead != 0 && outcome.behind != 0) {
        return fmt::format("DIVERGED {} ahead, {} behind — yours to merge", outcome.ahead, outcome.behind);
    }
    if (outcome.ahead != 0) return fmt::format("ahead {} — push it yourself", outcome.ahead);
    // Being behind without having moved, for example when no upstream commit was readable, falls
    // through to "up to date". Moved commits are shown as their first 8 characters each.
    if (outcome.behind != 0 && outcome.before != outcome.after) {
        return fmt::format("{}..{}", outcome.before.substr(0, 8), outcome.after.substr(0, 8));
    }
    return "up to date";
}

std::optional<fs::path> worktree_with_branch(const fs::path& checkout, std::string_view branch,
                                             const GitEnv& env) {
    // The porcelain format is a block per worktree: a "worktree <path>" line followed by lines
    // such as "branch refs/heads/<name>".
    auto out = run_git(checkout, {"worktree", "list", "--porcelain"}, env);
    if (!out) return std::nullopt;
    const std::string wanted = fmt::format("refs/heads/{}", branch);
    std::optional<fs::path> current;
    for (const auto& raw : text::split(*out, '\n')) {
        std::string_view line = raw;
        if (text::starts_with(line, "worktree ")) {
            // This remembers the path of the block being read, so a branch line can be tied to its
            // worktree.
            current = fs::path(std::string(text::trim(line.substr(9))));
        } else if (text::starts_with(line, "branch ") && text::trim(line.substr(7)) == wanted) {
            // A branch line appearing before any worktree line returns the still-empty current
            // path, which is none.
            return current;
        }
    }
    return std::nullopt;
}

namespace {

// The remote the repository's stanza names, trimmed; none without a configuration, a stanza or a value.
std::optional<std::string> configured_remote(const workspace::Operator* config, std::string_view name) {
    // Without a configuration, a stanza for the name, or a non-blank remote, this yields none and
    // the caller falls back to the origin URL.
    if (config == nullptr) return std::nullopt;
    auto it = config->repos.find(std::string(name));
    if (it == config->repos.end()) return std::nullopt;
    const std::string_view remote = text::trim(it->second.remote);
    if (remote.empty()) return std::nullopt;
    return std::string(remote);
}

}  // namespace

std::optional<std::string> repo_remote_url(const workspace::Workspace& workspace, std::string_view name,
                                           const workspace::Operator* config, const GitEnv& env) {
    // The stanza's remote takes precedence; the checkout is consulted only without one.
    if (auto remote = configured_remote(config, name)) return remote;
    auto checkout = workspace::repo_checkout_path(workspace, name);
    if (!checkout) return std::nullopt;
    // origin_url asks the registered checkout itself.
    return origin_url(*checkout, env);
}

std::optional<std::string> repo_remote_url(const workspace::Operator* config, std::string_view name,
                                           const RemoteUrls& remotes) {
    // Same precedence, with the origin taken from remote URLs already read.
    if (auto remote = configured_remote(config, name)) return remote;
    return origin_url_among(remotes);
}

}  // namespace velto::git
