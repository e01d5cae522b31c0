#pragma once
// The run guard's script as a test sees it: the denial texts the tables expect, and a run laid out as
// the engine lays it out with the script judging events in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "run/guard_install.h"
#include "support/support.h"

namespace velto::run::guard_testing {

namespace fs = std::filesystem;
using velto::testing::TempDir;
inline std::string reason(const std::string& what) {
    return "velto run guardrail: " + what +
           " is blocked. This run works in a throwaway clone and may push its own BRANCH back to the local "
           "origin, nothing else. If the task genuinely needs this, it needs a human — say so in the log and "
           "stop; working around the guard is never the answer.";
}

// The denials' noun phrases, as the tables below expect them.
inline const std::string kGuard = "touching this run's own guardrail files";
inline const std::string kOutside =
    "reaching outside this run (another repo's origin, the backup passphrase, or this machine's "
    "credentials). "
    "Your repository is the clone you are standing in";
inline const std::string kRoot =
    "reaching into ~/halvorix — those are the human's own checkouts, where a plain `git merge` would move a "
    "default branch no hook can protect. Your repository is the clone you are standing in";
inline const std::string kBare =
    "a bare `git push` (it would follow whatever branch is checked out). Name the branch: `git push origin "
    "<branch>`";
inline const std::string kForce = "a force push";
inline const std::string kMain = "pushing to `main`, the default branch";
inline const std::string kRefspec = "a push with an explicit source:destination refspec";
inline const std::string kRemote = "git remote (retargeting where a push goes)";
inline const std::string kSsh = "ssh (a run stays on this machine)";
inline const std::string kCurl = "curl (network egress from a run)";
inline const std::string kGitUrl =
    "git to a URL or host other than this run's own remotes (network egress from a run)";
inline const std::string kSocket =
    "a network connection through /dev/tcp or /dev/udp (network egress from a run)";
inline const std::string kUnreadable = "a command the guard cannot read";
inline const std::string kRemovingTasks = "removing or renaming task files";
inline const std::string kRunsProgram =
    "a git option or setting that runs a program or hooks of the command's choosing (receive-pack, "
    "upload-pack, "
    "ssh command, hooks path, helpers, drivers)";
inline const std::string kAlias = "defining a git alias (run the git command itself)";
inline const std::string kMore = "pushing more than this run's branch";
inline const std::string kGlobName = "a program or git command named by a wildcard (name it plainly)";
inline const std::string kUnfollowed =
    "a command in a directory the guard cannot follow (change directory by a plain path)";
inline const std::string kUnreadableInput =
    "text fed to a shell that the guard cannot read (run the commands themselves)";
inline const std::string kTooLong = "a command too long to judge in time";
inline const std::string kInPlace = "rewriting task files in place";
inline const std::string kOtherBranch = "pushing a branch other than this run's own `velto`";
inline const std::string kPushUnfollowed =
    "a push whose branch or settings the guard cannot follow (name them plainly: `git push origin <branch>`)";
inline const std::string kPublish = "a package publish";
inline const std::string kMaintenance =
    "git maintenance register, start, stop or unregister (it writes ~/.gitconfig and schedules a job)";
inline const std::string kRunRecord =
    "reaching this run's own record (its folder beside the clone: the record, log, transcript and cancel "
    "flag). Your repository is the clone you are standing in";
inline const std::string kOtherRuns =
    "reaching other runs (their folders beside this run's: record, log, transcript and clone). Your "
    "repository is the clone you are standing in";
inline const std::string kVelto =
    "velto's own commands that act outside this run (merge, config, add, forget, adopt, sync, gc, cancel, "
    "daemon); file follow-up work with `velto task new`";

inline std::string file_outside(const std::string& candidate) {
    return "reading or writing outside this run (" + candidate +
           "). Your repository is the clone you are standing in; the rest of ~/.velto and this machine's "
           "credentials are not yours";
}

inline std::string file_root(const std::string& root) {
    return "reaching into " + root +
           " — that is the human's own checkout, not this run's. Your repository is the clone you are "
           "standing in";
}

struct HookAnswer {
    int status = -1;
    std::string out;
    std::string err;
};

// The denial text, or empty when the hook had no opinion.
inline std::string denial(const std::string& out) {
    if (out.empty()) return "";
    auto parsed = nlohmann::json::parse(out);
    const auto& specific = parsed.at("hookSpecificOutput");
    EXPECT_EQ(specific.at("hookEventName"), "PreToolUse");
    EXPECT_EQ(specific.at("permissionDecision"), "deny");
    return specific.at("permissionDecisionReason").get<std::string>();
}

// Runs the guard script once per event inside one Python process (starting Python for every case is
// slow on a busy machine): each event goes through the script's own main() with its standard input and
// output swapped, exactly as a separate start would see them. Each answer carries the processor time
// main() took (a busy machine stretches the wall-clock time, not the work).
inline constexpr const char* kHarness = R"PY(
import io, json, runpy, sys, time
guard = runpy.run_path(sys.argv[1], run_name='guard_under_test')
answers = []
real_out = sys.stdout
for text in json.load(sys.stdin):
    sys.stdin = io.TextIOWrapper(io.BytesIO(text.encode('utf-8')))
    captured = io.StringIO()
    sys.stdout = captured
    code = 0
    started = time.process_time()
    try:
        guard['main']()
    except SystemExit as stop:
        code = stop.code or 0
    finally:
        sys.stdout = real_out
    answers.append({'out': captured.getvalue(), 'code': code, 'seconds': time.process_time() - started})
print(json.dumps(answers))
)PY";

// A run as the engine lays it out: a home directory with the program's store, credentials and the
// user's checkouts; the run directory with its record, the guard script, the clone and a sibling.
struct RunGuardScript : ::testing::Test {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path velto_home = home / ".velto";
    fs::path run_dir, clone, script;

    // The guard's program for this run.
    std::string program() const {
        return render_deny_script("main", "velto",
                                  {"", "~/halvorix", (home / "halvorix").string(), "/srv/it's here"});
    }

    void SetUp() override {
        run_dir = velto_home / "runs" / "0123456789abcdef";
        clone = run_dir / "repo";
        script = run_dir / "velto-deny.py";
        using velto::testing::write_text;
        write_text(script, program());
        write_text(run_dir / "run.json", "{}");
        write_text(clone / ".claude" / "settings.local.json", "{}");
        write_text(clone / ".git" / "hooks" / "commit-msg", "#!/bin/sh\n");
        write_text(clone / "src" / "main.rs", "fn main() {}\n");
        write_text(run_dir / "lib" / "README.md", "sibling\n");
        write_text(velto_home / "tasks" / "repo" / "0001-x.md", "---\n");
        write_text(home / ".ssh" / "id_rsa", "key\n");
        write_text(home / "halvorix" / "other" / "README.md", "checkout\n");
        // Links inside the clone that lead out of it.
        fs::create_directory_symlink(home / ".ssh", clone / "keys");
        fs::create_directory_symlink(velto_home / "tasks", clone / "board");
        // Tags the clone holds, loose and packed; the clone's own .env and one of another project.
        write_text(clone / ".git" / "refs" / "tags" / "v1.0", "0123\n");
        write_text(clone / ".git" / "packed-refs",
                   "# pack-refs with: peeled\n0123 refs/heads/old\n0123 refs/tags/v2.0\n");
        write_text(clone / ".env", "TOKEN=run\n");
        write_text(clone / "tasks" / "0001-x.md", "---\n");
        write_text(home / "project" / ".env", "TOKEN=secret\n");
    }

    std::string event(const std::string& tool, const nlohmann::json& input) const {
        return nlohmann::json{{"hook_event_name", "PreToolUse"},
                              {"tool_name", tool},
                              {"tool_input", input},
                              {"cwd", clone.string()}}
            .dump();
    }

    struct Judged {
        std::string denial;  // empty: no opinion
        double seconds = 0;
    };

    // The denial for each event, with HOME set to the fixture's home directory.
    std::vector<Judged> judge_all(const std::vector<std::string>& events) {
        velto::testing::write_text(dir / "harness.py", kHarness);
        process::Command command;
        command.program = "python3";
        command.args = {(dir / "harness.py").string(), script.string()};
        command.env = {{"HOME", home.string()}};
        command.in = process::Stdio::Pipe;
        command.input = nlohmann::json(events).dump();
        auto done = process::run(command);
        EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error().render());
        std::vector<Judged> judged;
        if (!done || !done->status.success()) return judged;
        for (const auto& answer : nlohmann::json::parse(done->out)) {
            EXPECT_EQ(answer["code"], 0);
            judged.push_back({denial(answer["out"].get<std::string>()), answer["seconds"].get<double>()});
        }
        return judged;
    }

    struct Case {
        std::string command;
        std::string expected;  // the denial's noun phrase; empty: allowed
    };

    void expect_bash(const std::vector<Case>& cases) {
        std::vector<std::string> events;
        for (const auto& c : cases) events.push_back(event("Bash", {{"command", c.command}}));
        auto got = judge_all(events);
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].denial, cases[i].expected.empty() ? "" : reason(cases[i].expected))
                << cases[i].command;
    }

    struct ToolCase {
        std::string tool;
        nlohmann::json input;
        std::string expected;  // the denial's noun phrase; empty: allowed
    };

    void expect_tools(const std::vector<ToolCase>& cases) {
        std::vector<std::string> events;
        for (const auto& c : cases) events.push_back(event(c.tool, c.input));
        auto got = judge_all(events);
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].denial, cases[i].expected.empty() ? "" : reason(cases[i].expected))
                << cases[i].tool << " " << cases[i].input.dump();
    }

    HookAnswer run_hook(const std::string& input) const {
        process::Command command;
        command.program = "python3";
        command.args = {script.string()};
        command.env = {{"HOME", home.string()}};
        command.in = process::Stdio::Pipe;
        command.input = input;
        auto done = process::run(command);
        if (!done) return {};
        return {done->status.code.value_or(-1), done->out, done->err};
    }
};

}  // namespace velto::run::guard_testing
