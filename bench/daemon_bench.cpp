// The daemon's resident memory over many idle ticks. A home with two registered repositories in the loop,
// both with empty work lists, and the loop enabled: every tick sweeps the runs, strips old run
// directories, runs a loop pass that finds nothing, and looks at the daily chores. The wait between ticks
// is injected and returns at once. The resident set after the first ticks and after the last should be
// the same (the target is flat: no growth per tick). The resident set is read at five points after the
// warm ticks, evenly spread up to the last tick; each gives one ratio to the one after the warm ticks, and
// the figure is their median (a leak shows in most of them, the more the later).
//
// Options: --ticks=N (default 1000); other options are ignored, so the bench script may pass its own.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "commands/daemon.h"
#include "figure.h"
#include "stage.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;
using bench::write_file;

constexpr long kWarmTicks = 50;
constexpr long kPoints = 5;
// Flat: the resident set after the last tick is within this share of the one after the warm ticks.
constexpr double kFlat = 1.02;

// VmRSS of this process in KiB, from /proc/self/status.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

void run_git_here(const fs::path& cwd, const std::vector<std::string>& args) {
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = cwd;
    command.env = {{"GIT_AUTHOR_NAME", "bench"},    {"GIT_AUTHOR_EMAIL", "bench@velto.invalid"},
                   {"GIT_COMMITTER_NAME", "bench"}, {"GIT_COMMITTER_EMAIL", "bench@velto.invalid"},
                   {"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto output = process::run(command);
    if (!output || !output->status.success()) throw std::runtime_error("git failed in " + cwd.string());
}

struct Stage {
    fs::path root;
    Stage() {
        char templ[] = "/tmp/velto-daemon-bench-XXXXXX";
        if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        root = templ;
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

long ticks_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--ticks=")) return std::max(kWarmTicks + kPoints, std::atol(arg.c_str() + 8));
    }
    return 1000;
}

struct Sample {
    long warm_kib = 0;
    std::vector<std::pair<long, long>> points;  // (tick, resident KiB)
    double seconds = 0;
};

// Runs the daemon in this process for `ticks` idle ticks: the resident set after the warm ticks and at the
// points after them, and the time the ticks took.
Sample run_ticks(long ticks) {
    Stage stage;
    workspace::Workspace ws;
    ws.home = stage.root / "home";
    fs::create_directories(ws.home / "runs");
    std::string stanzas;
    for (const char* name : {"alpha", "bravo"}) {
        fs::path checkout = stage.root / name;
        run_git_here(stage.root, {"init", "-q", "-b", "main", checkout.string()});
        write_file(checkout / "README.md", "idle\n");
        run_git_here(checkout, {"add", "-A"});
        run_git_here(checkout, {"commit", "-q", "-m", "start"});
        ws.registry.repos[name].path = checkout.string();
        stanzas += fmt::format("[repos.{}]\nloop = true\n", name);
    }
    write_file(ws.home / "operator.toml", "[loop]\nenabled = true\n" + stanzas);
    // Only errors reach the output: the ticks themselves are what is measured.
    log::init(log::Filter{{log::Directive{"", log::Level::Error}}}, false, 2);

    long tick = 0;
    Sample sample;
    commands::DaemonHooks hooks;
    hooks.chores.notify = [](std::string_view, std::string_view) {};
    hooks.wait = [&](signals::SignalWatch&, std::chrono::milliseconds) -> std::optional<int> {
        ++tick;
        if (tick == kWarmTicks) sample.warm_kib = resident_kib();
        long stretch = (ticks - kWarmTicks) / kPoints;
        if (tick > kWarmTicks && (tick - kWarmTicks) % stretch == 0 &&
            sample.points.size() < static_cast<std::size_t>(kPoints))
            sample.points.emplace_back(tick, resident_kib());
        if (tick >= ticks) return SIGTERM;
        return std::nullopt;
    };
    auto started = std::chrono::steady_clock::now();
    if (auto ran = commands::run_daemon(ws, false, hooks); !ran)
        throw std::runtime_error(ran.error().render());
    sample.seconds = bench::seconds_since(started);
    if (sample.warm_kib <= 0 || sample.points.size() != static_cast<std::size_t>(kPoints))
        throw std::runtime_error(fmt::format("the daemon ended after {} ticks, not {}", tick, ticks));
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        long ticks = ticks_option(argc, argv);
        Sample sample = run_ticks(ticks);
        fmt::print("{} idle ticks (2 repositories in the loop, instant wait): {:.2f} ms per tick\n", ticks,
                   sample.seconds * 1000 / static_cast<double>(ticks));
        bench::Figure figure{
            fmt::format("daemon resident memory over {} idle ticks / after {}", ticks, kWarmTicks),
            bench::Goal::AtMost,
            kFlat,
            {}};
        fmt::print("resident memory after {} ticks: {} KiB\n", kWarmTicks, sample.warm_kib);
        for (const auto& [at, kib] : sample.points) {
            fmt::print("resident memory after {} ticks: {} KiB\n", at, kib);
            figure.ratios.push_back(static_cast<double>(kib) / static_cast<double>(sample.warm_kib));
        }
        figure.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
