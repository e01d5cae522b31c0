#include "git/ref_files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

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

// The text of a file of the repository, read as a plain file without following a link or waiting on a FIFO
// (bounded in size); none when it is missing or not such a file.
std::optional<std::string> plain_text(const fs::path& path) {
    auto text = files::read_plain_file(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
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

// The refs packed-refs lists, with their object names; an empty list when there is no such file, none
// when it cannot be read or a line is not of the plain form. "<object> <ref>" per line, after a
// "# pack-refs with:" header; "^<object>" lines peel the tag above.
std::optional<std::vector<std::pair<std::string, std::string>>> packed_refs(const fs::path& dot_git) {
    auto packed = files::read_plain_file(dot_git / "packed-refs");
    if (!packed) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> refs;
    if (!*packed) return refs;
    for (std::string_view line : text::split(**packed, '\n')) {
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        auto blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        refs.emplace_back(std::string(line.substr(blank + 1)), std::string(line.substr(0, blank)));
    }
    return refs;
}

// The object name in a loose ref file of its own (a regular file, not a link); none for anything else.
std::optional<std::string> loose_ref_object(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto text = plain_text(file);
    if (!text) return std::nullopt;
    return object_name_in_ref_file(*text);
}

// Whether any of the ref names has a loose file (or anything else at its path) or a packed-refs line; none
// when that cannot be told.
std::optional<bool> any_ref_present(const fs::path& dot_git, std::span<const std::string> refs) {
    for (const auto& ref : refs) {
        if (!is_safe_ref_path(ref)) return std::nullopt;
        if (!nothing_at(dot_git / ref)) return true;
    }
    auto packed = packed_refs(dot_git);
    if (!packed) return std::nullopt;
    for (const auto& [name, object] : *packed)
        for (const auto& ref : refs)
            if (name == ref) return true;
    return false;
}

// Whether the object is a loose object of the repository (for another answer git must look in its packs).
bool loose_object(const fs::path& dot_git, std::string_view name) {
    struct stat info {};
    const fs::path file = dot_git / "objects" / std::string(name.substr(0, 2)) / std::string(name.substr(2));
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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
    auto head = plain_text(*dot_git / "HEAD");
    if (!head) return std::nullopt;
    std::string_view text = *head;
    constexpr std::string_view symbolic = "ref: ";
    if (!text::starts_with(text, symbolic)) return object_name_in_ref_file(text);

    std::string_view ref = text.substr(symbolic.size());
    if (!ref.empty() && ref.back() == '\n') ref.remove_suffix(1);
    constexpr std::string_view heads = "refs/heads/";
    if (!text::starts_with(ref, heads) || !is_safe_ref_path(ref.substr(heads.size()))) return std::nullopt;
    return loose_ref_object(*dot_git / std::string(ref));
}

std::optional<std::string> parent_of_next_commit(const fs::path& work_tree) {
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git || !nothing_at(*dot_git / "MERGE_HEAD")) return std::nullopt;
    return head_commit_from_files(work_tree);
}

std::optional<std::string> commit_made_on(const fs::path& work_tree, std::string_view parent) {
    if (!object_name_in_ref_file(parent)) return std::nullopt;
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return std::nullopt;
    auto log = plain_text(*dot_git / "logs" / "HEAD");
    if (!log || !text::ends_with(*log, "\n")) return std::nullopt;
    // The last whole line: "<old> <new> <name> <<email>> <time> <zone>\t<message>".
    std::string_view line = std::string_view(*log).substr(0, log->size() - 1);
    if (auto previous = line.rfind('\n'); previous != std::string_view::npos)
        line.remove_prefix(previous + 1);
    const std::size_t length = parent.size();
    if (line.size() <= 2 * length + 1 || line.substr(0, length) != parent || line[length] != ' ' ||
        line[2 * length + 1] != ' ')
        return std::nullopt;
    auto made = object_name_in_ref_file(line.substr(length + 1, length));
    auto tab = line.find('\t');
    if (!made || tab == std::string_view::npos || !text::starts_with(line.substr(tab + 1), "commit: "))
        return std::nullopt;
    if (head_commit_from_files(work_tree) != made) return std::nullopt;
    return made;
}

bool ref_surely_absent(const fs::path& work_tree, std::string_view refname) {
    if (!text::starts_with(refname, "refs/")) return false;
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return false;
    const std::array<std::string, 1> refs = {std::string(refname)};
    return any_ref_present(*dot_git, refs) == std::optional(false);
}

bool surely_no_commits(const fs::path& work_tree) {
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return false;
    auto head = plain_text(*dot_git / "HEAD");
    if (!head || !head->starts_with("ref: refs/heads/")) return false;
    auto packed = packed_refs(*dot_git);
    if (!packed || !packed->empty()) return false;
    std::error_code error;
    fs::recursive_directory_iterator entries(*dot_git / "refs", error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        struct stat info {};
        if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return !error;
}

std::optional<std::string> ref_object_from_files(const fs::path& work_tree, std::string_view refname) {
    if (!text::starts_with(refname, "refs/") || !is_safe_ref_path(refname)) return std::nullopt;
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return std::nullopt;
    // A loose file stands over a packed-refs line of the same name.
    const fs::path loose = *dot_git / std::string(refname);
    if (!nothing_at(loose)) return loose_ref_object(loose);
    auto packed = packed_refs(*dot_git);
    if (!packed) return std::nullopt;
    for (const auto& [name, object] : *packed)
        if (name == refname) return object_name_in_ref_file(object);
    return std::string();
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

std::optional<DefaultBranchRefs> default_branch_refs_from_files(const fs::path& work_tree,
                                                                std::span<const std::string_view> names) {
    auto dot_git = plain_git_dir(work_tree);
    if (!dot_git) return std::nullopt;
    DefaultBranchRefs found;

    // origin/HEAD is a symbolic ref, which git keeps only as a file of its own. Its short name is
    // "origin/<branch>" unless another ref git would read that name as exists.
    const fs::path origin_head = *dot_git / "refs" / "remotes" / "origin" / "HEAD";
    if (!nothing_at(origin_head)) {
        auto text = plain_text(origin_head);
        if (!text) return std::nullopt;
        std::string_view link = *text;
        constexpr std::string_view prefix = "ref: refs/remotes/origin/";
        if (!text::starts_with(link, prefix) || link.back() != '\n') return std::nullopt;
        std::string_view branch = link.substr(prefix.size(), link.size() - prefix.size() - 1);
        if (!is_safe_ref_path(branch) || branch == "HEAD" || text::ends_with(branch, "/HEAD"))
            return std::nullopt;
        const std::string short_name = fmt::format("origin/{}", branch);
        const std::array<std::string, 5> others = {
            short_name,
            fmt::format("refs/{}", short_name),
            fmt::format("refs/tags/{}", short_name),
            fmt::format("refs/heads/{}", short_name),
            fmt::format("refs/remotes/{}/HEAD", short_name),
        };
        if (any_ref_present(*dot_git, others) != std::optional(false)) return std::nullopt;
        found.origin_head = short_name;
        return found;
    }

    // The branches in order: the first that is surely there decides, once each before it is surely not.
    std::optional<std::vector<std::pair<std::string, std::string>>> packed;
    for (std::string_view name : names) {
        const std::string ref = fmt::format("refs/heads/{}", name);
        if (!is_safe_ref_path(ref)) return std::nullopt;
        std::optional<std::string> object;
        const fs::path loose = *dot_git / ref;
        if (!nothing_at(loose)) {
            object = loose_ref_object(loose);
            if (!object) return std::nullopt;
        } else {
            if (!packed) packed = packed_refs(*dot_git);
            if (!packed) return std::nullopt;
            for (const auto& [packed_ref, packed_object] : *packed)
                if (packed_ref == ref) object = packed_object;
            if (!object) continue;
            if (!object_name_in_ref_file(*object)) return std::nullopt;
        }
        // A ref to an object the repository lacks is one git passes over.
        if (!loose_object(*dot_git, *object)) return std::nullopt;
        found.first_present = std::string(name);
        return found;
    }
    return found;
}

}  // namespace velto::git
