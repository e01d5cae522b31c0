// The overhead of `velto run` over the git work it stands for. A repository of about 2,000 files; the
// assistant changes one file and the gate is `true`, so what is left is velto's own work: the lock, the
// records, the work clone, the hooks and guard, the sweep commit and the push. The same git work done by
// hand (clone, branch, commit, push) is the yardstick, timed in interleaved pairs.
//
// Before the change is written each side pauses one second, as every real turn of the assistant (and any
// change made by hand) takes longer than that: the stand-in assistant runs `sleep 1`, and so does the
// work by hand. Both times leave that second out. Without the pause the change lands in the same second as
// the checkout, and git, which cannot trust the times of files written in the same second as its index,
// re-reads all 2,000 files at each later look: twice in a run (its look at what changed, then the
// staging) and once by hand, a cost no real run meets.
//
// Every run takes PATH as it is, as a user's machine has it: where `python3` there is a version manager's
// shim, the run meets it as a user's run does. The first run in a velto home finds the interpreter past
// the shim and compiles the guard for it, once for the home; that first run is made before the pairs and
// shown on its own line, and every run in the pairs reuses what it kept, as a user's later runs do.
//
// Runs the `velto` program built beside this one. Options: --runs=N (default 21); other options are
// ignored, so the bench script may pass its own.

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

#include "base/process.h"
#include "figure.h"
#include "stage.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;
using bench::write_file;

constexpr int kDirs = 40;
constexpr int kFilesPerDir = 50;
constexpr double kPauseSeconds = 1.0;  // both sides' `sleep 1` before the change

struct Stage {
    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    fs::path root;
    fs::path home;  // HOME of every child: its own git identity
    fs::path velto_home;
    fs::path remote;
    fs::path checkout;
    fs::path assistant;
    std::vector<process::EnvEdit> env;

    process::Output run(const std::string& program, const std::vector<std::string>& args,
                        const fs::path& cwd = {}) const {
        process::Command command;
        command.program = program;
        command.args = args;
        command.cwd = cwd;
        command.env = env;
        auto output = process::run(command);
        if (!output)
            throw std::runtime_error(fmt::format("spawning {}: {}", program, output.error().render()));
        if (!output->status.success())
            throw std::runtime_error(fmt::format("{} {} failed: {}{}", program, args.empty() ? "" : args[0],
                                                 output->err, output->out));
        return *output;
    }

    void git(const fs::path& cwd, const std::vector<std::string>& args) const { run("git", args, cwd); }
};

void make_stage(Stage& s) {
    char pattern[] = "/tmp/velto-run-bench-XXXXXX";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        std::string p = fmt::format("{}/velto-run-bench-XXXXXX", tmp);
        std::vector<char> buffer(p.begin(), p.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        s.root = buffer.data();
    } else {
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        s.root = pattern;
    }
    s.home = s.root / "home";
    s.velto_home = s.root / "velto";
    s.remote = s.root / "remote.git";
    s.checkout = s.root / "project";
    fs::create_directories(s.home);
    fs::create_directories(s.velto_home);
    write_file(s.home / ".gitconfig",
               "[user]\n\tname = bench\n\temail = bench@velto.invalid\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n");
    s.env = {{"HOME", s.home.string()},
             {"XDG_CONFIG_HOME", (s.home / ".config").string()},
             {"GIT_CONFIG_GLOBAL", (s.home / ".gitconfig").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"VELTO_HOME", s.velto_home.string()},
             {"VELTO_CLAUDE_BIN", std::nullopt},
             {"NO_COLOR", "1"}};

    // The project: about 2,000 small files in 40 directories.
    s.git(s.root, {"init", "-q", "--bare", s.remote.string()});
    s.git(s.root, {"init", "-q", s.checkout.string()});
    for (int d = 0; d < kDirs; ++d)
        for (int f = 0; f < kFilesPerDir; ++f)
            write_file(s.checkout / fmt::format("src{:02}", d) / fmt::format("file{:02}.txt", f),
                       fmt::format("directory {} file {}\n{}\n", d, f, std::string(200, 'x')));
    s.git(s.checkout, {"add", "-A"});
    s.git(s.checkout, {"commit", "-q", "-m", "A project of two thousand files"});
    s.git(s.checkout, {"remote", "add", "origin", s.remote.string()});
    s.git(s.checkout, {"push", "-q", "-u", "origin", "main"});

    write_file(s.velto_home / "repos.toml",
               fmt::format("root = \"{}\"\n\n[repos.bench]\npath = \"{}\"\n", (s.root / "checkouts").string(),
                           s.checkout.string()));

    // An assistant that pauses a second, then answers: one changed file, one result line.
    s.assistant = s.root / "claude";
    write_file(s.assistant,
               "#!/bin/sh\ncat >/dev/null\nsleep 1\necho \"changed $$\" > BENCH.txt\n"
               "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Done.\","
               "\"total_cost_usd\":0.0}'\n");
    fs::permissions(s.assistant, fs::perms::owner_all);
}

fs::path velto_program() {
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path beside = self.parent_path() / "velto";
    if (!fs::exists(beside)) throw std::runtime_error("no velto program beside " + self.string());
    return beside;
}

using bench::seconds_since;

double time_velto_run(const Stage& s, const fs::path& velto) {
    auto start = std::chrono::steady_clock::now();
    auto output = s.run(velto.string(), {"run", "bench", "Change one file", "--gate", "true", "--claude-bin",
                                         s.assistant.string()});
    double elapsed = seconds_since(start) - kPauseSeconds;
    if (output.out.find(" — passed · 1 commits pushed velto") == std::string::npos)
        throw std::runtime_error("the run did not pass and push:\n" + output.out);
    return elapsed;
}

double time_by_hand(const Stage& s, int n) {
    fs::path clone = s.root / fmt::format("by-hand-{}", n);
    auto start = std::chrono::steady_clock::now();
    s.git(s.root, {"clone", "-q", s.checkout.string(), clone.string()});
    s.git(clone, {"checkout", "-q", "-b", "by-hand"});
    s.run("sleep", {"1"});
    write_file(clone / "BENCH.txt", fmt::format("changed {}\n", n));
    s.git(clone, {"add", "-A"});
    s.git(clone, {"commit", "-q", "-m", "Change one file"});
    s.git(clone, {"push", "-q", "--force", "origin", "by-hand"});
    return seconds_since(start) - kPauseSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--runs=")) runs = std::max(1, std::atoi(arg.c_str() + 7));
    }
    try {
        fs::path velto = velto_program();
        Stage stage;
        make_stage(stage);
        // What the benchmarks before this one left for the disk to write is written first, outside the
        // pairs, so that no pair meets it.
        // The home's first run: it finds the interpreter and compiles the guard, kept for the runs after it.
        double first = time_velto_run(stage, velto);
        fmt::print("the home's first run (finds the interpreter, compiles the guard): {:.1f} ms\n",
                   first * 1000);
        ::sync();
        bench::Figure figure{
            "velto run (2,000 files) / the same git work by hand", bench::Goal::AtMost, 1.15, {}};
        for (int n = 0; n < runs; ++n) {
            // Alternate which side goes first, so neither always meets a warmer cache.
            double hand = 0, run = 0;
            if (n % 2 == 0) {
                hand = time_by_hand(stage, n);
                run = time_velto_run(stage, velto);
            } else {
                run = time_velto_run(stage, velto);
                hand = time_by_hand(stage, n);
            }
            fmt::print("pair {}: velto run {:.1f} ms, by hand {:.1f} ms\n", n + 1, run * 1000, hand * 1000);
            figure.ratios.push_back(run / hand);
        }
        figure.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
