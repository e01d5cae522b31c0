// `velto plan` end to end: the built binary hands the terminal to the stand-in assistant in its attended
// form, which files task files straight into the store and exits as the scenario says.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "run/plan.h"
#include "support/stage.h"
#include "support/support.h"
#include "workspace/registry.h"

namespace velto::testing {
namespace {

using nlohmann::json;

// One project, plus a registration named gone whose path is never created, for the
// missing-checkout cases.
struct PlanEndToEnd : Stage {
    fs::path checkout = git.make_checkout("project");
    fs::path scenario = git.path("scenario.json");
    fs::path claude_log = git.path("claude.jsonl");
    // Where the attended session files its tasks, and where tests seed tasks that exist before the
    // session.
    fs::path tasks_dir = home / "tasks" / "project";
    // The plan ledger, with one JSON line written per session that started.
    fs::path ledger = home / "reports" / "project.jsonl";

    PlanEndToEnd() {
        register_repos({{"project", checkout}, {"gone", git.path("gone")}});
        add_fake("claude");
        vars["FAKE_CLAUDE_SCENARIO"] = scenario.string();
        // Every test starts from an empty attended session. Tests that need filed tasks or a
        // failing end call attended again.
        attended(json::object());
    }

    // The scenario of the attended session; every start is logged to claude_log.
    void attended(json session) {
        // tasks_dir is put into every session, so whatever the session files lands in project's
        // task folder.
        session["tasks_dir"] = tasks_dir.string();
        json whole = {{"log", claude_log.string()}, {"attended", std::move(session)}};
        write_text(scenario, whole.dump());
    }

    // Front matter is fixed at kind feature, priority 2, effort medium and assignee velto, which
    // the receipt shows as `[feature/p2/medium]`. id and parent are quoted, so an empty parent
    // reads as an empty string.
    static std::string task_text(const std::string& id, const std::string& title,
                                 const std::string& parent = "", const std::string& status = "open") {
        return fmt::format(
            "---\nid: '{}'\ntitle: {}\nstatus: {}\nkind: feature\npriority: 2\neffort: medium\nauthor: "
            "velto\n"
            "assignee: velto\nparent: '{}'\n---\n\nBrief.\n",
            id, title, status, parent);
    }
    static json task_file(const std::string& id, const std::string& title, const std::string& parent = "") {
        // The file name is the id, a dash, and the title's first word in lower case. For example,
        // 0005 with "Grandchild step" gives 0005-grandchild.md.
        return {{"file", id + "-" + text::to_lower_ascii(title.substr(0, title.find(' '))) + ".md"},
                {"text", task_text(id, title, parent)}};
    }

    // `velto plan` with the arguments.
    RunResult plan(std::vector<std::string> args, const EnvEdits& extra = {},
                   const std::string& stdin_text = "") const {
        args.insert(args.begin(), "plan");
        return run_velto(args, extra, stdin_text);
    }

    // A missing file yields no lines, and blank lines are dropped, so a trailing newline adds no
    // empty entry.
    std::vector<std::string> lines_of(const fs::path& path) const {
        std::vector<std::string> out;
        if (!fs::exists(path)) return out;
        for (auto& line : text::split(read_text(path), '\n'))
            if (!line.empty()) out.push_back(line);
        return out;
    }

    // One parsed JSON object per assistant start. An empty result proves that the assistant never
    // ran.
    std::vector<json> starts() const {
        std::vector<json> out;
        for (const auto& line : lines_of(claude_log)) out.push_back(json::parse(line));
        return out;
    }

    std::vector<json> ledger_lines() const {
        std::vector<json> out;
        for (const auto& line : lines_of(ledger)) out.push_back(json::parse(line));
        return out;
    }
};

// Whole-second UTC timestamps, such as those the ledger writes for created_at and ended_at.
const std::regex utc_seconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(PlanEndToEnd, ReceiptShowsFiledTracksIndentedByParent) {
    write_text(tasks_dir / "0001-existing.md", task_text("0001", "Existing work"));
    write_text(tasks_dir / "0002-finished.md", task_text("0002", "Finished work", "", "done"));
    // Filed out of id order; 0006 hangs under a task that was there before the session.
    attended({{"tasks",
               {task_file("0005", "Grandchild step", "0004"), task_file("0003", "Root spec"),
                task_file("0004", "Child piece", "0003"), task_file("0006", "Extra for existing", "0001")}}});

    auto result = plan({"project", "audit trail", "--model", "opus"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    auto lines = ledger_lines();
    ASSERT_EQ(lines.size(), 1u);
    const json& line = lines[0];
    std::string id = line["id"];
    EXPECT_EQ(result.out,
              fmt::format("\nplan {} — 4 task(s) filed:\n"
                          "  0003  [feature/p2/medium] Root spec  (assignee: velto)\n"
                          "    0004  [feature/p2/medium] Child piece  (assignee: velto)\n"
                          "      0005  [feature/p2/medium] Grandchild step  (assignee: velto)\n"
                          "  0006  [feature/p2/medium] Extra for existing  (assignee: velto)\n"
                          "children run in order; each parent runs last — `velto task list project`\n",
                          id));

    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    EXPECT_EQ(line["mode"], "plan");
    EXPECT_EQ(line["status"], "passed");
    // A plan session has no branch, no iterations and no pull request.
    EXPECT_EQ(line["branch"], "");
    EXPECT_EQ(line["repo"], "project");
    EXPECT_EQ(line["models"], json::array({"opus"}));
    EXPECT_EQ(line["next_filed"], json::array({"0003", "0004", "0005", "0006"}));
    EXPECT_EQ(line["iterations"], 0);
    EXPECT_EQ(line["pr_url"], nullptr);
    EXPECT_TRUE(std::regex_match(line["created_at"].get<std::string>(), utc_seconds)) << line.dump();
    EXPECT_TRUE(std::regex_match(line["ended_at"].get<std::string>(), utc_seconds)) << line.dump();
    EXPECT_LE(line["created_at"].get<std::string>(), line["ended_at"].get<std::string>());
    // A missing runs directory and an empty one both pass this check.
    EXPECT_FALSE(fs::exists(home / "runs") && !fs::is_empty(home / "runs"))
        << "a session leaves no run directory";
}

TEST_F(PlanEndToEnd, SessionGetsTheTerminalThePromptsAndAScrubbedEnvironment) {
    write_text(tasks_dir / "0001-existing.md", task_text("0001", "Existing work"));
    write_text(tasks_dir / "0002-finished.md", task_text("0002", "Finished work", "", "done"));
    attended({{"read_stdin", true}, {"stdout", "assistant speaking\n"}, {"stderr", "assistant warning\n"}});

    // The topic and the model are trimmed of spaces. ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN
    // must be removed from the session's environment, while PLAN_MARKER passes through.
    auto result =
        plan({"project", "  audit trail ", "--model", " opus ", "--assignee", "human"},
             {{"ANTHROPIC_API_KEY", "sk-secret"}, {"ANTHROPIC_AUTH_TOKEN", "tok"}, {"PLAN_MARKER", "kept"}},
             "typed at the terminal\n");
    ASSERT_EQ(result.status, 0) << result.err;

    auto logged = starts();
    ASSERT_EQ(logged.size(), 1u);
    const json& start = logged[0];
    // The work list shows only 0001, because 0002 is done. The system prompt is built for the
    // given assignee.
    EXPECT_EQ(start["args"], json::array({"--model", "opus", "--append-system-prompt",
                                          run::plan_system_prompt("project", "human"),
                                          "Let's plan: audit trail\n\nThe existing (not done) work list, for "
                                          "context and dedup:\n\n- 0001 Existing work"}));
    EXPECT_EQ(fs::canonical(start["cwd"].get<std::string>()), fs::canonical(checkout));
    EXPECT_FALSE(start["env"].contains("ANTHROPIC_API_KEY"));
    EXPECT_FALSE(start["env"].contains("ANTHROPIC_AUTH_TOKEN"));
    EXPECT_EQ(start["env"]["PLAN_MARKER"], "kept");
    EXPECT_EQ(start["env"]["VELTO_HOME"], home.string());
    // The three standard streams are the terminal's: what was typed reached the assistant, and what it
    // wrote reached the user ahead of the receipt.
    EXPECT_EQ(start["stdin"], "typed at the terminal\n");
    // The assistant's output comes first, then the receipt, which begins with a blank line.
    EXPECT_TRUE(result.out.starts_with("assistant speaking\n\nplan ")) << result.out;
    EXPECT_EQ(result.err, "assistant warning\n");
    EXPECT_FALSE(fs::exists(checkout / ".claude")) << "no settings file or guard for an attended session";
}

TEST_F(PlanEndToEnd, FailedSessionStillReportsWhatWasFiled) {
    struct Case {
        const char* name;
        json ending;
    };
    // Both a non-zero exit and a signal count as a failed session.
    const Case cases[] = {{"exit status 1", {{"exit", 1}}}, {"ended by a signal", {{"signal", 9}}}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids follow the case index, so each case files fresh ids: n=0 gives 0001 and 0002, and
        // n=1 gives 0003 and 0004.
        std::string first = fmt::format("{:04}", 2 * n + 1), second = fmt::format("{:04}", 2 * n + 2);
        json session = c.ending;
        // The child is filed before its parent, yet the receipt lists the parent first and indents
        // the child.
        session["tasks"] = {task_file(second, "Second half", first), task_file(first, "First half")};
        attended(session);

        auto result = plan({"project"});
        // The command still exits 0 and the ledger grows by one failed line. The error note on
        // stderr says the receipt still matches the store.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err,
                  "(claude exited with an error; the receipt above is still what the store holds)\n");
        auto lines = ledger_lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1));
        EXPECT_EQ(lines.back()["status"], "failed");
        EXPECT_EQ(lines.back()["next_filed"], json::array({first, second}));
        EXPECT_EQ(result.out,
                  fmt::format("\nplan {} — 2 task(s) filed:\n"
                              "  {}  [feature/p2/medium] First half  (assignee: velto)\n"
                              "    {}  [feature/p2/medium] Second half  (assignee: velto)\n"
                              "children run in order; each parent runs last — `velto task list project`\n",
                              lines.back()["id"].get<std::string>(), first, second));
        ++n;
    }
}

TEST_F(PlanEndToEnd, NothingFiledWithTheDefaultModelAndProgram) {
    // VELTO_CLAUDE_BIN takes the place of the default program; the `claude` on PATH would fail loudly.
    fs::path named = fakes.dir.path() / "assistant-from-variable";
    fs::create_symlink(tests_dir() / "fakes" / "claude", named);
    fs::remove(fakes.dir.path() / "claude");
    fakes.add("claude", "echo wrong assistant >&2\nexit 7\n");
    write_text(tasks_dir / "0001-finished.md", task_text("0001", "Finished work", "", "done"));

    auto result = plan({"project"}, {{"VELTO_CLAUDE_BIN", named.string()}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto lines = ledger_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(result.out,
              fmt::format("\nplan {} — no tasks were filed\n", lines[0]["id"].get<std::string>()));
    EXPECT_EQ(lines[0]["next_filed"], json::array());
    // With no --model the session uses fable, as the args logged below also show.
    EXPECT_EQ(lines[0]["models"], json::array({"fable"}));
    EXPECT_EQ(lines[0]["status"], "passed");

    auto logged = starts();
    ASSERT_EQ(logged.size(), 1u);
    // args[1] follows --model. args[4] is the prompt after --append-system-prompt and its value.
    // With no topic, the prompt asks for one. The work list is empty because the only task is
    // done.
    EXPECT_EQ(logged[0]["args"][1], "fable");
    EXPECT_EQ(logged[0]["args"][4],
              "Ask me what we are planning.\n\nThe existing (not done) work list, for context and dedup:\n\n"
              "(the work list is empty)");
}

TEST_F(PlanEndToEnd, RefusedBeforeTheAssistantStarts) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The assignee must be exactly `velto` or `human`: case, spaces and emptiness are all refused.
    // gone with a bad assignee shows that the assignee is checked before the checkout.
    const std::string assignee_error =
        "error: --assignee must be `velto` (the loop works them) or `human` (drafts)\n";
    const Case cases[] = {
        {{"project", "--assignee", "Human"}, assignee_error},
        {{"project", "--assignee", "bot"}, assignee_error},
        {{"project", "--assignee", " velto"}, assignee_error},
        {{"project", "--assignee", ""}, assignee_error},
        {{"gone", "--assignee", "Velto"}, assignee_error},
        {{"gone"}, fmt::format("error: gone's checkout is missing at {}\n", git.path("gone").string())},
        {{"nowhere"}, "error: no such repository `nowhere` — register it with `velto add nowhere`\n"},
        {{"project", "--claude-bin", git.path("no-such-assistant").string()},
         fmt::format("error: spawning {}: No such file or directory\n",
                     git.path("no-such-assistant").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text::join(c.args, " "));
        auto result = plan(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
    }
    // Every refusal comes before the assistant starts, and no ledger line or reports directory is
    // made.
    EXPECT_TRUE(starts().empty()) << "the assistant never started";
    EXPECT_FALSE(fs::exists(home / "reports")) << "no ledger line for a session that never ran";
}

TEST_F(PlanEndToEnd, CheckoutWithoutGitIsMissing) {
    // A checkout folder without .git counts as missing.
    fs::remove_all(checkout / ".git");
    auto result = plan({"project"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("error: project's checkout is missing at {}\n", checkout.string()));
    EXPECT_TRUE(starts().empty());
}

TEST_F(PlanEndToEnd, UnwritableLedgerIsAWarningOnly) {
    // A file where the reports directory should be makes the ledger line unwritable.
    write_text(home / "reports", "a file where the directory should be");
    attended({{"tasks", {task_file("0001", "Only task")}}});
    auto result = plan({"project"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The failure is logged as a warning on stdout, and the command still exits 0 with its
    // receipt.
    EXPECT_NE(result.out.find(" WARN velto_cli::plan: plan report line could not be written: "),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find(" — 1 task(s) filed:\n  0001  [feature/p2/medium] Only task  (assignee: velto)\n"),
        std::string::npos)
        << result.out;
    // The warning comes before the receipt, so the ledger is written first.
    EXPECT_LT(result.out.find("could not be written"), result.out.find("task(s) filed"))
        << "ledger before receipt";
}

}  // namespace
}  // namespace velto::testing
