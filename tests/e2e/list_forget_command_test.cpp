#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "e2e/repo_fixture.h"
#include "git/hook.h"
#include "records/run_record.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::testing {
namespace {

using ListCommand = RepoCommands;
using ForgetCommand = RepoCommands;

TEST_F(ListCommand, AnEmptyRegistrySaysHowToAddOne) {
    auto r = velto({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no repositories yet — add one with `velto add <name> --from <path-or-url>`\n");
}

TEST_F(ListCommand, OneLinePerRepositoryWithTheRemoteItUses) {
    auto a = git.make_checkout("a");
    git.git(a, {"remote", "add", "origin", "https://user:token@github.com/o/a.git"});
    auto abc = git.make_checkout("abc");
    auto gl = git.make_checkout("gl");
    git.git(gl, {"remote", "add", "origin", "https://github.com/o/gl.git"});
    auto self = git.make_checkout("self");
    git.git(self, {"remote", "add", "origin", "https://git.example.com/self.git"});
    register_repos({{"a", a}, {"abc", abc}, {"gl", gl}, {"self", self}});
    // The stanza's remote overrides the origin, and its host names the forge whatever the URL says.
    write_operator("[repos.gl]\nremote = \" https://git.example.com/x.git \"\nhost = \"gitlab\"\n");
    auto r = velto({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "a     https://***@github.com/o/a.git  (github)\n"
              "abc   (no remote)\n"
              "gl    https://git.example.com/x.git  (gitlab)\n"
              "self  https://git.example.com/self.git\n");

    // An operator.toml that does not load is ignored.
    write_operator("[repos.gl]\nbogus = 1\n");
    auto without = velto({"list"});
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out,
              "a     https://***@github.com/o/a.git  (github)\n"
              "abc   (no remote)\n"
              "gl    https://github.com/o/gl.git  (github)\n"
              "self  https://git.example.com/self.git\n");
}

struct ForgetStage : RepoCommands {
    fs::path checkout = git.make_checkout("proj");

    // proj: added with velto (own hook), a stanza, task memory, task files, a run record and an unmerged
    // run branch.
    void furnish() {
        auto added = velto({"add", "proj", "--path", checkout.string()});
        ASSERT_EQ(added.status, 0) << added.err;
        write_operator("[daemon]\ninterval_secs = 600\n\n[repos.proj]\nloop = true\n");
        write_text(home / "memory" / "proj.json", "{}\n");
        write_text(home / "tasks" / "proj" / "0001-a.md", "---\nid: '0001'\n---\n");
        write_text(home / "tasks" / "proj" / "0002-b.MD", "x\n");
        write_text(home / "tasks" / "proj" / "notes.txt", "x\n");
        auto record = records::new_run_record("0123456789abcdef", "proj", "prompt", "hi", "true", "sonnet");
        record.status = records::RunStatus::Passed;
        fs::create_directories(home / "runs" / record.id);
        ASSERT_TRUE(records::write_run_record(record, home / "runs" / record.id));
        git.git(checkout, {"switch", "-q", "-c", "velto"});
        git.commit_file(checkout, "work.txt", "work\n");
        git.git(checkout, {"switch", "-q", "main"});
    }
};

TEST_F(ForgetStage, DryRunListsEverythingAndWritesNothing) {
    furnish();
    auto home_before = picture_of(home);
    auto checkout_before = picture_of(checkout);
    auto r = velto({"forget", "proj", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("forget `proj` — nothing was written:\n"
                                 "  registry     repos.toml — the entry\n"
                                 "  config       operator.toml — [repos.proj]\n"
                                 "  memory       memory/proj.json — attempts, pending branches\n"
                                 "  hook         the pre-receive protecting the default branch\n"
                                 "  kept         {} — untouched\n"
                                 "  kept         1 run record(s) — history, not registry\n"
                                 "  kept         tasks/proj — 1 task file(s), the work list\n"
                                 "  ⚠ 1 run branch(es) are unmerged — that work is only in the checkout\n",
                                 checkout.string()));
    EXPECT_EQ(changes_between(home_before, picture_of(home)), "");
    EXPECT_EQ(changes_between(checkout_before, picture_of(checkout)), "");
}

TEST_F(ForgetStage, RemovesWhatIsOursAndKeepsTheWork) {
    furnish();
    auto r = velto({"forget", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("[repos.proj] removed from operator.toml\n"
                                 "the loop's memory removed\n"
                                 "`proj` deregistered — the operator no longer sees it\n"
                                 "the pre-receive hook removed\n"
                                 "⚠ 1 run branch(es) in {} were never merged — that work is only there\n"
                                 "re-add it with `velto add proj`\n",
                                 checkout.string()));
    EXPECT_EQ(operator_text(), "[daemon]\ninterval_secs = 600\n");
    EXPECT_FALSE(fs::exists(home / "memory" / "proj.json"));
    EXPECT_FALSE(fs::exists(checkout / ".git" / "hooks" / "pre-receive"));
    auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->repos.contains("proj"));
    EXPECT_TRUE(fs::exists(home / "tasks" / "proj" / "0001-a.md"));
    EXPECT_TRUE(fs::exists(home / "runs" / "0123456789abcdef" / "run.json"));
    EXPECT_FALSE(git.rev(checkout, "velto").empty());

    auto again = velto({"forget", "proj"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: no such repository `proj` — register it with `velto add proj`\n");
}

TEST_F(ForgetStage, ABareRegistrationListsTwoLinesAndAForeignHookStays) {
    register_repos({{"proj", checkout}});
    write_text(checkout / ".git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
    write_operator("[repos.other]\nbogus = 1\n");  // does not load, and has no stanza of proj
    auto dry = velto({"forget", "proj", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    fs::remove(workspace::operator_path(home));
    EXPECT_EQ(dry.out, fmt::format("forget `proj` — nothing was written:\n"
                                   "  registry     repos.toml — the entry\n"
                                   "  kept         {} — untouched\n",
                                   checkout.string()));
    auto r = velto({"forget", "proj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "`proj` deregistered — the operator no longer sees it\nre-add it with `velto add proj`\n");
    EXPECT_EQ(read_text(checkout / ".git" / "hooks" / "pre-receive"), "#!/bin/sh\nexit 1\n");
    EXPECT_FALSE(fs::exists(workspace::operator_path(home)));
}

TEST_F(ForgetStage, ALiveRunLockRefusesBothFormsAndAStaleOneDoesNot) {
    furnish();
    // This test process is alive and is not the velto process.
    write_text(home / "locks" / "proj.lock", fmt::format("{}\n", ::getpid()));
    auto before = picture_of(home);
    auto checkout_before = picture_of(checkout);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"forget", "proj", "--dry-run"}, {"forget", "proj"}}) {
        auto r = velto(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err,
            fmt::format("error: a run for `proj` is in flight (pid {}) — wait for it, or `velto cancel`\n",
                        ::getpid()));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(changes_between(before, picture_of(home)), "");
        EXPECT_EQ(changes_between(checkout_before, picture_of(checkout)), "");
    }
    // A pid that no process has.
    write_text(home / "locks" / "proj.lock", "2147483600\n");
    EXPECT_EQ(velto({"forget", "proj", "--dry-run"}).status, 0);
}

TEST_F(ForgetCommand, ACheckoutThatIsNoRepositoryHasNoHookToWarnAbout) {
    // Moved away, or never more than a directory: there is no hook that could keep refusing pushes.
    fs::create_directories(git.path("plain"));
    for (const auto& checkout : {git.path("gone"), git.path("plain")}) {
        SCOPED_TRACE(checkout.string());
        register_repos({{"proj", checkout}});
        auto r = velto({"forget", "proj"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "`proj` deregistered — the operator no longer sees it\nre-add it with `velto add proj`\n");
    }
}

TEST_F(ForgetCommand, TheDryRunListsWhatForgetRemovesAndFailsWhereItFails) {
    auto checkout = git.make_checkout("proj");
    struct Case {
        std::string what;
        std::string name;
        std::string operator_text;  // empty: no operator.toml
        int status;                 // of both runs
        bool config_removed;        // the dry run lists the stanza and forget removes it
    };
    std::vector<Case> cases{
        {"a stanza of dotted keys", "proj", "repos.proj.loop = true\nrepos.keep.loop = true\n\n[daemon]\n", 0,
         true},
        {"a stanza in a [repos] table", "proj", "[repos]\nproj.loop = true\nkeep = { loop = true }\n", 0,
         true},
        {"a syntax error", "proj", "[repos.proj]\nloop = \n", 1, false},
        {"a stanza whose removal leaves the file unloadable", "proj",
         "[repos.proj]\nloop = true\n[repos.keep]\nbogus = 1\n", 1, false},
        {"a name that breaks the name rule", "..", "[repos.keep]\nloop = true\n", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(workspace::operator_path(home));
        if (!c.operator_text.empty()) write_operator(c.operator_text);
        register_repos({{c.name, checkout}, {"keep", checkout}});
        auto outside = picture_of(git.path(""));

        auto dry = velto({"forget", c.name, "--dry-run"});
        EXPECT_EQ(dry.status, c.status) << dry.out << dry.err;
        EXPECT_EQ(dry.out.find("config       operator.toml") != std::string::npos, c.config_removed)
            << dry.out;
        auto real = velto({"forget", c.name});
        EXPECT_EQ(real.status, c.status) << real.out << real.err;
        EXPECT_EQ(real.err, dry.err);
        EXPECT_EQ(real.out.find("removed from operator.toml") != std::string::npos, c.config_removed)
            << real.out;

        auto registry = workspace::parse_registry(read_text(home / "repos.toml"));
        ASSERT_TRUE(registry);
        EXPECT_EQ(registry->repos.contains(c.name), c.status != 0);
        EXPECT_TRUE(registry->repos.contains("keep"));
        if (c.status == 0) {
            auto config = workspace::load_operator(home);
            ASSERT_TRUE(config) << config.error().render();
            EXPECT_FALSE(config->repos.contains(c.name));
            EXPECT_TRUE(config->repos.contains("keep"));
        } else {
            EXPECT_EQ(operator_text(), c.operator_text);
        }
        // Nothing but the home changed: the sandbox holds the home, and nothing outside it.
        auto after = picture_of(git.path(""));
        std::erase_if(outside, [&](const auto& entry) { return entry.first.starts_with("velto-home"); });
        std::erase_if(after, [&](const auto& entry) { return entry.first.starts_with("velto-home"); });
        EXPECT_EQ(changes_between(outside, after), "");
    }
}

TEST_F(ForgetCommand, TheHookStaysUntilTheLastNameOnTheCheckoutIsForgotten) {
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path& checkout)> second;  // the second name's checkout
    };
    std::vector<Case> cases{
        {"the same checkout", [](const fs::path& checkout) { return checkout; }},
        {"a hand-written path inside it",
         [](const fs::path& checkout) {
             fs::create_directories(checkout / "sub");
             return checkout / "sub";
         }},
        {"a linked worktree of it",
         [&](const fs::path& checkout) {
             auto worktree = checkout.parent_path() / (checkout.filename().string() + "-wt");
             git.git(checkout, {"worktree", "add", "-q", "-b", "side", worktree.string()});
             return worktree;
         }},
    };
    const std::string kept =
        "the pre-receive hook and the pinned default branch — `o` is registered on this checkout too";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        register_repos({});
        auto checkout = git.make_checkout(fmt::format("shared{}", round++));
        auto hook = checkout / ".git" / "hooks" / "pre-receive";
        ASSERT_EQ(velto({"add", "o", "--path", checkout.string()}).status, 0);
        auto second = c.second(checkout);
        register_repos({{"o", checkout}, {"s2", second}});

        auto dry = velto({"forget", "s2", "--dry-run"});
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(dry.out, fmt::format("forget `s2` — nothing was written:\n"
                                       "  registry     repos.toml — the entry\n"
                                       "  kept         {} — untouched\n"
                                       "  kept         {}\n",
                                       second.string(), kept));
        auto forgot = velto({"forget", "s2"});
        ASSERT_EQ(forgot.status, 0) << forgot.err;
        EXPECT_EQ(forgot.out, fmt::format("`s2` deregistered — the operator no longer sees it\n"
                                          "kept {}\n"
                                          "re-add it with `velto add s2`\n",
                                          kept));
        EXPECT_EQ(read_text(hook), git::pre_receive_hook_script("main"));
        EXPECT_EQ(config_value(checkout, "velto.defaultBranch"), "main");

        // The last name takes the hook with it.
        auto last = velto({"forget", "o"});
        ASSERT_EQ(last.status, 0) << last.err;
        EXPECT_NE(last.out.find("the pre-receive hook removed\n"), std::string::npos) << last.out;
        EXPECT_FALSE(fs::exists(hook));
    }
}

TEST_F(ForgetCommand, AnUnknownNameIsRefused) {
    auto r = velto({"forget", "zz", "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: no such repository `zz` — register it with `velto add zz`\n");
}

}  // namespace
}  // namespace velto::testing
