#pragma once
// `velto run`: one unattended run against a registered repository, from the command line to its summary.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "run/settings.h"
#include "run/settle.h"
#include "workspace/registry.h"

namespace velto::commands {

using WarningSink = run::WarningSink;

// The command's options as the run's overrides.
run::RunOverrides run_overrides(const cli::RunArgs& args, run::RunMode mode);

// Everything `run` settles before the run starts: mode and input checks, the task of a task run, the
// gate, the optional operator configuration, the remote and its forge, the ladder and the clamps. Nothing
// is written; the errors are the command's own.
Result<run::RunSettings> settle_run_settings(const workspace::Workspace& workspace, const cli::RunArgs& args,
                                             const WarningSink& warn, const git::GitEnv& git_env = {});

// The finished-run line printed after the run: "\n{id} — {status} · {n} commits[ pushed {branch}] ·
// {models}\n".
std::string run_summary_text(const records::RunRecord& record);

// Where to review the work: the request's URL, else how to fetch the branch from the remote it reached,
// else how to switch to it in the checkout it was pushed into, else nothing. The checkout's path is
// shell-quoted, so the command can be pasted as it is.
std::string review_hint_text(const records::RunRecord& record, const std::filesystem::path& checkout);

// The handler: settles the settings, drives the run, records the task's outcome, notifies and prints the
// summary. Succeeds whatever status the run ended with.
Status run_command(workspace::Workspace& workspace, const cli::RunArgs& args);

}  // namespace velto::commands
