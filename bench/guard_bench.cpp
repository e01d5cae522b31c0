// The cost of one ordinary guard call: the hook as a run installs it and as the settings file runs it (the
// interpreter velto resolved, isolated, on the run's velto-deny.py, which runs the guard's program kept
// compiled in the home) judging an ordinary tool call, against a bare start of the same interpreter with
// the hook's own flags (`<interpreter> -I -S -c pass`), each spawned, fed, read to its end and reaped, in
// interleaved pairs. Both sides start the interpreter by its own path: a version manager's shim, which the
// hook no longer starts, is not on either side. So the figure is the guard's own work: loading its program
// and judging the call.
//
// Two figures from the same pairs, each the median of the pairs' ratios: wall time (what the hook costs the
// user, who waits for it) and processor time of the children (what it costs the machine, which a busy
// machine's waits do not stretch). The medians of each side's own times are printed beside them.
//
// Also prints, as reference lines without a target, the same call with the program compiled at every call
// (the program's source run as the script), as the guard was before it was compiled once, and the call
// against a plain start (`-c pass`, which imports the installation's site files).
//
// Then four large inputs, each one call of the same hook, timed (the median of three) against the hook's
// budget of 5 seconds, with the answer it gave: 10,000 chained commands, a 500 KB here-document, 200 nested
// if/while/case, and 17 names each given two values by an if, then used together in one path (2^17
// combinations). Each is harmless, so an input is answered only when it is allowed: a refusal, whatever
// its reason, misses the figure.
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

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "figure.h"
#include "run/guard_install.h"
#include "run/guard_interpreter.h"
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

// A Bash call of the assistant's, in the clone, as the hook reads it.
std::string bash_event(const std::string& command, const fs::path& cwd) {
    return fmt::format(
        R"({{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{{"command":{}}},"cwd":{}}})",
        json::to_compact(json::Value(command)), json::to_compact(json::Value(cwd.string())));
}

// The four large inputs, by name.
std::vector<std::pair<std::string, std::string>> large_inputs() {
    std::vector<std::pair<std::string, std::string>> inputs;
    std::string chained;
    for (int i = 0; i < 10000; ++i) chained += fmt::format("{}echo {}", i ? " && " : "", i);
    inputs.emplace_back("10,000 chained commands", chained);

    const std::string line = "the quick brown fox jumps over the lazy dog $HOME `x` \\ 0123456789\n";
    std::string heredoc = "cat > notes.txt <<'EOF'\n";
    while (heredoc.size() < 500 * 1024) heredoc += line;
    inputs.emplace_back("a 500 KB here-document", heredoc + "EOF\n");

    std::string nested = "echo deep";
    for (int i = 199; i >= 0; --i) {
        if (i % 3 == 0)
            nested = fmt::format("if [ -f f{} ]; then {}; fi", i, nested);
        else if (i % 3 == 1)
            nested = fmt::format("while [ -f g{} ]; do {}; done", i, nested);
        else
            nested = fmt::format("case $x in a{}) {} ;; esac", i, nested);
    }
    inputs.emplace_back("200 nested if/while/case", nested);

    std::string names, path = "cat src/";
    for (int i = 0; i < 17; ++i) {
        names += fmt::format("if [ -f c{0} ]; then n{0}=a; else n{0}=b; fi; ", i);
        path += fmt::format("$n{}", i);
    }
    inputs.emplace_back("17 two-valued names in one path", names + path);
    return inputs;
}

// The hook's answer in a few words: "allowed", or the reason it gave for its denial.
std::string answer_of(const std::string& out) {
    if (out.empty()) return "allowed";
    auto parsed = json::parse(out);
    if (!parsed) return "unreadable answer: " + out;
    const auto& reason = (*parsed)["hookSpecificOutput"]["permissionDecisionReason"];
    std::string text = reason.is_string() ? reason.get<std::string>() : out;
    const std::string lead = "velto run guardrail: ";
    if (text.starts_with(lead)) text = text.substr(lead.size());
    auto end = text.find(" is blocked");
    return "refused: " + (end == std::string::npos ? text : text.substr(0, end));
}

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
        const std::string event = bash_event("cd src && grep -rn 'fn main' . | head -5", stage.clone);
        const std::vector<std::string> hook = {"-I", "-S", script};
        // The call is judged (allowed: nothing printed), and a secret is still denied.
        if (!run_python(python, hook, event, stage).out.empty())
            throw std::runtime_error("the ordinary call was denied");
        if (run_python(python, hook, bash_event("cat ~/.ssh/id_rsa", stage.clone), stage).out.find("deny") ==
            std::string::npos)
            throw std::runtime_error("the guard let a secret be read");

        auto guard = [&] { run_python(python, hook, event, stage); };
        auto every_call = [&] { run_python(python, {"-I", "-S", whole}, event, stage); };
        // A start with the hook's own flags: isolated (-I), no site files (-S).
        auto bare = [&] { run_python(python, {"-I", "-S", "-c", "pass"}, "", stage); };
        guard();
        bare();

        bench::Figure before{"guard call compiling its program every call / bare start (reference)",
                             bench::Goal::AtMost,
                             0,
                             {}};
        bench::interleave(before, std::max(1, pairs / 4), every_call, bare, bench::cost_ratio,
                          bench::Clock::Processor);
        fmt::print("reference, no target: {:.3f} ({} pairs)\n", before.median(), before.ratios.size());
        // A plain start imports the installation's site files, which the hook (-S) does not.
        auto plain = [&] { run_python(python, {"-c", "pass"}, "", stage); };
        bench::Figure against_plain{
            "ordinary guard call / plain start (-c pass), reference", bench::Goal::AtMost, 0, {}};
        bench::interleave(against_plain, std::max(1, pairs / 2), guard, plain, bench::cost_ratio,
                          bench::Clock::Wall);
        fmt::print("reference, no target: against a plain start (-c pass), wall time {:.3f} ({} pairs)\n",
                   against_plain.median(), against_plain.ratios.size());

        bench::Figure wall{"ordinary guard call / start with the hook's flags (-I -S -c pass), wall time",
                           bench::Goal::AtMost,
                           2.0,
                           {}};
        bench::Figure processor{
            "ordinary guard call / start with the hook's flags (-I -S -c pass), processor time",
            bench::Goal::AtMost,
            2.0,
            {}};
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
        fmt::print("medians, wall time: guard call {:.1f} ms, -I -S start {:.1f} ms ({}); target 2.0\n",
                   median(guard_wall) * 1000, median(bare_wall) * 1000, python);
        fmt::print("medians, processor time: guard call {:.1f} ms, -I -S start {:.1f} ms; target 2.0\n",
                   median(guard_cpu) * 1000, median(bare_cpu) * 1000);
        wall.print();
        processor.print();

        // The large inputs: each answered within the hook's budget, the answer named.
        for (const auto& [name, command] : large_inputs()) {
            const std::string input = bash_event(command, stage.clone);
            bench::Figure seconds{
                fmt::format("large input, {}: seconds per call", name), bench::Goal::AtMost, 5.0, {}};
            std::string answer;
            for (int i = 0; i < 3; ++i)
                seconds.ratios.push_back(bench::time_once(
                    [&] { answer = answer_of(run_python(python, hook, input, stage).out); }));
            // Each input is harmless: refused (too long to judge in time, or for any other reason) is not
            // the answer it is owed.
            seconds.failed = answer != "allowed";
            fmt::print("{}: {} bytes, {}{}\n", name, command.size(), answer,
                       seconds.failed ? " (a harmless input refused)" : "");
            seconds.print();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guard bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
