#pragma once
// The read-only report commands over what runs left behind: `runs`, `log`, `watch`, `transcript`,
// `usage` and `metrics`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "records/run_record.h"
#include "workspace/registry.h"

namespace velto::commands {

namespace fs = std::filesystem;

// One line of `velto runs`.
std::string runs_line(const records::RunRecord& record);

// The text of `velto runs` over the newest `limit` records.
std::string runs_text(const std::vector<records::RunRecord>& records);

Status runs_command(const workspace::Workspace& workspace, const cli::RunsArgs& args);
Status log_command(const workspace::Workspace& workspace, const cli::LogArgs& args);

// How `watch` shows text and waits between polls; tests pass their own.
struct WatchIo {
    std::function<void(std::string_view)> print;
    std::function<void(std::chrono::milliseconds)> sleep;
};
WatchIo real_watch_io();

// Follows the run's log until the run is finished or its driving process is gone, printing every piece
// of text once; a last read after the end catches what came in between.
void follow_run_log(const fs::path& run_dir, const WatchIo& io);

Status watch_command(const workspace::Workspace& workspace, const cli::WatchArgs& args);

// The run a `transcript` argument names: none → the newest run; a run id with a directory → that run;
// anything else → a commit in the current directory's repository, through its Velto-Run trailer.
Result<std::string> transcript_run_id(const workspace::Workspace& workspace,
                                      const std::optional<std::string>& what, const git::GitEnv& env = {});

Status transcript_command(const workspace::Workspace& workspace, const cli::TranscriptArgs& args);
Status usage_command(const workspace::Workspace& workspace, const cli::UsageArgs& args);
Status metrics_command(const workspace::Workspace& workspace, const cli::MetricsArgs& args);

}  // namespace velto::commands
