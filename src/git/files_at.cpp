#include "git/files_at.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/process.h"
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
    // NUL-separated: otherwise git quotes and escapes any path that is not plain ASCII.
    std::vector<std::string> args = {"ls-tree", "-r", "-z", "--name-only", std::string(revision)};
    if (!path.empty()) {
        args.emplace_back("--");
        args.emplace_back(path);
    }
    std::vector<std::string> files;
    auto out = run_git(checkout, args, env);
    if (!out) return files;
    for (auto& line : text::split(*out, '\0')) {
        if (!line.empty()) files.push_back(std::move(line));
    }
    return files;
}

std::optional<std::string> show_file_at_rev(const fs::path& checkout, std::string_view revision,
                                            std::string_view path, const GitEnv& env) {
    auto out = run_git_output(checkout, {"show", fmt::format("{}:{}", revision, path)}, env);
    if (!out || !out->status.success()) return std::nullopt;
    return std::move(out->out);
}

BatchAnswer read_objects(const fs::path& dir, const std::vector<std::string>& requests, const GitEnv& env) {
    BatchAnswer answer;
    answer.objects.resize(requests.size());
    if (requests.empty()) return answer;
    auto command = git_command(dir, {"cat-file", "--batch"}, env);
    command.in = process::Stdio::Pipe;
    for (const auto& request : requests) command.input += request + "\n";
    auto ran = process::run(command);
    if (!ran) {
        answer.error = std::move(ran.error()).context("running git");
        return answer;
    }
    if (!ran->status.success()) {
        answer.error = git_failure(command.args, text::trim(text::decode_lossy(ran->err)));
        return answer;
    }
    // Each answer: "<object> <type> <size>\n<content>\n", or "<request> missing\n" (or "ambiguous").
    std::string_view out = ran->out;
    for (auto& object : answer.objects) {
        const auto newline = out.find('\n');
        if (newline == std::string_view::npos) {
            answer.error = Error::msg("git cat-file gave a cut-short answer");
            break;
        }
        const auto words = text::split(out.substr(0, newline), ' ');
        out.remove_prefix(newline + 1);
        if (words.size() < 3 || words.back() == "missing" || words.back() == "ambiguous") continue;
        std::size_t size = 0;
        if (std::from_chars(words[2].data(), words[2].data() + words[2].size(), size).ec != std::errc() ||
            out.size() < size + 1) {
            answer.error =
                Error::msg(fmt::format("git cat-file gave an answer it does not explain: {}", words[0]));
            break;
        }
        object = BatchObject{std::string(words[1]), std::string(out.substr(0, size))};
        out.remove_prefix(size + 1);
    }
    return answer;
}

std::vector<std::optional<std::string>> read_files_at_rev(const fs::path& checkout, std::string_view revision,
                                                          const std::vector<std::string>& paths,
                                                          const GitEnv& env) {
    std::vector<std::optional<std::string>> texts(paths.size());
    std::vector<std::string> requests;
    std::vector<std::size_t> asked;  // the index in `paths` of each request
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (paths[i].find_first_of("\r\n") == std::string::npos) {
            requests.push_back(fmt::format("{}:{}", revision, paths[i]));
            asked.push_back(i);
        }
    const auto answer = read_objects(checkout, requests, env);
    for (std::size_t k = 0; k < asked.size(); ++k)
        if (const auto& object = answer.objects[k]; object && object->type == "blob")
            texts[asked[k]] = text::decode_lossy(object->bytes);
    return texts;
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
