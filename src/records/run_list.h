#pragma once
// The runs directory as a whole: listing records, telling live runs from dead ones, failing runs whose
// driving process is gone and stripping finished runs down to their records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
inline constexpr std::string_view kStaleDetail = "stale: the driving process is gone (crash or reboot mid-run)";

// The shape of a run id: exactly 16 characters of 0-9 and a-f.
bool is_run_id_text(std::string_view text);

// Every readable record under the runs directory (entries named like a run id), newest first by
// `created_at` (ties in listing order), at most `limit`. Never fails: unreadable entries are passed over.
std::vector<RunRecord> list_run_records(const fs::path& runs_dir, std::size_t limit = kNoLimit);

// The pid is alive (workspace::pid_alive: never pid 0, a pid above 2147483647 or our own) and, when a start
// text was recorded and ps still gives one, it is the same text.
bool same_process_alive(std::uint32_t pid, const std::optional<std::string>& started);

// The record is running and its driving process is still the one that started it.
bool is_run_live(const RunRecord& record);

// The run's record cannot be read or its status is not "running".
bool run_finished(const fs::path& run_dir);

// Fails every running record whose driving process is gone (after ending its assistant process when that
// is still the very process recorded) and gives the ids rewritten, in listing order. Never fails.
std::vector<std::string> sweep_stale_runs(const fs::path& runs_dir);

// Strips every finished run but the newest `keep` down to run.json, log.txt and transcript.jsonl; gives the
// number of run directories from which something was removed. Never fails.
std::size_t strip_finished_runs(const fs::path& runs_dir, std::size_t keep);

// The given id when it has a run id's shape ("not a run id" otherwise); without one, the newest run's id
// ("no runs yet" when there is none).
Result<std::string> resolve_run_id(const fs::path& runs_dir, const std::optional<std::string>& id);

}  // namespace velto::records
