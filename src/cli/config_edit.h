#pragma once
// The change that `velto config <repo> [flags]` asks of one repository stanza: every key is set, cleared
// or left alone, and a flag that was not given always leaves its key alone.

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "workspace/stanza_edit.h"

namespace velto::cli {

using RepoConfigEdit = workspace::RepoConfigEdit;

// Folds the flags into an edit. Copies every value as given: nothing is trimmed, lower-cased or checked.
RepoConfigEdit apply_config_flags(const ConfigArgs& args);

}  // namespace velto::cli
