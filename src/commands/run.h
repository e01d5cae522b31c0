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
#include "workspace/registry.h"

namespace velto::commands {

// Receives each problem line of the task list as it is found.
using WarningSink = std::function<void(std::string_view)>;

// Everything `run` settles before the run starts: mode and input checks, the task of a task run, the
// gate, the optional operator configuration, the remote and its forge, the ladder and the clamps. Nothing
// is written; the errors are the command's own.
Result<run::RunSettings> settle_run_settings(const workspace::Workspace& workspace, const cli::RunArgs& args,
                                             const WarningSink& warn, const git::GitEnv& git_env = {});

// The finished-run line printed after the run: "\n{id} — {status} · {n} commits[ pushed {branch}] · {models}\n".
std::string run_summary_text(const records::RunRecord& record);

// Where to review the work: the request's URL, else how to fetch the pushed branch, else nothing.
std::string review_hint_text(const records::RunRecord& record);

// The handler: settles the settings, drives the run, records the task's outcome, notifies and prints the
// summary. Succeeds whatever status the run ended with.
Status run_command(workspace::Workspace& workspace, const cli::RunArgs& args);

}  // namespace velto::commands
