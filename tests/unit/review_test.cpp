#include "run/review.h"

#include <gtest/gtest.h>

#include "records/run_log.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::run {
namespace {

using testing::GitSandbox;

// A registered checkout "app" on main with a run branch "velto" one commit ahead, and a run context on it.
struct ReviewFixture {
    GitSandbox sandbox;
    std::filesystem::path checkout = sandbox.make_checkout("app");
    workspace::Workspace workspace;
    RunContext context;
    testing::FakeBin fakes;

    ReviewFixture() {
        sandbox.git(checkout, {"switch", "-q", "-c", "velto"});
        sandbox.commit_file(checkout, "feature.txt", "new\n", "add feature");
        sandbox.git(checkout, {"switch", "-q", "main"});
        workspace.home = sandbox.path("home");
        workspace.registry.repos["app"] = workspace::RepoEntry{checkout.string()};
        context.repo = "app";
        context.workspace = &workspace;
        context.run_dir = sandbox.path("run");
        std::filesystem::create_directories(context.run_dir);
        context.record.id = "00000000000000aa";
        context.record.mode = "prompt";
        context.record.prompt = "Add a feature";
        context.record.branch = "velto";
        context.record.detail = "1 commits, 1 iterations";
        context.git_env.edits = sandbox.env;
    }

    std::string log() const { return records::read_run_log(context.run_dir); }

    // A stand-in gh or glab in a directory of its own, logging its arguments beside itself.
    std::string fake(const std::string& name) {
        auto text = testing::read_text(testing::tests_dir() / "fakes" / name);
        return fakes.add(name, text).string();
    }
    std::string fake_log(const std::string& name) const {
        return testing::read_text(fakes.dir.path() / (name + ".log"));
    }
};

TEST(RunReview, AutoMergeLandsTheBranchOnceAndThenFindsItAlready) {
    ReviewFixture f;
    EXPECT_TRUE(auto_merge_run(f.context));
    std::string head = f.sandbox.rev(f.checkout, "main");
    EXPECT_EQ(head, f.sandbox.rev(f.checkout, "velto"));
    EXPECT_NE(f.log().find("auto-merged velto → " + head.substr(0, 12) + "\n"), std::string::npos) << f.log();
    EXPECT_EQ(f.context.record.detail, "1 commits, 1 iterations, auto-merged");

    EXPECT_TRUE(auto_merge_run(f.context));
    EXPECT_EQ(f.context.record.detail, "1 commits, 1 iterations, auto-merged");
}

TEST(RunReview, AutoMergeOfAConflictIsRefusedAndLogged) {
    ReviewFixture f;
    f.sandbox.git(f.checkout, {"switch", "-q", "velto"});
    f.sandbox.commit_file(f.checkout, "README.md", "velto's\n", "theirs");
    f.sandbox.git(f.checkout, {"switch", "-q", "main"});
    f.sandbox.commit_file(f.checkout, "README.md", "main's\n", "ours");
    EXPECT_FALSE(auto_merge_run(f.context));
    EXPECT_NE(f.log().find("auto-merge refused: "), std::string::npos) << f.log();
    EXPECT_EQ(f.context.record.detail, "1 commits, 1 iterations");

    f.workspace.registry.repos.clear();
    EXPECT_FALSE(auto_merge_run(f.context));
}

TEST(RunReview, PullRequestThroughGh) {
    ReviewFixture f;
    f.context.settings.push_remote = "git@github.com:owner/app.git";
    open_review_request(f.context, f.fake("gh"));
    EXPECT_EQ(f.context.record.pr_url, "https://github.com/owner/repo/pull/1");
    EXPECT_NE(f.log().find("opened pull request: https://github.com/owner/repo/pull/1"), std::string::npos);
    EXPECT_EQ(
        f.fake_log("gh"),
        "pr create --repo github.com/owner/app --head velto --base main --title velto/prompt: Add a feature "
        "--body-file -\n");
}

TEST(RunReview, MergeRequestThroughGlabGetsTheUrlUnchanged) {
    ReviewFixture f;
    f.context.settings.push_remote = "https://gitlab.example.com/group/app.git";
    f.context.settings.host = git::ForgeKind::gitlab;
    open_review_request(f.context, f.fake("glab"));
    auto args = f.fake_log("glab");
    EXPECT_TRUE(
        args.starts_with("mr create --repo https://gitlab.example.com/group/app.git --source-branch velto "
                         "--target-branch main --title velto/prompt: Add a feature --description Opened by"))
        << args;
    EXPECT_TRUE(args.ends_with(" --yes --no-editor\n")) << args;
}

TEST(RunReview, FailuresAreLoggedNeverRaised) {
    {
        ReviewFixture f;
        f.context.settings.push_remote = "https://user:secret@git.example.org/owner/app.git";
        open_review_request(f.context);
        EXPECT_NE(f.log().find("has no review requests — fetch velto and read it"), std::string::npos)
            << f.log();
        EXPECT_EQ(f.log().find("secret"), std::string::npos) << f.log();
    }
    {
        ReviewFixture f;
        f.context.settings.push_remote = "git@github.com:owner/app.git";
        std::string missing = (f.sandbox.path("nowhere") / "gh").string();
        open_review_request(f.context, missing);
        EXPECT_NE(
            f.log().find("opening the pull request failed: running `gh` — is it installed and logged in?: "),
            std::string::npos)
            << f.log();
        EXPECT_FALSE(f.context.record.pr_url);
    }
    {
        ReviewFixture f;
        f.context.settings.push_remote = "git@github.com:owner/app.git";
        auto gh = f.fakes.add("gh", "echo 'could not create: no permission' >&2\nexit 1\n");
        open_review_request(f.context, gh.string());
        EXPECT_NE(f.log().find("opening the pull request failed: gh: could not create: no permission"),
                  std::string::npos)
            << f.log();
    }
    {
        ReviewFixture f;
        f.context.settings.push_remote = "git@github.com:owner/app.git";
        auto gh = f.fakes.add("gh", "echo done\n");
        open_review_request(f.context, gh.string());
        EXPECT_NE(f.log().find("opened a pull request\n"), std::string::npos) << f.log();
        EXPECT_FALSE(f.context.record.pr_url);
    }
    EXPECT_EQ(require_repo_slug(std::nullopt, "/srv/app.git").error().render(),
              "no owner/repo could be read out of `/srv/app.git`");
}

}  // namespace
}  // namespace velto::run
