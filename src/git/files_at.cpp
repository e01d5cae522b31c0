#include "git/files_at.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "git/default_branch.h"
#include "workspace/registry.h"

namespace velto::git {

bool exists_at_rev(const fs::path& checkout, std::string_view revision, std::string_view path,
                   const GitEnv& env) {
    return run_git(checkout, {"cat-file", "-e", fmt::format("{}:{}", revision, path)}, env).has_value();
}

std::vector<std::string> list_tree_files(const fs::path& checkout, std::string_view revision,
                                         std::string_view path, const GitEnv& env) {
    std::vector<std::string> args = {"ls-tree", "-r", "--name-only", std::string(revision)};
    if (!path.empty()) {
        args.emplace_back("--");
        args.emplace_back(path);
    }
    std::vector<std::string> files;
    auto out = run_git(checkout, args, env);
    if (!out) return files;
    for (auto& line : text::split(*out, '\n')) {
        if (!line.empty()) files.push_back(std::move(line));
    }
    return files;
}

std::optional<std::string> show_file_at_rev(const fs::path& checkout, std::string_view revision,
                                            std::string_view path, const GitEnv& env) {
    auto out = run_git(checkout, {"show", fmt::format("{}:{}", revision, path)}, env);
    if (!out) return std::nullopt;
    return std::move(*out);
}

std::string infer_gate_for_checkout(const fs::path& checkout, const GitEnv& env) {
    const std::string revision = default_branch(checkout, env);
    if (exists_at_rev(checkout, revision, "pyproject.toml", env)) {
        return exists_at_rev(checkout, revision, "uv.lock", env) ? "uv run --frozen pytest -q"
                                                                 : "python3 -m pytest -q";
    }
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kManifests = {{
        {"Cargo.toml", "cargo test --workspace"},
        {"go.mod", "go test ./..."},
        {"package.json", "npm test"},
    }};
    for (const auto& [manifest, gate] : kManifests) {
        if (exists_at_rev(checkout, revision, manifest, env)) return std::string(gate);
    }
    return {};
}

std::string infer_gate(const workspace::Workspace& workspace, std::string_view name, const GitEnv& env) {
    auto checkout = workspace::repo_checkout_path(workspace, name);
    if (!checkout) return {};
    return infer_gate_for_checkout(*checkout, env);
}

}  // namespace velto::git
