/*
 * Turns the parsed `config` flags into a repository stanza edit: each yes/no flag pair becomes
 * set-true, set-false or untouched, and the other values are copied across unchanged.
 */
#include "cli/config_edit.h"

namespace velto::cli {

namespace {

// When both flags of a pair are given, the yes flag wins.
std::optional<bool> pair_value(bool yes, bool no) {
    if (yes) return true;
    if (no) return false;
    return std::nullopt;
}

}  // namespace

RepoConfigEdit apply_config_flags(const ConfigArgs& args) {
    RepoConfigEdit edit;
    edit.loop = pair_value(args.in_loop, args.no_loop);
    edit.triage = pair_value(args.triage, args.no_triage);
    edit.pr = pair_value(args.pr, args.no_pr);
    edit.merge = args.merge;
    edit.gate = args.gate;
    edit.model = args.model;
    edit.remote = args.remote;
    edit.host = args.host;
    if (args.siblings.size() == 1 && args.siblings.front().empty()) {
        edit.siblings = std::vector<std::string>{};  // `--sibling ''` clears the list
    } else if (!args.siblings.empty()) {
        edit.siblings = args.siblings;
    }
    edit.unset = args.unset;
    return edit;
}

}  // namespace velto::cli
