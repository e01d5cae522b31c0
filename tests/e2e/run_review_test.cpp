// Where a passed run's branch goes next: a review request through gh, opened by `velto run --pr`, and
// auto-merge, which the command line cannot ask for (it is the loop's merge policy), driven through the
// run driver itself.

#include <gtest/gtest.h>

#include "run/driver.h"
#include "run_fixture.h"
#include "tasks/load.h"

namespace velto::testing {
namespace {

TEST_F(RunEndToEnd, APassedRunWithPrOpensAPullRequestOnGithub) {
    // The repository's remote is a GitHub URL that git quietly sends to the local bare repository.
    const std::string url = "https://github.com/owner/repo.git";
    git.git(checkout, {"config", "--global", "url." + remote.string() + ".insteadOf", url});
    write_text(home / "operator.toml", fmt::format("[repos.project]\nremote = \"{}\"\n", url));
    set_turns(
        R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt", "text": "Done."}])");

    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh", "--pr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_EQ(rec.status, records::RunStatus::Passed);
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_EQ(rec.pr_url, "https://github.com/owner/repo/pull/1");
    EXPECT_EQ(git.rev(remote, "velto"), git.rev(checkout, "velto"));
    auto gh = file_or_empty(gh_log);
    EXPECT_NE(gh.find("pr create --repo github.com/owner/repo --head velto --base main"), std::string::npos)
        << gh;
    EXPECT_TRUE(
        r.out.ends_with(fmt::format("\n{} — passed · 1 commits pushed velto · sonnet\n"
                                    "review it:  https://github.com/owner/repo/pull/1\n",
                                    rec.id)))
        << r.out;
}

TEST_F(RunEndToEnd, WithoutPrNoRequestIsOpened) {
    const std::string url = "https://github.com/owner/repo.git";
    git.git(checkout, {"config", "--global", "url." + remote.string() + ".insteadOf", url});
    write_text(home / "operator.toml", fmt::format("[repos.project]\nremote = \"{}\"\n", url));
    set_turns(R"([{"edits": [{"path": "done.txt", "content": "ok\n"}], "commit": "Add done.txt"}])");

    auto r = velto({"project", "make the test pass", "--gate", "sh test.sh", "--push-remote"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rec = record();
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_FALSE(rec.pr_url);
    EXPECT_FALSE(fs::exists(gh_log));
    EXPECT_NE(r.out.find(fmt::format("review it:  git -C {} fetch origin velto", checkout.string())),
              std::string::npos)
        << r.out;
}

TEST_F(RunEndToEnd, AutoMergeLandsAPassedTaskRunAndClosesTheTask) {
    write_task("0001-make-the-test-pass.md", "id: '0001'\ntitle: Make the test pass\n");
    // No commit by the assistant itself: the run's sweep commits with the sandbox's identity.
    fs::create_symlink(tests_dir() / "fakes" / "claude", git.path("claude"));
    write_text(git.path("claude-scenario.json"),
               R"({"turns": [{"edits": [{"path": "done.txt", "content": "ok\n"}]}]})");

    auto workspace = workspace::load_workspace([this](std::string_view name) -> std::optional<std::string> {
        if (name == "VELTO_HOME") return home.string();
        return std::nullopt;
    });
    ASSERT_TRUE(workspace) << workspace.error().render();
    auto settings = run::default_run_settings();
    settings.mode = run::RunMode::Task;
    settings.gate = "sh test.sh";
    settings.claude_bin = git.path("claude").string();
    settings.auto_merge = true;
    settings.pr = true;  // a merged branch needs no review request
    settings.task = tasks::read_tasks(home, "project").tasks.at(0);
    git::GitEnv git_env{git.env, {}};

    auto rec =
        run::drive_run(settings, *workspace, "project", git_env, (fakes.dir.path() / "osascript").string());
    ASSERT_TRUE(rec) << rec.error().render();
    EXPECT_EQ(rec->status, records::RunStatus::Passed);
    EXPECT_TRUE(rec->pushed);
    EXPECT_TRUE(rec->detail.ends_with(", auto-merged")) << rec->detail;
    EXPECT_FALSE(rec->pr_url);
    // The default branch of the checkout now holds the work.
    EXPECT_EQ(git.git(checkout, {"show", "main:done.txt"}), "ok\n");
    EXPECT_EQ(git.git(checkout, {"merge-base", "--is-ancestor", "velto", "main"}), "");
    EXPECT_NE(task_file("0001-").find("status: done"), std::string::npos) << task_file("0001-");
    EXPECT_FALSE(fs::exists(gh_log));
}

}  // namespace
}  // namespace velto::testing
