#pragma once
// `velto list`, one line per registered repository with the remote it syncs from and pushes to, and
// `velto forget <name>`, which takes a repository out of the program's care and says what it kept.

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/forget.h"
#include "workspace/registry.h"

namespace velto::commands {

Status list_command(const workspace::Workspace& workspace, const git::GitEnv& git_env = {});

Status forget_command(workspace::Workspace& workspace, const cli::ForgetArgs& args,
                      const git::GitEnv& git_env = {});

// The inventory's questions answered from the run records and git.
workspace::ForgetProbes forget_probes(const git::GitEnv& git_env = {});

}  // namespace velto::commands
