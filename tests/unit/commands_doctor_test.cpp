/*
 * Tests the doctor command's helpers. The first finds the features that gate modules holding
 * tests, judged against each crate's default features. The second derives sibling directory names,
 * drops the dependencies those siblings already cover, and suggests shell-quoted --sibling flags
 * for the rest. The third reads many files at one git revision and returns one optional text per
 * requested path, in request order. The first two work on in-memory path/text pairs; the third
 * builds a real repository in a GitSandbox.
 */
#include "commands/doctor.h"

#include <gtest/gtest.h>

#include "git/files_at.h"
#include "support/git_sandbox.h"

namespace velto::commands {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(CommandsDoctor, FeatureGatedModulesCountOnlyWhenTheyHoldTestsAndAreNotOnByDefault) {
    // Only the top manifest turns anything on by default: default enables fast, and fast in turn
    // enables via, so both count as on there, while the sub crate's defaults are empty.
    Files manifests{
        {"Cargo.toml", "[features]\ndefault = [\"fast\"]\nfast = [\"via\"]\nvia = []\n"},
        {"crates/sub/Cargo.toml", "[features]\ndefault = []\n"},
    };
    // Gate by gate: slow and nested (through nested/mod.rs) hold tests; extra's inline module
    // holds one after a blank line, a comment and an attribute; untested's file and
    // inline_without's body hold none, since the later #[cfg(test)] sits outside the block;
    // not_a_module gates a function.
    Files sources{
        {"src/lib.rs",
         "#[cfg(feature = \"slow\")]\nmod slow_tests;\n"
         "#[cfg(feature = \"fast\")]\nmod fast_tests;\n"
         "#[cfg(feature = \"via\")]\nmod via_tests;\n"
         "#[cfg(feature = \"nested\")]\nmod nested;\n"
         "#[cfg(feature = \"extra\")]\n\n// a comment\n#[allow(dead_code)]\npub mod inline {\n    "
         "#[cfg(test)]\n    mod t {}\n}\n"
         "#[cfg(feature = \"untested\")]\nmod plain;\n"
         "#[cfg(feature = \"inline_without\")]\nmod empty {\n    fn f() {}\n}\n#[cfg(test)]\nmod later {}\n"
         "#[cfg(feature = \"not_a_module\")]\nfn helper() {}\n"},
        {"src/slow_tests.rs", "#[cfg(test)]\nmod t {}\n"},
        {"src/fast_tests.rs", "#[cfg(test)]\nmod t {}\n"},
        {"src/via_tests.rs", "#[cfg(test)]\nmod t {}\n"},
        {"src/nested/mod.rs", "#[cfg(test)]\nmod t {}\n"},
        {"src/plain.rs", "fn x() {}\n"},
        // In a crate of its own, whose defaults do not include `fast`.
        {"crates/sub/src/lib.rs", "#[cfg(feature = \"fast\")]\nmod t;\n"},
        {"crates/sub/src/t.rs", "#[cfg(test)]\n"},
        // The root module of a crate at the top: "mod top;" next to it is "top.rs".
        {"main.rs", "#[cfg(feature = \"top\")]\nmod top;\n"},
        {"top.rs", "#[cfg(test)]\n"},
    };
    // fast is on by default at the top but still counts through the sub crate, whose defaults
    // leave it off; via stays out, being on by default through fast; the names come back sorted.
    EXPECT_EQ(feature_gated_test_features(sources, manifests),
              (std::vector<std::string>{"extra", "fast", "nested", "slow", "top"}));
}

TEST(CommandsDoctor, SiblingNamesAndSuggestions) {
    // Only the entry under ~/halvorix/ yields a name here: the absolute path and the empty string
    // give none, and the repeated entry collapses into one.
    auto configured = sibling_dir_names({"~/halvorix/pellow", "/abs/trusk/", "~/halvorix/pellow", ""});
    EXPECT_EQ(configured, (std::set<std::string>{"pellow"}));
    std::vector<std::string> names{"app", "checkout-dir", "pellow", "shared", "zed"};
    // Removes the repository itself (app), the checkout's own directory name and every configured
    // sibling, leaving only the dependencies that no sibling covers.
    uncovered_dep_names(names, "app", "/src/checkout-dir", configured);
    EXPECT_EQ(names, (std::vector<std::string>{"shared", "zed"}));
    // The suggestions cover the configured siblings and the uncovered names together, each placed
    // under ~/halvorix/.
    EXPECT_EQ(sibling_flag_suggestions(configured, names),
              (std::vector<std::string>{"--sibling ~/halvorix/pellow", "--sibling ~/halvorix/shared",
                                        "--sibling ~/halvorix/zed"}));
    // A directory name with a space or a quote stays one word when the suggestion is pasted, and the
    // shell still expands the "~/" before it.
    std::vector<std::string> odd{"my lib", "it's"};
    // Worked quoting: it's becomes 'it'\''s', closing the quote, escaping the apostrophe and
    // reopening, while ~/ stays outside the quotes.
    EXPECT_EQ(sibling_flag_suggestions({}, odd),
              (std::vector<std::string>{"--sibling ~/halvorix/'my lib'", "--sibling ~/halvorix/'it'\\''s'"}));
}

TEST(CommandsDoctor, ManyFilesAtARevisionComeFromOneBatch) {
    // A real repository with three commits on main: a text file, an empty file in a directory
    // whose name has a space, and a file holding a NUL byte.
    testing::GitSandbox git;
    auto repo = git.make_checkout("repo");
    git.commit_file(repo, "a.rs", "alpha\n");
    git.commit_file(repo, "dir/b c.rs", "");
    git.commit_file(repo, "bin.dat", std::string("x\0y", 3));
    // A missing path, a directory and a name with a newline each give nullopt; the empty file
    // gives an empty string, and the binary bytes come back whole, NUL included.
    auto texts = git::read_files_at_rev(
        repo, "main", {"a.rs", "missing.rs", "dir", "dir/b c.rs", "bad\nname", "bin.dat"}, {git.env, {}});
    std::vector<std::optional<std::string>> expected{"alpha\n", std::nullopt, std::nullopt,
                                                     "",        std::nullopt, std::string("x\0y", 3)};
    EXPECT_EQ(texts, expected);
    // An unknown revision gives nullopt for each path rather than failing the call.
    EXPECT_EQ(git::read_files_at_rev(repo, "no-such-branch", {"a.rs"}, {git.env, {}}),
              (std::vector<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace velto::commands
