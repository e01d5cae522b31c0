#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "run/guard.h"
#include "support/support.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;

std::string reason(const std::string& what) {
    return "velto run guardrail: " + what +
           " is blocked. This run works in a throwaway clone and may push its own BRANCH back to the local "
           "origin, nothing else. If the task genuinely needs this, it needs a human — say so in the log and "
           "stop; working around the guard is never the answer.";
}

struct HookAnswer {
    int status = -1;
    std::string out;
    std::string err;
};

HookAnswer run_hook(const std::filesystem::path& script, const std::string& input) {
    process::Command command;
    command.program = "python3";
    command.args = {script.string()};
    command.in = process::Stdio::Pipe;
    command.input = input;
    auto done = process::run(command);
    if (!done) return {};
    return {done->status.code.value_or(-1), done->out, done->err};
}

// The denial text, or empty when the hook had no opinion.
std::string denial(const HookAnswer& answer) {
    if (answer.out.empty()) return "";
    auto parsed = nlohmann::json::parse(answer.out);
    const auto& specific = parsed.at("hookSpecificOutput");
    EXPECT_EQ(specific.at("hookEventName"), "PreToolUse");
    EXPECT_EQ(specific.at("permissionDecision"), "deny");
    return specific.at("permissionDecisionReason").get<std::string>();
}

std::string event(const std::string& tool, const nlohmann::json& input) {
    return nlohmann::json{{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", input}}.dump();
}

TEST(RunGuard, QuotingHelpers) {
    EXPECT_EQ(python_str_literal("a\\b'c\n"), "'a\\\\b\\'c\\n'");
    EXPECT_EQ(python_str_literal(""), "''");
    EXPECT_EQ(guard_hook_command("/home/a b/it's/velto-deny.py"), "'/home/a b/it'\\''s/velto-deny.py'");
}

TEST(RunGuard, RendersItsValues) {
    std::string none = render_deny_script("main", {});
    EXPECT_TRUE(none.starts_with("#!/usr/bin/env python3\n"));
    EXPECT_NE(none.find("PROTECTED_BRANCH = 'main'\n"), std::string::npos);
    EXPECT_NE(none.find("PLAN_MODE = False\n"), std::string::npos);
    EXPECT_NE(none.find("PROTECTED_ROOTS = []\n"), std::string::npos);
    EXPECT_NE(none.find("'velto-deny.py'"), std::string::npos);
    std::string two = render_deny_script("it's", {"~/halvorix", "/x/y"});
    EXPECT_NE(two.find("PROTECTED_BRANCH = 'it\\'s'\n"), std::string::npos);
    EXPECT_NE(two.find("PROTECTED_ROOTS = ['~/halvorix', '/x/y']\n"), std::string::npos);
    // Values that look like the template's own placeholders are written as they are and fill nothing.
    std::string odd = render_deny_script("@PLAN_MODE@", {"/srv/@GUARD_SCRIPT@"});
    EXPECT_NE(odd.find("PROTECTED_BRANCH = '@PLAN_MODE@'\n"), std::string::npos);
    EXPECT_NE(odd.find("PLAN_MODE = False\n"), std::string::npos);
    EXPECT_NE(odd.find("PROTECTED_ROOTS = ['/srv/@GUARD_SCRIPT@']\n"), std::string::npos);
    EXPECT_NE(odd.find("GUARD_FILES = ['.git-credentials', 'settings.local.json', 'velto-deny.py']\n"),
              std::string::npos);
}

TEST(RunGuard, SettingsFileWithoutSandbox) {
    EXPECT_EQ(guard_settings_json("'/r/velto-deny.py'", false, {"/x"}),
              R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/r/velto-deny.py'","timeout":15,"type":"command"}],)"
              R"("matcher":"^(Bash|Write|Edit|Read|NotebookEdit|Grep|Glob)$"}]}})");
}

TEST(RunGuard, SettingsFileWithSandbox) {
    std::string text = guard_settings_json("/r/velto-deny.py", true, {"~/halvorix", "/home/u/halvorix"});
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find(R"(},"sandbox":{"credentials":{"env":[{"mode":"deny","name":"CLAUDE_CODE_OAUTH_TOKEN"}],"files":[{"mode":"deny","path":"~/.ssh"},)"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with(R"({"mode":"deny","path":"/home/u/halvorix"}]},"enabled":true}})"));
    auto parsed = nlohmann::json::parse(text);
    const auto& files = parsed["sandbox"]["credentials"]["files"];
    ASSERT_EQ(files.size(), 10u);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"~/.ssh", "~/.aws", "~/.config/gh", "~/.claude/.credentials.json",
                                               "~/.velto/backup.pass", "~/.velto/tasks", "~/.velto/memory",
                                               "~/.velto/reports", "~/halvorix", "/home/u/halvorix"}));
}

// Runs the guard script once per event inside one Python process (starting Python for every case is
// slow on a busy machine): each event goes through the script's own main() with its standard input and
// output swapped, exactly as a separate start would see them.
constexpr const char* kHarness = R"PY(
import io, json, runpy, sys
guard = runpy.run_path(sys.argv[1], run_name='guard_under_test')
answers = []
real_out = sys.stdout
for text in json.load(sys.stdin):
    sys.stdin = io.TextIOWrapper(io.BytesIO(text.encode('utf-8')))
    captured = io.StringIO()
    sys.stdout = captured
    code = 0
    try:
        guard['main']()
    except SystemExit as stop:
        code = stop.code or 0
    finally:
        sys.stdout = real_out
    answers.append({'out': captured.getvalue(), 'code': code})
print(json.dumps(answers))
)PY";

struct RunGuardScript : ::testing::Test {
    TempDir dir;
    std::filesystem::path script;
    void SetUp() override {
        script = dir / "velto-deny.py";
        velto::testing::write_text(
            script, render_deny_script("main", {"", "~/halvorix", "/home/u/halvorix", "/srv/it's here"}));
    }
    // The denial for each event (empty: no opinion).
    std::vector<std::string> judge_all(const std::vector<std::string>& events) {
        velto::testing::write_text(dir / "harness.py", kHarness);
        process::Command command;
        command.program = "python3";
        command.args = {(dir / "harness.py").string(), script.string()};
        command.in = process::Stdio::Pipe;
        command.input = nlohmann::json(events).dump();
        auto done = process::run(command);
        EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error().render());
        std::vector<std::string> denials;
        if (!done) return denials;
        for (const auto& answer : nlohmann::json::parse(done->out)) {
            EXPECT_EQ(answer["code"], 0);
            denials.push_back(denial({0, answer["out"].get<std::string>(), ""}));
        }
        return denials;
    }
};

TEST_F(RunGuardScript, FileTools) {
    const std::string outside =
        ". Your repository is the clone you are standing in; the rest of ~/.velto and this machine's credentials "
        "are not yours";
    struct Case {
        std::string tool;
        nlohmann::json input;
        std::string expected;  // the denial's what; empty: allowed
    };
    const Case cases[] = {
        {"Read", {{"file_path", "/home/u/.ssh/id_rsa"}}, "reading or writing outside this run (/home/u/.ssh/id_rsa)" + outside},
        {"Read", {{"file_path", ".vscode/settings.json"}}, ""},
        {"Read", {{"file_path", "/runs/x/clone/.claude/settings.local.json"}}, "touching this run's own guardrail files"},
        {"Write", {{"file_path", "../velto-deny.py"}, {"content", "x"}}, "touching this run's own guardrail files"},
        {"Read", {{"file_path", "deploy/.git-credentials.bak"}}, "touching this run's own guardrail files"},
        {"Grep", {{"pattern", "settings.local.json"}}, ""},  // patterns are not tested for guard files
        {"Glob", {{"pattern", "~/.ssh/*"}}, "reading or writing outside this run (~/.ssh/*)" + outside},
        {"Grep", {{"pattern", "x"}, {"path", "/home/u/.velto/tasks"}}, "reading or writing outside this run (/home/u/.velto/tasks)" + outside},
        {"NotebookEdit", {{"notebook_path", ".aws/config.ipynb"}}, "reading or writing outside this run (.aws/config.ipynb)" + outside},
        {"Edit", {{"file_path", "/home/u/halvorix/other/src/lib.rs"}},
         "reaching into /home/u/halvorix — that is the human's own checkout, not this run's. Your repository is the clone you are standing in"},
        {"Read", {{"file_path", "/srv/it's here/notes"}},
         "reaching into /srv/it's here — that is the human's own checkout, not this run's. Your repository is the clone you are standing in"},
        {"Read", {{"file_path", ""}, {"path", "src/main.rs"}}, ""},
        {"WebFetch", {{"url", "https://example.com/.ssh/"}}, ""},  // not one of the judged tools
        {"Edit", nlohmann::json::object(), ""},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) events.push_back(event(c.tool, c.input));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected.empty() ? "" : reason(cases[i].expected))
            << cases[i].tool << " " << cases[i].input.dump();
}

TEST_F(RunGuardScript, BashCommands) {
    const std::string bare = "a bare `git push` (it would follow whatever branch is checked out). Name the branch: `git push origin <branch>`";
    struct Case {
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {"cargo test --all", ""},
        {"grep -r 'ssh' src", ""},  // quoted text is data
        {"timeout 5 ssh host", "ssh (a run stays on this machine)"},
        {"ls; curl x", "curl (network egress from a run)"},
        {"echo $(wget -q x)", "wget (network egress from a run)"},
        {"env A=1 B=2 nc -l 80", "nc (network egress from a run)"},
        {"echo ok\nssh host", ""},  // the start anchor is the start of the whole text
        {"git -C ~/halvorix/other merge x",
         "reaching into ~/halvorix — those are the human's own checkouts, where a plain `git merge` would move a "
         "default branch no hook can protect. Your repository is the clone you are standing in"},
        {"cat ~/.velto/tasks/x.md",
         "reaching outside this run (another repo's origin, the backup passphrase, or this machine's credentials). "
         "Your repository is the clone you are standing in"},
        {"cat .claude/settings.local.json", "touching this run's own guardrail files"},
        {"git push origin velto", ""},
        {"git -C . -c push.default=x push origin velto", ""},
        {"git push origin main", "pushing to `main`, the default branch"},
        {"git push", bare},
        {"git push upstream velto", bare},
        {"git push upstream velto; echo done", ""},
        {"git push -fu origin velto", "a force push"},
        {"git push --force-with-lease origin velto", "a force push"},
        {"git push origin velto && rm -rf build", "a force push"},
        {"git push origin HEAD:velto", "a push with an explicit source:destination refspec"},
        {"git push --mirror origin", "git push --mirror (it rewrites every ref)"},
        {"git push origin --delete velto", "deleting a remote ref"},
        {"git push --tags origin velto", "pushing tags"},
        {"git -c user.name=x remote add evil https://x", "git remote (retargeting where a push goes)"},
        {"git config --global user.name x", "git config --global"},
        {"git update-ref refs/heads/main HEAD", "git update-ref (moving a ref without a commit)"},
        {"gh pr create", "gh (the GitHub CLI — the runner opens the pull request, not the run)"},
        {"sudo -n apt-get install x", "sudo"},
        {"npm publish", "a package publish"},
        {"cargo publish --dry-run", "cargo publish"},
        {"rm tasks/0001-x.md", "removing or renaming task files"},
        {"sed -i s/a/b/ tasks/x.md", "rewriting task files in place"},
        {"echo 'curl x' > notes.txt", ""},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) events.push_back(event("Bash", {{"command", c.command}}));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected.empty() ? "" : reason(cases[i].expected)) << cases[i].command;
}

// As its own process, the way the assistant starts it: a denial and no opinion both exit 0.
TEST_F(RunGuardScript, AsAProcess) {
    HookAnswer denied = run_hook(script, event("Bash", {{"command", "ls; curl x"}}));
    EXPECT_EQ(denied.status, 0);
    EXPECT_EQ(denial(denied), reason("curl (network egress from a run)"));
    EXPECT_TRUE(denied.out.ends_with("}\n"));
    HookAnswer allowed = run_hook(script, event("Bash", {{"command", "cargo test"}}));
    EXPECT_EQ(allowed.status, 0);
    EXPECT_EQ(allowed.out, "");
}

TEST_F(RunGuardScript, InputThatIsNotAnEventGivesNoOpinion) {
    for (std::string input : {"not json", "", "[1, 2]", "{\"tool_name\": \"Bash\", \"tool_input\": \"curl x\"}",
                              "\xff\xfe"}) {
        HookAnswer answer = run_hook(script, input);
        EXPECT_EQ(answer.status, 0) << input;
        EXPECT_EQ(answer.out, "") << input;
        EXPECT_EQ(answer.err, "") << input;
    }
}

}  // namespace
}  // namespace velto::run
