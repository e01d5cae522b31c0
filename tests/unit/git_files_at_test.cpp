#include "git/files_at.h"

#include <gtest/gtest.h>

#include "support/git_sandbox.h"
#include "workspace/registry.h"

namespace velto::git {
namespace {

using testing::GitSandbox;

TEST(GitFilesAt, InferGateFromCommittedManifests) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    struct Case {
        std::string name;
        std::vector<std::string> committed;
        std::string gate;
    };
    const std::vector<Case> cases = {
        {"uv", {"pyproject.toml", "uv.lock"}, "uv run --frozen pytest -q"},
        {"py", {"Cargo.toml", "pyproject.toml"}, "python3 -m pytest -q"},
        {"rust", {"package.json", "Cargo.toml"}, "cargo test --workspace"},
        {"go", {"go.mod", "package.json"}, "go test ./..."},
        {"node", {"package.json"}, "npm test"},
        {"nested", {"app/package.json", "docs/go.mod"}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        const auto repo = sandbox.make_checkout(c.name);
        for (const auto& file : c.committed) sandbox.commit_file(repo, file, "x\n");
        EXPECT_EQ(infer_gate_for_checkout(repo, env), c.gate) << c.name;
    }
}

TEST(GitFilesAt, OnlyTheDefaultBranchCounts) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    testing::write_text(repo / "Cargo.toml", "[package]\n");  // only in the working tree
    sandbox.git(repo, {"switch", "--quiet", "-c", "feature"});
    sandbox.commit_file(repo, "go.mod", "module x\n");  // only on another branch
    EXPECT_EQ(infer_gate_for_checkout(repo, env), "");

    // A checkout whose default branch has no commit yet.
    const auto fresh = sandbox.make_checkout("fresh", false);
    testing::write_text(fresh / "package.json", "{}");
    EXPECT_EQ(infer_gate_for_checkout(fresh, env), "");
}

TEST(GitFilesAt, FilesAtARevision) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.commit_file(repo, "docs/a.md", "a\n");
    sandbox.commit_file(repo, "docs/sub/b.md", "b\n");
    sandbox.commit_file(repo, "empty.txt", "");

    EXPECT_TRUE(exists_at_rev(repo, "main", "docs/a.md", env));
    EXPECT_FALSE(exists_at_rev(repo, "main", "docs/c.md", env));
    EXPECT_FALSE(exists_at_rev(repo, "nope", "README.md", env));

    EXPECT_EQ(list_tree_files(repo, "main", "", env),
              (std::vector<std::string>{"README.md", "docs/a.md", "docs/sub/b.md", "empty.txt"}));
    EXPECT_EQ(list_tree_files(repo, "main", "docs", env),
              (std::vector<std::string>{"docs/a.md", "docs/sub/b.md"}));
    EXPECT_TRUE(list_tree_files(repo, "nope", "", env).empty());

    EXPECT_EQ(show_file_at_rev(repo, "main", "docs/a.md", env), "a\n");
    EXPECT_EQ(show_file_at_rev(repo, "main", "empty.txt", env), "");
    EXPECT_EQ(show_file_at_rev(repo, "main", "missing.txt", env), std::nullopt);
    EXPECT_EQ(show_file_at_rev(repo, "main~1", "empty.txt", env), std::nullopt);
}

TEST(GitFilesAt, PathsThatGitWouldQuoteAreListedAndReadAsWritten) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    const std::vector<std::string> names = {"tasks/0001-café.md", "tasks/0002-say \"hi\".md",
                                            "tasks/0003-back\\slash.md"};
    for (const auto& name : names) sandbox.commit_file(repo, name, name + "\n");

    EXPECT_EQ(list_tree_files(repo, "main", "tasks", env), names);
    auto texts = read_files_at_rev(repo, "main", names, env);
    ASSERT_EQ(texts.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(texts[i], names[i] + "\n") << names[i];
        EXPECT_EQ(show_file_at_rev(repo, "main", names[i], env), names[i] + "\n") << names[i];
    }
}

TEST(GitFilesAt, InferGateForARegisteredRepository) {
    GitSandbox sandbox;
    GitEnv env{sandbox.env, {}};
    const auto repo = sandbox.make_checkout("repo");
    sandbox.commit_file(repo, "go.mod", "module x\n");
    workspace::Workspace ws;
    ws.home = sandbox.path("home-velto");
    ws.registry.repos["repo"].path = repo.string();
    EXPECT_EQ(infer_gate(ws, "repo", env), "go test ./...");
    EXPECT_EQ(infer_gate(ws, "unregistered", env), "");
}

}  // namespace
}  // namespace velto::git
