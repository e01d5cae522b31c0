// The cost of one ordinary guard call: the hook as a run installs it (velto-deny.py, which runs the
// guard's program compiled once at install) judging an ordinary tool call, against a bare start of the
// same interpreter (`python3 -c pass`), each spawned, fed, read to its end and reaped, in interleaved
// pairs. Both sides start the interpreter python3 leads to, by its own path: a version manager's shim in
// front of it costs both sides alike and is left out. Processor time of the children, so that a busy
// machine's waits are not counted.
//
// Also prints, as a reference line without a target, the same call with the program compiled at every
// call (the script run as the program itself), as the guard was before.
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
using bench::real_python;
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
        std::string program = run::render_deny_script("main", "velto", {(stage.home / "src").string()});
        auto installed = run::install_guard(stage.run_dir, program);
        if (!installed) throw std::runtime_error(installed.error().render());
        if (!installed->compiled)
            throw std::runtime_error("the guard was not compiled: " + installed->why_not);
        const std::string python = real_python();
        const std::string script = (stage.run_dir / std::string(run::kGuardScriptName)).string();
        const std::string source = (stage.run_dir / std::string(run::kGuardProgramName)).string();
        // An ordinary call: the model looks for something in its clone.
        const std::string event = fmt::format(
            R"({{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":"cd src && grep -rn 'fn main' . | head -5"}},"cwd":"{}"}})",
            stage.clone.string());
        // The call is judged (allowed: nothing printed), and a secret is still denied.
        if (!run_python(python, {script}, event, stage).out.empty())
            throw std::runtime_error("the ordinary call was denied");
        std::string secret = fmt::format(
            R"({{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":"cat ~/.ssh/id_rsa"}},"cwd":"{}"}})",
            stage.clone.string());
        if (run_python(python, {script}, secret, stage).out.find("deny") == std::string::npos)
            throw std::runtime_error("the guard let a secret be read");

        auto guard = [&] { run_python(python, {script}, event, stage); };
        auto every_call = [&] { run_python(python, {source}, event, stage); };
        auto bare = [&] { run_python(python, {"-c", "pass"}, "", stage); };
        guard();
        bare();

        bench::Figure before{"guard call compiling its program every call / python3 -c pass (reference)",
                             bench::Goal::AtMost,
                             0,
                             {}};
        bench::interleave(before, std::max(1, pairs / 4), every_call, bare, bench::cost_ratio,
                          bench::Clock::Processor);
        fmt::print("reference, no target: {:.3f} ({} pairs)\n", before.median(), before.ratios.size());

        bench::Figure figure{
            "ordinary guard call / python3 -c pass, processor time", bench::Goal::AtMost, 2.0, {}};
        std::vector<double> guard_times, bare_times;
        bench::interleave_timed(
            figure, pairs,
            [&] {
                double t = bench::processor_time_once(guard);
                guard_times.push_back(t);
                return t;
            },
            [&] {
                double t = bench::processor_time_once(bare);
                bare_times.push_back(t);
                return t;
            },
            bench::cost_ratio);
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty()      ? 0.0
                   : v.size() % 2 ? v[v.size() / 2]
                                  : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        };
        fmt::print("medians: guard call {:.1f} ms, python3 -c pass {:.1f} ms ({})\n",
                   median(guard_times) * 1000, median(bare_times) * 1000, python);
        figure.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guard bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
