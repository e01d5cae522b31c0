#include "run/work_clone.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "git/default_branch.h"
#include "git/forge.h"
#include "git/ref_files.h"
#include "git/runner.h"
#include "git/sync.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "run/assistant_settings.h"
#include "run/clone_git.h"
#include "run/context.h"
#include "run/guard_install.h"
#include "run/guard_interpreter.h"
#include "run/run_folder.h"
#include "run/settle.h"
#include "workspace/layout.h"
#include "workspace/registry.h"

namespace velto::run {

namespace fs = std::filesystem;

namespace {

// The directory name of a sibling entry: its last component, a trailing "/" ignored; none when there
// is no usable one ("/", empty, "." or "..").
std::optional<std::string> sibling_name(const std::string& expanded) {
    std::string_view path = expanded;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

// `git clone --local` hard-links the object files and fails, without falling back, when the source's
// objects sit on another file system than the clone. True when both are known to share one device.
bool can_hard_link(const fs::path& source, const fs::path& target_dir) {
    struct stat into {};
    if (::stat(target_dir.c_str(), &into) != 0) return true;
    struct stat from {};
    if (::stat((source / ".git" / "objects").c_str(), &from) != 0 &&
        ::stat((source / "objects").c_str(), &from) != 0 && ::stat(source.c_str(), &from) != 0)
        return true;
    return from.st_dev == into.st_dev;
}

// The directory name a sibling entry is cloned under; "sibling `{}` has no usable directory name" when
// it has none or it is not UTF-8.
Result<std::string> sibling_dir_name(const std::string& entry) {
    auto name = sibling_name(workspace::expand_tilde(entry).string());
    if (!name || !text::is_valid_utf8(*name)) return fail("sibling `{}` has no usable directory name", entry);
    return std::move(*name);
}

// Refuses, before anything is made, a run whose work clone or a sibling clone would be named like one of
// the run folder's own files, where one would take the other's place.
Status check_clone_names(const RunContext& context) {
    const std::string clone = context.clone_dir.filename().string();
    if (is_run_folder_name(clone))
        return fail(
            "the repository `{}` cannot be cloned into its run's folder: `{}` is the name of one of "
            "the run's own files there — register the checkout under another name",
            context.repo, clone);
    for (const auto& entry : context.settings.siblings) {
        std::string name = TRY(sibling_dir_name(entry));
        if (is_run_folder_name(name))
            return fail(
                "sibling `{}` cannot be cloned into the run's folder: `{}` is the name of one of the "
                "run's own files there — give the sibling's checkout another directory name",
                entry, name);
    }
    return {};
}

}  // namespace

std::vector<std::string> run_trailers(std::string_view run_id, std::string_view task_id) {
    std::vector<std::string> trailers{fmt::format("Velto-Run: {}", run_id)};
    if (!task_id.empty()) trailers.push_back(fmt::format("Velto-Task: {}", task_id));
    return trailers;
}

std::string commit_msg_hook_script(std::string_view run_id, std::string_view task_id) {
    std::string line = "exec git interpret-trailers --in-place --if-exists addIfDifferent";
    for (const std::string& trailer : run_trailers(run_id, task_id))
        line += " --trailer " + text::shell_quote(trailer);
    line += " \"$1\"\n";
    return "#!/bin/sh\n# written by velto for this run only\n" + line;
}

namespace {

Status record_commit(const fs::path& run_dir, std::string_view name, std::string_view commit) {
    const fs::path path = run_dir / std::string(name);
    TRY_CTX(files::write_file_atomic(path, fmt::format("{}\n", commit)),
            fmt::format("writing {}", path.string()));
    return {};
}

std::optional<std::string> recorded_commit(const fs::path& run_dir, std::string_view name) {
    auto text = files::read_file(records::own_run_file(run_dir, name));
    if (!text) return std::nullopt;
    std::string commit(text::trim(*text));
    if (commit.empty() || commit.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return commit;
}

}  // namespace

Status record_run_base(const fs::path& run_dir, std::string_view base) {
    return record_commit(run_dir, kRunBaseFile, base);
}

std::optional<std::string> recorded_run_base(const fs::path& run_dir) {
    return recorded_commit(run_dir, kRunBaseFile);
}

namespace {

// Brings the checkout's default branch up to date from the sync remote, when one is set; a failure is only
// a line of the run's log.
void sync_checkout(const RunContext& context, const fs::path& checkout) {
    const auto& url = context.settings.sync_remote;
    if (!url) return;
    const auto& known = context.settings.checkout_config;
    auto synced = known ? git::sync_default_branch(checkout, *url, *known, context.git_env)
                        : git::sync_default_branch(checkout, *url, context.git_env);
    if (synced)
        records::append_run_log(context.run_dir, fmt::format("sync: {}", git::branch_status_line(*synced)));
    else
        records::append_run_log(context.run_dir,
                                fmt::format("remote sync failed, using the local base: {}",
                                            git::hide_url_credentials(synced.error().render(), *url)));
}

// The guard's interpreter resolved and its program compiled beside the clone: once per velto home and
// interpreter, and when there is nothing to reuse (an interpreter's start and a compile of the whole
// program) that takes as long as the clone. The thread is joined before the result is read, and on any
// early return.
struct GuardPreparation {
    Result<PreparedGuard> prepared = fail("the guard was not prepared");
    std::jthread thread;  // declared last: joined before `prepared` goes

    explicit GuardPreparation(fs::path home)
        : thread([this, home = std::move(home)] {
              try {
                  prepared = prepare_guard(home, guard_program());
              } catch (const std::exception& e) {
                  prepared = fail("preparing the guard: {}", e.what());
              }
          }) {}

    Result<PreparedGuard> take() {
        thread.join();
        return std::move(prepared);
    }
};

// `git clone --local` into the run's folder, copying the object files where they cannot be hard-linked
// (said once in the run's log).
struct LocalCloner {
    const fs::path& run_dir;
    const git::GitEnv& env;
    bool said_no_links = false;

    Result<std::string> clone(const fs::path& source, std::initializer_list<std::string> rest) {
        std::vector<std::string> args{"clone", "--local"};
        if (!can_hard_link(source, run_dir)) {
            if (!said_no_links)
                records::append_run_log(run_dir,
                                        fmt::format("{} is on another file system than {}: cloning without "
                                                    "hard links",
                                                    run_dir.string(), source.string()));
            said_no_links = true;
            args.push_back("--no-hardlinks");
        }
        args.insert(args.end(), rest);
        return git::run_git(run_dir, args, env);
    }
};

// Clones the checkout into the run's clone, without checking anything out.
Status clone_checkout(RunContext& context, LocalCloner& cloner, const fs::path& checkout) {
    records::append_run_log(context.run_dir, fmt::format("cloning {}", context.repo));
    std::string checkout_text = files::absolute_or_same(checkout).string();
    if (!text::is_valid_utf8(checkout_text)) return fail("non-utf8 repository path");
    context.checkout_dir = checkout_text;
    std::string clone_text = files::absolute_or_same(context.clone_dir).string();
    if (!text::is_valid_utf8(clone_text)) return fail("non-utf8 run directory path");
    // The committer of the run's commits is set in the clone as it is made. The clone lives for one run, so
    // git's housekeeping after each commit in it (`git maintenance run --auto`) would be work for nothing.
    TRY_CTX(cloner.clone(checkout_text,
                         {"--no-checkout", "-q", "-c", fmt::format("user.name={}", kRunCommitterName), "-c",
                          fmt::format("user.email={}", kRunCommitterEmail), "-c", "maintenance.auto=false",
                          "--", checkout_text, clone_text}),
            "cloning the repository");
    return {};
}

// Clones each sibling beside the run's clone, with its seal.
Status clone_siblings(const RunContext& context, LocalCloner& cloner) {
    const fs::path& run_dir = context.run_dir;
    for (const auto& entry : context.settings.siblings) {
        std::string expanded = workspace::expand_tilde(entry).string();
        auto name = TRY(sibling_dir_name(entry));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(run_dir / name, ec))) {
            // The run's clone or an earlier sibling has the name: the one there stays, this one is not made.
            records::append_run_warning(
                run_dir, fmt::format("sibling `{}` is not cloned: `{}` is taken in the run's folder by {}",
                                     entry, name,
                                     name == context.clone_dir.filename().string() ? "the run's clone"
                                                                                   : "an earlier sibling"));
            continue;
        }
        std::string source = files::absolute_or_same(expanded).string();
        if (!text::is_valid_utf8(source)) return fail("non-utf8 sibling path");
        TRY_CTX(cloner.clone(source, {"-q", "--", source, name}), fmt::format("cloning sibling {}", entry));
        TRY(save_clone_seal(run_dir, name, TRY(read_clone_seal(run_dir / name))));
        records::append_run_log(run_dir, fmt::format("cloned sibling {}", name));
    }
    return {};
}

// Makes the run's branch in the clone from the default branch, with the commit-msg hook that adds the
// run's trailers, and records the commit it starts from as the run's base.
Status branch_clone(RunContext& context, const fs::path& checkout, const std::string& default_branch) {
    const fs::path& clone = context.clone_dir;
    const git::GitEnv& env = context.git_env;
    TRY(files::write_executable_file(clone / ".git" / "hooks" / "commit-msg",
                                     commit_msg_hook_script(context.record.id, context.record.task)));

    std::string start = fmt::format("refs/remotes/origin/{}", default_branch);
    if (auto branched = git::run_git(clone, {"checkout", "-q", "-B", context.record.branch, start}, env);
        !branched) {
        // A clone of a repository without a commit has nothing to branch from: say that, not only git's line.
        if (git::surely_no_commits(clone)) return fail("{}", no_commits_yet(checkout));
        return std::unexpected(
            std::move(branched.error())
                .context(fmt::format("branching {} from {}", context.record.branch, start)));
    }

    // The branch just made is a file of its own in the fresh clone; git is asked only when it is not.
    if (auto head = git::head_commit_from_files(clone)) {
        context.base = std::move(*head);
    } else {
        std::string named = TRY(git::run_git(clone, {"rev-parse", "HEAD"}, env));
        context.base = std::string(text::trim(named));
    }
    return record_run_base(context.run_dir, *context.base);
}

// Records the lease of the run's push: the checkout's run branch as the clone was made from it, what the
// push may replace there. Read now, before the model can move the clone's remote-tracking ref with a fetch.
Status record_lease(RunContext& context) {
    const fs::path& clone = context.clone_dir;
    const std::string tracking = fmt::format("refs/remotes/origin/{}", context.record.branch);
    if (auto known = git::ref_object_from_files(clone, tracking)) {
        context.lease = *known;
    } else {
        std::string listed =
            TRY(git::run_git(clone, {"for-each-ref", "--format=%(objectname)", tracking}, context.git_env));
        context.lease = std::string(text::trim(listed));
    }
    return record_commit(context.run_dir, kRunLeaseFile, context.lease);
}

// Installs the run's guard in the run's folder and the assistant's settings that register it in the clone,
// keeping the settings out of the model's commits.
Status install_run_guard(const RunContext& context, const PreparedGuard& guard, const fs::path& guard_dir,
                         const std::string& default_branch, const std::vector<std::string>& roots) {
    const fs::path& clone = context.clone_dir;
    TRY(install_guard(guard_dir, guard, {default_branch, context.record.branch, roots}));
    TRY(files::create_dirs(clone / ".claude"));
    const fs::path script = guard_dir / kGuardScriptName;
    TRY(files::write_file(
        clone / ".claude" / "settings.local.json",
        guard_settings_json(guard_hook_command(guard.interpreter.path, script.string()),
                            context.settings.sandbox, roots,
                            other_store(context.workspace->home, workspace::expand_tilde("~/.velto")))));
    TRY(files::append_file(clone / ".git" / "info" / "exclude", kExcludeEntry));
    return {};
}

// From here on the clone's .git is the model's to write: velto's own git there reads what stands now.
Status seal_clone(RunContext& context) {
    context.clone_seal = TRY(read_clone_seal(context.clone_dir));
    return save_clone_seal(context.run_dir, context.clone_dir.filename().string(), *context.clone_seal);
}

}  // namespace

Status prepare_work_clone(RunContext& context) {
    fs::path checkout = TRY(workspace::repo_checkout_path(*context.workspace, context.repo));
    TRY(check_clone_names(context));
    sync_checkout(context, checkout);
    const auto& config = context.settings.checkout_config;
    const std::string default_branch =
        git::default_branch(checkout, context.git_env, config ? config->branch_settings : std::nullopt);

    const auto roots = workspace::collect_protected_roots(context.workspace->registry);
    GuardPreparation guard(files::absolute_or_same(context.workspace->home));
    LocalCloner cloner{context.run_dir, context.git_env};
    TRY(clone_checkout(context, cloner, checkout));
    TRY(clone_siblings(context, cloner));
    TRY(branch_clone(context, checkout, default_branch));
    TRY(record_lease(context));
    const PreparedGuard prepared = TRY(guard.take());
    TRY(install_run_guard(context, prepared, files::absolute_or_same(context.run_dir), default_branch,
                          roots));
    return seal_clone(context);
}

}  // namespace velto::run
