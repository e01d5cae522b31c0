/*
 * Tests that `apply_config_flags` turns parsed `velto config` flags into a
 * `workspace::RepoConfigEdit`. On/off pairs become yes, no or unchanged. Text and list options
 * keep a present-but-empty value apart from an absent one, and `--unset` names are collected
 * alongside any value given for the same key. Every case is run through the real command parser
 * first, via `accepted_config` and `edit_of`, so a flag the parser refuses fails the test instead
 * of being built by hand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.h"
#include "cli/command_line.h"
#include "commands/config.h"

namespace velto::commands {
namespace {

using Args = std::vector<std::string>;

// Brackets each argument so that empty strings and spaces show in failure messages, e.g.
// {"--gate", ""} prints as [--gate][].
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// The record of `velto config …` as the parser gives it; fails the test when the parser refused it.
cli::ConfigCommandArgs accepted_config(Args args) {
    // Built once and shared by every call, since the spec does not depend on the arguments.
    static const cli::CommandSpec root = cli::build_cli_command();
    // Puts a program path in the argv[0] position, so the callers' lists can start at the
    // subcommand.
    args.insert(args.begin(), "/usr/local/bin/velto");
    auto result = cli::parse_args(root, args);
    if (auto* exit = std::get_if<cli::ParseExit>(&result)) {
        ADD_FAILURE() << joined(args) << " was refused:\n" << exit->text;
        // An empty record lets the test carry on past the recorded failure.
        return {};
    }
    auto* config = std::get_if<cli::ConfigCommandArgs>(&std::get<cli::Cli>(result).command);
    if (!config) {
        ADD_FAILURE() << joined(args) << " is not a config command";
        return {};
    }
    return *config;
}

// Prefixes "config" and the positional "r", so each test lists only its flags.
workspace::RepoConfigEdit edit_of(Args flags) {
    flags.insert(flags.begin(), {"config", "r"});
    return apply_config_flags(accepted_config(flags).args);
}

TEST(CommandsConfigFlags, NoFlagsRequestNothing) {
    EXPECT_EQ(edit_of({}), workspace::RepoConfigEdit{});
}

TEST(CommandsConfigFlags, PairsBecomeYesNoOrUnchanged) {
    struct Case {
        Args flags;
        std::optional<bool> loop, triage, pr;
    };
    // Where both flags of a pair are given, the later one decides, as the rows listing both orders
    // show.
    const std::vector<Case> cases = {
        {{"--loop"}, true, std::nullopt, std::nullopt},
        {{"--no-loop"}, false, std::nullopt, std::nullopt},
        {{"--no-loop", "--loop"}, true, std::nullopt, std::nullopt},
        {{"--loop", "--no-loop"}, false, std::nullopt, std::nullopt},
        {{"--triage"}, std::nullopt, true, std::nullopt},
        {{"--triage", "--no-triage"}, std::nullopt, false, std::nullopt},
        {{"--no-triage", "--triage"}, std::nullopt, true, std::nullopt},
        {{"--pr"}, std::nullopt, std::nullopt, true},
        {{"--no-pr"}, std::nullopt, std::nullopt, false},
        {{"--pr", "--no-pr"}, std::nullopt, std::nullopt, false},
        {{"--no-loop", "--pr", "--no-triage"}, false, false, true},
    };
    for (const auto& c : cases) {
        auto edit = edit_of(c.flags);
        EXPECT_EQ(edit.loop, c.loop) << joined(c.flags);
        EXPECT_EQ(edit.triage, c.triage) << joined(c.flags);
        EXPECT_EQ(edit.pr, c.pr) << joined(c.flags);
    }
    // Both of a pair set (which the parser never produces): the positive one wins.
    cli::ConfigArgs both;
    // Only a hand-built ConfigArgs can have both fields set.
    both.in_loop = both.no_loop = true;
    EXPECT_EQ(apply_config_flags(both).loop, true);
}

TEST(CommandsConfigFlags, TextsAndListsKeepPresentEmptyAndAbsentApart) {
    // An empty --gate is a present empty text, unlike no --gate at all, which leaves the gate
    // nullopt.
    EXPECT_EQ(edit_of({"--gate", ""}).gate, std::string());
    EXPECT_EQ(edit_of({}).gate, std::nullopt);
    auto texts = edit_of({"--merge", "Auto", "--model", " opus ", "--remote", "u", "--host", "GitHub"});
    EXPECT_EQ(texts.merge, "Auto");    // not lower-cased
    EXPECT_EQ(texts.model, " opus ");  // not trimmed
    EXPECT_EQ(texts.remote, "u");
    EXPECT_EQ(texts.host, "GitHub");

    using List = std::vector<std::string>;
    // A lone empty --sibling gives an empty list, but two empties, or an empty then "a", keep
    // every entry as given.
    EXPECT_EQ(edit_of({"--sibling", ""}).siblings, List{});
    EXPECT_EQ(edit_of({"--sibling", "a", "--sibling", "b"}).siblings, (List{"a", "b"}));
    EXPECT_EQ(edit_of({}).siblings, std::nullopt);
    EXPECT_EQ(edit_of({"--sibling", "", "--sibling", ""}).siblings, (List{"", ""}));
    EXPECT_EQ(edit_of({"--sibling", "", "--sibling", "a"}).siblings, (List{"", "a"}));

    EXPECT_EQ(edit_of({"--unset", "model", "--unset", "gate", "--loop"}).unset, (List{"model", "gate"}));
    // A key both unset and given a value carries both through, and the edit does not reconcile
    // them.
    auto both = edit_of({"--unset", "model", "--model", "opus"});
    EXPECT_EQ(both.model, "opus");
    EXPECT_EQ(both.unset, List{"model"});
}

}  // namespace
}  // namespace velto::commands
