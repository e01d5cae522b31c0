#pragma once
// What a repository's own files say about its refs, where git keeps them plainly (a .git directory with
// loose refs and packed-refs), so that a caller need not start git for the plain answers. Every question
// answers "unsure" for any other layout (a .git file, refs in the reftable format), and then only git can
// answer. Each file is read as a plain file only: a link, a FIFO or a device there is "unsure", never
// followed or waited on.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::git {

// The object name in the text of a ref file: 40 or 64 lowercase hexadecimal digits, then a line feed or
// nothing; none for anything else (a symbolic ref, a short or odd name).
std::optional<std::string> object_name_in_ref_file(std::string_view text);

// The commit HEAD names in the work tree's repository: HEAD detached at a commit, or
// "ref: refs/heads/<name>" with that ref a loose file of its own. None in every other case (a packed or
// symbolic branch, a branch not yet born, anything unreadable).
std::optional<std::string> head_commit_from_files(const std::filesystem::path& work_tree);

// The commit HEAD names, when the files also show that a plain `git commit` made now would take it as its
// only parent: no merge is in progress (no MERGE_HEAD). None when that cannot be told.
std::optional<std::string> parent_of_next_commit(const std::filesystem::path& work_tree);

// The commit HEAD names, when the last line of HEAD's reflog shows it made by a plain `git commit`
// ("commit: <subject>") on top of `parent`. None when the files show anything else (another kind of entry,
// another parent, HEAD moved on since) or cannot tell (no reflog, a last line cut short).
std::optional<std::string> commit_made_on(const std::filesystem::path& work_tree, std::string_view parent);

// True only when the files show that the full ref name (such as "refs/remotes/origin/velto") names no
// ref: no loose file and no packed-refs line for it. False when it exists or when that cannot be told.
bool ref_surely_absent(const std::filesystem::path& work_tree, std::string_view refname);

// True only when the files show a repository that has no commit yet: HEAD names a branch, and no ref
// exists at all (no file under refs/, no line in packed-refs). False when a ref exists or that cannot be
// told.
bool surely_no_commits(const std::filesystem::path& work_tree);

// What the files say the full ref name (such as "refs/remotes/origin/velto") holds: its object name, or an
// empty text when the files show no such ref (no loose file, no packed-refs line). None when that cannot be
// told: a symbolic or odd ref, a layout only git reads.
std::optional<std::string> ref_object_from_files(const std::filesystem::path& work_tree,
                                                 std::string_view refname);

// True only when the files show that `git rev-parse --verify` of the short name (such as "velto") finds
// nothing: the name is a plain one that git could read only as a ref, and none of the refs git would try
// for it (the name itself, refs/, refs/tags/, refs/heads/, refs/remotes/ and refs/remotes/<name>/HEAD)
// exists. False when one may exist, or for a name git could read otherwise.
bool short_name_surely_unresolved(const std::filesystem::path& work_tree, std::string_view name);

// What the files say of the refs a default branch is found by: the short name of the branch
// refs/remotes/origin/HEAD names (as `%(symref:short)` gives it, "origin/main"), else the first of `names`
// whose refs/heads/<name> is a ref to an object the repository holds. An empty answer: neither. None when
// the files cannot tell all that git would (origin/HEAD not a plain link to a branch of origin, a short
// name that another ref would make ambiguous, a branch kept otherwise than as an object name, its object
// not a loose one).
struct DefaultBranchRefs {
    std::optional<std::string> origin_head;
    std::optional<std::string> first_present;
};
std::optional<DefaultBranchRefs> default_branch_refs_from_files(const std::filesystem::path& work_tree,
                                                                std::span<const std::string_view> names);

}  // namespace velto::git
