#include "git/default_branch.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::git {

namespace {

struct BranchCache {
    std::mutex mutex;
    std::map<std::string, std::string> branches;
};

BranchCache& default_branch_cache() {
    static BranchCache cache;
    return cache;
}

// Trimmed output of a git command that succeeded with something to say.
std::optional<std::string> answer(const fs::path& checkout, const std::vector<std::string>& args,
                                  const GitEnv& env) {
    auto out = run_git(checkout, args, env);
    if (!out) return std::nullopt;
    std::string trimmed(text::trim(*out));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string default_branch_cache_key(const fs::path& checkout) {
    std::string key;
    bool first = true;
    for (const auto& part : checkout) {
        const std::string piece = part.string();
        if (piece.empty() || piece == ".") continue;
        if (piece == "/") {
            key.assign(1, '/');
            first = true;
            continue;
        }
        if (!first) key += '/';
        key += piece;
        first = false;
    }
    if (key.empty() && !checkout.empty()) key.assign(1, '.');
    return key;
}

std::string discover_default_branch(const fs::path& checkout, const GitEnv& env) {
    if (auto name = answer(checkout, {"config", "--local", "--get", "velto.defaultBranch"}, env))
        return *name;
    if (auto name = answer(checkout, {"config", "--local", "--get", "ornel.defaultBranch"}, env))
        return *name;
    if (auto name =
            answer(checkout, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}, env)) {
        constexpr std::string_view prefix = "origin/";
        if (name->size() > prefix.size() && text::starts_with(*name, prefix))
            return name->substr(prefix.size());
    }
    for (const char* candidate : {"main", "master", "trunk", "develop"}) {
        if (run_git(checkout, {"show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", candidate)},
                    env)) {
            return candidate;
        }
    }
    if (auto name = answer(checkout, {"symbolic-ref", "--quiet", "--short", "HEAD"}, env)) return *name;
    return "main";
}

std::string default_branch(const fs::path& checkout, const GitEnv& env) {
    auto& cache = default_branch_cache();
    const std::string key = default_branch_cache_key(checkout);
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.branches.find(key); it != cache.branches.end()) return it->second;
    }
    std::string name = discover_default_branch(checkout, env);
    {
        std::lock_guard lock(cache.mutex);
        cache.branches[key] = name;
    }
    return name;
}

Status record_default_branch(const fs::path& checkout, std::string_view branch, const GitEnv& env) {
    auto out = run_git(checkout, {"config", "--local", "velto.defaultBranch", std::string(branch)}, env);
    if (!out) {
        return std::unexpected(
            std::move(out.error())
                .context(fmt::format("recording the default branch of {}", checkout.string())));
    }
    return {};
}

Result<fs::path> git_common_dir(const fs::path& checkout, const GitEnv& env) {
    auto out = TRY(run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, env));
    return fs::path(std::string(text::trim(out)));
}

std::optional<std::string> origin_url(const fs::path& checkout, const GitEnv& env) {
    return answer(checkout, {"config", "--get", "remote.origin.url"}, env);
}

std::string branch_commit(const fs::path& checkout, std::string_view branch, const GitEnv& env) {
    auto out =
        run_git(checkout, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)}, env);
    if (!out) return {};
    return std::string(text::trim(*out));
}

}  // namespace velto::git
