#include "run/clone_git.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "run/context.h"

namespace velto::run {

namespace fs = std::filesystem;

namespace {

// Settings given to every git call of velto's in a clone, above whatever a file there says.
constexpr std::pair<const char*, const char*> kSealedSettings[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
};

// Files git follows that velto never writes into a clone: objects found in another repository.
constexpr const char* kUnwritten[] = {"objects/info/alternates", "objects/info/http-alternates"};

fs::path absolute_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full;
}

// The clone's .git, when it is still a directory of its own (not a link, not a file naming another one).
Result<fs::path> own_git_dir(const fs::path& clone) {
    const fs::path dot_git = absolute_or_same(clone) / ".git";
    std::error_code ec;
    auto status = fs::symlink_status(dot_git, ec);
    if (ec || !fs::is_directory(status))
        return fail("{} is no longer the directory set-up made, so velto runs no git there",
                    dot_git.string());
    return dot_git;
}

}  // namespace

Result<CloneSeal> read_clone_seal(const fs::path& clone) {
    const fs::path dot_git = TRY(own_git_dir(clone));
    CloneSeal seal;
    seal.config = TRY_CTX(files::read_file(dot_git / "config"),
                          fmt::format("reading {}", (dot_git / "config").string()));
    auto exclude = TRY_CTX(files::read_file_if_exists(dot_git / "info" / "exclude"),
                           fmt::format("reading {}", (dot_git / "info" / "exclude").string()));
    seal.exclude = exclude ? std::move(*exclude) : std::string();
    return seal;
}

namespace {

fs::path kept_seal_path(const fs::path& run_dir, const std::string& name, std::string_view part) {
    return run_dir / fmt::format("seal-{}.{}", name, part);
}

}  // namespace

Status save_clone_seal(const fs::path& run_dir, const std::string& name, const CloneSeal& seal) {
    for (auto [part, text] : {std::pair<std::string_view, const std::string&>{"config", seal.config},
                              std::pair<std::string_view, const std::string&>{"exclude", seal.exclude}}) {
        const fs::path path = kept_seal_path(run_dir, name, part);
        TRY_CTX(files::write_file_atomic(path, text), fmt::format("writing {}", path.string()));
    }
    return {};
}

Status reseal_kept_clone(const fs::path& clone) {
    const fs::path run_dir = clone.parent_path();
    const std::string name = clone.filename().string();
    auto config = TRY(files::read_file_if_exists(kept_seal_path(run_dir, name, "config")));
    if (!config) return {};
    auto exclude = TRY(files::read_file_if_exists(kept_seal_path(run_dir, name, "exclude")));
    return reseal_clone(clone, CloneSeal{std::move(*config), exclude ? std::move(*exclude) : std::string()});
}

Status reseal_clone(const fs::path& clone, const CloneSeal& seal) {
    const fs::path dot_git = TRY(own_git_dir(clone));
    // Each file is replaced whole by a rename: a link put in its place is replaced, never followed.
    TRY_CTX(files::write_file_atomic(dot_git / "config", seal.config),
            fmt::format("restoring {}", (dot_git / "config").string()));
    std::error_code ec;
    fs::create_directories(dot_git / "info", ec);
    TRY_CTX(files::write_file_atomic(dot_git / "info" / "exclude", seal.exclude),
            fmt::format("restoring {}", (dot_git / "info" / "exclude").string()));
    for (const char* name : kUnwritten) {
        const fs::path path = dot_git / name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            return fail(Error::msg(os_error_text(errno)).context(fmt::format("removing {}", path.string())));
    }
    return {};
}

process::Command sealed_git_command(const fs::path& clone, const std::vector<std::string>& args,
                                    const git::GitEnv& env) {
    const fs::path work_tree = absolute_or_same(clone);
    process::Command command = git::git_command(clone, args, env);
    // After the runner's own edits, which remove these variables from what the program passes on: the
    // repository is the clone's .git whatever a core.worktree, a commondir file or a gitdir file says.
    command.env.push_back({"GIT_DIR", (work_tree / ".git").string()});
    command.env.push_back({"GIT_COMMON_DIR", (work_tree / ".git").string()});
    command.env.push_back({"GIT_WORK_TREE", work_tree.string()});
    command.env.push_back({"GIT_NO_REPLACE_OBJECTS", "1"});
    // A path that cannot exist: no graft file is read, and git has nothing to warn about.
    command.env.push_back({"GIT_GRAFT_FILE", "/dev/null/none"});
    // The settings join those the environment already passes to git (GIT_CONFIG_COUNT and its pairs); a
    // count git would refuse is left for git to refuse.
    std::size_t index = 0;
    if (auto count = git::effective_env(env, "GIT_CONFIG_COUNT"); count && !count->empty()) {
        auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), index);
        if (error != std::errc() || end != count->data() + count->size()) return command;
    }
    for (const auto& [key, value] : kSealedSettings) {
        command.env.push_back({fmt::format("GIT_CONFIG_KEY_{}", index), key});
        command.env.push_back({fmt::format("GIT_CONFIG_VALUE_{}", index), value});
        ++index;
    }
    command.env.push_back({"GIT_CONFIG_COUNT", std::to_string(index)});
    return command;
}

namespace {

Result<process::Output> sealed_output(const fs::path& clone, const CloneSeal& seal,
                                      const std::vector<std::string>& args, const git::GitEnv& env) {
    TRY(reseal_clone(clone, seal));
    auto output = process::run(sealed_git_command(clone, args, env));
    if (!output) return std::unexpected(std::move(output.error()).context("running git"));
    return output;
}

Result<std::string> as_text(Result<process::Output> output, const std::vector<std::string>& args) {
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success())
        return std::unexpected(git::git_failure(args, text::trim(text::decode_lossy(output->err))));
    return text::decode_lossy(output->out);
}

Result<const CloneSeal*> seal_of(const RunContext& context) {
    if (!context.clone_seal) return fail("the clone {} was never set up", context.clone_dir.string());
    return &*context.clone_seal;
}

}  // namespace

Result<std::string> run_clone_git(const fs::path& clone, const CloneSeal& seal,
                                  const std::vector<std::string>& args, const git::GitEnv& env) {
    return as_text(sealed_output(clone, seal, args, env), args);
}

Result<std::string> run_sealed_git(const fs::path& clone, const std::vector<std::string>& args,
                                   const git::GitEnv& env) {
    auto output = process::run(sealed_git_command(clone, args, env));
    if (!output) return std::unexpected(std::move(output.error()).context("running git"));
    return as_text(std::move(output), args);
}

Result<std::string> run_clone_git(const RunContext& context, const std::vector<std::string>& args) {
    const CloneSeal* seal = TRY(seal_of(context));
    return run_clone_git(context.clone_dir, *seal, args, context.git_env);
}

Result<process::Output> run_clone_git_output(const RunContext& context,
                                             const std::vector<std::string>& args) {
    const CloneSeal* seal = TRY(seal_of(context));
    return sealed_output(context.clone_dir, *seal, args, context.git_env);
}

}  // namespace velto::run
