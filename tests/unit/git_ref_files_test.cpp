/*
 * Checks readers that answer questions about refs from a repository's files alone, and compares
 * their answers with what git itself says in GitSandbox repositories. Each reader either gives
 * git's own answer or declines, with nullopt or, for the yes/no questions, false, when the layout
 * is one it does not read: a linked worktree's .git file, a reftable directory, symbolic refs it
 * does not follow, names with revision syntax, or paths that leave refs/. The tests therefore
 * check every answer the files give against git's, and check that each case expected to decline
 * does decline.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "git/ref_files.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::git {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::write_text;

TEST(RefFiles, ObjectNamesInRefFiles) {
    const std::string sha1(40, 'a');
    // A SHA-256 name: 64 lowercase hex digits.
    const std::string sha256 = std::string(63, '0') + "f";
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // Accepted: exactly 40 or 64 lowercase hex digits, followed by at most one newline. Any other
    // byte, length or spacing gives nullopt.
    const std::vector<Case> cases = {
        {sha1 + "\n", sha1},
        {sha1, sha1},
        {sha256 + "\n", sha256},
        {std::string(40, 'A') + "\n", std::nullopt},  // git writes lowercase only
        {std::string(39, 'a') + "\n", std::nullopt},
        {std::string(41, 'a') + "\n", std::nullopt},
        {sha1 + "\n\n", std::nullopt},
        {sha1 + " \n", std::nullopt},
        {" " + sha1, std::nullopt},
        {"ref: refs/heads/main\n", std::nullopt},
        {std::string(39, 'a') + "g\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(object_name_in_ref_file(c.text), c.name) << c.text;
}

// The answer from the files is git's own answer, or none; never another commit.
TEST(RefFiles, AgreesWithGitOrLeavesTheQuestionToIt) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    const std::string first = sandbox.rev(repo, "HEAD");
    const std::string second = sandbox.commit_file(repo, "two.txt", "two\n");

    struct Case {
        std::string what;
        std::function<void()> make;
        bool readable;  // whether the files answer (else none)
    };
    // The cases run in order on one repository, and each builds on what the ones before left: the
    // packed case checks out the velto made two cases earlier.
    const std::vector<Case> cases = {
        {"a branch kept as a file of its own", [] {}, true},
        {"a new branch checked out from an older commit",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "-B", "velto", first});
         },
         true},
        {"HEAD detached at a commit",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "--detach", second});
         },
         true},
        {"the branch packed into packed-refs",
         [&] {
             sandbox.git(repo, {"checkout", "-q", "velto"});
             // --prune removes the loose files, so velto lives only in packed-refs.
             sandbox.git(repo, {"pack-refs", "--all", "--prune"});
         },
         false},
        {"a branch not yet born",
         [&] {
             // An orphan branch has no ref yet, so HEAD names a file that does not exist.
             sandbox.git(repo, {"checkout", "-q", "--orphan", "unborn"});
         },
         false},
        {"HEAD naming a ref outside refs/heads",
         [&] {
             sandbox.git(repo, {"update-ref", "refs/other/x", second});
             // HEAD is written by hand. The next case rewrites it again with a path that climbs
             // out of refs/heads, and that path must not be read as a ref.
             write_text(repo / ".git" / "HEAD", "ref: refs/other/x\n");
         },
         false},
        {"HEAD naming a path that climbs out of refs/heads",
         [&] { write_text(repo / ".git" / "HEAD", "ref: refs/heads/../../config\n"); }, false},
    };
    for (const auto& c : cases) {
        c.make();
        auto head = head_commit_from_files(repo);
        if (c.readable) {
            ASSERT_TRUE(head) << c.what;
            // Whenever the files answer, the answer must be the commit git resolves HEAD to.
            EXPECT_EQ(*head, sandbox.rev(repo, "HEAD")) << c.what;
        } else {
            EXPECT_EQ(head, std::nullopt) << c.what;
        }
    }
}

// A commit named from the reflog is what HEAD names, and its only parent is the commit HEAD named before;
// whatever else happened is left to git.
TEST(RefFiles, ACommitMadeOnItsParentIsToldOnlyWhenTheReflogShowsJustThat) {
    GitSandbox sandbox;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        bool told;
    };
    auto commit = [&](const fs::path& repo, const std::string& file) {
        sandbox.commit_file(repo, file, "x\n");
    };
    // Only one plain commit on the recorded parent is told. Cases that add more reflog entries,
    // rewrite or drop the commit, or keep no reflog give nullopt.
    const std::vector<Case> cases = {
        {"one plain commit", [&](const fs::path& repo) { commit(repo, "a.txt"); }, true},
        {"two commits",
         [&](const fs::path& repo) {
             commit(repo, "a.txt");
             commit(repo, "b.txt");
         },
         false},
        {"a commit amended",
         [&](const fs::path& repo) {
             commit(repo, "a.txt");
             sandbox.git(repo, {"commit", "-q", "--amend", "-m", "again"});
         },
         false},
        {"a commit taken back",
         [&](const fs::path& repo) {
             commit(repo, "a.txt");
             sandbox.git(repo, {"reset", "-q", "--soft", "HEAD~1"});
         },
         false},
        {"a commit picked from another branch",
         [&](const fs::path& repo) {
             sandbox.git(repo, {"checkout", "-q", "-b", "side"});
             commit(repo, "side.txt");
             sandbox.git(repo, {"checkout", "-q", "-"});
             sandbox.git(repo, {"cherry-pick", "side"});
         },
         false},
        {"a commit with no reflog kept",
         [&](const fs::path& repo) {
             sandbox.git(repo, {"config", "core.logAllRefUpdates", "false"});
             commit(repo, "a.txt");
         },
         false},
        {"a reflog whose last line was cut short",
         [&](const fs::path& repo) {
             commit(repo, "a.txt");
             const fs::path log = repo / ".git" / "logs" / "HEAD";
             // Drops the final byte, the newline that ends the commit's reflog line.
             fs::resize_file(log, fs::file_size(log) - 1);
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh checkout, repo0, repo1 and so on, so reflogs never mix.
        const fs::path repo = sandbox.make_checkout(fmt::format("repo{}", n++));
        // Recorded before the change: the commit HEAD names now, which the next commit should take
        // as its parent.
        auto parent = parent_of_next_commit(repo);
        ASSERT_TRUE(parent) << c.what;
        EXPECT_EQ(*parent, sandbox.rev(repo, "HEAD")) << c.what;
        c.make(repo);
        auto made = commit_made_on(repo, *parent);
        if (c.told) {
            ASSERT_TRUE(made) << c.what;
            EXPECT_EQ(*made, sandbox.rev(repo, "HEAD")) << c.what;
            // HEAD^@ lists every parent; the list must be exactly the recorded one.
            EXPECT_EQ(text::trim(sandbox.git(repo, {"rev-parse", "HEAD^@"})), *parent) << c.what;
        } else {
            EXPECT_EQ(made, std::nullopt) << c.what;
        }
    }

    // With a merge under way the next commit takes two parents: the files do not offer one.
    const fs::path repo = sandbox.make_checkout("merging");
    sandbox.git(repo, {"checkout", "-q", "-b", "side"});
    commit(repo, "side.txt");
    sandbox.git(repo, {"checkout", "-q", "-"});
    commit(repo, "main.txt");
    // --no-commit stops the merge with MERGE_HEAD written, so the next commit would have two
    // parents.
    sandbox.git(repo, {"merge", "-q", "--no-ff", "--no-commit", "side"});
    EXPECT_EQ(parent_of_next_commit(repo), std::nullopt);
}

TEST(RefFiles, OtherLayoutsAreLeftToGit) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    ASSERT_TRUE(head_commit_from_files(repo));

    // A work tree of another repository: its .git is a file.
    const fs::path linked = sandbox.path("linked");
    sandbox.git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
    // Declined although the worktree has branch side checked out at a real commit.
    EXPECT_EQ(head_commit_from_files(linked), std::nullopt);

    // Refs in the reftable format.
    fs::create_directories(repo / ".git" / "reftable");
    // The repository's loose files are unchanged, but a reftable directory alone makes the reader
    // decline.
    EXPECT_EQ(head_commit_from_files(repo), std::nullopt);

    // A path with no repository gives nullopt as well.
    EXPECT_EQ(head_commit_from_files(sandbox.path("nowhere")), std::nullopt);
}

// A repository is said to have no commit only when its files show no ref at all; git agrees.
TEST(RefFiles, NoCommitsOnlyWhereNoRefExists) {
    GitSandbox sandbox;
    struct Case {
        std::string what;
        std::function<fs::path()> make;
        bool none;
    };
    const std::vector<Case> cases = {
        {"just made", [&] { return sandbox.make_checkout("fresh", false); }, true},
        {"with a commit", [&] { return sandbox.make_checkout("committed"); }, false},
        {"its refs packed",
         [&] {
             auto repo = sandbox.make_checkout("packed");
             sandbox.git(repo, {"pack-refs", "--all", "--prune"});
             return repo;
         },
         false},
        {"a branch other than HEAD's",
         [&] {
             auto repo = sandbox.make_checkout("other");
             // HEAD moves to an unborn branch while main still exists, so a ref remains.
             sandbox.git(repo, {"switch", "-q", "--orphan", "unborn"});
             return repo;
         },
         false},
        {"only a tag",
         [&] {
             auto repo = sandbox.make_checkout("tagged");
             sandbox.git(repo, {"tag", "kept"});
             sandbox.git(repo, {"switch", "-q", "--orphan", "unborn"});
             // main is deleted, leaving the tag as the only ref.
             sandbox.git(repo, {"branch", "-q", "-D", "main"});
             return repo;
         },
         false},
        {"its .git a file, left to git",
         [&] {
             auto repo = sandbox.path("separate");
             // --separate-git-dir leaves a .git file in repo, which the reader does not follow, so
             // the answer is false.
             sandbox.git(sandbox.path(""), {"init", "-q", "--separate-git-dir",
                                            sandbox.path("separate.git").string(), repo.string()});
             return repo;
         },
         false},
        {"not a repository",
         [&] {
             fs::create_directories(sandbox.path("plain"));
             // A plain directory is not called empty of commits either: only a positive finding
             // gives true.
             return sandbox.path("plain");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path repo = c.make();
        EXPECT_EQ(surely_no_commits(repo), c.none);
        if (c.none) {
            // Where the files say there is none, git lists no refs at all.
            EXPECT_EQ(sandbox.git(repo, {"for-each-ref"}), "");
        }
    }
}

// Whatever the files call surely absent, git cannot find either; and the plain absent names are told
// without git.
TEST(RefFiles, AbsentRefsAreOnlyThoseGitCannotFind) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    const std::string head = sandbox.rev(repo, "HEAD");
    // Loose and packed branches, a packed tag, remote-tracking refs, a ref directly under refs/,
    // and a file at the top of the git directory: each is a place git looks when it resolves a
    // short name.
    sandbox.git(repo, {"branch", "loose-branch"});
    sandbox.git(repo, {"branch", "packed-branch"});
    sandbox.git(repo, {"tag", "packed-tag"});
    sandbox.git(repo, {"pack-refs", "--all", "--prune"});
    sandbox.git(repo, {"branch", "loose-too"});
    sandbox.git(repo, {"update-ref", "refs/remotes/origin/velto", head});
    sandbox.git(repo, {"update-ref", "refs/remotes/upstream/HEAD", head});
    sandbox.git(repo, {"update-ref", "refs/notes-like", head});
    write_text(repo / ".git" / "PLAIN_FILE", head + "\n");

    // True when git resolves the name to an object.
    auto git_finds = [&](const std::string& name) {
        return sandbox.git_output(repo, {"rev-parse", "--verify", "--quiet", name}).status.success();
    };
    struct Case {
        std::string name;
        bool told_absent;  // what the files must say
    };
    // Only the two plain names that no ref matches are told absent. Names with revision syntax,
    // object-name prefixes, describe output, or forms a ref name may not take get false and are
    // left to git.
    const std::vector<Case> short_names = {
        {"velto", true},
        {"feature/x-1.2_b", true},
        {"loose-branch", false},
        {"packed-branch", false},
        {"packed-tag", false},
        {"loose-too", false},
        {"origin/velto", false},  // refs/remotes/origin/velto
        {"upstream", false},      // refs/remotes/upstream/HEAD
        {"notes-like", false},    // refs/notes-like
        {"PLAIN_FILE", false},    // a file of the git directory itself
        {"main", false},
        {"HEAD", false},
        {head.substr(0, 7), false},               // an object name's prefix
        {"v1.0-3-g" + head.substr(0, 7), false},  // `git describe` output
        {"main~1", false},
        {"main^{commit}", false},
        {"@", false},
        {"main@{0}", false},
        {"a..b", false},
        {"-velto", false},
        {"velto/", false},
        {"x.lock", false},
        {"", false},
    };
    for (const auto& c : short_names) {
        bool absent = short_name_surely_unresolved(repo, c.name);
        EXPECT_EQ(absent, c.told_absent) << c.name;
        if (absent) {
            // Every answer of absent is checked against git.
            EXPECT_FALSE(git_finds(c.name)) << c.name;
        }
    }

    // A full name is absent only when neither a loose file nor a packed line holds it. A name that
    // climbs out of refs/ or does not start with refs/ is not judged.
    const std::vector<Case> full_names = {
        {"refs/remotes/origin/velto", false}, {"refs/remotes/origin/other", true},
        {"refs/heads/packed-branch", false},  {"refs/heads/loose-too", false},
        {"refs/heads/velto", true},           {"refs/tags/packed-tag", false},
        {"refs/heads/../config", false},      {"velto", false},  // not a full name
    };
    for (const auto& c : full_names) {
        bool absent = ref_surely_absent(repo, c.name);
        EXPECT_EQ(absent, c.told_absent) << c.name;
        if (absent) {
            EXPECT_FALSE(git_finds(c.name)) << c.name;
        }
    }

    // A layout git alone reads: nothing is told absent.
    fs::create_directories(repo / ".git" / "reftable");
    EXPECT_FALSE(short_name_surely_unresolved(repo, "velto"));
    EXPECT_FALSE(ref_surely_absent(repo, "refs/remotes/origin/other"));
}

// What the files say a full ref name holds is what git says: a loose file over a packed line of the same
// name, an empty text for a ref that is not there; a ref the files cannot tell plainly is left to git.
TEST(RefFiles, TheObjectOfAFullRefNameIsGitsOwn) {
    GitSandbox sandbox;
    const fs::path repo = sandbox.make_checkout("repo");
    const std::string first = sandbox.rev(repo, "HEAD");
    sandbox.git(repo, {"branch", "packed-branch"});
    sandbox.git(repo, {"branch", "moved-branch"});
    // An annotated tag: rev-parse gives the tag object's own name, and the files must give the
    // same.
    sandbox.git(repo, {"tag", "-a", "-m", "tag", "packed-tag"});
    sandbox.git(repo, {"pack-refs", "--all", "--prune"});
    const std::string second = sandbox.commit_file(repo, "more.txt", "more\n");
    sandbox.git(repo, {"branch", "-f", "moved-branch", second});  // loose now, its packed line stale
    sandbox.git(repo, {"update-ref", "refs/remotes/origin/velto", second});
    // A symbolic ref under refs/heads, which the reader must leave to git.
    sandbox.git(repo, {"symbolic-ref", "refs/heads/linked", "refs/heads/main"});

    auto git_says = [&](const std::string& name) {
        auto out = sandbox.git_output(repo, {"rev-parse", "--verify", "--quiet", name});
        // git's answer, or an empty text when it finds nothing, matching the empty answer the
        // files give for a missing ref.
        return out.status.success() ? std::string(text::trim(out.out)) : std::string();
    };
    // The files must answer each of these, and with git's text.
    for (const std::string name :
         {"refs/heads/main", "refs/heads/packed-branch", "refs/heads/moved-branch", "refs/tags/packed-tag",
          "refs/remotes/origin/velto", "refs/remotes/origin/other", "refs/heads/velto"}) {
        auto told = ref_object_from_files(repo, name);
        ASSERT_TRUE(told) << name;
        EXPECT_EQ(*told, git_says(name)) << name;
    }
    // The loose file wins: second, not the stale first in packed-refs.
    EXPECT_EQ(ref_object_from_files(repo, "refs/heads/moved-branch"), second);
    // Read from packed-refs.
    EXPECT_EQ(ref_object_from_files(repo, "refs/heads/packed-branch"), first);
    EXPECT_EQ(ref_object_from_files(repo, "refs/heads/velto"), "");

    // Left to git: a symbolic ref, a name that is not a full one or leaves the refs, another layout.
    for (const std::string name : {"refs/heads/linked", "velto", "HEAD", "refs/heads/../config", ""})
        EXPECT_EQ(ref_object_from_files(repo, name), std::nullopt) << name;
    fs::create_directories(repo / ".git" / "reftable");
    // With reftable present, even main, still a loose file, and the missing velto are left to git.
    EXPECT_EQ(ref_object_from_files(repo, "refs/heads/main"), std::nullopt);
    EXPECT_EQ(ref_object_from_files(repo, "refs/heads/velto"), std::nullopt);
}

// What git says of the refs a default branch is found by: origin/HEAD's short target (through
// for-each-ref, or symbolic-ref when for-each-ref leaves a dangling one out) and the first of the names
// for-each-ref lists.
DefaultBranchRefs default_branch_refs_by_git(const GitSandbox& sandbox, const fs::path& repo,
                                             std::span<const std::string_view> names) {
    // Lists origin/HEAD and refs/heads/<name> for each name. Each line holds the full ref name, a
    // NUL byte from %00, then the short target of a symbolic ref, which is empty otherwise.
    std::vector<std::string> args = {"for-each-ref", "--format=%(refname)%00%(symref:short)",
                                     "refs/remotes/origin/HEAD"};
    for (auto name : names) args.push_back(fmt::format("refs/heads/{}", name));
    std::set<std::string, std::less<>> listed;
    DefaultBranchRefs refs;
    for (const auto& line : text::split(sandbox.git_output(repo, args).out, '\n')) {
        auto split = line.find('\0');
        // Lines with no NUL, such as an empty one, carry no ref and are skipped.
        if (split == std::string::npos) continue;
        listed.insert(line.substr(0, split));
        // origin/HEAD counts only when it is symbolic; a plain ref there leaves the target empty
        // and origin_head unset.
        if (line.substr(0, split) == "refs/remotes/origin/HEAD" && split + 1 < line.size())
            refs.origin_head = line.substr(split + 1);
    }
    // for-each-ref can leave out a symbolic origin/HEAD whose target is missing; symbolic-ref
    // still names it, for example origin/gone.
    if (!refs.origin_head) {
        auto out =
            sandbox.git_output(repo, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
        if (out.status.success()) refs.origin_head = std::string(text::trim(out.out));
    }
    // first_present is looked for only when origin/HEAD gave nothing.
    if (refs.origin_head) return refs;
    // names keeps its order, so with only master present among main, master, trunk and develop,
    // the answer is master.
    for (auto name : names)
        if (listed.contains(fmt::format("refs/heads/{}", name))) {
            refs.first_present = std::string(name);
            break;
        }
    return refs;
}

// The files answer as git does, or leave the question to git; the plain layouts they answer.
TEST(RefFiles, TheDefaultBranchRefsAgreeWithGitOrAreLeftToIt) {
    constexpr std::array<std::string_view, 4> names = {"main", "master", "trunk", "develop"};
    struct Case {
        std::string what;
        std::function<fs::path(const GitSandbox&)> make;
        bool readable;  // whether the files answer
    };
    auto checkout = [](const GitSandbox& s) { return s.make_checkout("repo"); };
    // A clone of a fresh checkout, so its origin/HEAD links to origin/main.
    auto clone = [](const GitSandbox& s) { return s.clone(s.make_checkout("repo"), "clone"); };
    const std::vector<Case> cases = {
        {"a branch kept as a file, its commit loose", checkout, true},
        {"a clone's origin/HEAD", clone, true},
        {"origin/HEAD naming a branch that is gone",
         [&](const GitSandbox& s) {
             auto repo = clone(s);
             // origin/HEAD is rewritten to a branch origin does not have; the files still read it,
             // and git's fallback names it too.
             write_text(repo / ".git" / "refs" / "remotes" / "origin" / "HEAD",
                        "ref: refs/remotes/origin/gone\n");
             return repo;
         },
         true},
        {"a branch named like origin's makes the short name ambiguous",
         [&](const GitSandbox& s) {
             auto repo = clone(s);
             // A local branch named origin/main makes the short name origin/main resolve two ways,
             // so the files decline.
             s.git(repo, {"branch", "origin/main"});
             return repo;
         },
         false},
        {"origin/HEAD not a link",
         [&](const GitSandbox& s) {
             auto repo = clone(s);
             // An object name in origin/HEAD instead of a link to a ref.
             write_text(repo / ".git" / "refs" / "remotes" / "origin" / "HEAD", s.rev(repo, "HEAD") + "\n");
             return repo;
         },
         false},
        {"packed branches, loose objects",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             // Branches move into packed-refs but their objects stay loose, and the files still
             // answer.
             s.git(repo, {"pack-refs", "--all"});
             return repo;
         },
         true},
        {"packed objects",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             // gc packs the objects too, and then the files decline.
             s.git(repo, {"gc", "--quiet"});
             return repo;
         },
         false},
        {"only master",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             s.git(repo, {"branch", "-m", "main", "master"});
             return repo;
         },
         true},
        {"none of the names",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             // None of the four names exists, yet the files answer, and both fields must still
             // match git's.
             s.git(repo, {"branch", "-m", "main", "work"});
             return repo;
         },
         true},
        {"main a link to another branch",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             s.git(repo, {"branch", "-m", "main", "work"});
             // main becomes a symbolic ref to work, and the files decline.
             s.git(repo, {"symbolic-ref", "refs/heads/main", "refs/heads/work"});
             return repo;
         },
         false},
        {"main naming a missing object, master a good one",
         [&](const GitSandbox& s) {
             auto repo = checkout(s);
             s.git(repo, {"branch", "master"});
             // main names an object that does not exist; the files decline instead of passing over
             // it to master.
             write_text(repo / ".git" / "refs" / "heads" / "main", std::string(40, 'e') + "\n");
             return repo;
         },
         false},
    };
    for (const auto& c : cases) {
        // A fresh sandbox for each case, since every case builds a repository named repo.
        GitSandbox sandbox;
        const fs::path repo = c.make(sandbox);
        auto files = default_branch_refs_from_files(repo, names);
        EXPECT_EQ(files.has_value(), c.readable) << c.what;
        // A declined case has nothing to compare.
        if (!files) continue;
        auto git = default_branch_refs_by_git(sandbox, repo, names);
        EXPECT_EQ(files->origin_head, git.origin_head) << c.what;
        EXPECT_EQ(files->first_present, git.first_present) << c.what;
    }
}

}  // namespace
}  // namespace velto::git
