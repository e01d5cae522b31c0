/*
 * Checks the planning-session helpers. The planning model is chosen from a request or
 * operator.toml, and an opening message is built from the goal and the unfinished work list. The
 * helpers list that work, snapshot the task ids before a session and find tasks filed since. The
 * tests also check the system prompt's paragraph shape and the assistant command, which runs
 * attached to the terminal. The snapshot from task_id_snapshot is what newly_filed_tasks later
 * compares against the list after the session.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "run/plan.h"
#include "support/support.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;
using velto::testing::write_text;

tasks::Task task(std::string id, std::string title, std::string status = "open") {
    tasks::Task t;
    t.id = std::move(id);
    t.title = std::move(title);
    // The status text goes through parse_task_status, so only names it accepts work here.
    t.status = tasks::parse_task_status(status).value();
    return t;
}

TEST(RunPlan, ModelFromRequestOrConfiguration) {
    struct Case {
        const char* name;
        const char* operator_toml;  // nullptr: no file
        const char* requested;
        const char* expected;
    };
    // A non-blank request wins even over a file that is not TOML. A missing file, a file that does
    // not parse or one with an unknown key gives "fable". A configured name is trimmed, and a
    // whitespace-only one stays empty instead of falling back.
    const Case cases[] = {
        {"requested name is trimmed, configuration not consulted", "this is not toml [", " opus ", "opus"},
        {"no configuration gives the default", nullptr, "", "fable"},
        {"a blank request falls back too", nullptr, "  \t", "fable"},
        {"configuration that does not parse gives the default", "[models\nplan = 'x'\n", "", "fable"},
        {"configuration with an unknown key gives the default", "[models]\nplan = \"haiku\"\nbogus = 1\n", "",
         "fable"},
        {"the configured planning model, trimmed", "[models]\nplan = \" haiku \"\n", "", "haiku"},
        {"a blank configured model stays blank", "[models]\nplan = \"  \"\n", "", ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.operator_toml) write_text(home / "operator.toml", c.operator_toml);
        EXPECT_EQ(plan_model(home.path(), c.requested), c.expected) << c.name;
    }
}

TEST(RunPlan, OpeningMessage) {
    // A blank goal asks for one, and an empty list is shown as a placeholder line.
    EXPECT_EQ(plan_opening_message("  \n", {}),
              "Ask me what we are planning.\n\nThe existing (not done) work list, for context and dedup:\n\n"
              "(the work list is empty)");
    // The goal is trimmed, and each work line gets a "- " prefix.
    EXPECT_EQ(plan_opening_message("  an audit trail \n", {"0001 Add login", "0003 Fix the cache"}),
              "Let's plan: an audit trail\n\nThe existing (not done) work list, for context and dedup:\n\n"
              "- 0001 Add login\n- 0003 Fix the cache");
}

TEST(RunPlan, WorkLinesAndSnapshot) {
    tasks::TaskList list;
    list.tasks = {task("0002", "Second", "open"), task("0001", "First", "done"),
                  task("0004", "Dropped", "wontfix"), task("0003", "Held", "blocked"),
                  task("0005", "Almost", "review")};
    // Every status other than done is still work, in list order.
    EXPECT_EQ(open_work_lines(list),
              (std::vector<std::string>{"0002 Second", "0004 Dropped", "0003 Held", "0005 Almost"}));
    // The snapshot holds every id, done included, as a sorted set.
    EXPECT_EQ(task_id_snapshot(list), (std::set<std::string>{"0001", "0002", "0003", "0004", "0005"}));

    tasks::TaskList only_done;
    only_done.tasks = {task("0001", "First", "done")};
    EXPECT_TRUE(open_work_lines(only_done).empty());
}

TEST(RunPlan, NewlyFiledTasksInIdOrder) {
    std::set<std::string> before = {"0001", "0002"};
    tasks::TaskList after;
    // 0002 existed before and was edited during the session: it is not new.
    after.tasks = {task("0012", "Later"), task("0002", "Edited title", "done"), task("0011", "Earlier"),
                   task("0001", "Kept")};
    std::vector<std::string> ids;
    for (const auto& t : newly_filed_tasks(before, after)) ids.push_back(t.id);
    // New means absent from `before`: 0012 and 0011 qualify and come back sorted, while the edited
    // 0002 does not.
    EXPECT_EQ(ids, (std::vector<std::string>{"0011", "0012"}));
    EXPECT_TRUE(
        newly_filed_tasks({"0001", "0002"}, tasks::TaskList{{task("0001", "a"), task("0002", "b")}, {}})
            .empty());
}

TEST(RunPlan, SystemPromptNamesRepositoryAndAssignee) {
    std::string prompt = plan_system_prompt("shop-api", "human");
    auto paragraphs = text::split(prompt, '\n');
    std::erase(paragraphs, std::string());
    ASSERT_EQ(paragraphs.size(), 9u) << prompt;
    // Nine paragraphs over 17 lines means 8 separating empty lines, one between each pair, with
    // none before the first or after the last.
    EXPECT_EQ(text::split(prompt, '\n').size(), 17u) << "paragraphs are separated by exactly one empty line";
    EXPECT_TRUE(paragraphs[0].starts_with(
        "You are in an ATTENDED planning session for the repository `shop-api`, started by `velto plan`."));
    EXPECT_EQ(paragraphs[5], "4. FILE — only when both are approved. First the root:");
    EXPECT_EQ(paragraphs[6],
              "velto task new shop-api \"<title>\" --track --kind <kind> --priority <1-4> --effort <effort> "
              "--author velto --assignee human --body-file -");
    EXPECT_EQ(
        paragraphs[8],
        "Finish with `velto task tree shop-api` (it prints the tree with its edges) and a two-line summary.");
    EXPECT_FALSE(prompt.ends_with("\n"));
    EXPECT_NE(prompt.find("a ```d2 fence for data as `shape: sql_table`"), std::string::npos);
}

TEST(RunPlan, SessionChildInheritsTheTerminal) {
    auto command = plan_assistant_command("/opt/claude", "/src/app", "opus", "SYSTEM", "OPENING");
    EXPECT_EQ(command.program, "/opt/claude");
    EXPECT_EQ(command.cwd, std::filesystem::path("/src/app"));
    EXPECT_EQ(command.args,
              (std::vector<std::string>{"--model", "opus", "--append-system-prompt", "SYSTEM", "OPENING"}));
    EXPECT_EQ(command.in, process::Stdio::Inherit);
    EXPECT_EQ(command.out, process::Stdio::Inherit);
    EXPECT_EQ(command.err, process::Stdio::Inherit);
    EXPECT_FALSE(command.own_process_group);
    // Inherited stdio, the caller's process group and no timeout leave the session interactive on
    // the user's terminal.
    EXPECT_FALSE(command.timeout.has_value());
    std::vector<std::string> removed;
    for (const auto& edit : command.env) {
        EXPECT_FALSE(edit.value.has_value()) << edit.name << " must be removed, nothing added";
        removed.push_back(edit.name);
    }
    // Edits without a value are removals, so the child runs without these two API credential
    // variables, and nothing else is set.
    EXPECT_EQ(removed, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}));
}

}  // namespace
}  // namespace velto::run
