#pragma once
// `velto sync [<repo>]`, which brings the default branch of every registered checkout (or one) up to date
// with its remote, and `velto merge <repo> [<branch>]`, which lands a reviewed run branch on the default
// branch and closes the tasks that waited for it.

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::commands {

Status sync_command(const workspace::Workspace& workspace, const cli::SyncArgs& args,
                    const git::GitEnv& git_env = {});

Status merge_command(const workspace::Workspace& workspace, const cli::MergeArgs& args,
                     const git::GitEnv& git_env = {});

}  // namespace velto::commands
