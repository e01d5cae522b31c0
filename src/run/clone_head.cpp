/*
 * Reads the commit a clone's HEAD names straight from its .git files, so no git need start.
 * clone_head_from_files lstats .git and gives up on reftable or commondir, then reads HEAD: a
 * detached name goes to object_name_in_ref_file, while a symbolic one must pass
 * is_plain_branch_ref and name a regular loose file, checked the same way. Anything else gives
 * none, leaving git to answer.
 */
#include "run/clone_head.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"

namespace velto::run {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A branch name that stays inside refs/heads: no empty, "." or ".." component, nothing that git would not
// take as a branch name's file.
bool is_plain_branch_ref(std::string_view ref) {
    constexpr std::string_view prefix = "refs/heads/";
    // The bare prefix "refs/heads/" names no branch.
    if (!text::starts_with(ref, prefix) || ref.size() == prefix.size()) return false;
    for (const auto& part : text::split(ref.substr(prefix.size()), '/'))
        if (part.empty() || part == "." || part == ".." || part.front() == '.') return false;
    for (char c : ref)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return false;
    return true;
}

}  // namespace

std::optional<std::string> object_name_in_ref_file(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // 40 hex digits is a SHA-1 name, 64 a SHA-256 one; a 41-character text ending in a line feed
    // trims to 40.
    if (text.size() != 40 && text.size() != 64) return std::nullopt;
    for (char c : text)
        if (!is_lower_hex(c)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> clone_head_from_files(const fs::path& clone) {
    const fs::path dot_git = clone / ".git";
    struct stat info {};
    if (::lstat(dot_git.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    // Refs kept in the reftable format, or a work tree of another repository: git alone reads those.
    if (::lstat((dot_git / "reftable").c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
    // An lstat failing other than with ENOENT also gives none, so a .git that cannot be looked
    // into never passes.
    if (::lstat((dot_git / "commondir").c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;

    auto head = files::read_file(dot_git / "HEAD");
    if (!head) return std::nullopt;
    std::string_view text = *head;
    constexpr std::string_view symbolic = "ref: ";
    if (!text::starts_with(text, symbolic)) return object_name_in_ref_file(text);

    std::string_view ref = text.substr(symbolic.size());
    if (!ref.empty() && ref.back() == '\n') ref.remove_suffix(1);
    if (!is_plain_branch_ref(ref)) return std::nullopt;
    const fs::path loose = dot_git / std::string(ref);
    // lstat, not stat, so a link at the ref's path gives none; a packed branch has no file here
    // and gives none too.
    if (::lstat(loose.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto commit = files::read_file(loose);
    if (!commit) return std::nullopt;
    return object_name_in_ref_file(*commit);
}

}  // namespace velto::run
