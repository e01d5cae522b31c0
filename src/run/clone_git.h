#pragma once
// velto's own git in a run's clone. From the first turn on, the clone's .git is the model's to write: a
// program it runs can add settings, include files, hooks, a work tree elsewhere, an fsmonitor, attribute
// filters or alternates there. None of that may change what velto's own git does in the clone (the sweep,
// the counts, the pushes) or run anything as the user. So velto keeps what it wrote there at set-up (the
// clone's config and info/exclude) and, before each of its own git calls, puts both back, removes the
// alternates it never wrote, names the repository and its work tree itself, and runs git with hooks
// pointed at nothing. What the user's own global and system settings say still holds.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "git/runner.h"

namespace velto::run {

struct RunContext;

// What velto wrote into the clone's .git at set-up, as it stood then.
struct CloneSeal {
    std::string config;   // .git/config
    std::string exclude;  // .git/info/exclude
};

// Reads the seal of a clone that set-up has just finished.
Result<CloneSeal> read_clone_seal(const std::filesystem::path& clone);

// Puts the seal back into the clone and removes what velto never writes there that git would follow
// (alternates). Fails when the clone's .git is no longer a directory of its own.
Status reseal_clone(const std::filesystem::path& clone, const CloneSeal& seal);

// Keeps the seal of the clone named `name` in the run's directory, beside it, for whoever looks into the
// clone after the run's process is gone ("writing {}" on failure).
Status save_clone_seal(const std::filesystem::path& run_dir, const std::string& name, const CloneSeal& seal);

// Puts back the seal kept beside a clone of a run's directory; nothing for a clone without one.
Status reseal_kept_clone(const std::filesystem::path& clone);

// The child that runs git in the sealed clone: the repository, its common directory and work tree named
// by the clone's path, hooks and fsmonitor off, replace refs and grafts ignored.
process::Command sealed_git_command(const std::filesystem::path& clone, const std::vector<std::string>& args,
                                    const git::GitEnv& env);

// Reseals the clone, then runs git there as run_git does (same errors, "git {subcommand} failed: {}").
Result<std::string> run_clone_git(const std::filesystem::path& clone, const CloneSeal& seal,
                                  const std::vector<std::string>& args, const git::GitEnv& env);

// Runs git in the clone as run_clone_git does, without putting the seal back first.
Result<std::string> run_sealed_git(const std::filesystem::path& clone, const std::vector<std::string>& args,
                                   const git::GitEnv& env);

// The same for the run's own clone. A run whose clone has no seal yet (set-up did not finish) runs nothing.
Result<std::string> run_clone_git(const RunContext& context, const std::vector<std::string>& args);

// The same, handing back both output streams whatever git's exit status.
Result<process::Output> run_clone_git_output(const RunContext& context, const std::vector<std::string>& args);

}  // namespace velto::run
