// A triage run rebuilds the shared run branch, so none starts while that branch holds work that waits to
// be merged: not from the loop's idle step, not from the daily chore, not from the `triage` command.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/args.h"
#include "commands/loop.h"
#include "loop/chores.h"
#include "loop/daemon_state.h"
#include "loop/pass.h"
#include "loop/queue.h"
#include "loop_test_support.h"

namespace velto::loop {
namespace {

using velto::testing::LogCapture;
using velto::testing::LoopWorkspace;
namespace fs = std::filesystem;

using RunResult = Result<std::optional<records::RunRecord>>;

// What one trigger did: whether it asked for a triage run, and the error it ended with (if any).
struct Outcome {
    bool triaged = false;
    std::string error;
};

Outcome idle_step_trigger(LoopWorkspace& w) {
    Outcome out;
    PassHooks hooks;
    hooks.load = [] { return 0.0; };
    hooks.sweep = [](const fs::path&) { return std::vector<std::string>{}; };
    hooks.round = [](const workspace::Workspace&, const workspace::Operator&, std::string_view,
                     std::shared_ptr<run::GateSlots>) -> RunResult {
        return std::optional<records::RunRecord>{};
    };
    hooks.triage = [&](const workspace::Workspace&, const workspace::Operator&, std::string_view,
                       std::shared_ptr<run::GateSlots>) -> RunResult {
        out.triaged = true;
        return std::optional<records::RunRecord>{};
    };
    hooks.run.git_env.edits = w.git.env;
    run_loop_pass(w.ws, w.config, {"a"}, std::nullopt, true, hooks);
    return out;
}

Outcome daily_chore_trigger(LoopWorkspace& w) {
    Outcome out;
    fs::remove(daemon_state_path(w.ws.home));  // a fresh day for every firing
    w.config.daemon.triage_hour_utc = 3;
    w.config.repos["a"].triage = true;
    ChoreHooks hooks;
    hooks.triage = [&](const workspace::Workspace&, const workspace::Operator&,
                       std::string_view) -> RunResult {
        out.triaged = true;
        return std::optional<records::RunRecord>{};
    };
    hooks.escalations = [](const fs::path&) { return std::vector<std::pair<std::string, std::string>>{}; };
    hooks.notify = [](std::string_view, std::string_view) {};
    hooks.now = [] { return *time::parse_rfc3339("2026-05-10T12:00:00Z"); };
    hooks.git_env.edits = w.git.env;
    run_daily_chores(w.ws, w.config, nullptr, hooks);
    return out;
}

// The command reaches the run only past the hold; a checkout with no gate to infer then stops at the
// ungated-run refusal, which is how this test sees that it got there.
Outcome command_trigger(LoopWorkspace& w) {
    Outcome out;
    LogCapture log;
    cli::TriageArgs args;
    args.repo = "a";
    auto status = commands::triage_command(w.ws, args);
    if (!status) out.error = status.error().render();
    out.triaged = log.has("no gate could be inferred");
    return out;
}

struct Trigger {
    const char* name;
    std::function<Outcome(LoopWorkspace&)> fire;
};

TEST(TriageHold, NoTriageStartsWhileTheRunBranchWaitsToBeMerged) {
    const Trigger triggers[] = {
        {"loop idle step", idle_step_trigger},
        {"daily chore", daily_chore_trigger},
        {"triage command", command_trigger},
    };
    for (const auto& trigger : triggers) {
        SCOPED_TRACE(trigger.name);
        LoopWorkspace w;
        auto checkout = w.add_repo("a");

        // A run branch that has landed (it points at main) holds nothing: triage goes ahead.
        w.git.git(checkout, {"branch", "velto"});
        {
            LogCapture log;
            auto out = trigger.fire(w);
            EXPECT_TRUE(out.triaged);
            EXPECT_EQ(out.error, "");
            EXPECT_FALSE(log.has("not triaging"));
        }

        // Work on the run branch that is not on main yet: nothing triages, and the reason names the branch.
        w.git.git(checkout, {"checkout", "-q", "velto"});
        w.git.commit_file(checkout, "feature.txt", "task work\n", "task work");
        w.git.git(checkout, {"checkout", "-q", "main"});
        std::string before = w.git.rev(checkout, "velto");
        LogCapture log;
        auto out = trigger.fire(w);
        EXPECT_FALSE(out.triaged);
        if (std::string(trigger.name) == "triage command") {
            EXPECT_NE(out.error.find("branch velto holds work waiting to be merged"), std::string::npos)
                << out.error;
            EXPECT_NE(out.error.find("velto merge a"), std::string::npos) << out.error;
            EXPECT_NE(out.error.find("branch -D velto"), std::string::npos) << out.error;
        } else {
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(
                log.count("a: branch velto holds work waiting to be merged — a triage run would replace "
                          "it, not triaging"),
                1u)
                << log.text();
        }
        EXPECT_EQ(w.git.rev(checkout, "velto"), before);
    }
}

}  // namespace
}  // namespace velto::loop
