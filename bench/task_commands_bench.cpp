// The read-only task commands on a full store of 9,999 tasks (parents, `after` links, every status, tasks
// held for people): `task list`, `task tree` and `task board` as the commands build their output, each
// compared with only reading the same files. The repository is a real git checkout and operator.toml is
// present, so the list and the board ask the loop's hold checks, as they do for a user.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "commands/task.h"
#include "figure.h"
#include "tasks/load.h"
#include "tasks/task.h"
#include "tasks/task_file.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

// Ids are formatted with "{:04}", and 1 through 9999 keeps every one of them at exactly four
// digits.
constexpr int store_size = 9999;  // every four-digit id
// sample_task picks a status by n modulo the seven entries, so the ids cycle through every status
// in turn; for example n = 9 gives index 2, Review, and n = 6 gives index 6, Paused.
constexpr std::array statuses = {tasks::TaskStatus::Open,    tasks::TaskStatus::Doing,
                                 tasks::TaskStatus::Review,  tasks::TaskStatus::Done,
                                 tasks::TaskStatus::Blocked, tasks::TaskStatus::Wontfix,
                                 tasks::TaskStatus::Paused};

// Builds task n from n alone, so each run writes the same store. When n > 10, a multiple of 3 gets
// parent n − 7 and a multiple of 4 comes after the two ids just below it. For example 0012 gets
// parent 0005 and comes after 0011 and 0010.
tasks::Task sample_task(int n) {
    tasks::Task task;
    task.id = fmt::format("{:04}", n);
    task.title = fmt::format("Make the importer tolerate a trailing comma in row {}", n);
    task.status = statuses[static_cast<std::size_t>(n) % statuses.size()];
    task.kind = "bug";
    task.priority = static_cast<std::uint8_t>(1 + n % 4);
    task.effort = "medium";
    task.assignee = n % 5 == 0 ? "human" : "velto";
    if (n > 10 && n % 3 == 0) task.parent = fmt::format("{:04}", n - 7);
    if (n > 10 && n % 4 == 0) task.after = {fmt::format("{:04}", n - 1), fmt::format("{:04}", n - 2)};
    // The day comes from n % 28, the hour from n / 60 and the minute from n % 60, so ordering by
    // creation time does not follow the id order.
    task.created = fmt::format("2026-08-{:02}T{:02}:{:02}:00Z", 1 + n % 28, n / 60 % 24, n % 60);
    task.updated = "2026-08-30T08:30:00Z";
    task.attempts = static_cast<std::uint32_t>(n % 3);
    // Only Paused tasks carry a note. All others get an empty one.
    task.note = task.status == tasks::TaskStatus::Paused
                    ? "Which of the two CSV dialects should win when they disagree?"
                    : "";
    task.body = "## Context\n\nThe CSV importer rejects rows that end with a trailing comma.\n";
    return task;
}

// A temporary home with a registered checkout "bench", operator.toml and the store; removed at exit.
struct BenchHome {
    // The mkdtemp directory; the destructor removes everything under it.
    fs::path root;
    // The task folder that the plain-read side scans.
    fs::path dir;
    workspace::Workspace workspace;
    // The sum of the rendered file sizes, used for SetBytesProcessed.
    std::size_t bytes = 0;

    BenchHome() {
        std::string pattern = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        fs::path checkout = root / "bench";
        fs::create_directories(checkout);
        process::Command init;
        init.program = "git";
        // "-b main" names the first branch whatever the user's git defaults say.
        init.args = {"init", "-q", "-b", "main"};
        init.cwd = checkout;
        (void)process::run(init);
        workspace.home = root / "home";
        // Registers the checkout under "bench", the repo name that frame(), the tree arguments and
        // read_tasks all use.
        workspace.registry.repos["bench"] = workspace::RepoEntry{checkout.string()};
        fs::create_directories(workspace.home);
        (void)workspace::write_registry(workspace);
        (void)files::write_file(workspace.home / "operator.toml", "[loop]\nmax_attempts = 2\n");
        dir = workspace.home / "tasks" / "bench";
        fs::create_directories(dir);
        for (int n = 1; n <= store_size; ++n) {
            tasks::Task task = sample_task(n);
            // value() throws if rendering fails, so a bad sample ends the program before any
            // measurement.
            std::string text = tasks::render_task_file(task).value();
            bytes += text.size();
            (void)files::write_file(dir / tasks::task_file_name(task), text);
        }
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Reads operator.toml on every call, so each view's time includes that read, as the command's
    // would. If loading fails, config stays empty.
    commands::TaskFrame frame() {
        commands::TaskFrame out{workspace, "bench", std::nullopt};
        if (auto config = workspace::load_operator(workspace.home)) out.config = std::move(*config);
        return out;
    }
};

// A function-local static: the store is built on the first call and removed at program exit by the
// destructor.
BenchHome& home() {
    static BenchHome instance;
    return instance;
}

// The baseline: reads each .md file directly in dir, not recursing, and sums their sizes. A file
// that fails to read is skipped and adds nothing.
std::size_t read_all_bytes(const fs::path& dir) {
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".md") continue;
        auto text = files::read_file(entry.path());
        if (text) total += text->size();
    }
    return total;
}

// Each view, as its command runs it: the frame (operator.toml read), then the view.
std::size_t list_view() {
    auto frame = home().frame();
    // Returning the output's size makes the caller consume the built text.
    return commands::task_list_view(frame, false).out.size();
}
std::size_t tree_view() {
    auto frame = home().frame();
    cli::TaskTreeArgs args;
    args.repo = "bench";
    return commands::task_tree_view(frame, args).out.size();
}
std::size_t board_view() {
    auto frame = home().frame();
    return commands::task_board_view(frame, false, 8).out.size();
}

void BM_ReadTaskBytes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_all_bytes(home().dir));
    // Each pass is credited with the bytes counted at construction, giving a throughput for the
    // raw read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * home().bytes));
}
BENCHMARK(BM_ReadTaskBytes)->Unit(benchmark::kMillisecond);

// The store's loader alone, which every view runs first.
std::size_t load_only() {
    return tasks::read_tasks(home().workspace.home, "bench").tasks.size();
}

void BM_LoadTasks(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(load_only());
}
BENCHMARK(BM_LoadTasks)->Unit(benchmark::kMillisecond);

void BM_TaskList(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(list_view());
}
BENCHMARK(BM_TaskList)->Unit(benchmark::kMillisecond);

void BM_TaskTree(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tree_view());
}
BENCHMARK(BM_TaskTree)->Unit(benchmark::kMillisecond);

void BM_TaskBoard(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(board_view());
}
BENCHMARK(BM_TaskBoard)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Building the home here keeps the writing of 9,999 files out of the first benchmark's time.
    home();  // built before the first measurement
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    BenchHome& h = home();
    const std::array<std::pair<const char*, std::size_t (*)()>, 3> views = {
        {{"task list", list_view}, {"task tree", tree_view}, {"task board", board_view}}};
    for (const auto& [name, view] : views) {
        bench::Figure figure{
            fmt::format("{} on 9,999 tasks / read the same bytes", name), bench::Goal::AtMost, 3.0, {}};
        // 21 pairs per view. The figure's goal is that the view costs at most 3.0 times the plain
        // read.
        bench::interleave(
            figure, 21, [&] { benchmark::DoNotOptimize(view()); },
            [&] { benchmark::DoNotOptimize(read_all_bytes(h.dir)); }, bench::cost_ratio);
        figure.print();
    }
    return 0;
}
