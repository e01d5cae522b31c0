#include "support/stage.h"

#include <stdexcept>

#include "workspace/registry.h"

namespace velto::testing {

Stage::Stage() {
    fs::create_directories(home);
    // Private, as velto makes a home it creates.
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
}

EnvEdits Stage::env() const {
    EnvEdits out;
    // The sandbox variables go in first, so the stage's entries and then the fixture's `vars`
    // override any variable of the same name.
    for (const auto& edit : git.env) out[edit.name] = edit.value;
    out["VELTO_HOME"] = home.string();
    out["PATH"] = fakes.path_value();
    out["NO_COLOR"] = "1";
    out["VELTO_LOG"] = std::nullopt;
    out["VELTO_CLAUDE_BIN"] = std::nullopt;
    for (const auto& [name, value] : vars) out[name] = value;
    return out;
}

RunResult Stage::run_velto(const std::vector<std::string>& args, const EnvEdits& extra,
                           const std::string& stdin_text) const {
    auto environment = env();
    // The `extra` edits are applied last, so a single run's edits beat even the fixture's `vars`.
    for (const auto& [name, value] : extra) environment[name] = value;
    return velto::testing::run_velto(args, environment, stdin_text);
}

process::Command Stage::velto_command(const std::vector<std::string>& args) const {
    process::Command command;
    command.program = VELTO_BIN;
    command.args = args;
    for (const auto& [name, value] : env()) command.env.push_back(process::EnvEdit{name, value});
    return command;
}

fs::path Stage::add_fake(const std::string& fake, const std::string& as) {
    fs::path link = fakes.dir.path() / (as.empty() ? fake : as);
    fs::create_symlink(tests_dir() / "fakes" / fake, link);
    return link;
}

void Stage::register_repos(const std::map<std::string, fs::path>& repos) const {
    workspace::Registry registry;
    registry.root = registry_root;
    for (const auto& [name, path] : repos) registry.repos[name] = workspace::RepoEntry{path.string()};
    if (auto written = workspace::write_registry(home, registry); !written)
        throw std::runtime_error(written.error().render());
}

}  // namespace velto::testing
