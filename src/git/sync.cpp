#include "git/sync.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "git/default_branch.h"
#include "git/forge.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::git {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The configured remote whose URL is the given one, from `git config --get-regexp`.
std::optional<std::string> remote_with_url(const fs::path& checkout, std::string_view url,
                                           const GitEnv& env) {
    auto out = run_git(checkout, {"config", "--get-regexp", "^remote\\..*\\.url$"}, env);
    if (!out) return std::nullopt;
    const std::string_view wanted = text::trim(url);
    for (const auto& raw : text::split(*out, '\n')) {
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
        return std::string(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
    }
    return std::nullopt;
}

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
    if (masked == url) return error;
    for (auto& message : error.chain) {
        for (std::size_t at = message.find(url); at != std::string::npos;
             at = message.find(url, at + masked.size())) {
            message.replace(at, url.size(), masked);
        }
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

}  // namespace

Result<SyncOutcome> sync_default_branch(const fs::path& checkout, std::string_view url, const GitEnv& env) {
    SyncOutcome outcome;
    outcome.branch = default_branch(checkout, env);
    const std::string& branch = outcome.branch;
    outcome.before = branch_commit(checkout, branch, env);

    const auto remote = remote_with_url(checkout, url, env);
    std::string upstream_ref;
    // The repository and the branch come from configuration and from what a remote advertises: after
    // "--" neither can be read as an option (one such as --upload-pack runs a command).
    std::vector<std::string> fetch = {
        "fetch", "--quiet", "--no-tags", "--no-prune", "--no-recurse-submodules", "--"};
    if (remote) {
        fetch.push_back(*remote);
        fetch.push_back(branch);
        upstream_ref = fmt::format("refs/remotes/{}/{}", *remote, branch);
    } else {
        upstream_ref = fmt::format("refs/velto/upstream/{}", branch);
        fetch.emplace_back(url);
        // The upstream ref is this program's own scratch ref: a rewritten upstream branch replaces it.
        fetch.push_back(fmt::format("+refs/heads/{}:{}", branch, upstream_ref));
    }
    if (auto fetched = run_git_retrying(checkout, fetch, env); !fetched) {
        const std::string source = remote ? *remote : mask_url_credentials(url);
        return std::unexpected(mask_credentials_in(std::move(fetched.error()), url)
                                   .context(fmt::format("fetching {} from {}", branch, source)));
    }

    if (auto out = run_git(checkout, {"rev-parse", "--verify", "--quiet", upstream_ref}, env)) {
        outcome.upstream = std::string(text::trim(*out));
    }
    if (auto out = run_git(
            checkout,
            {"rev-list", "--left-right", "--count", fmt::format("refs/heads/{}...{}", branch, upstream_ref)},
            env)) {
        const auto pieces = text::split_white_space(*out);
        outcome.ahead = parse_count(pieces, 0);
        outcome.behind = parse_count(pieces, 1);
    }
    outcome.after = outcome.before;

    if (outcome.behind == 0 || outcome.upstream.empty()) return outcome;

    const auto worktree = worktree_with_branch(checkout, branch, env);
    if (!worktree) {
        if (outcome.ahead == 0) {
            auto moved = run_git(
                checkout,
                {"update-ref", fmt::format("refs/heads/{}", branch), outcome.upstream, outcome.before}, env);
            if (!moved)
                return std::unexpected(std::move(moved.error()).context(fmt::format("advancing {}", branch)));
            outcome.after = branch_commit(checkout, branch, env);
        }
        return outcome;
    }

    outcome.worktree = *worktree;
    auto merged = run_git(*worktree, {"merge", "--ff-only", "--quiet", outcome.upstream}, env);
    if (merged) {
        outcome.after = branch_commit(checkout, branch, env);
    } else {
        outcome.blocked =
            Refusal{fmt::format("{} could not fast-forward: {}", worktree->string(), merged.error().render()),
                    fmt::format("fetched; you are {} behind — commit or stash, then retry", outcome.behind)};
    }
    return outcome;
}

std::string branch_status_line(const SyncOutcome& outcome) {
    if (outcome.blocked) return fmt::format("BEHIND {} — {}", outcome.behind, outcome.blocked->detail);
    if (outcome.ahead != 0 && outcome.behind != 0) {
        return fmt::format("DIVERGED {} ahead, {} behind — yours to merge", outcome.ahead, outcome.behind);
    }
    if (outcome.ahead != 0) return fmt::format("ahead {} — push it yourself", outcome.ahead);
    if (outcome.behind != 0 && outcome.before != outcome.after) {
        return fmt::format("{}..{}", outcome.before.substr(0, 8), outcome.after.substr(0, 8));
    }
    return "up to date";
}

std::optional<fs::path> worktree_with_branch(const fs::path& checkout, std::string_view branch,
                                             const GitEnv& env) {
    auto out = run_git(checkout, {"worktree", "list", "--porcelain"}, env);
    if (!out) return std::nullopt;
    const std::string wanted = fmt::format("refs/heads/{}", branch);
    std::optional<fs::path> current;
    for (const auto& raw : text::split(*out, '\n')) {
        std::string_view line = raw;
        if (text::starts_with(line, "worktree ")) {
            current = fs::path(std::string(text::trim(line.substr(9))));
        } else if (text::starts_with(line, "branch ") && text::trim(line.substr(7)) == wanted) {
            return current;
        }
    }
    return std::nullopt;
}

std::optional<std::string> repo_remote_url(const workspace::Workspace& workspace, std::string_view name,
                                           const workspace::Operator* config, const GitEnv& env) {
    if (config != nullptr) {
        if (auto it = config->repos.find(std::string(name)); it != config->repos.end()) {
            const std::string_view remote = text::trim(it->second.remote);
            if (!remote.empty()) return std::string(remote);
        }
    }
    auto checkout = workspace::repo_checkout_path(workspace, name);
    if (!checkout) return std::nullopt;
    return origin_url(*checkout, env);
}

}  // namespace velto::git
