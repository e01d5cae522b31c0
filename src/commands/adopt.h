#pragma once
// `velto adopt`: moves a workspace of the older layout (one bare origin per repository under
// <home>/repos) to checkouts under a root: rescues the branches a checkout lacks, pins its default
// branch, protects it, writes the new registry and moves the bare origins aside.

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::commands {

Status adopt_command(const workspace::Workspace& workspace, const cli::AdoptArgs& args,
                     const git::GitEnv& git_env = {});

}  // namespace velto::commands
