#pragma once
// One run's working state, built by the run driver and lent to the engine for the whole run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/runner.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "run/clone_git.h"
#include "run/ladder.h"
#include "run/settings.h"
#include "workspace/registry.h"

namespace velto::run {

struct RunContext {
    RunSettings settings;
    std::string repo;  // the repository's registered name
    // Written to run.json at checkpoints. It is also where the run keeps its counters: turns started
    // (`iteration`), commits on the run branch since `base` when last counted, cost, whether the branch
    // reached the checkout (`pushed`) and the final message.
    records::RunRecord record;
    std::filesystem::path run_dir;    // <home>/runs/<id>
    std::filesystem::path clone_dir;  // the work clone: run_dir/<repo>
    // The checkout the clone was made from, absolute, as git was given it. The run branch is pushed to this
    // path, never through the clone's `origin`, whose settings the model may have changed.
    std::filesystem::path checkout_dir;
    // What the checkout's run branch held when set-up made the clone (empty: it had none): the lease of the
    // run's first push there. Kept in the run's directory too (kRunLeaseFile).
    std::string lease;
    // What the checkout's run branch holds after this run's last push to it: the lease of the next one.
    std::optional<std::string> pushed_commit;
    // Set at the push when the run's work did not all reach a branch outside the clone: where it is, and
    // why it stayed there. A passed run with it does not close its task.
    std::string work_kept;
    std::string last_gate_output;  // output of the last stored gate outcome
    Ladder ladder;
    std::optional<std::string> base;  // the commit the run branch was built from
    // What velto wrote into the clone's .git at set-up: put back before each of its own git calls there.
    std::optional<CloneSeal> clone_seal;
    // What the run knows of its clone between velto's own git calls there: whether it is quiet and checked.
    std::shared_ptr<CloneQuiet> clone_quiet = std::make_shared<CloneQuiet>();
    // The count of started children (process::children_started) that counted the keeper of the run's last
    // turn or gate, when that keeper ended whole; none when it did not, or there was none.
    std::optional<std::uint64_t> kept_whole;
    // The commit the last gate judged (HEAD after the last sweep): what is counted and pushed.
    std::optional<std::string> judged_commit;
    // Why HEAD could not be read before the last gate, when it could not: nothing is pushed while so.
    std::optional<std::string> head_unread;
    // The range "<base>..<commit HEAD named>" of the last count of the run's commits, and that count:
    // while HEAD stays there, the count stands.
    std::optional<std::string> counted_range;
    std::uint32_t counted_commits = 0;
    const workspace::Workspace* workspace = nullptr;
    bool api_failed = false;     // a turn failed on a transient API or network error, or did no work
    bool sweep_failed = false;   // a sweep's git call failed: the model's work may be uncommitted
    bool clone_refused = false;  // velto ran no more git in the clone: said, and the run blocked, once
    std::optional<bool> last_gate_passed;
    records::StreamNotes stream_notes;  // what reading the assistant's output has logged in this run
    git::GitEnv git_env;                // how git children of this run are started (tests: a private home)
};

// The run's clone as velto's own git sees it; none while set-up has not finished (no seal yet).
std::optional<SealedClone> sealed_clone(const RunContext& context);

// What keeps velto's git out of the run's clone: the fault its check finds, or that set-up never finished.
// None when velto may run git there.
std::optional<CloneFault> clone_refusal(const RunContext& context);

// velto's git in the run's clone (clone_git): checked, sealed, bounded. A run whose clone has no seal yet
// runs nothing.
Result<std::string> run_clone_git(const RunContext& context, const std::vector<std::string>& args);

// The same, handing back both output streams whatever git's exit status.
Result<process::Output> run_clone_git_output(const RunContext& context, const std::vector<std::string>& args);

}  // namespace velto::run
