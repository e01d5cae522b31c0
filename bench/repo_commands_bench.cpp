// The repository commands against the git work they cannot avoid: `doctor` on a repository of 2,000 Rust
// source files against one `git cat-file --batch` read of the same files (target: at most 2 times), and
// `list` and `sync` over 50 registered, up-to-date repositories against `git fetch` run by hand over the
// same 50 (target: at most 1.5 times). Interleaved pairs in processor time on both sides, the git children
// included: the commands spread their git work over threads, the work by hand runs it one after another.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "commands/doctor.h"
#include "commands/list_forget.h"
#include "commands/sync_merge.h"
#include "figure.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

// Builds two git fixtures in a per-process scratch directory, each made once on first use through
// a function-local static, and pairs each repository command with the git work done by hand over
// the same fixture. Every git call, from the bench and from the commands alike, gets its
// environment from bench_git_env. pair_figure runs both sides once, then hands them to
// bench::interleave in processor time. When a figure throws, main still removes the scratch
// directory and returns 1.
constexpr int kSourceFiles = 2000;
constexpr int kRepos = 50;

// The process id in the name keeps concurrent runs apart; the lambda runs only once, so every call
// returns the same, already created directory.
fs::path scratch_root() {
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("velto-repo-bench-{}", ::getpid());
        fs::create_directories(dir);
        return dir;
    }();
    return root;
}

// HOME and GIT_CONFIG_GLOBAL point into the scratch directory and GIT_CONFIG_NOSYSTEM is set, so
// neither the user's nor the system's git config reaches these runs; the fixed author and
// committer let commits succeed without a configured identity.
git::GitEnv bench_git_env() {
    auto home = scratch_root() / "home";
    fs::create_directories(home);
    return {{{"HOME", home.string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", (home / ".gitconfig").string()},
             {"GIT_AUTHOR_NAME", "bench"},
             {"GIT_AUTHOR_EMAIL", "bench@example.com"},
             {"GIT_COMMITTER_NAME", "bench"},
             {"GIT_COMMITTER_EMAIL", "bench@example.com"}},
            {}};
}

// Any git failure prints git's rendered error and ends the process with status 1 at once, without
// returning to main.
void git_or_die(const fs::path& dir, const std::vector<std::string>& args) {
    if (auto out = git::run_git(dir, args, bench_git_env()); !out) {
        fmt::print(stderr, "{}\n", out.error().render());
        std::exit(1);
    }
}

// Standard output goes to /dev/null while the commands print their reports.
struct QuietStdout {
    // The member initializer runs before the constructor body, so this duplicate holds the real
    // standard output before descriptor 1 is pointed at /dev/null.
    int saved = ::dup(1);
    QuietStdout() {
        // Flushing first keeps text already buffered for the real output from landing in
        // /dev/null.
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        // Flushes what the commands buffered while quiet before descriptor 1 is restored, so that
        // text still goes to /dev/null.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
};

// A crate of 2,000 source files, now and then a module behind a feature.
struct RustRepo {
    fs::path checkout = scratch_root() / "crate";
    workspace::Workspace workspace;
    std::vector<std::string> sources;

    RustRepo() {
        git_or_die(scratch_root(), {"init", "-q", "-b", "main", checkout.string()});
        (void)files::write_file(checkout / "Cargo.toml",
                                "[package]\nname = \"crate\"\n\n[features]\ndefault = []\nslow = []\n");
        // Files spread over 40 directories by i % 40; for example, i = 1234 gives
        // src/m34/f1234.rs.
        for (int i = 0; i < kSourceFiles; ++i) {
            auto path = fmt::format("src/m{:02}/f{:04}.rs", i % 40, i);
            std::string text = fmt::format("//! Module {}.\n\nuse std::collections::HashMap;\n\n", i);
            // Every hundredth file (i = 0, 100, …) declares a module behind the slow feature, 20
            // in all.
            if (i % 100 == 0) text += fmt::format("#[cfg(feature = \"slow\")]\nmod slow{};\n\n", i);
            for (int f = 0; f < 12; ++f)
                text += fmt::format(
                    "pub fn f{}(input: &HashMap<String, u32>) -> u32 {{\n    input.len() as u32 + {}\n}}\n\n",
                    f, f);
            if (i % 3 == 0) text += "#[cfg(test)]\nmod tests {\n    #[test]\n    fn works() {}\n}\n";
            fs::create_directories((checkout / path).parent_path());
            (void)files::write_file(checkout / path, text);
            // Relative paths are kept so that main can build one cat-file request per file.
            sources.push_back(path);
        }
        git_or_die(checkout, {"add", "-A"});
        git_or_die(checkout, {"commit", "-q", "-m", "crate"});
        workspace.home = scratch_root() / "velto-home-doctor";
        fs::create_directories(workspace.home / "runs");
        workspace.registry.repos["crate"] = workspace::RepoEntry{checkout.string()};
    }
};

// The first caller pays for writing and committing all 2,000 files; later calls reuse the same
// crate.
RustRepo& rust_repo() {
    static RustRepo repo;
    return repo;
}

// Output shorter than 1000 bytes counts as a failure, and the exception carries it to main's
// catch.
void cat_file_batch_of_the_sources(const std::string& requests) {
    auto& repo = rust_repo();
    auto command = git::git_command(repo.checkout, {"cat-file", "--batch"}, bench_git_env());
    command.in = process::Stdio::Pipe;
    command.input = requests;
    auto out = process::run(command);
    if (!out || !out->status.success() || out->out.size() < 1000)
        throw std::runtime_error("git cat-file --batch failed");
    benchmark::DoNotOptimize(out);
}

void doctor_on_the_crate() {
    auto& repo = rust_repo();
    auto findings =
        commands::doctor_findings(repo.workspace, "crate", repo.checkout, nullptr, bench_git_env());
    benchmark::DoNotOptimize(findings);
}

// 50 checkouts cloned from one origin, registered and up to date.
struct ManyRepos {
    fs::path origin = scratch_root() / "origin.git";
    workspace::Workspace workspace;
    std::vector<fs::path> checkouts;

    // A seed commit is pushed to a bare origin and each checkout is cloned from it, so all 50
    // start at origin's main and a fetch finds nothing new.
    ManyRepos() {
        auto seed = scratch_root() / "seed";
        git_or_die(scratch_root(), {"init", "-q", "-b", "main", seed.string()});
        (void)files::write_file(seed / "README.md", "seed\n");
        git_or_die(seed, {"add", "-A"});
        git_or_die(seed, {"commit", "-q", "-m", "seed"});
        git_or_die(scratch_root(), {"init", "-q", "--bare", "-b", "main", origin.string()});
        git_or_die(seed, {"push", "-q", origin.string(), "main"});
        workspace.home = scratch_root() / "velto-home-many";
        fs::create_directories(workspace.home / "runs");
        for (int i = 0; i < kRepos; ++i) {
            auto checkout = scratch_root() / fmt::format("repo{:02}", i);
            git_or_die(scratch_root(), {"clone", "-q", origin.string(), checkout.string()});
            // The registry name and the checkout directory share the repoNN name, repo00 to
            // repo49.
            workspace.registry.repos[fmt::format("repo{:02}", i)] = workspace::RepoEntry{checkout.string()};
            checkouts.push_back(checkout);
        }
    }
};

ManyRepos& many_repos() {
    static ManyRepos repos;
    return repos;
}

// Runs one git child at a time, checkout after checkout.
void git_fetch_by_hand() {
    for (const auto& checkout : many_repos().checkouts)
        git_or_die(checkout, {"fetch", "-q", "origin", "main"});
}

void list_command() {
    // Quiet for the whole call, so the listing's report goes to /dev/null; a failure throws to
    // main with the rendered error.
    QuietStdout quiet;
    auto listed = commands::list_command(many_repos().workspace, bench_git_env());
    if (!listed) throw std::runtime_error(listed.error().render());
}

void sync_command() {
    QuietStdout quiet;
    auto synced = commands::sync_command(many_repos().workspace, cli::SyncArgs{}, bench_git_env());
    if (!synced) throw std::runtime_error(synced.error().render());
}

template <class Measured, class Baseline>
void pair_figure(const std::string& name, double target, int pairs, Measured measured, Baseline baseline) {
    // One of each first, so neither side pays for bringing the files into the page cache.
    measured();
    baseline();
    bench::Figure figure{name, bench::Goal::AtMost, target, {}};
    bench::interleave(figure, pairs, measured, baseline, bench::cost_ratio, bench::Clock::Processor);
    figure.print();
}

}  // namespace

int main() {
    int status = 0;
    try {
        std::string requests;
        // One request line per source, for example "main:src/m00/f0000.rs"; this loop is also
        // where rust_repo builds the crate, before any timing.
        for (const auto& path : rust_repo().sources) requests += "main:" + path + "\n";
        pair_figure("doctor on 2,000 files / git cat-file --batch of them (processor time)", 2.0, 11,
                    doctor_on_the_crate, [&] { cat_file_batch_of_the_sources(requests); });
        // The list and sync figures share one ManyRepos fixture, built during the first warm-up
        // call to list_command.
        pair_figure("list over 50 repositories / git fetch by hand in each (processor time)", 1.5, 7,
                    list_command, git_fetch_by_hand);
        pair_figure("sync over 50 repositories / git fetch by hand in each (processor time)", 1.5, 7,
                    sync_command, git_fetch_by_hand);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "repository commands bench: %s\n", e.what());
        status = 1;
    }
    // The error_code overload keeps a failed removal from throwing past the return.
    std::error_code error;
    fs::remove_all(scratch_root(), error);
    return status;
}
