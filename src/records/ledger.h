#pragma once
// The per-repository ledger of finished runs and planning sessions: reports/<repo>.jsonl, one compact JSON
// line each, only ever appended.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/run_record.h"

namespace velto::records {

namespace fs = std::filesystem;

// The models a run used, in turn order, a model repeated by the next turn listed once; the record's own
// model when no turn names one; empty when neither does.
std::vector<std::string> run_models(const RunRecord& record);

// The record's ledger line as compact JSON (no line feed).
std::string render_ledger_line(const RunRecord& record);

// Appends the record's line and a line feed to <reports dir>/<repo>.jsonl, creating the directory and the
// file when missing. Errors are the system's, without context; a repository name that is not usable
// (see workspace::is_usable_repo_name) is refused.
Status append_run_ledger(const fs::path& reports_dir, const RunRecord& record);

// Whether <reports dir>/<repo>.jsonl already holds a whole line for the record's run: a line ended by its
// line feed that parses as an object whose `id` member is the run's; false when the file cannot be read.
bool ledger_has_run(const fs::path& reports_dir, const RunRecord& record);

}  // namespace velto::records
