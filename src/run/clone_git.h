#pragma once
// velto's own git in a run's clone, and every read velto makes of the clone's .git. From the first turn on,
// the clone's .git is the model's to write: a program it runs can add settings, include files, hooks, a work
// tree elsewhere, an fsmonitor, attribute filters, links, FIFOs, a `commondir` naming another repository or
// alternates there. None of that may change what velto's own git does in the clone (the sweep, the counts,
// the pushes), write anywhere else, or run anything as the user.
//
// So before its own git calls there velto reads the clone's .git as a whole without following a link and
// runs nothing when it is not as set-up made it (check_clone); then it keeps the model's own config and
// info/exclude aside (as files in the run folder, so that a kill meanwhile loses neither: the sweep puts them
// back), puts what it wrote at set-up in their place, runs git with the repository named by the clone's
// path, hooks and fsmonitor off, nested repositories left alone, a deadline, and every setting given as `-c`
// (never through the environment, which the user's shell may have filled), and afterwards puts the model's
// files back, so its next turn finds its own settings. What the user's own global and system settings say
// still holds.
//
// The check is made again before each call, unless the clone is quiet (CloneQuiet): every process of the
// run was found ended, and since then this program has started nothing but its own git in the clone, which
// writes only plain files and directories there. A check made while the clone is quiet holds until
// something else starts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "git/runner.h"

namespace velto::run {

// What velto wrote into the clone's .git at set-up, as it stood then.
struct CloneSeal {
    std::string config;                     // .git/config
    std::string exclude;                    // .git/info/exclude
    std::optional<std::string> alternates;  // .git/objects/info/alternates; none: the clone had none
};

// What the check of a clone found that makes velto run no git there: the entry, a path relative to the
// clone (".git/refs"), and what it is ("a symbolic link", "a FIFO", "a commondir file", ...).
struct CloneFault {
    std::string entry;
    std::string found;
};

// "<clone>/<entry> is <found>".
std::string describe_clone_fault(const std::filesystem::path& clone, const CloneFault& fault);

// Reads the clone's .git as a whole, following no link and opening nothing that could block: a real
// directory whose every entry, at any depth, is a plain file or a directory; no `commondir` or `gitdir`
// file; `config` and `info/exclude` (which velto sets its own in place of around its git) missing or plain
// files within the bound of a read (files::plain_file_limit); `objects/info/alternates` exactly as the seal
// has it and no `objects/info/http-alternates`. The first thing that is not so, or none.
std::optional<CloneFault> check_clone(const std::filesystem::path& clone, const CloneSeal& seal);

// The model's own config or exclude (`part`: "config", "exclude"), set aside in the run folder beside the
// clone while velto's seal stands in its place: `.model-<clone>.<part>`.
std::filesystem::path set_aside_path(const std::filesystem::path& clone, std::string_view part);

// Reads the seal of a clone that set-up has just finished.
Result<CloneSeal> read_clone_seal(const std::filesystem::path& clone);

// Keeps the seal of the clone named `name` in the run's directory, beside it, for whoever looks into the
// clone after the run's process is gone ("writing {}" on failure).
Status save_clone_seal(const std::filesystem::path& run_dir, const std::string& name, const CloneSeal& seal);

// The seal kept beside a clone of a run's directory; none for a clone without one.
Result<std::optional<CloneSeal>> kept_clone_seal(const std::filesystem::path& clone);

// How long one of velto's git calls in a clone may take before it is ended with its process group.
inline constexpr std::chrono::seconds kCloneGitDeadline{300};

// What a run knows of its clone between velto's own git calls there, as counts of the children this
// program has started (process::children_started).
struct CloneQuiet {
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    // Every process of the run was found ended at this count, and nothing else has started since that
    // is not velto's own git in the clone.
    std::atomic<std::uint64_t> since{kNever};
    // The clone passed its check at this count, while it was quiet.
    std::atomic<std::uint64_t> checked{kNever};
    // Set once something of the run may still be alive, or velto could not tell: why. From then on the
    // clone fails every check, whatever its .git holds.
    std::atomic<bool> alive{false};
    std::mutex mutex;  // guards `why`
    std::string why;
};

// Notes that something of the run may still be alive, or that velto cannot tell: the clone fails every
// check from now on, as "<clone> is not known to be free of the run's processes: <why>". The first reason
// stays.
void note_run_alive(CloneQuiet& quiet, const std::string& why);

// Notes that every process of the run was found ended, and nothing was started, while the count of
// started children stood at `count`: the clone is quiet from there.
void note_run_ended(CloneQuiet& quiet, std::uint64_t count);

// After one git call of velto's own, started when the count stood at `before`: in the clone (sealed), or
// outside it, where it reads or writes nothing of the clone. When that git is all that started since, what
// was quiet stays so, and a check made then still holds.
void carry_quiet(CloneQuiet& quiet, std::uint64_t before);

// A clone velto runs its own git in: its path, the seal set-up left, how git children are started, and
// what the run knows of it between calls (none: it is checked before each).
struct SealedClone {
    std::filesystem::path dir;
    CloneSeal seal;
    git::GitEnv env;
    std::chrono::milliseconds deadline = kCloneGitDeadline;
    std::shared_ptr<CloneQuiet> quiet{};
    // Where a put-back of the model's own files that failed is said (the run's log); empty: the program's
    // log.
    std::function<void(const std::string&)> report{};
};

// The clone's check, unless it passed one while quiet and nothing has started since: the fault found, or
// none.
std::optional<CloneFault> check_sealed_clone(const SealedClone& clone);

// What a git call in the clone gets besides its arguments.
struct CloneGitExtras {
    std::string input;                  // standard input (piped when not empty)
    std::vector<process::EnvEdit> env;  // more variables, after velto's own
};

// Checks the clone (check_sealed_clone), sets its seal in place where the model's files differ from it
// (those set aside first, see set_aside_path), runs git there and puts the model's own files back; both
// output streams whatever git's exit status. A clone that fails the check runs nothing: the error names the
// fault ("velto runs no git in {clone}: {fault}"). The model's files are those standing in the clone, but
// where the seal's file stands and one is set aside (velto was killed while its git ran, or could not put
// it back), the one set aside. A put-back that fails is said through `report` beside git's own result,
// which it does not change; the files stay set aside for the next call.
Result<process::Output> clone_git_output(const SealedClone& clone, const std::vector<std::string>& args,
                                         const CloneGitExtras& extras = {});

// The same, git's standard output on success; a failed exit is "git {subcommand} failed: {}", a deadline
// passed "git {subcommand} was ended after {} s".
Result<std::string> clone_git(const SealedClone& clone, const std::vector<std::string>& args);

// The command clone_git_output runs (after its checks): the repository, its common directory and work
// tree named by the clone's path; hooks, fsmonitor, replace refs, grafts and submodules off as `-c`
// settings and variables; GIT_CONFIG_COUNT, its pairs and GIT_CONFIG_PARAMETERS removed; a deadline, and a
// process group of its own, ended when velto is.
process::Command sealed_git_command(const SealedClone& clone, const std::vector<std::string>& args);

// Puts back the model's own files that velto's git set aside and did not put back (velto was killed while
// its git ran): as clone_git_output takes them, then the files set aside are removed. Nothing to do when none
// is set aside; an error when the clone fails its check or a file cannot be read or written (the files set
// aside then stay).
Status put_back_model_files(const SealedClone& clone);

// Whether the clone's HEAD was never born: it names a branch that does not exist, neither as a file of its
// own nor packed (a clone cut off before it fetched its first ref, or a branch made with --orphan and not
// committed to yet). A HEAD that does not resolve for another reason (a ref that exists but is broken) is
// not unborn. An error when git cannot tell.
Result<bool> clone_head_unborn(const SealedClone& clone);

// Reads of the checked clone's .git made without git. Each checks the clone first and answers none (or
// false) when it fails, so a caller asks git, whose call then names the fault.

// The commit HEAD names, from the files (git::head_commit_from_files).
std::optional<std::string> clone_head_from_files(const SealedClone& clone);
// The commit a plain commit made now takes as its parent (git::parent_of_next_commit).
std::optional<std::string> clone_next_parent_from_files(const SealedClone& clone);
// The commit HEAD's reflog shows made on `parent` (git::commit_made_on).
std::optional<std::string> clone_commit_made_on(const SealedClone& clone, std::string_view parent);
// What the files say the full ref name holds (git::ref_object_from_files).
std::optional<std::string> clone_ref_from_files(const SealedClone& clone, std::string_view refname);
// The text of .git/HEAD, read as a plain file.
std::optional<std::string> clone_head_text(const SealedClone& clone);
// Whether the checked clone has something at the path relative to its .git ("index", "refs/heads/x"); an
// error when the clone fails its check or the path cannot be looked at.
Result<bool> clone_has(const SealedClone& clone, const std::string& relative);

}  // namespace velto::run
