// Hot paths of the run records: digesting an assistant's output stream (against plainly copying the same
// bytes to a file) and listing a large runs directory.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "figure.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "records/run_record.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

fs::path scratch_root() {
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("velto-records-bench-{}", ::getpid());
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

// A tool output of about `size` bytes, as JSON string content. The usual kind reads like a file shown with
// line numbers: a line break every 40 or so characters, a quoted string now and then, some non-ASCII.
// The dense kind packs an escape into every ten bytes or so, a worst case for the scanner.
std::string tool_output(std::size_t size, unsigned seed, bool dense) {
    static const std::string dense_piece =
        "fn main() {\\n    println!(\\\"h\\u00e9llo, w\\u00f6rld\\\");\\n}\\n// caf\u00e9 \u65e5\u672c \\t "
        "tabs\\n";
    static const char* const code[] = {
        "use std::collections::HashMap;",
        "pub fn parse_table(input: &str) -> Result<Table, ParseError> {",
        "    let mut rows = Vec::with_capacity(input.len() / 32);",
        "    for (index, line) in input.lines().enumerate() {",
        "        if line.trim().is_empty() { continue; }",
        "        let cells: Vec<&str> = line.split('|').map(str::trim).collect();",
        "        return Err(ParseError::new(index, \\\"unterminated cell\\\"));",
        "    }",
        "    // Caf\u00e9 tables keep their column widths \u2014 see the notes.",
        "    Ok(Table { rows, widths: HashMap::new() })",
        "}",
        "",
    };
    std::string out;
    out.reserve(size + 200);
    unsigned line = 1;
    while (out.size() < size) {
        if (dense) {
            out += dense_piece;
            out += std::to_string(seed++);
            continue;
        }
        out += fmt::format("{:>6}\u2192{}\\n", line, code[(seed + line) % std::size(code)]);
        ++line;
    }
    return out;
}

// Writes a synthetic stream of about `bytes` bytes: turns of assistant text, tool calls, large tool
// results and a closing result event each.
fs::path stream_file(std::size_t bytes, bool dense) {
    fs::path path = scratch_root() / fmt::format("stream-{}-{}.jsonl", bytes, dense ? "dense" : "usual");
    if (fs::exists(path)) return path;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::size_t written = 0;
    unsigned n = 0;
    auto put = [&](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        written += line.size() + 1;
    };
    put(R"({"type":"system","subtype":"init","session_id":"bench","tools":["Read","Edit","Bash"]})");
    while (written < bytes) {
        ++n;
        put(fmt::format(
            R"({{"type":"assistant","message":{{"id":"m{}","content":[{{"type":"text","text":"Now I )"
            R"(will look at the parser and fix the failing case number {} before running the tests )"
            R"(again."}}],"usage":{{"input_tokens":12,"output_tokens":80}}}}}})",
            n, n));
        put(fmt::format(
            R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"t{}","name":"Edit",)"
            R"("input":{{"file_path":"src/parser/mod{}.rs","old_string":"{}","new_string":"{}"}}}}]}}}})",
            n, n, tool_output(1500, n, dense), tool_output(1600, n + 1, dense)));
        put(fmt::format(
            R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}",)"
            R"("content":"{}","is_error":{}}}]}}}})",
            n, tool_output(8000 + (n % 7) * 4000, n, dense), n % 5 == 0 ? "true" : "false"));
        put(fmt::format(
            R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"b{}","name":"Bash",)"
            R"("input":{{"command":"cargo test --workspace -- parser::case_{}"}}}}]}}}})",
            n, n));
        if (n % 20 == 0)
            put(fmt::format(
                R"({{"type":"result","subtype":"success","total_cost_usd":{}.25,"result":"done {}",)"
                R"("modelUsage":{{"claude-sonnet":{{"inputTokens":{},"outputTokens":900,)"
                R"("cacheReadInputTokens":120000,"cacheCreationInputTokens":4000,"costUSD":0.75}}}}}})",
                n / 20, n, n * 10));
    }
    // On disk before any sample: its write-back must not fall into one.
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
    return path;
}

// Clears away what an earlier sample wrote to `path`: writes it back first, then removes it. Neither step
// is timed; done this way, no write-back or freeing of an earlier sample's pages falls into the next one.
void start_from_no_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    std::error_code ignored;
    fs::remove(path, ignored);
}

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Clears away the transcript and log an earlier digest wrote in the run directory.
void clear_run_dir(const fs::path& run_dir) {
    start_from_no_file(records::transcript_path(run_dir));
    start_from_no_file(records::run_log_path(run_dir));
}

// Digests the stream file as a run does, into the run directory's transcript and log (which the caller
// clears first: a digest appends to them).
void digest_once(const fs::path& source, const fs::path& run_dir) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    process::LineReader reader{fd, {}, false};
    records::TurnResult result;
    auto ended = records::read_turn_stream(reader, records::transcript_path(run_dir), run_dir, result);
    ::close(fd);
    if (!ended || result.final_text.empty() || result.usage.input_tokens == 0) {
        std::fprintf(stderr, "the digest did not read the stream to its result\n");
        std::abort();
    }
    benchmark::DoNotOptimize(result.cost_usd);
}

// Copies the stream file to another file in 64 KiB blocks; gives the seconds the copy took. Like the
// transcript, the copy starts from no file.
double plain_copy_seconds(const fs::path& from, const fs::path& to) {
    start_from_no_file(to);
    auto start = std::chrono::steady_clock::now();
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got <= 0) break;
        ssize_t done = 0;
        while (done < got) {
            ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put <= 0) break;
            done += put;
        }
    }
    ::close(in);
    ::close(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainCopy(benchmark::State& state) {
    fs::path source = stream_file(static_cast<std::size_t>(state.range(0)) << 20, state.range(1) != 0);
    fs::path target = scratch_root() / "copy.jsonl";
    for (auto _ : state) {
        double seconds = plain_copy_seconds(source, target);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(source)));
    fs::remove(target);
}

// Arguments: the stream's size in MiB, and 1 for the escape-dense kind.
void BM_TurnStreamDigest(benchmark::State& state) {
    fs::path source = stream_file(static_cast<std::size_t>(state.range(0)) << 20, state.range(1) != 0);
    fs::path run_dir = scratch_root() / "run";
    fs::create_directories(run_dir);
    for (auto _ : state) {
        state.PauseTiming();
        clear_run_dir(run_dir);
        state.ResumeTiming();
        digest_once(source, run_dir);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(source)));
}

// A runs directory of `count` records, made once.
fs::path runs_dir(int count) {
    fs::path runs = scratch_root() / fmt::format("runs-{}", count);
    if (!fs::exists(runs)) {
        for (int i = 0; i < count; ++i) {
            std::string id = fmt::format("{:016x}", 0x100000 + i);
            records::RunRecord r = records::new_run_record(id, "bramlet", "task",
                                                           "Fix the parser's handling of "
                                                           "nested tables",
                                                           "cargo test", "sonnet");
            r.created_at = fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.250+00:00", 1 + i % 28, i % 24,
                                       i % 60, (i * 7) % 60);
            r.status = i % 3 ? records::RunStatus::Passed : records::RunStatus::Failed;
            r.final_text = "Fixed the case and added a test.\nNEXT: tidy the error messages";
            for (std::uint32_t t = 1; t <= 3; ++t)
                r.turns.push_back(records::Turn{t, t == 3 ? "opus" : "sonnet", 0.42, true,
                                                t == 3 ? "pass" : "fail", t,
                                                records::Usage{1200, 800, 90000, 4000, 0.42}, false});
            fs::create_directories(runs / id);
            (void)records::write_run_record(r, runs / id);
        }
    }
    return runs;
}

// Reads every record's bytes the way the listing finds them, without parsing: the listing's yardstick.
std::size_t read_record_bytes(const fs::path& runs) {
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(runs)) {
        auto text = files::read_file(entry.path() / "run.json");
        if (text) total += text->size();
    }
    return total;
}

void BM_ReadRecordBytes(benchmark::State& state) {
    fs::path runs = runs_dir(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(read_record_bytes(runs));
}

void BM_ListRunRecords(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    fs::path runs = runs_dir(count);
    for (auto _ : state) {
        auto listed = records::list_run_records(runs);
        benchmark::DoNotOptimize(listed);
        if (listed.size() != static_cast<std::size_t>(count))
            state.SkipWithError("records missing from the listing");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_PlainCopy)->Args({10, 0})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnStreamDigest)->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordBytes)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRunRecords)->Arg(5000)->Unit(benchmark::kMillisecond);

// The logger as a real run has it: info events, standard output a pipe that a reader drains. Gives the
// descriptor to log to; the drain ends when the write end closes.
struct PipeLogger {
    int fds[2] = {-1, -1};
    std::thread drain;
    PipeLogger() {
        if (::pipe(fds) != 0) std::abort();
        drain = std::thread([fd = fds[0]] {
            char buffer[65536];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        log::init(log::filter_from_variable(std::nullopt), false, fds[1]);
    }
    ~PipeLogger() {
        log::init(log::Filter{{log::Directive{"", log::Level::Off}}}, false);
        ::close(fds[1]);
        drain.join();
        ::close(fds[0]);
    }
};

void digest_figure(const char* name, double target, bool dense) {
    fs::path source = stream_file(std::size_t{100} << 20, dense);
    fs::path run_dir = scratch_root() / "run";
    fs::path copy = scratch_root() / "copy.jsonl";
    fs::create_directories(run_dir);
    PipeLogger logger;
    auto digest_seconds = [&] {
        clear_run_dir(run_dir);
        return bench::time_once([&] { digest_once(source, run_dir); });
    };
    auto copy_seconds = [&] { return plain_copy_seconds(source, copy); };
    // One pair first, not counted: the first samples meet cold caches and pages not yet freed.
    digest_seconds();
    copy_seconds();
    bench::Figure figure{name, bench::Goal::AtLeast, target, {}};
    bench::interleave_timed(figure, 21, bench::best_of(3, digest_seconds), bench::best_of(3, copy_seconds),
                            bench::speed_ratio);
    start_from_no_file(copy);
    figure.print();
}

// Runs this program again as `--peak=<MiB>` and gives the peak resident size that process reports.
long child_peak_kb(const std::string& self, const fs::path& stream) {
    process::Command command;
    command.program = self;
    command.args = {"--peak=" + stream.string()};
    auto output = process::run(command);
    if (!output || !output->status.success()) {
        std::fprintf(stderr, "the --peak=%s process failed\n", stream.c_str());
        std::abort();
    }
    return std::stol(output->out);
}

// Peak memory of a whole process digesting a small and a large stream; a process-wide peak only grows, so
// each size gets a process of its own.
void memory_figure(const std::string& self) {
    bench::Figure figure{"digest peak memory, 400 MiB / 10 MiB stream", bench::Goal::AtMost, 1.10, {}};
    fs::path small_stream = stream_file(std::size_t{10} << 20, false);
    fs::path large_stream = stream_file(std::size_t{400} << 20, false);
    for (int i = 0; i < 3; ++i) {
        long small = child_peak_kb(self, small_stream);
        long large = child_peak_kb(self, large_stream);
        figure.ratios.push_back(static_cast<double>(large) / static_cast<double>(small));
    }
    figure.print();
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (argc == 2 && std::string_view(argv[1]).starts_with("--peak=")) {
        // Only the digest of the given stream, then this process's peak resident size in KiB.
        fs::path stream = argv[1] + 7;
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        log::init(log::filter_from_variable(std::nullopt), false, null);
        fs::path run_dir = scratch_root() / "peak-run";
        fs::create_directories(run_dir);
        digest_once(stream, run_dir);
        std::printf("%ld\n", peak_rss_kb());
        fs::remove_all(scratch_root());
        return 0;
    }
    // --no-figures: only the Google Benchmark runs (for profiling one of them).
    bool figures = true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--no-figures") {
            figures = false;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    log::init(log::Filter{{log::Directive{"", log::Level::Off}}}, false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!figures) {
        std::error_code ignored;
        fs::remove_all(scratch_root(), ignored);
        return 0;
    }

    fs::path runs = runs_dir(5000);
    // The listing reads a large directory on several threads and the plain read on one, so both sides are
    // timed in processor time of the whole process: the work done, wherever it ran. This is the listing
    // with no limit, as `status` and `list` take it; `runs` at its default limit is a figure of the
    // reports bench.
    bench::Figure listing{"list 5,000 run records, no limit / read the same bytes (processor time)",
                          bench::Goal::AtMost,
                          3.0,
                          {}};
    bench::interleave(
        listing, 21, [&] { benchmark::DoNotOptimize(records::list_run_records(runs)); },
        [&] { benchmark::DoNotOptimize(read_record_bytes(runs)); }, bench::cost_ratio,
        bench::Clock::Processor);
    listing.print();
    digest_figure("digest speed / plain copy speed, ordinary stream", 0.75, false);
    digest_figure("digest speed / plain copy speed, escape-heavy stream", 0.75, true);
    memory_figure(self);

    std::error_code ignored;
    fs::remove_all(scratch_root(), ignored);
    return 0;
}
