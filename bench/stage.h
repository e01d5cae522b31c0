#pragma once
// What the benchmarks share to lay out their stages: a file written whole, its folders made first (a stage
// that cannot be laid out ends the benchmark with the path it could not write), and the interpreter that
// python3 leads to.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/process.h"
#include "base/text.h"

namespace velto::bench {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("writing " + path.string());
}

// The interpreter `python3` leads to, by its own path: a version manager's shim in between (a program of
// its own, started before the interpreter at every call) is this machine's, not the program's, cost.
inline std::string real_python() {
    process::Command command;
    command.program = "python3";
    command.args = {"-c", "import sys; print(sys.executable)"};
    auto done = process::run(command);
    if (!done || !done->status.success()) throw std::runtime_error("python3 does not run");
    std::string path(text::trim(done->out));
    if (path.empty()) throw std::runtime_error("python3 names no executable");
    return path;
}

}  // namespace velto::bench
