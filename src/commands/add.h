#pragma once
// `velto add <name>`: registers a repository, taking the checkout that is there, else cloning one from
// `--from`, else creating an empty one, and prepares it for runs to push into.

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::commands {

Status add_command(workspace::Workspace& workspace, const cli::AddArgs& args,
                   const git::GitEnv& git_env = {});

// The branch a `git ls-remote --symref <repo> HEAD` output names for HEAD; none when it names none.
std::optional<std::string> symref_head_branch(std::string_view ls_remote_output);

}  // namespace velto::commands
