#pragma once
// What happens to a passed run's branch: landed on the default branch by the merge policy, or offered for
// review as a GitHub pull request (gh) or a GitLab merge request (glab). Both only log and fill the record;
// neither fails the run.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "git/forge.h"
#include "run/context.h"

namespace velto::run {

// Merges the run branch into the default branch of the checkout. True when it was merged now or the default
// branch already held it.
[[nodiscard]] bool auto_merge_run(RunContext& context);

// Opens a pull or merge request for the run branch on the push remote. `program` replaces "gh" or "glab"
// when it is not empty (tests).
void open_review_request(RunContext& context, std::string_view program = "");

// Runs `gh pr create` or `glab mr create` with the body on standard input. The request's URL when the tool
// printed one.
Result<std::optional<std::string>> run_review_cli(git::ForgeKind forge, std::string_view url,
                                                  std::string_view head, std::string_view base,
                                                  std::string_view title, std::string_view body,
                                                  std::string_view program = "");

// The "owner/repo" of the URL, or "no owner/repo could be read out of `{}`".
Result<std::string> require_repo_slug(const std::optional<std::string>& slug, std::string_view url);

}  // namespace velto::run
