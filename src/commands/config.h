#pragma once
// `velto config [<repo>] [flags]`: shows every stanza, shows one, or edits one of operator.toml.

#include "base/error.h"
#include "cli/args.h"
#include "workspace/registry.h"

namespace velto::commands {

Status config_command(const workspace::Workspace& workspace, const cli::ConfigCommandArgs& args);

}  // namespace velto::commands
