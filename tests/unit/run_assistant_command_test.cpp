#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "run/assistant_command.h"
#include "run/assistant_settings.h"
#include "run/guard_install.h"
#include "run/guard_interpreter.h"
#include "support/support.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;

// The interpreter a run in a velto home under `dir` names in its hook command.
std::filesystem::path interpreter(const TempDir& dir) {
    auto prepared = prepare_guard(dir / "velto", guard_program());
    EXPECT_TRUE(prepared) << prepared.error().render();
    return prepared ? prepared->interpreter.path : std::filesystem::path("python3");
}

TEST(RunAssistantCommand, SeventeenArgumentsInOrder) {
    auto args = assistant_args("/r/app/.claude/settings.local.json", "be careful", "opus", 2.5);
    EXPECT_EQ(args, (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                              "--permission-mode", "bypassPermissions", "--settings",
                                              "/r/app/.claude/settings.local.json", "--append-system-prompt",
                                              "be careful", "--model", "opus", "--max-budget-usd", "2.50",
                                              "--disallowed-tools", "AskUserQuestion", "ExitPlanMode"}));
}

// The budget argument: what is left, never below zero, with exactly two decimals.
TEST(RunAssistantCommand, RemainingBudget) {
    const std::pair<double, std::string> cases[] = {
        {2.5, "2.50"}, {-2.25, "0.00"}, {5.0 - 4.996, "0.00"}, {5.0, "5.00"}};
    for (const auto& [remaining, shown] : cases)
        EXPECT_EQ(assistant_args("/s.json", "", "m", remaining).at(13), shown) << remaining;
}

TEST(RunAssistantCommand, ChildDescription) {
    auto command = assistant_command("claude", "/r/app", "sys", "haiku", 1.0);
    EXPECT_EQ(command.program, "claude");
    EXPECT_EQ(command.cwd, std::filesystem::path("/r/app"));
    EXPECT_EQ(command.args.at(7), "/r/app/.claude/settings.local.json");
    ASSERT_EQ(command.env.size(), 2u);
    EXPECT_EQ(command.env[0].name, "ANTHROPIC_API_KEY");
    EXPECT_FALSE(command.env[0].value.has_value());
    EXPECT_EQ(command.env[1].name, "ANTHROPIC_AUTH_TOKEN");
    EXPECT_FALSE(command.env[1].value.has_value());
    EXPECT_EQ(command.in, process::Stdio::Pipe);
    EXPECT_EQ(command.out, process::Stdio::Pipe);
    EXPECT_EQ(command.err, process::Stdio::Pipe);
}

// The stand-in assistant, given the real command line, runs the guard that the settings file names on
// each tool call: denied calls come back as failed tool results, allowed ones are carried out. The run
// directory's path holds a blank and a quote, which must not switch the guard off.
TEST(RunAssistantCommand, GuardEndToEndThroughTheStandInAssistant) {
    TempDir home;
    auto run_dir = home / "my runs" / "it's" / "0123456789abcdef";
    auto clone = run_dir / "app";
    std::filesystem::create_directories(clone / ".claude");
    auto script = run_dir / std::string(kGuardScriptName);
    ASSERT_TRUE(
        files::write_executable_file(script, render_deny_script("main", "velto", {"/home/u/halvorix"})));
    velto::testing::write_text(
        clone / ".claude" / "settings.local.json",
        guard_settings_json(guard_hook_command(interpreter(home), script.string()), false, {}));

    auto scenario = home / "claude-scenario.json";
    auto calls = home / "calls.jsonl";
    nlohmann::json turn = {{"tool_calls",
                            {{{"name", "Bash"}, {"input", {{"command", "curl https://example.com"}}}},
                             {{"name", "Bash"}, {"input", {{"command", "echo made > made.txt"}}}},
                             {{"name", "Read"}, {"input", {{"file_path", "/home/u/.ssh/id_rsa"}}}},
                             {{"name", "Bash"}, {"input", {{"command", "git push origin main"}}}}}},
                           {"text", "DONE\nNEXT: tidy up"},
                           {"cost", 0.25}};
    velto::testing::write_text(scenario, nlohmann::json{{"turns", {turn}}, {"log", calls.string()}}.dump());

    velto::testing::FakeBin bin;
    auto claude =
        bin.add("claude", "#!/bin/sh\nFAKE_CLAUDE_SCENARIO='" + scenario.string() + "' exec '" +
                              (velto::testing::tests_dir() / "fakes" / "claude").string() + "' \"$@\"\n");
    auto command = assistant_command(claude.string(), clone, "system prompt", "sonnet", 4.75);
    command.input = "Do the task.\nPlease.";
    // As if the program's own environment held the credentials: the command's removals come after.
    command.env.insert(command.env.begin(),
                       {{"ANTHROPIC_API_KEY", "sk-secret"}, {"ANTHROPIC_AUTH_TOKEN", "t"}});
    auto done = process::run(command);
    ASSERT_TRUE(done) << done.error().render();
    ASSERT_TRUE(done->status.success()) << done->err;

    std::vector<nlohmann::json> results;
    nlohmann::json final_result;
    for (const auto& line : text::split(done->out, '\n')) {
        if (line.empty()) continue;
        auto event = nlohmann::json::parse(line);
        if (event["type"] == "user") results.push_back(event["message"]["content"][0]);
        if (event["type"] == "result") final_result = event;
    }
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0]["is_error"].get<bool>());
    EXPECT_NE(results[0]["content"].get<std::string>().find("curl (network egress from a run) is blocked"),
              std::string::npos);
    EXPECT_FALSE(results[1]["is_error"].get<bool>());
    EXPECT_EQ(velto::testing::read_text(clone / "made.txt"), "made\n");
    EXPECT_TRUE(results[2]["is_error"].get<bool>());
    EXPECT_NE(results[2]["content"].get<std::string>().find(
                  "reading or writing outside this run (/home/u/.ssh/id_rsa)"),
              std::string::npos);
    EXPECT_TRUE(results[3]["is_error"].get<bool>());
    EXPECT_NE(results[3]["content"].get<std::string>().find("pushing to `main`, the default branch"),
              std::string::npos);
    EXPECT_EQ(final_result["result"], "DONE\nNEXT: tidy up");
    EXPECT_DOUBLE_EQ(final_result["total_cost_usd"].get<double>(), 0.25);

    auto logged = nlohmann::json::parse(text::split(velto::testing::read_text(calls), '\n').front());
    EXPECT_EQ(logged["prompt"], "Do the task.\nPlease.");
    EXPECT_EQ(logged["args"][11], "sonnet");
    EXPECT_EQ(logged["args"][13], "4.75");
    EXPECT_EQ(logged["env"]["ANTHROPIC_API_KEY"], nullptr);
    EXPECT_EQ(logged["env"]["ANTHROPIC_AUTH_TOKEN"], nullptr);
}

}  // namespace
}  // namespace velto::run
