// Hot paths of the run records: digesting an assistant's output stream (against plainly copying the same
// bytes to a file) and listing a large runs directory.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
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
        "fn main() {\\n    println!(\\\"h\\u00e9llo, w\\u00f6rld\\\");\\n}\\n// caf\u00e9 \u65e5\u672c \\t tabs\\n";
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
        put(fmt::format(R"({{"type":"assistant","message":{{"id":"m{}","content":[{{"type":"text","text":"Now I )"
                        R"(will look at the parser and fix the failing case number {} before running the tests )"
                        R"(again."}}],"usage":{{"input_tokens":12,"output_tokens":80}}}}}})",
                        n, n));
        put(fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"t{}","name":"Edit",)"
                        R"("input":{{"file_path":"src/parser/mod{}.rs","old_string":"{}","new_string":"{}"}}}}]}}}})",
                        n, n, tool_output(1500, n, dense), tool_output(1600, n + 1, dense)));
        put(fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}",)"
                        R"("content":"{}","is_error":{}}}]}}}})",
                        n, tool_output(8000 + (n % 7) * 4000, n, dense), n % 5 == 0 ? "true" : "false"));
        put(fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"b{}","name":"Bash",)"
                        R"("input":{{"command":"cargo test --workspace -- parser::case_{}"}}}}]}}}})",
                        n, n));
        if (n % 20 == 0)
            put(fmt::format(R"({{"type":"result","subtype":"success","total_cost_usd":{}.25,"result":"done {}",)"
                            R"("modelUsage":{{"claude-sonnet":{{"inputTokens":{},"outputTokens":900,)"
                            R"("cacheReadInputTokens":120000,"cacheCreationInputTokens":4000,"costUSD":0.75}}}}}})",
                            n / 20, n, n * 10));
    }
    std::fclose(out);
    return path;
}

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Copies the stream file to another file in 64 KiB blocks; gives the seconds it took.
double plain_copy_seconds(const fs::path& from, const fs::path& to) {
    fs::remove(to);  // like the transcript, the copy starts from no file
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
    double copy_seconds = 1e9;
    for (int i = 0; i < 3; ++i)
        copy_seconds = std::min(copy_seconds, plain_copy_seconds(source, scratch_root() / "copy.jsonl"));
    fs::remove(scratch_root() / "copy.jsonl");

    double digest_seconds = 0;
    for (auto _ : state) {
        fs::remove(records::transcript_path(run_dir));
        fs::remove(records::run_log_path(run_dir));
        auto start = std::chrono::steady_clock::now();
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        process::LineReader reader{fd, {}, false};
        double cost = 0;
        std::string final_text;
        records::Usage usage;
        auto ended = records::read_turn_stream(reader, records::transcript_path(run_dir), run_dir, cost, final_text,
                                               usage);
        ::close(fd);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        digest_seconds += seconds;
        if (!ended) state.SkipWithError(ended.error().render().c_str());
        if (final_text.empty() || usage.input_tokens == 0) state.SkipWithError("no result event was read");
        benchmark::DoNotOptimize(cost);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(source)));
    // Above 0.33 meets the target: the digest runs at least a third as fast as the plain copy.
    state.counters["speed_vs_copy"] = copy_seconds / (digest_seconds / static_cast<double>(state.iterations()));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}

void BM_ListRunRecords(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    fs::path runs = scratch_root() / fmt::format("runs-{}", count);
    if (!fs::exists(runs)) {
        for (int i = 0; i < count; ++i) {
            std::string id = fmt::format("{:016x}", 0x100000 + i);
            records::RunRecord r = records::new_run_record(id, "bramlet", "task", "Fix the parser's handling of "
                                                           "nested tables", "cargo test", "sonnet");
            r.created_at = fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.250+00:00", 1 + i % 28, i % 24, i % 60,
                                       (i * 7) % 60);
            r.status = i % 3 ? records::RunStatus::Passed : records::RunStatus::Failed;
            r.final_text = "Fixed the case and added a test.\nNEXT: tidy the error messages";
            for (std::uint32_t t = 1; t <= 3; ++t)
                r.turns.push_back(records::Turn{t, t == 3 ? "opus" : "sonnet", 0.42, true, t == 3 ? "pass" : "fail",
                                                t, records::Usage{1200, 800, 90000, 4000, 0.42}, false});
            fs::create_directories(runs / id);
            (void)records::write_run_record(r, runs / id);
        }
    }
    for (auto _ : state) {
        auto listed = records::list_run_records(runs);
        benchmark::DoNotOptimize(listed);
        if (listed.size() != static_cast<std::size_t>(count)) state.SkipWithError("records missing from the listing");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_PlainCopy)->Args({100, 0})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnStreamDigest)
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRunRecords)->Arg(5000)->Unit(benchmark::kMillisecond);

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
