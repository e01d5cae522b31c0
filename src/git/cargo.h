#pragma once
// Line scanners over Cargo manifests and Rust sources, for the health check: path dependencies that
// leave the checkout, default features, and test modules behind a feature. They read text with a few
// fixed patterns (no TOML or Rust parsing) and never fail: what they do not understand yields nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

namespace fs = std::filesystem;

// Every `path = "…"` value of the manifest, in order; text after a "#" outside double quotes is ignored.
std::vector<std::string> cargo_path_deps(std::string_view manifest);

// The first directory a relative dependency path reaches above the repository root (the name of a
// sibling checkout), given the manifest directory's components relative to the root; none when the
// path stays inside.
std::optional<std::string> path_dep_sibling(const std::vector<std::string>& components,
                                            std::string_view path);

// Lexical normalisation: "." dropped, ".." removes the last component other than the root.
fs::path normalize_path(const fs::path& path);

// The feature of a line `#[cfg(feature = "name")…`; none for anything else.
std::optional<std::string> cfg_feature_name(std::string_view line);

// The features `default` turns on, directly or through other features ("default" itself excluded).
std::set<std::string> default_cargo_features(std::string_view manifest);

// Whether the block opened at or after `start` holds "#[cfg(test)]" before its braces close again.
bool block_has_cfg_test(const std::vector<std::string>& lines, std::size_t start);

}  // namespace velto::git
