#pragma once
// `velto config [<repo>] [flags]`: shows every stanza, shows one, or edits one of operator.toml.

#include "base/error.h"
#include "cli/args.h"
#include "workspace/registry.h"
#include "workspace/stanza_edit.h"

namespace velto::commands {

// The change that `velto config <repo> [flags]` asks of one repository stanza: every key is set, cleared
// or left alone, and a flag that was not given always leaves its key alone. Copies every value as given:
// nothing is trimmed, lower-cased or checked.
workspace::RepoConfigEdit apply_config_flags(const cli::ConfigArgs& args);

Status config_command(const workspace::Workspace& workspace, const cli::ConfigCommandArgs& args);

}  // namespace velto::commands
