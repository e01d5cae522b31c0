#include <gtest/gtest.h>

#include "e2e/repo_fixture.h"

namespace velto::testing {
namespace {

using ConfigCommand = RepoCommands;

TEST_F(ConfigCommand, WithoutOperatorTomlShowingFailsAndEditingCreatesNothing) {
    auto path = workspace::operator_path(home).string();
    auto shown = velto({"config"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err,
              fmt::format("error: no operator config at {} — write one with `velto daemon --init` and edit "
                          "it: No such file or directory\n",
                          path));
    auto edited = velto({"config", "x", "--loop"});
    EXPECT_EQ(edited.status, 1);
    EXPECT_TRUE(
        edited.err.ends_with(fmt::format("error: no operator config at {} — write one with `velto daemon "
                                         "--init`, then configure repos here: No such file or directory\n",
                                         path)))
        << edited.err;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigCommand, EditsShowsAndLists) {
    write_operator("# mine\n[daemon]\ninterval_secs = 600   # ten minutes\n");
    auto path = workspace::operator_path(home).string();

    auto created = velto({"config", "x", "--loop", "--gate", "make test"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "warning: no bare origin for `x` yet — `velto add x --from <path-or-url>`\n");
    EXPECT_EQ(created.out,
              fmt::format("{}:\n  [repos.x] created\n  loop = true\n  gate = \"make test\"\n", path));
    EXPECT_EQ(operator_text(),
              "# mine\n[daemon]\ninterval_secs = 600   # ten minutes\n\n[repos.x]\nloop = true\ngate = "
              "\"make test\"\n");

    auto old_time = fs::last_write_time(path) - std::chrono::hours(1);
    fs::last_write_time(path, old_time);
    auto same = velto({"config", "x", "--loop", "--gate", "make test", "--sibling", ""});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "[repos.x] already says that — nothing written\n");
    EXPECT_EQ(fs::last_write_time(path), old_time);

    // The later of a pair wins; siblings are counted.
    auto changed = velto({"config", "x", "--loop", "--no-loop", "--sibling", "~/a", "--sibling", "~/b"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out, fmt::format("{}:\n  loop = false\n  siblings = [2]\n", path));

    auto shown = velto({"config", "x"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "[repos.x]\n  loop         off\n  triage       off\n  pr           off\n  merge        manual\n"
              "  gate         make test\n  siblings     ~/a, ~/b\n");

    auto listed = velto({"config"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "repo  loop  triage  pr   merge    siblings\nx     off   off     off  manual   2\n");

    auto missing = velto({"config", "y"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: no [repos.y] in operator.toml — create it with `velto config y --loop`\n");
}

TEST_F(ConfigCommand, ARemotesCredentialsAreWrittenButNeverShown) {
    write_operator("[repos.x]\nloop = true\n");
    const std::string url = "https://user:s3cret@github.com/o/x.git";
    auto set = velto({"config", "x", "--remote", url});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, fmt::format("{}:\n  remote = \"https://***@github.com/o/x.git\"\n",
                                   workspace::operator_path(home).string()));
    EXPECT_EQ(operator_text(), fmt::format("[repos.x]\nloop = true\nremote = \"{}\"\n", url));

    auto shown = velto({"config", "x"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "[repos.x]\n  loop         on\n  triage       off\n  pr           off\n  merge        manual\n"
              "  remote       https://***@github.com/o/x.git\n");
}

TEST_F(ConfigCommand, ARegisteredCheckoutGetsNoWarning) {
    register_repos({{"proj", git.make_checkout("proj")}});
    write_operator("");
    auto r = velto({"config", "proj", "--pr"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(operator_text(), "[repos.proj]\npr = true\n");
}

TEST_F(ConfigCommand, RefusalsLeaveTheFileByteIdentical) {
    const std::string text = "[repos.x]\nloop = true # on\n";
    write_operator(text);
    auto path = workspace::operator_path(home).string();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases{
        {{"config", "--loop"}, "error: name a repository: `velto config <repo> --loop`\n"},
        {{"config", "x", "--merge", "Auto"},
         fmt::format(
             "error: this edit would leave {} unloadable — nothing was written: [repos.x].merge must be "
             "`manual` or `auto`, not `Auto`\n",
             path)},
        {{"config", "x", "--unset", "content"},
         "error: `content` is not a key of [repos.x] — one of: loop, triage, merge, siblings, gate, model, "
         "remote, "
         "host, pr\n"},
        // Values that git would read as options where they reach it (fetch, push, clone).
        {{"config", "x", "--remote=--upload-pack=touch PWNED"},
         fmt::format("error: this edit would leave {} unloadable — nothing was written: [repos.x].remote "
                     "`--upload-pack=touch PWNED` begins with `-` — git would take it for an option\n",
                     path)},
        {{"config", "x", "--sibling", "~/ok", "--sibling=-x"},
         fmt::format("error: this edit would leave {} unloadable — nothing was written: [repos.x].siblings: "
                     "`-x` begins with `-` — git would take it for an option\n",
                     path)},
    };
    // The edit lock under locks/ may be left behind; it is no part of what an edit writes.
    auto without_locks = [](Picture picture) {
        std::erase_if(picture, [](const auto& entry) { return entry.first.starts_with("locks"); });
        return picture;
    };
    auto before = without_locks(picture_of(home));
    for (const auto& c : cases) {
        auto r = velto(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(operator_text(), text);
        EXPECT_EQ(changes_between(before, without_locks(picture_of(home))), "");
    }
}

TEST_F(ConfigCommand, ARemoteOrSiblingThatGitWouldTakeForAnOptionDoesNotLoad) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases{
        {"[repos.x]\nremote = ' --receive-pack=touch PWNED'\n",
         "[repos.x].remote ` --receive-pack=touch PWNED` begins with `-` — git would take it for an "
         "option\n"},
        {"[repos.x]\nsiblings = ['~/a', '-b']\n",
         "[repos.x].siblings: `-b` begins with `-` — git would take it for an option\n"},
    };
    for (const auto& c : cases) {
        write_operator(c.text);
        auto r = velto({"config", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  fmt::format("error: parsing {}: {}", workspace::operator_path(home).string(), c.error));
    }
}

TEST_F(ConfigCommand, UnsettingTriageRemovesBothOfItsSpellings) {
    auto path = workspace::operator_path(home).string();
    for (const auto& stanza : {"triage = true\nscout = true\n", "scout = true\n", "triage = true\n"}) {
        SCOPED_TRACE(stanza);
        write_operator(fmt::format("[repos.x]\nloop = true\n{}", stanza));
        auto r = velto({"config", "x", "--unset", "triage"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("{}:\n  triage unset\n", path));
        EXPECT_EQ(operator_text(), "[repos.x]\nloop = true\n");
    }
}

}  // namespace
}  // namespace velto::testing
