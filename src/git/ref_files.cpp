#include "git/ref_files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace velto::git {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_hex(char c) {
    return is_lower_hex(c) || (c >= 'A' && c <= 'F');
}

// Nothing at the path (an error other than "no such file" counts as something).
bool nothing_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The work tree's .git directory, when refs are kept there as files: not a .git file, no reftable, not a
// work tree that shares another repository's refs.
std::optional<fs::path> plain_git_dir(const fs::path& work_tree) {
    const fs::path dot_git = work_tree / ".git";
    struct stat info {};
    if (::lstat(dot_git.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if (!nothing_at(dot_git / "reftable") || !nothing_at(dot_git / "commondir")) return std::nullopt;
    return dot_git;
}

// A ref name whose parts stay inside the git directory: no empty, "." or ".." part, none starting with
// ".", no control character, blank or backslash.
bool is_safe_ref_path(std::string_view ref) {
    if (ref.empty()) return false;
    for (const auto& part : text::split(ref, '/'))
        if (part.empty() || part.front() == '.') return false;
    for (char c : ref)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return false;
    return true;
}

// Whether any of the ref names has a loose file (or anything else at its path) or a packed-refs line; none
// when that cannot be told.
std::optional<bool> any_ref_present(const fs::path& dot_git, std::span<const std::string> refs) {
    for (const auto& ref : refs) {
        if (!is_safe_ref_path(ref)) return std::nullopt;
        if (!nothing_at(dot_git / ref)) return true;
    }
    auto packed = files::read_file_if_exists(dot_git / "packed-refs");
    if (!packed) return std::nullopt;
    if (!*packed) return false;
    // "<object> <ref>" per line, after a "# pack-refs with:" header; "^<object>" lines peel the tag above.
    for (std::string_view line : text::split(**packed, '\n')) {
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        auto blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(blank + 1);
        for (const auto& ref : refs)
            if (name == ref) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> object_name_in_ref_file(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() != 40 && text.size() != 64) return std::nullopt;
    for (char c : text)
        if (!is_lower_hex(c)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> head_commit_from_files(const fs::path& work_tree) {
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return std::nullopt;
    auto head = files::read_file(*dot_git / "HEAD");
    if (!head) return std::nullopt;
    std::string_view text = *head;
    constexpr std::string_view symbolic = "ref: ";
    if (!text::starts_with(text, symbolic)) return object_name_in_ref_file(text);

    std::string_view ref = text.substr(symbolic.size());
    if (!ref.empty() && ref.back() == '\n') ref.remove_suffix(1);
    constexpr std::string_view heads = "refs/heads/";
    if (!text::starts_with(ref, heads) || !is_safe_ref_path(ref.substr(heads.size()))) return std::nullopt;
    const fs::path loose = *dot_git / std::string(ref);
    struct stat info {};
    if (::lstat(loose.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto commit = files::read_file(loose);
    if (!commit) return std::nullopt;
    return object_name_in_ref_file(*commit);
}

bool ref_surely_absent(const fs::path& work_tree, std::string_view refname) {
    if (!text::starts_with(refname, "refs/")) return false;
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return false;
    const std::array<std::string, 1> refs = {std::string(refname)};
    return any_ref_present(*dot_git, refs) == std::optional(false);
}

bool short_name_surely_unresolved(const fs::path& work_tree, std::string_view name) {
    // Letters, digits, "-", "_", "." and "/" only, so no revision syntax ("@", "^", "~", ":" ...); not all
    // hexadecimal (an object name's prefix) and not ending like `git describe` output ("-g" and hex).
    if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/') return false;
    if (text::ends_with(name, ".lock") || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '/';
        if (!plain) return false;
    }
    bool all_hex = true;
    for (char c : name) all_hex = all_hex && is_hex(c);
    if (all_hex) return false;
    if (auto dash_g = name.rfind("-g"); dash_g != std::string_view::npos && dash_g + 2 < name.size()) {
        bool tail_hex = true;
        for (char c : name.substr(dash_g + 2)) tail_hex = tail_hex && is_hex(c);
        if (tail_hex) return false;
    }
    if (name == "HEAD" || name.find("HEAD") != std::string_view::npos) return false;

    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return false;
    const std::array<std::string, 6> refs = {
        std::string(name),
        fmt::format("refs/{}", name),
        fmt::format("refs/tags/{}", name),
        fmt::format("refs/heads/{}", name),
        fmt::format("refs/remotes/{}", name),
        fmt::format("refs/remotes/{}/HEAD", name),
    };
    return any_ref_present(*dot_git, refs) == std::optional(false);
}

}  // namespace velto::git
