/*
 * Tests the model ladder, which chooses a model for each turn of a run. new_ladder sets the
 * starting rung from the configured start, the task's effort, the last model used and an optional
 * pinned model. ladder_after_turn counts unproductive turns, climbs one rung once the count
 * reaches patience, and returns nullopt when no rung is left below the ceiling. current_model and
 * describe_ladder report the state, and the later tests check how configured_ladder builds a
 * LadderConfig from the operator's models table and from a repository's own model.
 */
#include <gtest/gtest.h>

#include "run/ladder.h"

namespace velto::run {
namespace {

// Starts from the default three rungs (haiku, sonnet, opus) and overrides only start, ceiling and
// patience; an empty ceiling leaves the ladder uncapped, so a large effort from sonnet still
// reaches opus.
LadderConfig rungs3(std::string start = "sonnet", std::string ceiling = "", std::uint32_t patience = 2) {
    LadderConfig config = default_ladder_config();
    config.start = std::move(start);
    config.ceiling = std::move(ceiling);
    config.patience = patience;
    return config;
}

TEST(RunLadder, DefaultConfiguration) {
    LadderConfig config = default_ladder_config();
    EXPECT_EQ(config.rungs, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    EXPECT_EQ(config.start, "sonnet");
    EXPECT_EQ(config.ceiling, "");
    EXPECT_EQ(config.last_model, "");
    EXPECT_EQ(config.patience, 2u);
}

TEST(RunLadder, StartRungByEffortAndLastModel) {
    struct Case {
        std::string start, ceiling, last_model, effort, expected;
    };
    const Case cases[] = {
        {"sonnet", "", "", "large", "opus"},  // one rung above the start
        {"sonnet", "", "", "medium", "sonnet"},
        {"sonnet", "", "", "unknown", "sonnet"},
        {"sonnet", "", "", "", "sonnet"},
        {"opus", "", "", " Small ", "haiku"},         // small starts at the cheapest rung whatever the start
        {"sonnet", "", "opus", " Small ", "opus"},    // ...and the last model raises it again
        {"sonnet", "", "haiku", "medium", "sonnet"},  // a last model below the start does not lower it
        {"sonnet", "", "fable", "medium", "sonnet"},  // a last model that is no rung changes nothing
        {"mystery", "", "", "medium", "opus"},        // a start naming no rung starts at the last rung
        {"opus", "sonnet", "", "medium", "sonnet"},   // never above the ceiling
        {"sonnet", "sonnet", "", "large", "sonnet"},
        {"sonnet", "nothing", "", "large", "opus"},  // a ceiling naming no rung means the last rung
        {" haiku ", "", "", "medium", "haiku"},      // the start is trimmed
    };
    // Each case builds a fresh ladder, and no turn has run yet, so both counters must be zero.
    // Effort moves the start: from sonnet (index 1), large gives index 2, opus; small gives index
    // 0, haiku, whatever the start.
    for (const auto& c : cases) {
        LadderConfig config = rungs3(c.start, c.ceiling);
        config.last_model = c.last_model;
        Ladder ladder = new_ladder(config, c.effort, "");
        EXPECT_EQ(current_model(ladder), c.expected) << "start=" << c.start << " ceiling=" << c.ceiling
                                                     << " last=" << c.last_model << " effort=" << c.effort;
        EXPECT_EQ(ladder.failures, 0u);
        EXPECT_EQ(ladder.escalations, 0u);
    }
}

// A ceiling of sonnet cuts opus from the listed ladder, and a pinned model is trimmed and replaces
// the ladder text.
TEST(RunLadder, DescribesTheLadder) {
    Ladder large = new_ladder(default_ladder_config(), "large", "");
    EXPECT_EQ(describe_ladder(large), "model opus (ladder haiku → sonnet → opus, patience 2)");

    Ladder capped = new_ladder(rungs3("haiku", "sonnet", 3), "medium", "");
    EXPECT_EQ(describe_ladder(capped), "model haiku (ladder haiku → sonnet, patience 3)");

    Ladder pinned = new_ladder(default_ladder_config(), "large", " fable ");
    EXPECT_EQ(current_model(pinned), "fable");
    EXPECT_EQ(describe_ladder(pinned), "model fable (pinned — the ladder is off)");
}

// Trace with patience 2 and ceiling sonnet: turn 1 sets failures to 1 and stays on haiku. Turn 2
// reaches 2, climbs to sonnet, raises escalations to 1 and resets failures to 0. Turn 3 stays on
// sonnet. Turn 4 reaches patience again, but sonnet is the ceiling, so nullopt ends the run.
TEST(RunLadder, ClimbsAfterPatienceUnproductiveTurnsUpToTheCeiling) {
    Ladder ladder = new_ladder(rungs3("haiku", "sonnet"), "medium", "");
    EXPECT_EQ(ladder_after_turn(ladder, false), "haiku");  // one failure: below patience
    EXPECT_EQ(ladder.failures, 1u);
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");  // second: climbs
    EXPECT_EQ(ladder.escalations, 1u);
    EXPECT_EQ(ladder.failures, 0u);
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");
    EXPECT_EQ(ladder_after_turn(ladder, false), std::nullopt);  // at the ceiling: out of rungs
    EXPECT_EQ(ladder.escalations, 1u);
    EXPECT_EQ(current_model(ladder), "sonnet");
}

// With start equal to the ceiling there is no rung to climb to, so reaching patience ends the run
// at once.
TEST(RunLadder, StartingAtTheCeilingNeverClimbs) {
    Ladder ladder = new_ladder(rungs3("sonnet", "sonnet"), "medium", "");
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");
    EXPECT_EQ(ladder_after_turn(ladder, false), std::nullopt);
    EXPECT_EQ(ladder.escalations, 0u);
}

// The productive second turn resets failures to 0, so the third turn counts as the first failure
// and only the fourth climbs.
TEST(RunLadder, ProgressResetsTheFailureCount) {
    Ladder ladder = new_ladder(default_ladder_config(), "medium", "");
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");
    EXPECT_EQ(ladder_after_turn(ladder, true), "sonnet");
    EXPECT_EQ(ladder.failures, 0u);
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");  // failures separated by progress do not add up
    EXPECT_EQ(ladder.escalations, 0u);
    EXPECT_EQ(ladder_after_turn(ladder, false), "opus");
}

// With patience 1, every failure climbs; after opus, the last rung, the third failure has nowhere
// to go and returns nullopt.
TEST(RunLadder, PatienceOneClimbsOnEveryUnproductiveTurn) {
    Ladder ladder = new_ladder(rungs3("haiku", "", 1), "medium", "");
    EXPECT_EQ(ladder_after_turn(ladder, false), "sonnet");
    EXPECT_EQ(ladder_after_turn(ladder, false), "opus");
    EXPECT_EQ(ladder_after_turn(ladder, false), std::nullopt);
    EXPECT_EQ(ladder.escalations, 2u);
}

// The pinned model ignores the small effort and never climbs, but patience still applies: the
// second failure ends the run.
TEST(RunLadder, APinnedLadderEndsAfterPatienceWithoutClimbing) {
    Ladder ladder = new_ladder(default_ladder_config(), "small", "fable");
    EXPECT_EQ(ladder_after_turn(ladder, false), "fable");
    EXPECT_EQ(ladder_after_turn(ladder, false), std::nullopt);
    EXPECT_EQ(ladder.escalations, 0u);
    EXPECT_EQ(current_model(ladder), "fable");
}

// rung_index trims the name and matches case-sensitively. An unknown name maps to the last index
// (size 3 gives 2), and an empty rung list gives 0. A ladder with no rungs still reports sonnet as
// its model.
TEST(RunLadder, RungAndCeilingIndexes) {
    std::vector<std::string> rungs{"haiku", "sonnet", "opus"};
    EXPECT_EQ(rung_index(rungs, " sonnet "), 1u);
    EXPECT_EQ(rung_index(rungs, "Sonnet"), 2u);  // case-sensitive: no rung, the last position
    EXPECT_EQ(rung_index({}, "x"), 0u);
    LadderConfig empty;
    empty.rungs.clear();
    EXPECT_EQ(ceiling_index(empty), 0u);
    Ladder bare = new_ladder(empty, "large", "");
    EXPECT_EQ(current_model(bare), "sonnet");  // no rungs at all
}

}  // namespace
}  // namespace velto::run

#include "run/settings.h"
#include "workspace/operator.h"

namespace velto::run {
namespace {

// configured_ladder drops blank ladder entries, leaving {"opus"}, and trims each value. A blank
// mode key falls back to the default model, and a patience of 0 is read as 1.
TEST(RunLadderConfig, FromTheModelsTable) {
    workspace::Operator config;
    config.models.ladder = {"", " opus "};
    config.models.task = "  ";
    config.models.default_model = " sonnet ";
    config.models.fix = "haiku";
    config.models.ceiling = " opus ";
    config.models.patience = 0;
    LadderConfig task = configured_ladder(config, "app", RunMode::Task);
    EXPECT_EQ(task.rungs, std::vector<std::string>{"opus"});
    EXPECT_EQ(task.start, "sonnet");  // the mode's key is blank: [models].default
    EXPECT_EQ(task.ceiling, "opus");
    EXPECT_EQ(task.patience, 1u);  // 0 reads as 1
    EXPECT_EQ(task.last_model, "");
    EXPECT_EQ(configured_ladder(config, "app", RunMode::Fix).start, "haiku");

    // When every ladder entry is blank, or the list is empty, the default three rungs are used.
    config.models.ladder = {" ", ""};
    EXPECT_EQ(configured_ladder(config, "app", RunMode::Task).rungs,
              (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    config.models.ladder.clear();
    EXPECT_EQ(configured_ladder(config, "app", RunMode::Task).rungs,
              (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    // Each mode reads its own key; triage defaults to haiku.
    workspace::Operator plain;
    // With nothing configured, triage starts on haiku and the prompt mode on sonnet; an incident
    // key set on its own overrides that mode's start.
    EXPECT_EQ(configured_ladder(plain, "app", RunMode::Triage).start, "haiku");
    EXPECT_EQ(configured_ladder(plain, "app", RunMode::Prompt).start, "sonnet");
    plain.models.incident = "opus";
    EXPECT_EQ(configured_ladder(plain, "app", RunMode::Incident).start, "opus");
}

// A repository's model replaces the rungs, start and ceiling with that one trimmed name. Patience
// comes out as 2 here even though the table says 7, and with a single rung the second unproductive
// turn ends the run.
TEST(RunLadderConfig, TheRepositoryModelPinsOneRung) {
    workspace::Operator config;
    config.models.ladder = {"a", "b"};
    config.models.patience = 7;
    config.repos["app"].model = " opus ";
    LadderConfig ladder = configured_ladder(config, "app", RunMode::Task);
    EXPECT_EQ(ladder.rungs, std::vector<std::string>{"opus"});
    EXPECT_EQ(ladder.start, "opus");
    EXPECT_EQ(ladder.ceiling, "opus");
    EXPECT_EQ(ladder.patience, 2u);
    Ladder run = new_ladder(ladder, "large", "");
    EXPECT_EQ(describe_ladder(run), "model opus (ladder opus, patience 2)");
    EXPECT_EQ(ladder_after_turn(run, false), "opus");
    EXPECT_EQ(ladder_after_turn(run, false), std::nullopt);  // the second unproductive turn ends the run
    // Another repository still gets the [models] ladder.
    EXPECT_EQ(configured_ladder(config, "other", RunMode::Task).rungs, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velto::run
