#include "commands/config.h"

#include <cstdio>

#include <fmt/format.h>

#include "cli/config_edit.h"
#include "workspace/layout.h"
#include "workspace/operator.h"
#include "workspace/stanza_edit.h"

namespace velto::commands {

Status config_command(const workspace::Workspace& workspace, const cli::ConfigCommandArgs& args) {
    auto edit = cli::apply_config_flags(args.args);
    bool empty = workspace::repo_config_edit_is_empty(edit);
    if (!args.repo) {
        if (!empty) return fail("name a repository: `velto config <repo> --loop`");
        auto config = TRY(workspace::load_operator(workspace.home));
        fmt::print("{}", workspace::repo_configs_table(config));
        return {};
    }
    const std::string& name = *args.repo;
    if (empty) {
        auto config = TRY(workspace::load_operator(workspace.home));
        auto shown = TRY(workspace::repo_config_text(config, name));
        fmt::print("{}", shown);
        return {};
    }
    if (!workspace::repo_has_checkout(workspace, name))
        fmt::print(stderr, "warning: no bare origin for `{}` yet — `velto add {} --from <path-or-url>`\n",
                   name, name);
    auto lines = TRY(workspace::edit_repo_config(workspace.home, name, edit));
    if (lines.empty()) {
        fmt::print("[repos.{}] already says that — nothing written\n", name);
        return {};
    }
    std::string out = fmt::format("{}:\n", workspace::operator_path(workspace.home).string());
    for (const auto& line : lines) out += fmt::format("  {}\n", line);
    fmt::print("{}", out);
    return {};
}

}  // namespace velto::commands
