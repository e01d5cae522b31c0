// The report screens over large homes, each against only reading the same files, in interleaved pairs and
// processor time on both sides: `runs` at its default limit over 5,000 run records, and `usage` and
// `metrics` over 100,000 (target: at most three times the plain read). And the child processes the status
// screen starts over 20 repositories with 100 tasks and 250 finished runs each, against the same
// repositories with a tenth of them (target: none per task or per finished run, so no more).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/args.h"
#include "commands/reports.h"
#include "commands/status.h"
#include "figure.h"
#include "records/reports.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "workspace/layout.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr std::size_t kStatusRepos = 20;

fs::path scratch_root() {
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("velto-reports-bench-{}", ::getpid());
        fs::create_directories(dir);
        return dir;
    }();
    return root;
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
    r.status = n % 3 ? records::RunStatus::Passed : records::RunStatus::Exhausted;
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
// without parsing anything; the number of bytes read.
std::size_t plain_read(const fs::path& runs, bool transcripts) {
    std::string buffer(1 << 16, '\0');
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
    return bytes;
}

// One report against plainly reading the files it reads, in processor time on both sides (the reports may
// spread their reading over threads).
template <class Work>
void report_figure(const std::string& name, const fs::path& home, bool transcripts, int pairs, Work work) {
    fs::path runs = workspace::runs_dir(home);
    // One of each first, so neither side pays for bringing the files into the page cache.
    (void)work();
    (void)plain_read(runs, transcripts);
    bench::Figure figure{name, bench::Goal::AtMost, 3.0, {}};
    bench::interleave(
        figure, pairs,
        [&] {
            std::string text = work();
            if (text.size() < 40) throw std::runtime_error("nothing to report: " + text);
            benchmark::DoNotOptimize(text);
        },
        [&] { benchmark::DoNotOptimize(plain_read(runs, transcripts)); }, bench::cost_ratio,
        bench::Clock::Processor);
    figure.print();
}

// 20 repositories, each a git checkout with `tasks` tasks in every status and `finished` finished runs.
fs::path status_home(const std::string& label, int tasks, int finished) {
    fs::path home = scratch_root() / ("status-home-" + label);
    if (fs::exists(home)) return home;
    workspace::Registry registry;
    registry.root = (scratch_root() / ("checkouts-" + label)).string();
    const char* statuses[] = {"open", "open",    "open",    "doing", "review",
                              "done", "blocked", "wontfix", "paused"};
    int run = 0;
    for (std::size_t r = 0; r < kStatusRepos; ++r) {
        std::string name = fmt::format("repo-{:02}", r);
        fs::path checkout = fs::path(registry.root) / name;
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
            auto output = process::run(command);
            if (!output || !output->status.success())
                throw std::runtime_error("git failed in " + checkout.string());
        };
        git({"init", "-q", "-b", "main"});
        git({"commit", "-q", "--allow-empty", "-m", "start"});
        registry.repos[name] = workspace::RepoEntry{checkout.string()};
        for (int t = 1; t <= tasks; ++t) {
            std::string front = fmt::format("id: '{:04}'\ntitle: Task {} of {}\nstatus: {}\npriority: {}\n",
                                            t, t, name, statuses[t % 9], 1 + t % 4);
            if (t % 10 == 1) front += "assignee: human\nauthor: velto\n";
            if (t % 10 == 2) front += "attempts: 3\n";
            if (t > 3 && t % 7 == 0) front += fmt::format("after: ['{:04}']\n", t - 1);
            (void)files::create_dirs(home / "tasks" / name);
            (void)files::write_file(home / "tasks" / name / fmt::format("{:04}-task.md", t),
                                    "---\n" + front + "created: '2026-03-01T00:00:00Z'\n---\n\nBody.\n");
        }
        for (int n = 0; n < finished; ++n, ++run)
            write_run(workspace::runs_dir(home), run, name, created_at(run));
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

// The child processes one status screen over `home` starts, counted through the shims.
std::size_t status_children(const fs::path& home) {
    auto workspace = workspace::load_workspace([&](std::string_view name) -> std::optional<std::string> {
        if (name == "VELTO_HOME") return home.string();
        return workspace::process_env(name);
    });
    if (!workspace) throw std::runtime_error(workspace.error().render());
    fs::path log = scratch_root() / "spawns.log";
    fs::remove(log);
    std::string path = workspace::process_env("PATH").value_or("/usr/bin:/bin");
    ::setenv("PATH", (shim_dir(log).string() + ":" + path).c_str(), 1);
    auto screen = commands::gather_status(*workspace, {}, time::now());
    ::setenv("PATH", path.c_str(), 1);
    if (!screen) throw std::runtime_error(screen.error().render());
    if (screen->repos.size() != kStatusRepos) throw std::runtime_error("the status screen is incomplete");
    benchmark::DoNotOptimize(commands::render_status_screen(*screen, time::now()));
    std::size_t spawned = 0;
    if (auto text = files::read_file(log))
        for (const auto& line : text::split(*text, '\n'))
            if (!line.empty()) ++spawned;
    return spawned;
}

// The status screen starts no child process per task or per finished run: the same 20 repositories with
// ten times the tasks and runs start no more children.
void status_figure() {
    fs::path small = status_home("small", 10, 25);
    fs::path large = status_home("large", 100, 250);
    bench::Figure figure{"status: children with 100 tasks, 250 runs a repo / with 10 tasks, 25 runs",
                         bench::Goal::AtMost,
                         1.0,
                         {}};
    for (int pair = 0; pair < 3; ++pair) {
        std::size_t few = status_children(small);
        std::size_t many = status_children(large);
        fmt::print(
            "status screen over {} repositories: {} child processes with 10 tasks and 25 runs each, {} "
            "with 100 tasks and 250 runs each\n",
            kStatusRepos, few, many);
        figure.ratios.push_back(static_cast<double>(std::max<std::size_t>(many, 1)) /
                                static_cast<double>(std::max<std::size_t>(few, 1)));
    }
    figure.print();
}

}  // namespace

int main() {
    log::init(log::Filter{{log::Directive{"", log::Level::Off}}}, false);
    int status = 0;
    try {
        fs::path small = runs_home(5000);
        auto limit = static_cast<std::size_t>(cli::RunsArgs{}.limit);
        report_figure(
            fmt::format("runs (limit {}) over 5,000 run records / read them (processor time)", limit), small,
            false, 11, [&] {
                return commands::runs_text(records::list_run_records(workspace::runs_dir(small), limit));
            });
        fs::path large = runs_home(100000);
        report_figure("usage over 100,000 run records / read them (processor time)", large, true, 5,
                      [&] { return records::usage_report(large, std::nullopt); });
        report_figure("metrics over 100,000 run records / read them (processor time)", large, true, 5,
                      [&] { return records::metrics_report(large, std::nullopt); });
        status_figure();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reports bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch_root(), ignored);
    return status;
}
