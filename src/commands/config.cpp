/*
 * Serves `velto config` in three modes, chosen by whether a repository is named and whether any
 * flag asks for a change. With no name, it prints the table of every stanza. With a name and no
 * flags, it prints that one stanza. With a name and flags, it writes the edit and lists the lines
 * that changed. apply_config_flags turns the parsed flags into one RepoConfigEdit, and
 * repo_config_edit_is_empty on that edit decides between showing and editing. Remote URLs are
 * printed only after mask_url_credentials has run over them.
 */
#include "commands/config.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/output.h"
#include "git/forge.h"
#include "workspace/layout.h"
#include "workspace/operator.h"
#include "workspace/stanza_edit.h"

namespace velto::commands {

namespace {

// A remote URL is shown with its credentials masked, in the stanza and in the change line alike.
std::string masked_remote(std::string text, const std::string& remote) {
    auto masked = git::mask_url_credentials(remote);
    // When masking leaves the URL as it was, the text comes back untouched; otherwise every
    // occurrence of the raw URL in the text is replaced by its masked form.
    return masked == remote ? text : text::replace_all(text, remote, masked);
}

// A flag given with its negation resolves to true, since `yes` is checked first. Neither given
// gives nullopt, which leaves the key alone.
std::optional<bool> pair_value(bool yes, bool no) {
    if (yes) return true;
    if (no) return false;
    return std::nullopt;
}

}  // namespace

workspace::RepoConfigEdit apply_config_flags(const cli::ConfigArgs& args) {
    workspace::RepoConfigEdit edit;
    edit.loop = pair_value(args.in_loop, args.no_loop);
    edit.triage = pair_value(args.triage, args.no_triage);
    edit.pr = pair_value(args.pr, args.no_pr);
    edit.merge = args.merge;
    edit.gate = args.gate;
    edit.model = args.model;
    edit.remote = args.remote;
    edit.host = args.host;
    // Only a lone empty value clears the list. Several values, even with an empty one among them,
    // are copied as they are, and no `--sibling` at all leaves the list unset.
    if (args.siblings.size() == 1 && args.siblings.front().empty()) {
        edit.siblings = std::vector<std::string>{};  // `--sibling ''` clears the list
    } else if (!args.siblings.empty()) {
        edit.siblings = args.siblings;
    }
    edit.unset = args.unset;
    return edit;
}

Status config_command(const workspace::Workspace& workspace, const cli::ConfigCommandArgs& args) {
    auto edit = apply_config_flags(args.args);
    bool empty = workspace::repo_config_edit_is_empty(edit);
    if (!args.repo) {
        // Flags without a repository are refused before anything is loaded or written.
        if (!empty) return fail("name a repository: `velto config <repo> --loop`");
        auto config = TRY(workspace::load_operator(workspace.home));
        print_out(workspace::repo_configs_table(config));
        return {};
    }
    const std::string& name = *args.repo;
    if (empty) {
        auto config = TRY(workspace::load_operator(workspace.home));
        auto shown = TRY(workspace::repo_config_text(config, name));
        // The raw remote is taken from the loaded stanza, so a name without a stanza has its text
        // printed unmasked.
        if (auto found = config.repos.find(name); found != config.repos.end())
            shown = masked_remote(std::move(shown), found->second.remote);
        print_out(shown);
        return {};
    }
    // Only a warning: the stanza is still edited for a repository that has no checkout yet.
    if (!workspace::repo_has_checkout(workspace, name))
        print_err(fmt::format("warning: no bare origin for `{}` yet — `velto add {} --from <path-or-url>`\n",
                              name, name));
    auto lines = TRY(workspace::edit_repo_config(workspace.home, name, edit));
    // An empty list of changed lines means the stanza already held every requested value.
    if (lines.empty()) {
        print_out(fmt::format("[repos.{}] already says that — nothing written\n", name));
        return {};
    }
    std::string out = fmt::format("{}:\n", workspace::operator_path(workspace.home).string());
    for (const auto& line : lines)
        out += fmt::format(
            "  {}\n", edit.remote && line.starts_with("remote = ")
                          ? "remote = " + workspace::shown_string(git::mask_url_credentials(*edit.remote))
                          : line);
    print_out(out);
    return {};
}

}  // namespace velto::commands
