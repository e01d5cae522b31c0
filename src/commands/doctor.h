#pragma once
// `velto doctor`: inspects every registered repository for set-ups that make unattended runs fail or go
// wrong without saying so, and says how to fix each. It changes nothing.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/runner.h"
#include "git/version.h"
#include "workspace/operator.h"
#include "workspace/registry.h"

namespace velto::commands {

Status doctor_command(const workspace::Workspace& workspace, const git::GitEnv& git_env = {});

// The findings about velto's own set-up, before any repository: git missing from PATH (git_version's
// failure), or too old for what needs a newer one (naming its version and what it cannot do), and a home
// that other users can read (with the command that makes it private).
std::vector<std::string> home_findings(const std::filesystem::path& home,
                                       const Result<std::optional<git::GitVersion>>& git);

// The findings for one repository, in the order the checks run; empty when it is set up right. `config`
// is null when operator.toml does not load.
std::vector<std::string> doctor_findings(const workspace::Workspace& workspace, std::string_view name,
                                         const std::filesystem::path& checkout,
                                         const workspace::Operator* config, const git::GitEnv& git_env = {});

// A path dependency whose target has no manifest.
struct BrokenPathDep {
    std::string manifest;            // the repository-relative path of the Cargo.toml declaring it
    std::string dep;                 // the `path` value as written
    std::filesystem::path resolved;  // the target directory in the checkout
    auto operator<=>(const BrokenPathDep&) const = default;
};

// The last path component of each configured sibling ("~/" expanded), when it is text.
std::set<std::string> sibling_dir_names(const std::vector<std::string>& siblings);

// The names without the repository's own, the checkout directory's own and the configured siblings'.
void uncovered_dep_names(std::vector<std::string>& names, std::string_view repo,
                         const std::filesystem::path& checkout, const std::set<std::string>& sibling_names);

// "--sibling '~/halvorix/{}'" (shell-quoted) for each configured sibling's directory name, then for each
// uncovered name.
std::vector<std::string> sibling_flag_suggestions(const std::set<std::string>& sibling_names,
                                                  const std::vector<std::string>& uncovered);

// The features behind `#[cfg(feature = …)]` modules that hold tests, where the feature is not on by
// default in the module's crate. `sources` are (path, text) of the committed .rs files, `manifests`
// (path, text) of the committed Cargo.toml files.
std::vector<std::string> feature_gated_test_features(
    const std::vector<std::pair<std::string, std::string>>& sources,
    const std::vector<std::pair<std::string, std::string>>& manifests);

}  // namespace velto::commands
