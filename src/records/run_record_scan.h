#pragma once
// A direct reader of run.json: walks the text once and fills the record as it goes, without building a
// JSON document. It takes the shape the program writes — one object, every member a known field named
// once, values of the field's own type, strings without \u escapes — and declines anything else, which
// the document reader then reads (or refuses) with its own messages.

#include <optional>
#include <string_view>

#include "records/run_record.h"

namespace velto::records {

// Fills `record`, which must hold a default record, from the text; false when the text is not of the
// shape above, the record then holding whatever had been read.
[[nodiscard]] bool scan_run_record(std::string_view text, RunRecord& record);

// The record the text holds, or none when the text is not of the shape above.
std::optional<RunRecord> scan_run_record(std::string_view text);

}  // namespace velto::records
