#pragma once
// `velto gc` (reap stale runs, strip finished run directories to their records, delete merged legacy run
// branches) and `velto cancel` (ask a running run to stop after its current turn).

#include <filesystem>

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::commands {

// Deletes the checkout's legacy per-run branches (under ornel/) that are merged into its default branch
// and checked out in no worktree; gives how many were deleted. Git failures delete nothing more.
std::size_t sweep_merged_run_branches(const std::filesystem::path& checkout, const git::GitEnv& env = {});

Status gc_command(const workspace::Workspace& workspace, const cli::GcArgs& args,
                  const git::GitEnv& env = {});

// Creates (or empties) runs/<id>/cancel, never through a link.
Status write_cancel_flag(const std::filesystem::path& run_dir);

Status cancel_command(const workspace::Workspace& workspace, const cli::CancelArgs& args);

}  // namespace velto::commands
