// Whether a loop pass really runs its repositories side by side, measured against what side by side costs
// this machine with no velto involved. Eight repositories, each with one task; the assistant answers at once
// and the gate sleeps one second, so a run is mostly gate time. The two sides, timed in interleaved pairs
// with the same (wall) clock, each over the same number of fresh repositories:
//   - velto: one loop pass with `[loop].parallel = 8` and `gate_slots = 8` (the load sampler pinned to 0),
//     driven in this process with the real run driver: every repository gets one run (a work clone, the
//     assistant, the gate twice, a commit and a push of the run branch), all at once;
//   - the shell: for each repository, one shell running the git commands of such a run and its two gate
//     sleeps (`sh -c 'sleep 1'`), all the shells at once.
// The figure is velto's pass over the shells' time, at most 1.15 times. The same pairs also give, printed
// as reference lines without a target, each side's time over eight repositories against its time over
// one: how much of the work overlaps (a machine where starting processes does not spread over processors
// shows it on both sides).
//
// Each pass has a fresh home of its own, with the guard a user's home keeps after its first run: the
// interpreter found and the guard compiled once (by the warm-up pass) are put in every pass's home. PATH
// is taken as it is, as a user's machine has it (a version manager's shim for `python3` included).
//
// Options: --repos=N (default 8), --pairs=N (default 7); other options are ignored, so the bench script
// may pass its own.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "figure.h"
#include "loop/pass.h"
#include "run/guard_interpreter.h"
#include "stage.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;
using bench::write_file;

constexpr double kTarget = 1.15;

// A throwaway home with `repos` registered checkouts, one open task in each, and an assistant that answers
// at once.
struct Stage {
    fs::path root;
    fs::path assistant;
    std::vector<process::EnvEdit> env;
    workspace::Workspace ws;
    std::vector<std::string> names;

    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    explicit Stage(int repos) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/velto-loop-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        root = buffer.data();
        fs::path home = root / "home";
        write_file(home / ".gitconfig",
                   "[user]\n\tname = bench\n\temail = bench@velto.invalid\n[init]\n\tdefaultBranch = main\n"
                   "[commit]\n\tgpgsign = false\n");
        env = {{"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()},
               {"GIT_CONFIG_NOSYSTEM", "1"}};
        ws.home = root / "velto";
        fs::create_directories(ws.home / "runs");
        for (int n = 0; n < repos; ++n) {
            std::string name = fmt::format("repo{}", n);
            fs::path checkout = root / name;
            git(root, {"init", "-q", checkout.string()});
            write_file(checkout / "README.md", "a project\n");
            git(checkout, {"add", "-A"});
            git(checkout, {"commit", "-q", "-m", "start"});
            ws.registry.repos[name].path = checkout.string();
            write_file(ws.home / "tasks" / name / "0001-change-one-file.md",
                       "---\ntitle: Change one file\n---\n\nChange one file.\n");
            names.push_back(name);
        }
        assistant = root / "claude";
        write_file(
            assistant,
            "#!/bin/sh\ncat >/dev/null\necho \"changed $$\" > BENCH.txt\n"
            "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Done.\","
            "\"total_cost_usd\":0.0}'\n");
        fs::permissions(assistant, fs::perms::owner_all);
    }
    ~Stage() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void git(const fs::path& cwd, const std::vector<std::string>& args) const {
        process::Command command;
        command.program = "git";
        command.args = args;
        command.cwd = cwd;
        command.env = env;
        auto output = process::run(command);
        if (!output || !output->status.success())
            throw std::runtime_error(fmt::format("git {} failed: {}", args[0], output ? output->err : ""));
    }
};

// What a home keeps of its guard after its first run (the interpreter found, the guard compiled): filled by
// the first pass, put in the home of every pass after it.
struct KeptGuard {
    fs::path dir;
    KeptGuard() {
        std::string pattern = "/tmp/velto-loop-bench-guard-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~KeptGuard() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    KeptGuard(const KeptGuard&) = delete;
    KeptGuard& operator=(const KeptGuard&) = delete;
};

// One pass over a fresh stage; its seconds.
double time_pass(int repos, std::size_t gate_slots, const KeptGuard& kept) {
    Stage stage(repos);
    const fs::path guard = stage.ws.home / std::string(run::kGuardCacheName);
    const bool first = fs::is_empty(kept.dir);
    if (!first) fs::copy(kept.dir, guard, fs::copy_options::recursive);
    workspace::Operator config = workspace::default_operator();
    config.loop.parallel = 8;
    config.loop.gate_slots = gate_slots;
    for (const auto& name : stage.names) {
        config.repos[name].loop = true;
        config.repos[name].gate = "sleep 1";
    }
    loop::PassHooks hooks;
    hooks.load = [] { return 0.0; };
    hooks.run.git_env.edits = stage.env;
    hooks.run.notify_program = "true";
    // The runs read their assistant from the environment; no thread runs while it is set.
    if (::setenv("VELTO_CLAUDE_BIN", stage.assistant.c_str(), 1) != 0)
        throw std::runtime_error("setting VELTO_CLAUDE_BIN failed");
    auto start = std::chrono::steady_clock::now();
    std::uint32_t runs = loop::run_loop_pass(stage.ws, config, {}, std::nullopt, false, hooks);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (runs != static_cast<std::uint32_t>(repos))
        throw std::runtime_error(fmt::format("the pass made {} runs, not {}", runs, repos));
    if (first) fs::copy(guard, kept.dir, fs::copy_options::recursive);
    return elapsed;
}

// The git commands of one run with its two gate sleeps, from a shell: $1 is the checkout, $2 a directory
// for the clone.
constexpr const char* kRunByHand =
    "set -e\n"
    "git -C \"$1\" rev-parse --git-dir >/dev/null\n"
    "git -C \"$1\" config -z --get-regexp '^(remote|core)[.]' >/dev/null || true\n"
    "git clone --local --no-checkout -q -c maintenance.auto=false -- \"$1\" \"$2\"\n"
    "cd \"$2\"\n"
    "git checkout -q -B velto refs/remotes/origin/main\n"
    "sh -c 'sleep 1'\n"
    "echo changed > BENCH.txt\n"
    "git status --porcelain >/dev/null\n"
    "git add -A\n"
    "git commit -q -m 'velto: iteration 1'\n"
    "sh -c 'sleep 1'\n"
    "git push -q --force-with-lease -- origin velto 2>/dev/null\n";

// The seconds the runs' git commands take from a shell, one shell per repository, all at once.
double time_by_hand(int repos) {
    Stage stage(repos);
    std::string script;
    for (int n = 0; n < repos; ++n) {
        const fs::path checkout = stage.root / stage.names[static_cast<std::size_t>(n)];
        const fs::path clone = stage.root / fmt::format("clone{}", n);
        script += fmt::format("sh -c \"$0\" run {} {} &\n", text::shell_quote(checkout.string()),
                              text::shell_quote(clone.string()));
    }
    script += "wait\n";
    process::Command command;
    command.program = "sh";
    command.args = {"-c", script, kRunByHand};
    command.env = stage.env;
    auto start = std::chrono::steady_clock::now();
    auto output = process::run(command);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!output || !output->status.success())
        throw std::runtime_error("the git commands by hand failed: " + (output ? output->err : ""));
    for (int n = 0; n < repos; ++n)
        if (!fs::exists(stage.root / fmt::format("clone{}", n) / "BENCH.txt"))
            throw std::runtime_error(fmt::format("the commands by hand left no work in clone{}", n));
    return elapsed;
}

// A reference line: `repos` repositories side by side against one alone, for one side.
void print_spread(const char* side, int repos, const bench::Figure& spread) {
    auto [low, high] = std::minmax_element(spread.ratios.begin(), spread.ratios.end());
    fmt::print(
        "for reference, {}: {} repositories / one alone: median {:.3f} ({:.3f}-{:.3f}) over {} pairs\n", side,
        repos, spread.median(), *low, *high, spread.ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
    int repos = 8;
    int pairs = 7;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--repos=")) repos = std::max(1, std::atoi(arg.c_str() + 8));
        if (arg.starts_with("--pairs=")) pairs = std::max(1, std::atoi(arg.c_str() + 8));
    }
    // The runs' own log lines would drown the figures.
    log::init(log::Filter{{log::Directive{"", log::Level::Error}}}, false, 2);
    try {
        KeptGuard kept;
        auto velto = [&kept](int n) { return time_pass(n, 8, kept); };
        bench::Figure figure{
            fmt::format("loop pass over {} repositories / their git commands and gate sleeps from a shell",
                        repos),
            bench::Goal::AtMost,
            kTarget,
            {}};
        bench::Figure velto_spread{"", bench::Goal::AtMost, 0, {}};
        bench::Figure shell_spread{"", bench::Goal::AtMost, 0, {}};
        // A warm-up of each side, not counted: the first processes of a kind meet cold caches.
        velto(repos);
        time_by_hand(repos);
        for (int pair = 0; pair < pairs; ++pair) {
            // Both sides over all the repositories back to back, then both over one; the order alternates
            // from pair to pair, so neither side always meets a warmer cache.
            double velto_many = 0, shell_many = 0, velto_one = 0, shell_one = 0;
            if (pair % 2 == 0) {
                shell_many = time_by_hand(repos);
                velto_many = velto(repos);
                velto_one = velto(1);
                shell_one = time_by_hand(1);
            } else {
                velto_many = velto(repos);
                shell_many = time_by_hand(repos);
                shell_one = time_by_hand(1);
                velto_one = velto(1);
            }
            fmt::print(
                "pair {}: {} repositories: velto {:.2f} s, shell {:.2f} s; one alone: velto {:.2f} s, "
                "shell {:.2f} s\n",
                pair + 1, repos, velto_many, shell_many, velto_one, shell_one);
            figure.ratios.push_back(velto_many / shell_many);
            velto_spread.ratios.push_back(velto_many / velto_one);
            shell_spread.ratios.push_back(shell_many / shell_one);
        }
        figure.print();
        print_spread("velto's loop pass", repos, velto_spread);
        print_spread("the git commands and gate sleeps from a shell", repos, shell_spread);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loop bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
