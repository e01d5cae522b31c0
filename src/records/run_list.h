#pragma once
// The runs directory as a whole: listing records, telling live runs from dead ones, failing runs whose
// driving process is gone and stripping finished runs down to their records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/run_record.h"

namespace velto::records {

namespace fs = std::filesystem;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The detail a stale run is failed with.
inline constexpr std::string_view kStaleDetail =
    "stale: the driving process is gone (crash or reboot mid-run)";

// velto's own files in a run's directory, other than those users know by name (the record, log, transcript,
// cancel flag and guard script), take names no repository can have (a leading dot), so no clone of a run
// takes the place of one. A run directory an earlier velto wrote holds them without the dot: the path of
// the own file `name` (a dotted name) in `run_dir` is that earlier name where only it is there, as a plain
// file (a clone of that name is a directory); else the dotted one.
fs::path own_run_file(const fs::path& run_dir, std::string_view name);

// The flag file a run's directory holds from just before its final record is written until its ledger
// line is: while it is there and the run's driver is gone, the sweep writes the missing line.
inline constexpr std::string_view kLedgerPendingFile = ".ledger.pending";

// The flag file a run's directory holds when some of the follow-ups its final text proposes could not be
// filed: once the run is finished and its driver gone, the sweep files them.
inline constexpr std::string_view kFollowUpsPendingFile = ".next.pending";

// The flag file a run's directory holds from just before its final record is written until the driver has
// recorded the run in its task's memory, given the task its new status and filed the follow-ups: once the
// run is finished and its driver gone, the sweep does what is left. It holds what the record does not say
// and the task's new status needs (written by the run driver, read by the sweep's `outcome`).
inline constexpr std::string_view kOutcomePendingFile = ".outcome.pending";

// Work that lies only in one of a run's clones: commits on no branch of the checkout or of its origin,
// stashed changes, or changes in the work tree that were never committed. A clone that could not be
// looked into says why in `unchecked`: it is kept as if it held work.
struct UnsavedWork {
    fs::path clone;
    std::uint32_t commits = 0;
    std::uint32_t stashes = 0;
    bool uncommitted = false;
    std::string unchecked;  // empty: every check answered
};

// Looks into the clones of a run directory; empty when every one of them may go.
using UnsavedWorkProbe = std::function<std::vector<UnsavedWork>(const fs::path& run_dir)>;

// Why a clone is kept, as one line: "could not be checked: {why}", "{n} commit(s) on no branch of the
// checkout or its origin", "{n} stash(es)", "uncommitted changes", those that apply joined with ", ".
std::string unsaved_reason(const UnsavedWork& work);

struct SweepOptions {
    UnsavedWorkProbe unsaved;             // empty: clones are not looked into
    std::optional<fs::path> reports_dir;  // the ledger's directory; none: no ledger lines are written
    // Called for each stale run just before its failed record is written (and its ledger line), with
    // what its clones hold; it may complete the record. An error leaves the record running, for the next
    // sweep to try again, with the follow-ups it filed recorded all the same.
    std::function<Status(RunRecord&, const std::vector<UnsavedWork>&)> settle;
    // Files the follow-ups of a finished run that the flag says are owed, adding their ids to the record;
    // an error keeps the flag for the next sweep. Empty: the flag is left alone.
    std::function<Status(RunRecord&)> follow_ups;
    // Completes what a finished run's outcome flag says its driver did not live to do (the task's memory,
    // its new status, the follow-ups), adding what it filed to the record; an error keeps the flag (and
    // holds back the ledger line) for the next sweep. Empty: the flag is left alone.
    std::function<Status(RunRecord&)> outcome;
    // What the sweep could not write, one line each (when given); the next sweep completes it.
    std::vector<std::string>* problems = nullptr;
};

// A clone that stripping left in place, and why.
struct KeptClone {
    fs::path clone;
    std::string reason;
    bool unchecked = false;  // it could not be looked into
};

// The shape of a run id: exactly 16 characters of 0-9 and a-f.
bool is_run_id_text(std::string_view text);

// Every readable record under the runs directory (entries named like a run id), newest first by
// `created_at` (ties in listing order), at most `limit`. Never fails: unreadable entries are passed over.
std::vector<RunRecord> list_run_records(const fs::path& runs_dir, std::size_t limit = kNoLimit);

// The pid is alive (workspace::pid_alive: never pid 0, a pid above 2147483647 or our own) and it is the
// same process by process::same_start's rule (the start marks when both sides have one: a wall-clock step
// leaves marks alone; else the start texts); a process whose start cannot be compared counts as the same.
bool same_process_alive(std::uint32_t pid, const std::optional<std::string>& started,
                        const std::optional<std::string>& mark = std::nullopt);

// The pid is beyond doubt the process recorded, so that it may be signalled: a start text was recorded,
// the pid is alive, and its start mark (when both sides have one) or else its start text is the recorded
// one.
bool is_recorded_process(std::uint32_t pid, const std::optional<std::string>& started,
                         const std::optional<std::string>& mark);

// The record is running and its driving process is still the one that started it.
bool is_run_live(const RunRecord& record);

// Fails every running record whose driving process is gone (after killing its assistant's and its gate's
// process groups when each is still the very process recorded) and gives the ids rewritten, in listing order.
// Commits that only the run's own clone holds are counted into the record. With a reports directory,
// each rewritten run gets its ledger line, and a finished run whose driver died before writing its line
// (the pending flag is still there) gets it now; a run never gets a second line. Each run is settled
// under one exclusive lock of the home (locks/.runs.lock) and read again inside it, so sweeps running at
// once reap each run once. Never fails: what could not be written goes to `problems`.
std::vector<std::string> sweep_stale_runs(const fs::path& runs_dir, const SweepOptions& options = {});

// Strips every finished run but the newest `keep` down to run.json, log.txt and transcript.jsonl; gives the
// number of run directories from which something was removed. A run whose clone the probe finds unsaved
// work in (or cannot look into) is left whole; its clones are added to `kept` (when given) with the
// reason. Without a probe, the record's word that its commits reached no branch outside its clone keeps
// it instead. Run directories that a start left without a record are removed first, as
// remove_abandoned_run_dirs does. Never fails.
std::size_t strip_finished_runs(const fs::path& runs_dir, std::size_t keep,
                                const UnsavedWorkProbe& unsaved = {}, std::vector<KeptClone>* kept = nullptr);

// Removes each directory named like a run id that holds no record and nothing but what a start that
// died before writing its first record left: nothing at all (once it has stood unchanged for an hour),
// or only temporary files of that write (run.json.tmp.<pid>.<n>) whose writer is gone or which have stood
// untouched for an hour. Gives the names removed. Never fails.
std::vector<std::string> remove_abandoned_run_dirs(const fs::path& runs_dir);

// The given id when it has a run id's shape ("not a run id" otherwise); without one, the newest run's id
// ("no runs yet" when there is none).
Result<std::string> resolve_run_id(const fs::path& runs_dir, const std::optional<std::string>& id);

}  // namespace velto::records
