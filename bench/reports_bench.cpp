// The report screens over large homes, each against only reading the same bytes in the same run:
// `runs` over 5,000 run records and `usage` and `metrics` over 100,000 (target: at most three times the
// plain read), and the status screen over 20 repositories with 100 tasks and 250 finished runs each, with
// the number of child processes it starts (target: none per task or per finished run).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/reports.h"
#include "commands/status.h"
#include "records/reports.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "workspace/layout.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;

fs::path scratch_root() {
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("velto-reports-bench-{}", ::getpid());
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A finished run of the kind the reports meet: three turns that climbed once, usage in the record, except
// every twentieth run, whose usage lives only in its transcript.
void write_run(const fs::path& runs, int n, const std::string& repo, const std::string& created) {
    std::string id = fmt::format("{:016x}", 0x1000000 + n);
    records::RunRecord r;  // not new_run_record: that asks ps for this process's start time
    r.id = id;
    r.repo = repo;
    r.mode = n % 4 ? "task" : "prompt";
    r.prompt = "Make the importer tolerate a trailing comma in every row";
    r.gate = "cargo test";
    r.branch = "velto";
    r.model = "sonnet";
    r.created_at = created;
    r.ended_at = created;
    r.status = n % 3 ? "passed" : "exhausted";
    r.pid = 4242;
    r.pid_started = "Mon Dec 14 09:00:00 2026";
    if (n % 4) {
        r.task = fmt::format("{:04}", 1 + n % 100);
        r.task_kind = n % 2 ? "bug" : "feature";
        r.task_effort = n % 5 ? "small" : "large";
    }
    r.escalations = n % 3 == 0 ? 1 : 0;
    r.final_text = "Fixed the case and added a test.\nNEXT: tidy the error messages";
    for (std::uint32_t t = 1; t <= 3; ++t)
        r.turns.push_back(records::Turn{t, t == 3 ? "opus" : "sonnet", 0.42, true, t == 3 ? "pass" : "fail",
                                        t, records::Usage{1200, 800, 90000, 4000, 0.42}, false});
    if (n % 20) r.usage = records::Usage{3600, 2400, 270000, 12000, 1.26};
    fs::path dir = runs / id;
    fs::create_directories(dir);
    (void)records::write_run_record(r, dir);
    if (n % 20 == 0)
        (void)files::write_file(
            records::transcript_path(dir),
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."}]}})"
            "\n"
            R"({"type":"result","total_cost_usd":1.26,"result":"done","modelUsage":{"sonnet":{"inputTokens":3600,"outputTokens":2400,"cacheReadInputTokens":270000,"cacheCreationInputTokens":12000,"costUSD":1.26}}})"
            "\n");
}

std::string created_at(int n) {
    return fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}.250+00:00", 1 + n % 12, 1 + n % 28, n % 24, n % 60,
                       (n * 7) % 60);
}

// A home with `count` runs spread over four repositories.
fs::path runs_home(int count) {
    fs::path home = scratch_root() / fmt::format("home-{}", count);
    fs::path runs = workspace::runs_dir(home);
    if (fs::exists(runs)) return home;
    const char* repos[] = {"bramlet", "korvid", "tessel", "umber"};
    for (int n = 0; n < count; ++n) write_run(runs, n, repos[n % 4], created_at(n));
    return home;
}

// Reads every file a report reads (each run.json, and the transcript of a run whose record has no usage)
// without parsing anything; the best of three.
double plain_read_seconds(const fs::path& runs, bool transcripts) {
    double best = 1e9;
    std::string buffer(1 << 16, '\0');
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        std::size_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(runs)) {
            std::vector<fs::path> files{entry.path() / "run.json"};
            if (transcripts) files.push_back(records::transcript_path(entry.path()));
            for (const fs::path& file : files) {
                int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                for (;;) {
                    ssize_t got = ::read(fd, buffer.data(), buffer.size());
                    if (got <= 0) break;
                    bytes += static_cast<std::size_t>(got);
                }
                ::close(fd);
            }
        }
        benchmark::DoNotOptimize(bytes);
        best = std::min(best, seconds_since(start));
    }
    return best;
}

template <class Work>
void against_plain_read(benchmark::State& state, const fs::path& home, bool transcripts, Work work) {
    double plain = plain_read_seconds(workspace::runs_dir(home), transcripts);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string text = work();
        double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        total += seconds;
        benchmark::DoNotOptimize(text);
        if (text.size() < 40) state.SkipWithError(("nothing to report: " + text).c_str());
    }
    // At most 3 meets the target.
    state.counters["times_plain_read"] = total / static_cast<double>(state.iterations()) / plain;
    state.counters["plain_read_ms"] = plain * 1000;
}

void BM_RunsCommand(benchmark::State& state) {
    fs::path home = runs_home(static_cast<int>(state.range(0)));
    against_plain_read(state, home, false, [&] {
        return commands::runs_text(records::list_run_records(workspace::runs_dir(home), 20));
    });
}

void BM_UsageReport(benchmark::State& state) {
    fs::path home = runs_home(static_cast<int>(state.range(0)));
    against_plain_read(state, home, true, [&] { return records::usage_report(home, std::nullopt); });
}

void BM_MetricsReport(benchmark::State& state) {
    fs::path home = runs_home(static_cast<int>(state.range(0)));
    against_plain_read(state, home, true, [&] { return records::metrics_report(home, std::nullopt); });
}

// 20 repositories, each a git checkout with 100 tasks in every status and 250 finished runs.
fs::path status_home() {
    fs::path home = scratch_root() / "status-home";
    if (fs::exists(home)) return home;
    workspace::Registry registry;
    registry.root = (scratch_root() / "checkouts").string();
    const char* statuses[] = {"open", "open",    "open",    "doing", "review",
                              "done", "blocked", "wontfix", "paused"};
    int run = 0;
    for (int r = 0; r < 20; ++r) {
        std::string name = fmt::format("repo-{:02}", r);
        fs::path checkout = scratch_root() / "checkouts" / name;
        fs::create_directories(checkout);
        auto git = [&](std::vector<std::string> args) {
            process::Command command;
            command.program = "git";
            command.args = std::move(args);
            command.cwd = checkout;
            command.env = {{"GIT_AUTHOR_NAME", "b"},
                           {"GIT_AUTHOR_EMAIL", "b@x"},
                           {"GIT_COMMITTER_NAME", "b"},
                           {"GIT_COMMITTER_EMAIL", "b@x"}};
            (void)process::run(command);
        };
        git({"init", "-q", "-b", "main"});
        git({"commit", "-q", "--allow-empty", "-m", "start"});
        registry.repos[name] = workspace::RepoEntry{checkout.string()};
        for (int t = 1; t <= 100; ++t) {
            std::string front = fmt::format("id: '{:04}'\ntitle: Task {} of {}\nstatus: {}\npriority: {}\n",
                                            t, t, name, statuses[t % 9], 1 + t % 4);
            if (t % 10 == 1) front += "assignee: human\nauthor: velto\n";
            if (t % 10 == 2) front += "attempts: 3\n";
            if (t > 3 && t % 7 == 0) front += fmt::format("after: ['{:04}']\n", t - 1);
            (void)files::create_dirs(home / "tasks" / name);
            (void)files::write_file(home / "tasks" / name / fmt::format("{:04}-task.md", t),
                                    "---\n" + front + "created: '2026-03-01T00:00:00Z'\n---\n\nBody.\n");
        }
        for (int n = 0; n < 250; ++n, ++run) write_run(workspace::runs_dir(home), run, name, created_at(run));
    }
    (void)workspace::write_registry(home, registry);
    return home;
}

// Programs the status screen may start, each behind a shim that notes the start and runs the real one.
fs::path shim_dir(const fs::path& log) {
    fs::path dir = scratch_root() / "shims";
    fs::create_directories(dir);
    for (const char* program : {"git", "kill", "ps"}) {
        auto real = workspace::find_on_path(program);
        if (!real) continue;
        fs::path shim = dir / program;
        (void)files::write_file(shim, fmt::format("#!/bin/sh\necho {} >> '{}'\nexec '{}' \"$@\"\n", program,
                                                  log.string(), real->string()));
        fs::permissions(shim, fs::perms::owner_all);
    }
    return dir;
}

void BM_StatusScreen(benchmark::State& state) {
    fs::path home = status_home();
    auto workspace = workspace::load_workspace([&](std::string_view name) -> std::optional<std::string> {
        if (name == "VELTO_HOME") return home.string();
        return workspace::process_env(name);
    });
    if (!workspace) {
        state.SkipWithError(workspace.error().render().c_str());
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        auto screen = commands::gather_status(*workspace, {}, time::now());
        std::string text = screen ? commands::render_status_screen(*screen, time::now()) : "";
        state.SetIterationTime(seconds_since(start));
        if (!screen || screen->repos.size() != 20) state.SkipWithError("the screen is incomplete");
        benchmark::DoNotOptimize(text);
    }

    // One more pass with every child process counted.
    fs::path log = scratch_root() / "spawns.log";
    fs::remove(log);
    std::string path = workspace::process_env("PATH").value_or("/usr/bin:/bin");
    ::setenv("PATH", (shim_dir(log).string() + ":" + path).c_str(), 1);
    (void)commands::gather_status(*workspace, {}, time::now());
    ::setenv("PATH", path.c_str(), 1);
    std::size_t spawned = 0, git = 0;
    if (auto text = files::read_file(log))
        for (const auto& line : text::split(*text, '\n')) {
            if (line.empty()) continue;
            ++spawned;
            if (line == "git") ++git;
        }
    state.counters["child_processes"] = static_cast<double>(spawned);
    state.counters["git_processes"] = static_cast<double>(git);
    state.counters["repos"] = 20;
    state.counters["tasks"] = 2000;
    state.counters["finished_runs"] = 5000;
}

BENCHMARK(BM_RunsCommand)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UsageReport)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MetricsReport)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StatusScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    log::init(log::Filter{{log::Directive{"", log::Level::Off}}}, false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch_root(), ignored);
    return 0;
}
