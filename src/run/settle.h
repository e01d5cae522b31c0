#pragma once
// Settling one run's settings from what its caller chose (the `run` command's options, the loop's
// choices) and from the repository: its task, its gate, its stanza of the operator configuration, its
// remote and forge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/runner.h"
#include "git/sync.h"
#include "run/settings.h"
#include "tasks/task.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::run {

// What the caller chose for one run. Blank texts, empty lists and unset options leave the choice to the
// repository and its configuration.
struct RunOverrides {
    RunMode mode = RunMode::Prompt;
    std::string prompt;
    std::optional<tasks::Task> task;  // the task of a task run, used as given
    std::string task_id;              // otherwise the task is looked up by this id (normalized)
    std::string gate;                 // not blank: the gate, untrimmed
    bool stanza_gate = false;         // a blank gate falls to the stanza's `gate` before it is inferred
    std::string model;                // pins the ladder when not blank
    std::string last_model;           // the ladder starts no lower than this model's rung
    std::optional<std::string>
        claude_bin;                     // used unchanged; none: the default (VELTO_CLAUDE_BIN, else "claude")
    std::vector<std::string> siblings;  // empty: the stanza's
    bool push_remote = false;           // also push the run branch to the repository's remote
    bool pr = false;                    // open a review request (the stanza's `pr` also turns it on)
    bool pr_pushes = true;              // a review request also pushes the run branch to the remote
    bool auto_merge = false;
    double budget_usd = 5.0;            // held within 0.01 to 100
    std::uint32_t max_iterations = 12;  // held within 1 to 100
    std::uint64_t turn_timeout_secs = 3600;
    std::optional<std::uint64_t> gate_timeout_secs;  // none: the default
    bool sandbox = false;
    // The checkout's configuration when the caller has read it already (git::read_remote_urls): it is not
    // read again.
    std::optional<git::RemoteUrls> checkout_config;
};

// Whether the repository has a checkout that git takes for a repository. Reading the checkout's
// configuration (`config`, none when it was not read) found one exactly when it found the repository's own
// settings, unless what steers git's search differs between that read and the plain test (the program's
// environment, or edits to the children's): then, or when it found none, the plain test tells.
bool checkout_found(const std::optional<git::RemoteUrls>& config, const workspace::Workspace& workspace,
                    std::string_view repo, const git::GitEnv& git_env = {});

// What a run of a checkout without a single commit says: it has nothing to start from.
std::string no_commits_yet(const std::filesystem::path& checkout);

// Receives each problem line of the task list as it is found.
using WarningSink = std::function<void(std::string_view)>;

// The run's settings. Fails when a prompt or incident run has no input ("a {} run needs input: ..."), a
// task run names no task ("a task run needs `--task <id>` ...") or the named task does not exist ("no task
// `{}` in {}"). A gate that cannot be settled is left empty: the caller decides whether to refuse the run.
// `config` is the operator configuration when it could be loaded. Nothing is written.
Result<RunSettings> settle_run_settings(const workspace::Workspace& workspace,
                                        const workspace::Operator* config, std::string_view repo,
                                        RunOverrides overrides, const WarningSink& warn = {},
                                        const git::GitEnv& git_env = {});

}  // namespace velto::run
