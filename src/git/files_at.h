#pragma once
// What a revision holds (not the working tree), and the gate command inferred from the manifests
// committed at the root of the default branch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"

namespace velto::workspace {
struct Workspace;
}

namespace velto::git {

namespace fs = std::filesystem;

// True when <revision>:<path> names an object. Never fails.
bool exists_at_rev(const fs::path& checkout, std::string_view revision, std::string_view path,
                   const GitEnv& env = {});

// The committed file paths at the revision (under `path` when it is not empty), in git's order; empty
// when git fails.
std::vector<std::string> list_tree_files(const fs::path& checkout, std::string_view revision,
                                         std::string_view path = {}, const GitEnv& env = {});

// The file's bytes at the revision, unchanged (not decoded); none when git fails.
std::optional<std::string> show_file_at_rev(const fs::path& checkout, std::string_view revision,
                                            std::string_view path, const GitEnv& env = {});

// One object of a `git cat-file --batch` answer: its type ("blob", "tree", ...) and its bytes.
struct BatchObject {
    std::string type;
    std::string bytes;
};

// What one `git cat-file --batch` answered, request by request in the order asked: an object, or none
// where git has none of that name. `error` says why the answer stops short (git could not run or failed,
// or its answer was cut short or made no sense); the objects read before that point stand.
struct BatchAnswer {
    std::vector<std::optional<BatchObject>> objects;
    std::optional<Error> error;
};

// Asks one `git cat-file --batch` for every request: an object name, or "<revision>:<path>" (neither may
// hold a line break, which the batch protocol cannot carry).
BatchAnswer read_objects(const fs::path& dir, const std::vector<std::string>& requests,
                         const GitEnv& env = {});

// The texts of many files at the revision, read through one `git cat-file --batch` process, in the
// order asked; none for a path that names no file there (or holds a line break, which the batch protocol
// cannot carry), and none for all of them when git fails.
std::vector<std::optional<std::string>> read_files_at_rev(const fs::path& checkout, std::string_view revision,
                                                          const std::vector<std::string>& paths,
                                                          const GitEnv& env = {});

// The gate command for the manifests at the root of the checkout's default branch; empty when none fits.
std::string infer_gate_for_checkout(const fs::path& checkout, const GitEnv& env = {});

// The same for a registered repository; empty when the name is not registered.
std::string infer_gate(const workspace::Workspace& workspace, std::string_view name, const GitEnv& env = {});

}  // namespace velto::git
