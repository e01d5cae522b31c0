#pragma once
// What the benchmarks share to lay out their stages: a file written whole, its folders made first (a stage
// that cannot be laid out ends the benchmark with the path it could not write).

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velto::bench {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("writing " + path.string());
}

}  // namespace velto::bench
