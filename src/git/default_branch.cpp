#include "git/default_branch.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "git/config_listing.h"
#include "git/ref_files.h"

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

std::optional<std::string> pinned_default_branch(std::string_view config_listing) {
    // `--get` would answer with a key's last value, so the last entry of each key counts.
    std::optional<std::string> velto;
    std::optional<std::string> ornel;
    for (const auto& [key, value] : config_entries(config_listing)) {
        if (key == "velto.defaultbranch")
            velto = std::string(text::trim(value.value_or("")));
        else if (key == "ornel.defaultbranch")
            ornel = std::string(text::trim(value.value_or("")));
    }
    if (velto && !velto->empty()) return velto;
    if (ornel && !ornel->empty()) return ornel;
    return std::nullopt;
}

namespace {

constexpr std::string_view kOriginHead = "refs/remotes/origin/HEAD";
constexpr std::array<std::string_view, 4> kUsualNames = {"main", "master", "trunk", "develop"};

// The branch a short name of origin/HEAD's target stands for ("origin/main": main); none for a target
// outside origin.
std::optional<std::string> origin_branch(std::string_view short_name) {
    constexpr std::string_view prefix = "origin/";
    if (short_name.size() > prefix.size() && text::starts_with(short_name, prefix))
        return std::string(short_name.substr(prefix.size()));
    return std::nullopt;
}

// Whether refs/remotes/origin/HEAD may be a symbolic ref whose target is gone (for-each-ref leaves such a
// ref out). git keeps a symbolic ref as a file of its own under the git directory, never in packed-refs, so
// in a plain checkout (its own .git directory, refs kept as files) without that file there is none.
bool origin_head_may_dangle(const fs::path& checkout) {
    const fs::path dot_git = checkout / ".git";
    struct stat info {};
    if (::lstat(dot_git.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
    if (::lstat((dot_git / "commondir").c_str(), &info) == 0 || errno != ENOENT) return true;
    if (::lstat((dot_git / "reftable").c_str(), &info) == 0 || errno != ENOENT) return true;
    if (::lstat((dot_git / "refs").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
    return ::lstat((dot_git / "refs" / "remotes" / "origin" / "HEAD").c_str(), &info) == 0 || errno != ENOENT;
}

// origin/HEAD's target and the first of the usual names that is a branch, as git lists them.
DefaultBranchRefs default_branch_refs_from_git(const fs::path& checkout, const GitEnv& env) {
    std::vector<std::string> args = {"for-each-ref", "--format=%(refname)%00%(symref:short)",
                                     std::string(kOriginHead)};
    for (auto name : kUsualNames) args.push_back(fmt::format("refs/heads/{}", name));
    DefaultBranchRefs refs;
    std::set<std::string, std::less<>> present;
    if (auto listed = run_git(checkout, args, env)) {
        for (std::string_view line : text::split(*listed, '\n')) {
            std::size_t split = line.find('\0');
            if (split == std::string_view::npos) continue;
            std::string_view ref = line.substr(0, split);
            std::string_view target = text::trim(line.substr(split + 1));
            if (ref == kOriginHead) {
                if (!target.empty()) refs.origin_head = std::string(target);
            } else {
                present.emplace(ref);
            }
        }
    }
    if (!refs.origin_head && origin_head_may_dangle(checkout))
        refs.origin_head =
            answer(checkout, {"symbolic-ref", "--quiet", "--short", std::string(kOriginHead)}, env);
    for (auto candidate : kUsualNames) {
        if (present.contains(fmt::format("refs/heads/{}", candidate))) {
            refs.first_present = std::string(candidate);
            break;
        }
    }
    return refs;
}

}  // namespace

std::string discover_default_branch(const fs::path& checkout, const GitEnv& env,
                                    const std::optional<std::string>& branch_settings) {
    // Both settings in one read, unless the caller has read them.
    std::optional<std::string> listing = branch_settings;
    if (!listing) {
        if (auto read =
                run_git(checkout,
                        {"config", "--local", "-z", "--get-regexp", "^(velto|ornel)\\.defaultbranch$"}, env))
            listing = std::move(*read);
    }
    if (listing)
        if (auto name = pinned_default_branch(*listing)) return *name;

    // origin/HEAD and the usual names from the repository's files where they tell it plainly, else in one
    // look at the refs.
    auto refs = default_branch_refs_from_files(checkout, kUsualNames);
    if (!refs) refs = default_branch_refs_from_git(checkout, env);
    if (refs->origin_head)
        if (auto name = origin_branch(*refs->origin_head)) return *name;
    if (refs->first_present) return *refs->first_present;
    if (auto name = answer(checkout, {"symbolic-ref", "--quiet", "--short", "HEAD"}, env)) return *name;
    return "main";
}

std::string default_branch(const fs::path& checkout, const GitEnv& env,
                           const std::optional<std::string>& branch_settings) {
    auto& cache = default_branch_cache();
    const std::string key = default_branch_cache_key(checkout);
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.branches.find(key); it != cache.branches.end()) return it->second;
    }
    std::string name = discover_default_branch(checkout, env, branch_settings);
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
    return absolute_path_answer(out);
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
