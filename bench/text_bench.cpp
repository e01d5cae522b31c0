// The UTF-8 check on 1 MiB of text of three kinds: plain ASCII, source code with a three-byte character
// every 60 or so bytes (what a tool's output usually looks like), and mostly CJK text. Each kind runs
// through the check as the program calls it and through each of the two checkers behind it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/text.h"

namespace {

using namespace velto;

constexpr std::size_t mebibyte = 1 << 20;

enum Kind { Ascii = 0, Source = 1, Cjk = 2 };

std::string make_text(Kind kind) {
    static const char* const lines[] = {
        "    let mut rows = Vec::with_capacity(input.len() / 32);",
        "    for (index, line) in input.lines().enumerate() {",
        "        if line.trim().is_empty() { continue; }",
        "        let cells: Vec<&str> = line.split('|').map(str::trim).collect();",
        "        return Err(ParseError::new(index, \"unterminated cell\"));",
        "    Ok(Table { rows, widths: HashMap::new() })",
    };
    std::string text;
    text.reserve(mebibyte + 64);
    unsigned n = 0;
    while (text.size() < mebibyte) {
        ++n;
        switch (kind) {
            case Ascii:
                text += lines[n % std::size(lines)];
                text += '\n';
                break;
            case Source: {
                // About 60 bytes between non-ASCII characters: an arrow after the line number, and an
                // em dash in every fourth line.
                std::string line = lines[n % std::size(lines)];
                if (n % 4 == 0) line.insert(30, "\u2014");
                text += std::to_string(n);
                text += "\u2192";
                text += line;
                text += '\n';
                break;
            }
            case Cjk:
                // Sentences of CJK characters with an ASCII space or digit now and then.
                for (int k = 0; k < 24; ++k) text::append_utf8(text, 0x4E00 + (n * 131 + k * 17) % 0x5000);
                text += n % 3 ? "\u3002" : " 12 ";
                break;
        }
    }
    // Cut back to a whole character at or below 1 MiB.
    text.resize(mebibyte);
    while (!text::is_valid_utf8(text)) text.pop_back();
    return text;
}

const std::string& text_of(Kind kind) {
    static const std::string texts[] = {make_text(Ascii), make_text(Source), make_text(Cjk)};
    return texts[kind];
}

template <bool (*check)(std::string_view)>
void run(benchmark::State& state) {
    const std::string& text = text_of(static_cast<Kind>(state.range(0)));
    for (auto _ : state) {
        bool valid = check(text);
        if (!valid) {
            std::fprintf(stderr, "the benchmark text is not valid UTF-8\n");
            std::abort();
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_Utf8Check(benchmark::State& state) {
    run<text::is_valid_utf8>(state);
}
void BM_Utf8CheckPortable(benchmark::State& state) {
    run<text::detail::is_valid_utf8_portable>(state);
}
void BM_Utf8CheckAvx2(benchmark::State& state) {
    if (!text::detail::avx2_available()) {
        state.SkipWithError("this processor has no AVX2");
        return;
    }
    run<text::detail::is_valid_utf8_avx2>(state);
}

// Arguments: 0 ASCII, 1 source-like, 2 CJK.
BENCHMARK(BM_Utf8Check)->DenseRange(0, 2);
BENCHMARK(BM_Utf8CheckPortable)->DenseRange(0, 2);
BENCHMARK(BM_Utf8CheckAvx2)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
