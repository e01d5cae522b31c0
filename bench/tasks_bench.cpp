// Task store costs: front matter parse and emit per task, and loading a store of 2,000 task files
// compared with only reading the same files (interleaved pairs, the median ratio).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "figure.h"
#include "tasks/load.h"
#include "tasks/store.h"
#include "tasks/task.h"
#include "tasks/task_file.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

// 2,000 ids fit in four digits. BM_LoadStore and the final comparison both check the loaded count
// against this number.
constexpr int store_size = 2000;

// Every third task is Done with an empty note, and the rest are Open with a note. When n > 10, a
// multiple of 5 gets parent n − 3 and a multiple of 7 comes after n − 1 and n − 2; for example
// 0035 gets both, parent 0032 and after 0034 and 0033.
tasks::Task sample_task(int n) {
    tasks::Task task;
    task.id = fmt::format("{:04}", n);
    task.title = fmt::format("Make the importer tolerate a trailing comma in row {}", n);
    task.status = n % 3 == 0 ? tasks::TaskStatus::Done : tasks::TaskStatus::Open;
    task.kind = "bug";
    task.priority = static_cast<std::uint8_t>(1 + n % 4);
    task.effort = "medium";
    task.author = "velto";
    if (n > 10 && n % 5 == 0) task.parent = fmt::format("{:04}", n - 3);
    if (n > 10 && n % 7 == 0) task.after = {fmt::format("{:04}", n - 1), fmt::format("{:04}", n - 2)};
    task.created = "2026-08-24T19:00:00Z";
    task.updated = "2026-08-25T08:30:00Z";
    task.labels = {"importer", "csv"};
    task.attempts = static_cast<std::uint32_t>(n % 3);
    task.run = "20260825-083000-4711";
    task.branch = "velto";
    task.note = n % 3 == 0 ? "" : "The fixture rows end in a comma: the parser reads an empty column.";
    task.body =
        "## Context\n\nThe CSV importer rejects files whose rows end with a trailing comma.\n\n"
        "## Acceptance\n\n- [ ] Such files import with the empty column dropped.\n- [ ] A test covers it.";
    return task;
}

// A temporary home holding tasks/bench/ with the store's files; removed at exit.
struct BenchStore {
    fs::path home;
    fs::path dir;
    std::size_t bytes = 0;

    BenchStore() {
        std::string pattern = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
        // home is the mkdtemp directory itself, so read_tasks(home, "bench") finds the files under
        // tasks/bench.
        home = mkdtemp(pattern.data());
        dir = home / "tasks" / "bench";
        fs::create_directories(dir);
        for (int n = 1; n <= store_size; ++n) {
            tasks::Task task = sample_task(n);
            // value() throws if rendering fails, so a broken sample stops construction.
            std::string text = tasks::render_task_file(task).value();
            bytes += text.size();
            (void)files::write_file(dir / tasks::task_file_name(task), text);
        }
    }
    ~BenchStore() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

// A function-local static: built on first use by whichever benchmark or the final comparison calls
// it, and removed at exit.
BenchStore& store() {
    static BenchStore instance;
    return instance;
}

// Counts only .md files directly in dir. Failed reads add nothing.
std::size_t read_all_bytes(const fs::path& dir) {
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".md") continue;
        auto text = files::read_file(entry.path());
        if (text) total += text->size();
    }
    return total;
}

void BM_FrontMatterParse(benchmark::State& state) {
    // Parsing text rendered from the same sample keeps parse and emit on equal front matter. Task
    // 42 is Done with no note, comes after 0041 and 0040, and has no parent.
    std::string text = tasks::render_task_file(sample_task(42)).value();
    for (auto _ : state) {
        auto task = tasks::parse_task_file(text, "tasks/bench/0042-x.md");
        benchmark::DoNotOptimize(task);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FrontMatterParse);

void BM_FrontMatterEmit(benchmark::State& state) {
    tasks::Task task = sample_task(42);
    for (auto _ : state) {
        auto text = tasks::render_task_file(task);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FrontMatterEmit);

void BM_ReadStoreBytes(benchmark::State& state) {
    BenchStore& s = store();
    for (auto _ : state) benchmark::DoNotOptimize(read_all_bytes(s.dir));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_ReadStoreBytes)->Unit(benchmark::kMillisecond);

void BM_LoadStore(benchmark::State& state) {
    BenchStore& s = store();
    for (auto _ : state) {
        tasks::TaskList list = tasks::read_tasks(s.home, "bench");
        // A short load or any reported problem marks the benchmark as failed, so a loader that
        // drops files cannot post a fast time.
        if (list.tasks.size() != store_size || !list.problems.empty())
            state.SkipWithError("store did not load cleanly");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Runs after the Google Benchmark pass, reusing the same store.
    BenchStore& s = store();
    bench::Figure figure{"load 2,000 task files / read the same bytes", bench::Goal::AtMost, 3.0, {}};
    // 31 pairs, and the figure's goal is a ratio of at most 3.0.
    bench::interleave(
        figure, 31,
        [&] {
            tasks::TaskList list = tasks::read_tasks(s.home, "bench");
            // The lambda has no way to report an error, so a short load ends the program rather
            // than feeding a misleading ratio.
            if (list.tasks.size() != store_size) std::abort();
            benchmark::DoNotOptimize(list);
        },
        [&] { benchmark::DoNotOptimize(read_all_bytes(s.dir)); }, bench::cost_ratio);
    figure.print();
    return 0;
}
