#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/repo_fixture.h"
#include "git/hook.h"

namespace velto::testing {
namespace {

// The older layout: bare origins under <home>/repos, checkouts under ~/halvorix.
struct AdoptCommand : RepoCommands {
    fs::path repos = home / "repos";
    fs::path alpha;
    fs::path dotted;

    AdoptCommand() {
        fs::create_directories(repos);
        auto seed = git.make_checkout("seed");
        // alpha: the bare origin has a branch the checkout lacks.
        git.git(repos, {"init", "-q", "--bare", "alpha.git"});
        git.git(seed, {"push", "-q", (repos / "alpha.git").string(), "main"});
        alpha = root / "alpha";
        fs::create_directories(root);
        git.git(root, {"clone", "-q", (repos / "alpha.git").string(), "alpha"});
        git.git(seed, {"push", "-q", (repos / "alpha.git").string(), "main:feature-x"});
        // foo.bar: a name with a dot, and a foreign hook in its checkout.
        git.git(repos, {"init", "-q", "--bare", "foo.bar.git"});
        git.git(seed, {"push", "-q", (repos / "foo.bar.git").string(), "main"});
        git.git(root, {"clone", "-q", (repos / "foo.bar.git").string(), "foo.bar"});
        dotted = root / "foo.bar";
        write_text(dotted / ".git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 0\n");
        fs::permissions(dotted / ".git" / "hooks" / "pre-receive", fs::perms::owner_all);
        // gone: no checkout. .hidden: a name the registry cannot hold. The rest is not an origin.
        git.git(repos, {"init", "-q", "--bare", "gone.git"});
        git.git(repos, {"init", "-q", "--bare", ".hidden.git"});
        write_text(repos / "notes.txt", "x\n");
        fs::create_directories(repos / "plain");
    }

    std::string refused_hook() const {
        return fmt::format(
            "{} already has a pre-receive hook — it was not written by `velto`, so it was left alone — "
            "move it aside to protect the default branch",
            dotted.string());
    }
};

const std::string kRegistry = "root = \"~/halvorix\"\n\n[repos]\nalpha = {}\n\"foo.bar\" = {}\n";

TEST_F(AdoptCommand, DryRunReportsAndWritesNothingEvenBesideALiveDaemon) {
    write_text(home / "daemon.lock", fmt::format("{}\n", ::getpid()));
    auto home_before = picture_of(home);
    auto checkouts_before = picture_of(root);
    auto r = velto({"adopt", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format(".hidden: SKIPPED — `.hidden` is not a usable repository name\n"
                                 "alpha: {} (default main, rescued 1 branch(es) the checkout did not have)\n"
                                 "foo.bar: {} (default main)\n"
                                 "gone: SKIPPED — no checkout at {}\n"
                                 "\n--dry-run: would write {}\n\n{}",
                                 alpha.string(), dotted.string(), (root / "gone").string(),
                                 (home / "repos.toml").string(), kRegistry));
    EXPECT_EQ(changes_between(home_before, picture_of(home)), "");
    EXPECT_EQ(changes_between(checkouts_before, picture_of(root)), "");
}

TEST_F(AdoptCommand, MigratesToCheckoutsAndLeavesARegistryThatLoads) {
    auto r = velto({"adopt"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto retired_at = r.out.find("moved the old bare origins to ");
    ASSERT_NE(retired_at, std::string::npos) << r.out;
    EXPECT_EQ(
        r.out.substr(0, retired_at),
        fmt::format(".hidden: SKIPPED — `.hidden` is not a usable repository name\n"
                    "alpha: {} (default main, rescued 1 branch(es) the checkout did not have, protected)\n"
                    "foo.bar: {} (default main, NOT protected — {})\n"
                    "gone: SKIPPED — no checkout at {}\n"
                    "\nwrote {}\n",
                    alpha.string(), dotted.string(), refused_hook(), (root / "gone").string(),
                    (home / "repos.toml").string()));
    EXPECT_TRUE(
        r.out.ends_with("check `velto status`, then remove that directory yourself when you are happy\n"
                        "\n⚠ 3 repositor(ies) need attention — see above\n"))
        << r.out;
    EXPECT_EQ(read_text(home / "repos.toml"), kRegistry);
    EXPECT_FALSE(fs::exists(repos));
    std::vector<std::string> retired;
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.path().filename().string().starts_with("repos.retired-"))
            retired.push_back(entry.path().string());
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_NE(r.out.find("moved the old bare origins to " + retired[0] + "\n"), std::string::npos);
    EXPECT_EQ(retired[0].size(), (home / "repos.retired-2026-12-13T004500Z").string().size());
    EXPECT_TRUE(fs::exists(fs::path(retired[0]) / "gone.git"));

    EXPECT_EQ(git.rev(alpha, "feature-x"), git.rev(alpha, "main"));
    EXPECT_EQ(config_value(alpha, "velto.defaultBranch"), "main");
    EXPECT_EQ(config_value(alpha, "receive.denyCurrentBranch"), "refuse");
    EXPECT_TRUE(git::is_own_hook(read_text(alpha / ".git" / "hooks" / "pre-receive")));
    EXPECT_EQ(read_text(dotted / ".git" / "hooks" / "pre-receive"), "#!/bin/sh\nexit 0\n");

    auto listed = velto({"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, fmt::format("alpha    {}\nfoo.bar  {}\n", (home / "repos" / "alpha.git").string(),
                                      (home / "repos" / "foo.bar.git").string()));

    auto again = velto({"adopt"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, fmt::format("nothing to adopt — {} does not exist\n", repos.string()));
}

TEST_F(AdoptCommand, ALiveDaemonOrRunRefusesARealAdoption) {
    auto before = picture_of(home);
    auto checkouts_before = picture_of(root);
    write_text(home / "daemon.lock", fmt::format("{}\n", ::getpid()));
    auto daemon = velto({"adopt"});
    EXPECT_EQ(daemon.status, 1);
    EXPECT_EQ(daemon.err,
              fmt::format("error: the daemon is running (pid {}) — stop it before adopting, or a tick "
                          "will run against a half-migrated workspace\n",
                          ::getpid()));
    fs::remove(home / "daemon.lock");

    write_text(home / "locks" / "alpha.lock", fmt::format("{}\n", ::getpid()));
    auto run = velto({"adopt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("error: a run is in flight ({}) — wait for it to finish\n",
                                   (home / "locks" / "alpha.lock").string()));
    fs::remove_all(home / "locks");
    EXPECT_EQ(changes_between(before, picture_of(home)), "");
    EXPECT_EQ(changes_between(checkouts_before, picture_of(root)), "");
}

TEST_F(AdoptCommand, ADirectoryInsideAnotherWorkTreeIsNoCheckout) {
    // A home kept in git, and a plain directory where the checkout of `gone` belongs.
    git.git(git.home, {"init", "-q", "-b", "main"});
    write_text(root / "gone" / "notes.txt", "mine\n");
    auto r = velto({"adopt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("gone: SKIPPED — no checkout at {}\n", (root / "gone").string())),
              std::string::npos)
        << r.out;
    EXPECT_EQ(config_value(git.home, "velto.defaultBranch"), "");
    EXPECT_FALSE(fs::exists(git.home / ".git" / "hooks" / "pre-receive"));
    auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->repos.contains("gone"));
    EXPECT_TRUE(registry->repos.contains("alpha"));
}

TEST_F(RepoCommands, AdoptWithNothingToAdopt) {
    auto missing = velto({"adopt"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, fmt::format("nothing to adopt — {} does not exist\n", (home / "repos").string()));
    fs::create_directories(home / "repos" / "plain");
    auto empty = velto({"adopt"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out,
              fmt::format("nothing to adopt — no bare origins in {}\n", (home / "repos").string()));
}

}  // namespace
}  // namespace velto::testing
