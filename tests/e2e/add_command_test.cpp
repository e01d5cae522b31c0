#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "e2e/repo_fixture.h"
#include "git/hook.h"
#include "workspace/registry.h"

namespace velto::testing {
namespace {

using AddCommand = RepoCommands;

const std::string kNoRemote =
    "remote: none — the work stays in the local checkout (`velto config <repo> --remote <url>` to push "
    "somewhere)\n";

TEST_F(AddCommand, CreatesAnEmptyRepositoryAndPreparesItForRuns) {
    auto r = velto({"add", "x"});
    auto checkout = root / "x";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("added x → {}\ndefault branch: main\n{}", checkout.string(), kNoRemote));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_directory(checkout / ".git"));
    EXPECT_EQ(config_value(checkout, "velto.defaultBranch"), "main");
    EXPECT_EQ(config_value(checkout, "receive.autogc"), "false");
    EXPECT_EQ(config_value(checkout, "receive.denyCurrentBranch"), "refuse");
    auto hook = checkout / ".git" / "hooks" / "pre-receive";
    ASSERT_TRUE(fs::exists(hook));
    EXPECT_TRUE(git::is_own_hook(read_text(hook)));
    EXPECT_NE(fs::status(hook).permissions() & fs::perms::owner_exec, fs::perms::none);
    auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->repos.at("x").path, "");  // <root>/<name>
}

TEST_F(AddCommand, ClonesFromTheSourceAndTakesItsHeadBranch) {
    auto origin = origin_on("upstream", "trunk");
    auto r = velto({"add", "proj", "--from", origin.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("added proj → {}\ndefault branch: trunk\nremote: {} (other)\n",
                                 (root / "proj").string(), origin.string()));
    EXPECT_EQ(git.rev(root / "proj", "trunk"), git.rev(origin, "trunk"));
    EXPECT_EQ(config_value(root / "proj", "velto.defaultBranch"), "trunk");
}

TEST_F(AddCommand, ARelativeSourceIsTakenFromWhereTheCommandWasTyped) {
    auto origin = origin_on("upstream", "trunk");
    auto relative = fs::relative(origin, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    auto r = velto({"add", "rel", "--from", relative.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with(fmt::format("added rel → {}\ndefault branch: trunk\n", (root / "rel").string())))
        << r.out;
    EXPECT_EQ(git.rev(root / "rel", "trunk"), git.rev(origin, "trunk"));
}

TEST_F(AddCommand, AnExistingCheckoutIsTakenAsItIsAndOnlyAsksTheSourceForItsBranch) {
    auto origin = origin_on("upstream", "trunk");
    auto mine = git.make_checkout("mine");
    auto head = git.rev(mine, "HEAD");
    auto r = velto({"add", "mine", "--path", " " + mine.string() + " ", "--from", origin.string(), "--remote",
                    " https://user:secret@github.com/o/mine.git "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("added mine → {}\ndefault branch: trunk\nremote: https://***@github.com/o/mine.git "
                          "(github)\n",
                          mine.string()));
    EXPECT_EQ(git.rev(mine, "HEAD"), head);
    EXPECT_EQ(git.git_output(mine, {"rev-parse", "--verify", "--quiet", "refs/heads/trunk"}).status.code, 1)
        << "nothing was cloned or fetched";
    EXPECT_EQ(config_value(mine, "remote.origin.url"), "https://user:secret@github.com/o/mine.git");
    auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->repos.at("mine").path, mine.string());  // the option's text, trimmed
}

TEST_F(AddCommand, TheDefaultBranchOptionWinsUnlessItIsMainOrBlank) {
    struct Case {
        std::string option;
        std::string pinned;
    };
    // The checkout's only branch is `trunk`, so discovery finds trunk.
    for (const auto& c : std::vector<Case>{{" dev ", "dev"}, {"main", "trunk"}, {"   ", "trunk"}}) {
        auto checkout = git.make_checkout("repo" + std::to_string(c.option.size()));
        git.git(checkout, {"branch", "-m", "main", "trunk"});
        auto name = checkout.filename().string();
        auto r = velto({"add", name, "--path", checkout.string(), "--default-branch", c.option});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("added {} → {}\ndefault branch: {}\n{}", name, checkout.string(),
                                     c.pinned, kNoRemote))
            << "option `" << c.option << "`";
        EXPECT_EQ(config_value(checkout, "velto.defaultBranch"), c.pinned);
    }
}

TEST_F(AddCommand, RefusalsRegisterNothing) {
    ASSERT_EQ(velto({"add", "taken"}).status, 0);
    auto clash = git.make_checkout("clash");
    git.git(clash, {"branch", "velto/old"});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases{
        {{"add", ".hidden"},
         "error: `.hidden` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 "
         "chars)\n"},
        {{"add", "a/b"},
         "error: `a/b` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 "
         "chars)\n"},
        {{"add", "cancel"},
         "error: `cancel` cannot name a repository: every run's folder holds a file of its own named "
         "`cancel`, "
         "where the run's clone of the repository would go — register it under another name\n"},
        {{"add", "Run.json", "--path", clash.string()},
         "error: `Run.json` cannot name a repository: every run's folder holds a file of its own named "
         "`Run.json`, where the run's clone of the repository would go — register it under another name\n"},
        {{"add", "taken", "--from", "/nowhere"},
         fmt::format("error: `taken` is already registered at {}\n", (root / "taken").string())},
        {{"add", "dash", "--remote", " --upload-pack=touch PWNED"},
         "error: --remote ` --upload-pack=touch PWNED` begins with `-` — git would take it for an option\n"},
        {{"add", "clash", "--path", clash.string()},
         fmt::format(
             "error: {} has branches under `velto/`, which collide with the `velto` branch this tool pushes "
             "(git refuses refs/heads/velto and refs/heads/velto/x together). Rename them first.\n",
             clash.string())},
    };
    for (const auto& c : cases) {
        auto before = picture_of(home);
        auto checkouts = picture_of(root);
        auto r = velto(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(changes_between(before, picture_of(home)), "") << c.args[1];
        EXPECT_EQ(changes_between(checkouts, picture_of(root)), "") << c.args[1];
    }
    EXPECT_FALSE(fs::exists(clash / ".git" / "hooks" / "pre-receive"));
}

TEST_F(AddCommand, ADirectoryInsideAnotherWorkTreeIsNoCheckoutOfItsOwn) {
    // A home kept in git: every directory under ~/halvorix lies inside its work tree.
    git.git(git.home, {"init", "-q", "-b", "main"});
    auto origin = origin_on("upstream", "trunk");
    struct Case {
        std::string name;
        bool from;     // with --from
        bool crowded;  // the directory already holds a file
        int status;
    };
    std::vector<Case> cases{
        {"cloned", true, false, 0},
        {"created", false, false, 0},
        {"crowded-from", true, true, 1},
        {"crowded", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = root / c.name;
        fs::create_directories(dir);
        if (c.crowded) write_text(dir / "notes.txt", "mine\n");
        std::vector<std::string> args{"add", c.name};
        if (c.from) args.insert(args.end(), {"--from", origin.string()});
        auto r = velto(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The outer repository is never prepared, hooked or pinned in the directory's place.
        EXPECT_EQ(config_value(git.home, "velto.defaultBranch"), "");
        EXPECT_EQ(config_value(git.home, "receive.denyCurrentBranch"), "");
        EXPECT_FALSE(fs::exists(git.home / ".git" / "hooks" / "pre-receive"));
        auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
        bool registered = registry && registry->repos.contains(c.name);
        if (c.status == 0) {
            EXPECT_TRUE(registered);
            EXPECT_EQ(git.git(dir, {"rev-parse", "--show-toplevel"}), fs::canonical(dir).string() + "\n");
            EXPECT_EQ(config_value(dir, "velto.defaultBranch"), c.from ? "trunk" : "main");
            if (c.from) {
                EXPECT_EQ(git.rev(dir, "trunk"), git.rev(origin, "trunk"));
            }
        } else {
            EXPECT_FALSE(registered);
            EXPECT_EQ(r.err,
                      fmt::format("error: {} is neither a checkout of its own nor an empty directory — "
                                  "give `--path` a checkout, or an empty or new directory to clone or "
                                  "create one in\n",
                                  dir.string()));
            EXPECT_FALSE(fs::exists(dir / ".git"));
            EXPECT_EQ(read_text(dir / "notes.txt"), "mine\n");
        }
    }
}

TEST_F(AddCommand, ACheckoutWhoseGitConfigCannotBeReadIsRefusedWithGitsComplaint) {
    auto checkout = git.make_checkout("broken");
    auto config = checkout / ".git" / "config";
    const std::string before = read_text(config) + "[core\n";
    write_text(config, before);
    const auto line = std::count(before.begin(), before.end(), '\n');
    const std::vector<std::vector<std::string>> extras{{}, {"--from", checkout.string()}};
    for (const auto& extra : extras) {
        std::vector<std::string> args{"add", "broken", "--path", checkout.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = velto(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(
            r.err,
            fmt::format("error: reading the git config of {}: git config failed: fatal: bad config line {} "
                        "in file .git/config\n",
                        checkout.string(), line));
        // Nothing registered, nothing changed in the checkout.
        if (fs::exists(home / "repos.toml")) {
            EXPECT_EQ(read_text(home / "repos.toml").find("broken"), std::string::npos);
        }
        EXPECT_EQ(read_text(config), before);
        EXPECT_FALSE(fs::exists(checkout / ".git" / "hooks" / "pre-receive"));
    }
}

TEST_F(AddCommand, AHookThatCouldNotBeInstalledIsAWarningThatTheBranchIsUnprotected) {
    auto shared_hooks = git.path("shared-hooks");
    struct Case {
        std::string name;
        std::function<void(const fs::path& checkout)> prepare;
        std::string reason;  // why the hook was not installed
    };
    std::vector<Case> cases{
        {"hooked",
         [](const fs::path& checkout) {
             write_text(checkout / ".git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 0\n");
         },
         "{} already has a pre-receive hook — it was not written by `velto`, so it was left alone — move it "
         "aside to protect the default branch"},
        {"elsewhere",
         [&](const fs::path& checkout) {
             git.git(checkout, {"config", "--local", "core.hooksPath", shared_hooks.string()});
         },
         "core.hooksPath points at " + shared_hooks.string() +
             ", outside {}/.git — that directory is shared with other repositories — `git -C {} config "
             "--local --unset core.hooksPath` to protect this one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checkout = git.make_checkout(c.name);
        c.prepare(checkout);
        auto r = velto({"add", c.name, "--path", checkout.string(), "--remote", "   "});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("added {} → {}\ndefault branch: main\n{}", c.name, checkout.string(),
                                     kNoRemote));
        auto reason = fmt::format(fmt::runtime(c.reason), checkout.string(), checkout.string());
        EXPECT_EQ(r.err, fmt::format("warning: no pre-receive hook was installed in {} ({}) — its default "
                                     "branch `main` is UNPROTECTED\n",
                                     checkout.string(), reason));
        EXPECT_EQ(git.git_output(checkout, {"remote"}).out, "");
        EXPECT_FALSE(fs::exists(shared_hooks / "pre-receive"));
    }
    EXPECT_EQ(read_text(git.path("hooked") / ".git" / "hooks" / "pre-receive"), "#!/bin/sh\nexit 0\n");
}

TEST_F(AddCommand, ASecondNameKeepsTheBranchTheCheckoutIsPinnedTo) {
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path& checkout)> second;  // where the second name's checkout is
    };
    std::vector<Case> cases{
        {"the same checkout", [](const fs::path& checkout) { return checkout; }},
        {"a linked worktree of it",
         [&](const fs::path& checkout) {
             auto worktree = checkout.parent_path() / (checkout.filename().string() + "-wt");
             git.git(checkout, {"worktree", "add", "-q", "-b", "side", worktree.string()});
             return worktree;
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        register_repos({});
        auto checkout = git.make_checkout(fmt::format("shared{}", round++));
        git.git(checkout, {"branch", "dev"});
        ASSERT_EQ(velto({"add", "o", "--path", checkout.string()}).status, 0);
        auto second = c.second(checkout);
        auto home_before = picture_of(home);
        auto checkout_before = picture_of(checkout);
        auto refused = velto({"add", "o2", "--path", second.string(), "--default-branch", "dev", "--remote",
                              "https://example.com/o2.git"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(
            refused.err,
            fmt::format("error: {} is already registered as `o`, whose default branch `main` is what its "
                        "pre-receive hook protects — a second name on one checkout keeps that branch: "
                        "add `o2` with `--default-branch main`\n",
                        second.string()));
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(changes_between(home_before, picture_of(home)), "");
        EXPECT_EQ(changes_between(checkout_before, picture_of(checkout)), "");
        EXPECT_EQ(config_value(checkout, "velto.defaultBranch"), "main");

        // The branch the checkout is pinned to is taken, also when it is left to discovery.
        auto same = velto({"add", "o2", "--path", second.string()});
        ASSERT_EQ(same.status, 0) << same.err;
        EXPECT_EQ(same.out,
                  fmt::format("added o2 → {}\ndefault branch: main\n{}", second.string(), kNoRemote));
        EXPECT_EQ(read_text(checkout / ".git" / "hooks" / "pre-receive"),
                  git::pre_receive_hook_script("main"));
    }
}

// A git older than a run needs stops what runs, or protects the runs' pushes, before anything is done:
// `add` does not register a checkout whose hook it could not install, and says nothing of a hooks
// directory; runs are not started. Both name the version found and the one needed.
TEST_F(AddCommand, AGitOlderThanRunsNeedIsRefusedBeforeAnythingIsDone) {
    auto existing = git.make_checkout("existing");
    ASSERT_EQ(velto({"add", "app", "--path", existing.string()}).status, 0);
    fakes.add("git", pre_path_format_git_script("2.30.2"));
    const std::string protect =
        "error: git 2.30 is older than 2.31, which installing the pre-receive hook that protects a "
        "checkout's "
        "default branch needs — nothing was done; install a newer git\n";
    const std::string run =
        "error: git 2.30 is older than 2.31, which a run needs — nothing was done; install a newer git\n";
    const fs::path mine = git.make_checkout("mine");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"add", "x"}, protect},
        {{"add", "mine", "--path", mine.string()}, protect},
        {{"add", "copy", "--from", existing.string()}, protect},
        {{"adopt"}, protect},
        {{"run", "app", "fix it", "--gate", "true"}, run},
        {{"loop"}, run},
        {{"triage", "app"}, run},
        {{"daemon", "--once"}, run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        auto before = picture_of(home);
        auto checkouts = picture_of(git.dir.path());
        auto r = velto(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(changes_between(before, picture_of(home)), "");
        EXPECT_EQ(changes_between(checkouts, picture_of(git.dir.path())), "");
    }
    EXPECT_FALSE(fs::exists(mine / ".git" / "hooks" / "pre-receive"));

    // 2.31 is enough.
    fakes.add("git", older_git_script("2.31.0"));
    auto r = velto({"add", "mine", "--path", mine.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(git::is_own_hook(read_text(mine / ".git" / "hooks" / "pre-receive")));
}

TEST_F(AddCommand, AFailedCloneSaysWhatItWasCloning) {
    auto r = velto({"add", "lost", "--from", git.path("missing.git").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("error: cloning {} into {}: git clone failed: ",
                                              git.path("missing.git").string(), (root / "lost").string())))
        << r.err;
    EXPECT_FALSE(fs::exists(home / "repos.toml"));
}

TEST_F(AddCommand, AFailedCloneKeepsTheSourcesCredentialsOutOfTheError) {
    // Nothing listens on port 1, so the clone fails at once and without a network.
    auto r = velto({"add", "lost", "--from", "https://user:secret@127.0.0.1:1/x.git"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(
        fmt::format("error: cloning https://***@127.0.0.1:1/x.git into {}: ", (root / "lost").string())))
        << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velto::testing
