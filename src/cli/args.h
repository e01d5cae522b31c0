#pragma once
// The parsed command line: one record per command, filled by the parser before any work starts.
// Every field holds its default when its argument was not given; an empty text default reads as
// "not given". Nothing here is range-checked beyond the numeric types: handlers check what they need.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::cli {

struct AddArgs {
    std::string name;
    std::optional<std::string> from;
    std::optional<std::string> remote;
    std::string default_branch = "main";
    std::optional<std::string> path;
    bool operator==(const AddArgs&) const = default;
};

// `list` and `doctor` take no arguments.
struct List {
    bool operator==(const List&) const = default;
};
struct Doctor {
    bool operator==(const Doctor&) const = default;
};

struct ForgetArgs {
    std::string name;
    bool dry_run = false;
    bool operator==(const ForgetArgs&) const = default;
};

struct AdoptArgs {
    std::string root = "~/halvorix";
    bool dry_run = false;
    bool operator==(const AdoptArgs&) const = default;
};

// The `config` flags. Of each pair (`in_loop`/`no_loop`, `triage`/`no_triage`, `pr`/`no_pr`) at most one
// is set: the one given later on the command line. A text given with the empty value is present.
struct ConfigArgs {
    bool in_loop = false;
    bool no_loop = false;
    bool triage = false;
    bool no_triage = false;
    bool pr = false;
    bool no_pr = false;
    std::optional<std::string> merge;
    std::optional<std::string> gate;
    std::optional<std::string> model;
    std::optional<std::string> remote;
    std::optional<std::string> host;
    std::vector<std::string> siblings;
    std::vector<std::string> unset;
    bool operator==(const ConfigArgs&) const = default;
};

struct ConfigCommandArgs {
    std::optional<std::string> repo;
    ConfigArgs args;
    bool operator==(const ConfigCommandArgs&) const = default;
};

struct StatusArgs {
    std::vector<std::string> repos;
    bool operator==(const StatusArgs&) const = default;
};

struct SyncArgs {
    std::optional<std::string> repo;
    bool operator==(const SyncArgs&) const = default;
};

struct RunArgs {
    std::string repo;
    std::string prompt;
    std::string mode = "prompt";
    std::string task;
    std::string gate;
    std::string model;
    std::uint32_t max_iterations = 12;
    double budget = 5;
    bool sandbox = false;
    std::string claude_bin = "claude";
    bool push_remote = false;  // also `--push-forge`
    bool pr = false;           // recorded as typed: it does not set push_remote here
    std::vector<std::string> siblings;
    std::uint64_t turn_timeout_secs = 3600;
    bool operator==(const RunArgs&) const = default;
};

// The `task` subcommands.

struct TaskNewArgs {
    std::string repo;
    std::string title;
    std::string body;
    std::string body_file;  // "-" reads standard input
    std::string kind = "chore";
    std::uint8_t priority = 3;
    std::string effort = "unknown";
    std::string author = "human";
    std::string assignee = "velto";
    std::vector<std::string> labels;
    std::string gate;
    std::string model;
    std::string parent;
    std::vector<std::string> after;
    bool track = false;
    bool operator==(const TaskNewArgs&) const = default;
};

struct TaskListArgs {
    std::string repo;
    bool all = false;
    bool operator==(const TaskListArgs&) const = default;
};

struct TaskShowArgs {
    std::string repo;
    std::string id;
    bool operator==(const TaskShowArgs&) const = default;
};

// Every option empty when not given; `priority` is text, checked by the command.
struct TaskEditArgs {
    std::string repo;
    std::string id;
    std::string title;
    std::string priority;
    std::string assignee;
    std::string kind;
    std::string effort;
    std::string gate;
    std::string model;
    bool operator==(const TaskEditArgs&) const = default;
};

struct TaskCloseArgs {
    std::string repo;
    std::string id;
    std::string status = "done";
    std::string note;
    bool operator==(const TaskCloseArgs&) const = default;
};

struct TaskRetryArgs {
    std::string repo;
    std::string id;
    bool force = false;
    bool operator==(const TaskRetryArgs&) const = default;
};

struct TaskResumeArgs {
    std::string repo;
    std::string id;
    bool operator==(const TaskResumeArgs&) const = default;
};

struct TaskTreeArgs {
    std::string repo;
    bool d2 = false;
    bool mermaid = false;
    bool all = false;
    bool operator==(const TaskTreeArgs&) const = default;
};

struct TaskBoardArgs {
    std::string repo;
    bool d2 = false;
    std::uint64_t done = 8;
    bool operator==(const TaskBoardArgs&) const = default;
};

struct TaskImportArgs {
    std::string repo;
    bool operator==(const TaskImportArgs&) const = default;
};

struct TaskRepairArgs {
    std::string repo;
    std::optional<std::string> id;
    bool write = false;
    bool operator==(const TaskRepairArgs&) const = default;
};

// In the order of the `task` help's list.
using TaskCommand =
    std::variant<TaskNewArgs, TaskListArgs, TaskShowArgs, TaskEditArgs, TaskCloseArgs, TaskRetryArgs,
                 TaskResumeArgs, TaskTreeArgs, TaskBoardArgs, TaskImportArgs, TaskRepairArgs>;

struct TaskArgs {
    TaskCommand command;
    bool operator==(const TaskArgs&) const = default;
};

struct LoopArgs {
    std::vector<std::string> repos;
    bool once = false;
    std::uint32_t max = 0;  // 0: no cap
    bool no_triage = false;
    bool dry_run = false;
    bool operator==(const LoopArgs&) const = default;
};

struct TriageArgs {
    std::string repo;
    std::string focus;
    std::string gate;
    bool operator==(const TriageArgs&) const = default;
};

struct PlanArgs {
    std::string repo;
    std::string focus;
    std::string model;
    std::string assignee = "velto";
    std::string claude_bin = "claude";
    bool operator==(const PlanArgs&) const = default;
};

struct MergeArgs {
    std::string repo;
    std::string branch = "velto";
    bool delete_branch = false;  // `--delete`
    bool operator==(const MergeArgs&) const = default;
};

struct RunsArgs {
    std::uint64_t limit = 20;
    bool operator==(const RunsArgs&) const = default;
};

struct LogArgs {
    std::optional<std::string> id;
    bool operator==(const LogArgs&) const = default;
};

struct TranscriptArgs {
    std::optional<std::string> what;  // a run id or a commit
    bool operator==(const TranscriptArgs&) const = default;
};

struct WatchArgs {
    std::optional<std::string> id;
    bool operator==(const WatchArgs&) const = default;
};

struct DaemonArgs {
    bool once = false;
    bool stop = false;
    bool force = false;  // only together with stop
    bool init = false;
    bool install = false;
    bool operator==(const DaemonArgs&) const = default;
};

struct GcArgs {
    std::uint64_t keep = 5;
    bool operator==(const GcArgs&) const = default;
};

struct CancelArgs {
    std::string id;
    bool operator==(const CancelArgs&) const = default;
};

struct UsageArgs {
    std::optional<std::string> repo;
    bool operator==(const UsageArgs&) const = default;
};

struct MetricsArgs {
    std::optional<std::string> repo;
    bool operator==(const MetricsArgs&) const = default;
};

// In the order of the help's command list and of the dispatcher.
using CliCommand =
    std::variant<AddArgs, List, ForgetArgs, AdoptArgs, ConfigCommandArgs, StatusArgs, SyncArgs, RunArgs,
                 TaskArgs, LoopArgs, TriageArgs, PlanArgs, MergeArgs, RunsArgs, LogArgs, TranscriptArgs,
                 WatchArgs, DaemonArgs, Doctor, GcArgs, CancelArgs, UsageArgs, MetricsArgs>;

struct Cli {
    CliCommand command;
    bool operator==(const Cli&) const = default;
};

}  // namespace velto::cli
