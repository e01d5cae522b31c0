#pragma once
// The run folder's own names: the files a run (and `velto cancel`) writes into runs/<id>/ beside the run's
// clones. A clone given one of these names would take the place of the file, or the file its place, so
// no clone of a run may be named like one of them. Whoever adds a file to the run folder adds it here.
// Those users do not know by name begin with a dot, which no repository name does; a repository named like
// one of the others (`cancel`, `run.json`, ...) is refused where it is registered.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "records/run_list.h"
#include "records/run_log.h"
#include "records/run_record.h"

namespace velto::run {

// The cancel request `velto cancel` leaves for the run to find before its next turn.
inline constexpr std::string_view kRunCancelFile = "cancel";

// The file in a run's directory that names the commit its run branch was built from, so that what the run
// committed of its own can still be told once its driver is gone.
inline constexpr std::string_view kRunBaseFile = ".base";

// The file in a run's directory that names the commit the checkout's run branch held when set-up made the
// clone (an empty line: it had no such branch): the lease of the run's push, whatever the model later does
// to the clone's remote-tracking refs.
inline constexpr std::string_view kRunLeaseFile = ".lease";

// The guard script's file name, written into the run directory: what the hook runs.
inline constexpr std::string_view kGuardScriptName = "velto-deny.py";

// The files of the run folder named exactly.
inline constexpr std::array<std::string_view, 10> kRunFolderFiles = {
    records::kRunRecordFile,
    records::kRunLogFile,
    records::kTranscriptFile,
    kRunCancelFile,
    kRunBaseFile,
    kRunLeaseFile,
    kGuardScriptName,
    records::kLedgerPendingFile,
    records::kFollowUpsPendingFile,
    records::kOutcomePendingFile,
};

// The seal kept beside each clone: `.seal-<clone>.config`, `.exclude` and, where set-up left one,
// `.alternates`.
inline constexpr std::string_view kSealPrefix = ".seal-";
inline constexpr std::array<std::string_view, 3> kSealSuffixes = {".config", ".exclude", ".alternates"};

// The model's own config and exclude of a clone, set aside while velto's git runs there (and left for the
// sweep when velto is killed meanwhile): `.model-<clone>.config` and `.model-<clone>.exclude`.
inline constexpr std::string_view kModelFilesPrefix = ".model-";

// True when a file of the run folder has, or may have, this name: one of kRunFolderFiles, a seal, or a
// temporary file that replaces one of them (`run.json.tmp.…`, `.<file>.tmp.…`). Letter case is not told
// apart: the folder may lie on a file system that does not tell it apart either.
bool is_run_folder_name(std::string_view name);

// Why no repository can be named `repo`: "every run's folder holds a file of its own named `{}`, where the
// run's clone of the repository would go"; none when one can be.
std::optional<std::string> run_folder_clash(std::string_view repo);

}  // namespace velto::run
