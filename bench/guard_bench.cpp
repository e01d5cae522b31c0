// The cost of one ordinary guard call: the hook as a run installs it and as the settings file runs it (the
// interpreter velto resolved, isolated, on the run's velto-deny.py, which runs the guard's program kept
// compiled in the home) judging an ordinary tool call, against a bare start of the same interpreter
// (`<interpreter> -c pass`), each spawned, fed, read to its end and reaped, in interleaved pairs. Both
// sides start the interpreter by its own path: a version manager's shim, which the hook no longer starts,
// is not on either side.
//
// Two figures from the same pairs, each the median of the pairs' ratios: wall time (what the hook costs the
// user, who waits for it) and processor time of the children (what it costs the machine, which a busy
// machine's waits do not stretch). The medians of each side's own times are printed beside them. The bare
// start imports the installation's site files as any plain start does; a reference line compares the call
// with a start as isolated as the hook's (-I -S), which leaves the guard's own work alone.
//
// Also prints, as a reference line without a target, the same call with the program compiled at every
// call (the program's source run as the script), as the guard was before it was compiled once.
//
// Options: --pairs=N (default 41); other options are ignored, so the bench script may pass its own.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "figure.h"
#include "run/guard.h"
#include "stage.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;
using bench::write_file;

// A run's folder as a run lays it out, in a home of its own, with its guard installed.
struct Stage {
    Stage() {
        char pattern[] = "/tmp/velto-guard-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("making a temporary directory");
        root = pattern;
        home = root / "home";
        run_dir = home / ".velto" / "runs" / "0123456789abcdef";
        clone = run_dir / "repo";
        write_file(run_dir / "run.json", "{}");
        write_file(clone / "src" / "main.rs", "fn main() {}\n");
        write_file(clone / "README.md", "# app\n");
        write_file(home / ".ssh" / "id_rsa", "key\n");
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root, home, run_dir, clone;
};

process::Output run_python(const std::string& python, const std::vector<std::string>& args,
                           const std::string& input, const Stage& stage) {
    process::Command command;
    command.program = python;
    command.args = args;
    command.env = {{"HOME", stage.home.string()}};
    command.in = process::Stdio::Pipe;
    command.input = input;
    auto done = process::run(command);
    if (!done || !done->status.success())
        throw std::runtime_error(fmt::format("{} {} failed: {}", python, args.empty() ? "" : args[0],
                                             done ? done->err : done.error().render()));
    return *done;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 41;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--pairs=")) pairs = std::max(1, std::atoi(arg.c_str() + 8));
    }
    try {
        Stage stage;
        auto prepared = run::prepare_guard(stage.home / ".velto", run::guard_program());
        if (!prepared) throw std::runtime_error(prepared.error().render());
        if (auto installed = run::install_guard(stage.run_dir, *prepared,
                                                {"main", "velto", {(stage.home / "src").string()}});
            !installed)
            throw std::runtime_error(installed.error().render());
        const std::string python = prepared->interpreter.path.string();
        const std::string script = (stage.run_dir / std::string(run::kGuardScriptName)).string();
        const std::string whole = (stage.root / "program.py").string();
        write_file(whole, run::render_deny_script("main", "velto", {(stage.home / "src").string()}));
        // An ordinary call: the model looks for something in its clone.
        const std::string event = fmt::format(
            R"({{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":"cd src && grep -rn 'fn main' . | head -5"}},"cwd":"{}"}})",
            stage.clone.string());
        const std::vector<std::string> hook = {"-I", "-S", script};
        // The call is judged (allowed: nothing printed), and a secret is still denied.
        if (!run_python(python, hook, event, stage).out.empty())
            throw std::runtime_error("the ordinary call was denied");
        std::string secret = fmt::format(
            R"({{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":"cat ~/.ssh/id_rsa"}},"cwd":"{}"}})",
            stage.clone.string());
        if (run_python(python, hook, secret, stage).out.find("deny") == std::string::npos)
            throw std::runtime_error("the guard let a secret be read");

        auto guard = [&] { run_python(python, hook, event, stage); };
        auto every_call = [&] { run_python(python, {"-I", "-S", whole}, event, stage); };
        auto bare = [&] { run_python(python, {"-c", "pass"}, "", stage); };
        guard();
        bare();

        bench::Figure before{"guard call compiling its program every call / bare start (reference)",
                             bench::Goal::AtMost,
                             0,
                             {}};
        bench::interleave(before, std::max(1, pairs / 4), every_call, bare, bench::cost_ratio,
                          bench::Clock::Processor);
        fmt::print("reference, no target: {:.3f} ({} pairs)\n", before.median(), before.ratios.size());
        // The bare start imports the installation's site files, which the hook (-S) does not: against a start
        // as isolated as the hook's, the ratio is the guard's own work alone.
        auto bare_isolated = [&] { run_python(python, {"-I", "-S", "-c", "pass"}, "", stage); };
        bench::Figure isolated{
            "ordinary guard call / isolated start (-I -S -c pass), reference", bench::Goal::AtMost, 0, {}};
        bench::interleave(isolated, std::max(1, pairs / 2), guard, bare_isolated, bench::cost_ratio,
                          bench::Clock::Wall);
        fmt::print("reference, no target: against an isolated start, wall time {:.3f} ({} pairs)\n",
                   isolated.median(), isolated.ratios.size());

        bench::Figure wall{
            "ordinary guard call / bare interpreter start, wall time", bench::Goal::AtMost, 2.0, {}};
        bench::Figure processor{
            "ordinary guard call / bare interpreter start, processor time", bench::Goal::AtMost, 2.0, {}};
        struct Sample {
            double wall = 0, processor = 0;
        };
        auto sample = [](auto& side) {
            Sample s;
            double cpu = bench::processor_seconds();
            s.wall = bench::time_once(side);
            s.processor = bench::processor_seconds() - cpu;
            return s;
        };
        std::vector<double> guard_wall, bare_wall, guard_cpu, bare_cpu;
        for (int i = 0; i < pairs; ++i) {
            Sample g, b;
            if (i % 2 == 0) {
                b = sample(bare);
                g = sample(guard);
            } else {
                g = sample(guard);
                b = sample(bare);
            }
            guard_wall.push_back(g.wall);
            bare_wall.push_back(b.wall);
            guard_cpu.push_back(g.processor);
            bare_cpu.push_back(b.processor);
            wall.ratios.push_back(bench::cost_ratio(g.wall, b.wall));
            processor.ratios.push_back(bench::cost_ratio(g.processor, b.processor));
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty()      ? 0.0
                   : v.size() % 2 ? v[v.size() / 2]
                                  : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        fmt::print("medians, wall time: guard call {:.1f} ms, bare start {:.1f} ms ({})\n",
                   median(guard_wall) * 1000, median(bare_wall) * 1000, python);
        fmt::print("medians, processor time: guard call {:.1f} ms, bare start {:.1f} ms\n",
                   median(guard_cpu) * 1000, median(bare_cpu) * 1000);
        wall.print();
        processor.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guard bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
