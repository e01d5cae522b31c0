// Start-up cost of the whole `velto` process: `velto --version` against `git --version`, each spawned,
// read to its end and reaped, in interleaved pairs.
//
// Runs the `velto` program built beside this one. Options: --pairs=N (default 201); other options are
// ignored, so the bench script may pass its own.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/process.h"
#include "figure.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

void run_version(const std::string& program) {
    process::Command command;
    command.program = program;
    command.args = {"--version"};
    command.in = process::Stdio::Null;
    auto output = process::run(command);
    if (!output || !output->status.success() || output->out.empty())
        throw std::runtime_error(program + " --version failed");
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 201;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--pairs=")) pairs = std::max(1, std::atoi(arg.c_str() + 8));
    }
    try {
        fs::path self = fs::read_symlink("/proc/self/exe");
        std::string velto = (self.parent_path() / "velto").string();
        if (!fs::exists(velto)) throw std::runtime_error("no velto program beside " + self.string());
        // One of each first, so neither side pays for loading its program from disk.
        run_version(velto);
        run_version("git");
        bench::Figure figure{"velto --version / git --version, whole process", bench::Goal::AtMost, 1.15, {}};
        bench::interleave(
            figure, pairs, [&] { run_version(velto); }, [&] { run_version("git"); }, bench::cost_ratio);
        figure.print();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start-up bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
