/*
 * Tests the run settings helpers: exact mode parsing with scout accepted as triage, the default
 * settings, the binary name fallback, and the shape and building of run ids.
 */
#include <gtest/gtest.h>

#include "run/settings.h"

namespace velto::run {
namespace {

TEST(RunSettings, ParsesModesExactly) {
    EXPECT_EQ(parse_run_mode("prompt"), RunMode::Prompt);
    EXPECT_EQ(parse_run_mode("task"), RunMode::Task);
    EXPECT_EQ(parse_run_mode("triage"), RunMode::Triage);
    EXPECT_EQ(parse_run_mode("scout"), RunMode::Triage);
    EXPECT_EQ(parse_run_mode("fix"), RunMode::Fix);
    EXPECT_EQ(parse_run_mode("incident"), RunMode::Incident);
    // Matching is exact: other case, padding and the empty name are all refused.
    for (std::string_view bad : {"Triage", "", "todo", " task", "task ", "TASK"})
        EXPECT_EQ(parse_run_mode(bad), std::nullopt) << bad;
    // A run started as "scout" is recorded as triage.
    EXPECT_EQ(run_mode_name(*parse_run_mode("scout")), "triage");
    // Every mode survives the round trip through its name.
    for (RunMode m : {RunMode::Prompt, RunMode::Task, RunMode::Triage, RunMode::Fix, RunMode::Incident})
        EXPECT_EQ(parse_run_mode(run_mode_name(m)), m);
}

TEST(RunSettings, Defaults) {
    RunSettings s = default_run_settings();
    EXPECT_EQ(s.prompt, "");
    EXPECT_EQ(s.gate, "");
    EXPECT_EQ(s.model, "");
    EXPECT_EQ(s.ladder.rungs, default_ladder_config().rungs);
    EXPECT_FALSE(s.task.has_value());
    EXPECT_FALSE(s.push_remote || s.sync_remote || s.run_id || s.host);
    EXPECT_DOUBLE_EQ(s.budget_usd, 5.0);
    EXPECT_EQ(s.turn_timeout_secs, 3600u);
    EXPECT_EQ(s.gate_timeout_secs, 1800u);
    EXPECT_EQ(s.gate_slots, nullptr);
    EXPECT_EQ(s.max_iterations, 12u);
    EXPECT_FALSE(s.sandbox || s.pr || s.auto_merge);
    EXPECT_EQ(s.mode, RunMode::Prompt);
    EXPECT_FALSE(s.claude_bin.empty());
}

TEST(RunSettings, ClaudeBinFromTheEnvironmentValue) {
    // Any value with a non-space character is used as given, spaces kept. Blank, empty or absent
    // values fall back to the default name.
    EXPECT_EQ(claude_bin_from(std::string("  /opt/claude  ")), "  /opt/claude  ");
    EXPECT_EQ(claude_bin_from(std::string("   ")), "claude");
    EXPECT_EQ(claude_bin_from(std::string("")), "claude");
    EXPECT_EQ(claude_bin_from(std::nullopt), "claude");
    EXPECT_EQ(claude_binary("/usr/local/bin/claude-beta"), "/usr/local/bin/claude-beta");
}

// A run id is exactly 16 lowercase hex characters.
TEST(RunSettings, RunIdShape) {
    EXPECT_TRUE(is_run_id("00ff00ff00ff00ff"));
    EXPECT_TRUE(is_run_id("0123456789abcdef"));
    EXPECT_FALSE(is_run_id("00FF00FF00FF00FF"));
    EXPECT_FALSE(is_run_id("00ff00ff00ff00f"));
    EXPECT_FALSE(is_run_id("00ff00ff00ff00ff0"));
    EXPECT_FALSE(is_run_id("00ff00ff00ff00fg"));
    EXPECT_FALSE(is_run_id(""));
}

TEST(RunSettings, RunIdsAreMadeOfCounterPidAndClock) {
    // The counter fills the low digits and the pid the upper eight.
    EXPECT_EQ(run_id_from(5, 0, 0), "0000000000000005");
    EXPECT_EQ(run_id_from(0, 1, 0), "0000000100000000");
    Uint128 nanos = (static_cast<Uint128>(0xf0) << 64) | 0x0f;
    // The clock's high half 0xf0 and low half 0x0f both reach the id, ending in ff, so the upper
    // 64 bits are not dropped.
    EXPECT_EQ(run_id_from(0, 0, nanos), "00000000000000ff");
    // The same clock reading and process still give different ids through the counter.
    EXPECT_NE(run_id_from(0, 42, 1234567), run_id_from(1, 42, 1234567));

    // Fresh ids always have the checked shape.
    for (int i = 0; i < 20; ++i) {
        std::string id = new_run_id();
        EXPECT_TRUE(is_run_id(id)) << id;
    }
}

}  // namespace
}  // namespace velto::run
