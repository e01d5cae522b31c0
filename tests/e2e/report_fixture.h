#pragma once
// One home for the report screens, on the shared stage: three registered repositories with git checkouts, run
// records of every kind (running with a live and with a dead driver, finished on one model and on several,
// with and without a task, usage in the record or only in the transcript, spread over several days), the
// left-overs a finished run keeps until it is stripped, and legacy run branches in one checkout.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/time.h"
#include "records/ledger.h"
#include "records/run_record.h"
#include "support/stage.h"
#include "support/support.h"
#include "workspace/registry.h"

namespace velto::testing {

// A process that stays alive until the fixture ends it: a run's driving process in flight.
struct LiveProcess {
    process::Child child;
    LiveProcess() {
        auto started = spawn_sleeper(600);
        if (!started) throw std::runtime_error(started.error().render());
        child = std::move(*started);
    }
    ~LiveProcess() { end(); }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid); }
    // Kills and reaps it, so its pid is gone (a zombie would still answer kill -0).
    void end() {
        if (child.pid <= 0) return;
        process::kill_child(child, 9);
        process::wait_child(child);
    }
};

struct ReportHome : Stage {
    std::map<std::string, fs::path> checkouts;
    LiveProcess driver;
    time::TimePoint now = time::now();

    static constexpr const char* kLive = "00000000000000a1";    // alpha, running, driver alive
    static constexpr const char* kDead = "00000000000000b2";    // beta, running, driver gone
    static constexpr const char* kMulti = "00000000000000c3";   // alpha, passed on three models
    static constexpr const char* kLong = "00000000000000d4";    // beta, long prompt, usage only in transcript
    static constexpr const char* kTriage = "00000000000000e5";  // gamma-service, triage
    static constexpr const char* kEscalated = "0000000000000f06";  // alpha, exhausted after climbing
    static constexpr const char* kOldest = "0000000000000f07";     // alpha, oldest
    static inline const std::string kLongPrompt =
        "Réécris la documentation du module de paiement pour qu’elle décrive chaque étape — "
        "autorisation, capture, remboursement — avec des exemples";

    ReportHome() {
        for (const char* name : {"alpha", "beta", "gamma-service"}) checkouts[name] = git.make_checkout(name);
        auto repos = checkouts;
        repos["ghost"] = git.path("ghost-checkout");  // no checkout
        register_repos(repos);

        // Ages lie in the middle of what the status screen shows (1h, 2h, 2d), so a slow test does not
        // move them to the next unit.
        using namespace std::chrono;
        add_run(kLive, "alpha", "task", "Fix the parser's handling of nested tables", "running", minutes(90),
                [&](records::RunRecord& r) {
                    r.task = "0003";
                    r.iteration = 2;
                    r.pid = driver.pid();
                    r.pid_started = records::process_start_time(driver.pid());
                    r.pid_start_mark = records::process_start_mark(driver.pid());
                    r.turns = {turn(1, "sonnet", 0.2)};
                });
        add_run(kDead, "beta", "prompt", "Tidy the changelog", "running", minutes(150),
                [&](records::RunRecord& r) {
                    r.model = "haiku";
                    r.iteration = 1;
                    r.pid = dead_pid();
                    r.pid_started = "Thu Jan  1 00:00:00 1970";
                });
        add_run(kMulti, "alpha", "task", "Make the date parser accept ISO week dates", "passed",
                hours(3) + minutes(30), [&](records::RunRecord& r) {
                    r.task = "0001";
                    r.task_kind = "bug";
                    r.task_effort = "small";
                    r.iteration = 3;
                    r.escalations = 1;
                    r.commits = 2;
                    r.pushed = true;
                    r.turns = {turn(1, "sonnet", 0.3), turn(2, "sonnet", 0.35), turn(3, "opus", 0.6)};
                    r.usage = records::Usage{1200, 15000, 2500000, 4000, 1.25};
                });
        add_run(kLong, "beta", "prompt", kLongPrompt, "failed", hours(25), [&](records::RunRecord& r) {
            r.model = "haiku";
            r.iteration = 3;
            r.turns = {turn(1, "haiku", 0.01), turn(2, "sonnet", 0.2), turn(3, "sonnet", 0.2)};
        });
        add_run(kTriage, "gamma-service", "triage", "", "exhausted", hours(60), [&](records::RunRecord& r) {
            r.iteration = 1;
            r.turns = {turn(1, "sonnet", 0.5)};
            r.usage = records::Usage{900, 4200, 64000, 1000, 0.5};
        });
        add_run(kEscalated, "alpha", "task", "Speed up the importer", "exhausted", hours(73),
                [&](records::RunRecord& r) {
                    r.task = "0002";
                    r.task_kind = "bug";
                    r.task_effort = "small";
                    r.iteration = 12;
                    r.escalations = 2;
                    r.turns = {turn(1, "sonnet", 0.5), turn(2, "opus", 1.5)};
                    r.usage = records::Usage{5000, 30000, 900000, 9000, 2.0};
                });
        add_run(kOldest, "alpha", "task", "Add a --quiet flag", "passed", hours(97),
                [&](records::RunRecord& r) {
                    r.task = "0004";
                    r.task_kind = "bug";
                    r.task_effort = "small";
                    r.iteration = 1;
                    r.turns = {turn(1, "haiku", 0.3)};
                    r.usage = records::Usage{300, 2000, 10000, 500, 0.3};
                });

        // The long-prompt run's usage lives only in its transcript.
        write_text(
            run(kLong) / "transcript.jsonl",
            R"({"type":"result","total_cost_usd":0.41,"modelUsage":{"haiku":{"outputTokens":800,"costUSD":0.01},"sonnet":{"outputTokens":5200,"cacheReadInputTokens":40000,"costUSD":0.4}}})"
            "\n");
        write_text(run(kMulti) / "transcript.jsonl", multi_transcript());

        // The ledger lines of the finished runs, over several days.
        for (const char* id : {kOldest, kEscalated, kTriage, kLong, kMulti})
            if (auto appended =
                    records::append_run_ledger(home / "reports", records::read_run_record(run(id)).value());
                !appended)
                throw std::runtime_error(appended.error().render());

        // What finished runs keep until they are stripped; the running ones have the same.
        for (const char* id : {kLive, kDead, kMulti, kLong, kTriage, kEscalated, kOldest}) {
            write_text(run(id) / "alpha" / "README.md", "clone\n");
            write_text(run(id) / "velto-deny.py", "# guard\n");
            write_text(run(id) / "log.txt", fmt::format("[10:00:00] starting run {}\n", id));
        }
        write_text(run(kMulti) / "cancel", "");
        // Entries of the runs directory that are not runs.
        write_text(home / "runs" / "README", "not a run\n");
        write_text(home / "runs" / "ABCDEF0123456789" / "run.json", "{}");
    }

    static records::Turn turn(std::uint32_t n, const std::string& model, double usd) {
        return records::Turn{n, model, usd, true, "fail", 0, records::Usage{}, false};
    }

    fs::path run(const std::string& id) const { return home / "runs" / id; }

    template <class Edit>
    void add_run(const std::string& id, const std::string& repo, const std::string& mode,
                 const std::string& prompt, const std::string& status, std::chrono::nanoseconds age,
                 Edit edit) {
        records::RunRecord r;
        r.id = id;
        r.repo = repo;
        r.mode = mode;
        r.prompt = prompt;
        r.gate = "make test";
        r.branch = "velto";
        r.model = "sonnet";
        r.status = records::recorded_status(status);
        r.created_at = time::rfc3339_precise(now - age);
        if (status != "running") r.ended_at = time::rfc3339_precise(now - age + std::chrono::minutes(1));
        edit(r);
        fs::create_directories(run(id));
        if (auto written = records::write_run_record(r, run(id)); !written)
            throw std::runtime_error(written.error().render());
    }

    static std::string multi_transcript() {
        return R"({"type":"system","subtype":"init","model":"sonnet"})"
               "\n"
               R"({"type":"user","message":{"content":[{"type":"text","text":"Make the date parser accept ISO week dates.\n\nThe gate is `make test`."}]}})"
               "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"I'll start with the parser."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"src/date.rs"}}]}})"
               "\n"
               R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"fn parse() {}"}]}})"
               "\n"
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"make test","timeout":600}}]}})"
               "\n"
               R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"error[E0425]: cannot find value `week`\n  --> src/date.rs:3"}]}]}})"
               "\n"
               R"({"type":"result","subtype":"success","total_cost_usd":0.3,"result":"Not done yet: the week parser does not build."})"
               "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"Fixed the missing binding; the tests pass now."}]}})"
               "\n"
               R"({"type":"result","subtype":"success","total_cost_usd":0.95,"result":"Week dates parse.\nNEXT: accept ordinal dates"})"
               "\n";
    }

    RunResult velto(const std::vector<std::string>& args) const { return run_velto(args); }

    // The same, with the working directory given.
    RunResult velto_in(const fs::path& cwd, const std::vector<std::string>& args) const {
        auto command = velto_command(args);
        command.cwd = cwd;
        auto output = process::run(command);
        if (!output) throw std::runtime_error(output.error().render());
        return RunResult{output->status.code.value_or(128 + output->status.signal.value_or(0)), output->out,
                         output->err};
    }
};

}  // namespace velto::testing
