/*
 * Builds the sealed view of a run's clone that velto's own git goes through, and routes git calls
 * through it. Until set-up stores the seal there is no view: the clone counts as refused, and each
 * call fails before git starts.
 */
#include "run/context.h"

#include <fmt/format.h>

namespace velto::run {

std::optional<SealedClone> sealed_clone(const RunContext& context) {
    if (!context.clone_seal) return std::nullopt;
    // The warning sink captures a copy of run_dir, not the context.
    return SealedClone{
        context.clone_dir,
        *context.clone_seal,
        context.git_env,
        kCloneGitDeadline,
        context.clone_quiet,
        [run_dir = context.run_dir](const std::string& line) { records::append_run_warning(run_dir, line); }};
}

std::optional<CloneFault> clone_refusal(const RunContext& context) {
    auto clone = sealed_clone(context);
    // A missing seal is reported as a fault of .git, so callers handle it like a clone that fails
    // its check.
    if (!clone) return CloneFault{".git", "not set up for the run yet"};
    return check_sealed_clone(*clone);
}

namespace {

Result<SealedClone> clone_of(const RunContext& context) {
    auto clone = sealed_clone(context);
    if (!clone) return fail("the clone {} was never set up", context.clone_dir.string());
    return std::move(*clone);
}

}  // namespace

Result<std::string> run_clone_git(const RunContext& context, const std::vector<std::string>& args) {
    return clone_git(TRY(clone_of(context)), args);
}

Result<process::Output> run_clone_git_output(const RunContext& context,
                                             const std::vector<std::string>& args) {
    return clone_git_output(TRY(clone_of(context)), args);
}

}  // namespace velto::run
