#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "git/forge.h"
#include "git/ref_files.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "run/assistant_settings.h"
#include "run/clone_git.h"
#include "run/commit_count.h"
#include "run/context.h"
#include "run/guard_install.h"
#include "run/guard_interpreter.h"
#include "run/push.h"
#include "run/run_folder.h"
#include "run/work_clone.h"
#include "support/checkout_home.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::run {
namespace {

namespace fs = std::filesystem;
using velto::testing::read_text;
using velto::testing::write_text;

constexpr const char* kRunId = "0123456789abcdef";

// A checkout "app" with its bare remote, a sibling checkout "lib", a home whose registry names the
// checkout, and a run context ready for preparation.
struct RunWorkClone : ::testing::Test, velto::testing::CheckoutHome {
    fs::path sibling;
    RunContext context;

    void SetUp() override {
        sibling = sandbox.make_checkout("lib");

        context.settings = default_run_settings();
        context.repo = "app";
        context.record.id = kRunId;
        context.record.branch = "velto";
        context.record.task = "0042";
        context.run_dir = ws.home / "runs" / kRunId;
        context.clone_dir = context.run_dir / "app";
        context.workspace = &ws;
        context.git_env.edits = sandbox.env;
        context.git_env.sleep = [](std::chrono::seconds) {};  // retries of the sync's fetch do not wait
        fs::create_directories(context.run_dir);
    }

    std::string log_text() const {
        std::error_code ec;
        if (!fs::exists(context.run_dir / "log.txt", ec)) return "";
        return read_text(context.run_dir / "log.txt");
    }
    std::string clone_git(const std::vector<std::string>& args) const {
        return sandbox.git(context.clone_dir, args);
    }
    std::string trimmed(const std::string& s) const { return std::string(text::trim(s)); }
};

TEST(RunWorkCloneHook, ScriptText) {
    EXPECT_EQ(
        commit_msg_hook_script("0123456789abcdef", "0042"),
        "#!/bin/sh\n# written by velto for this run only\nexec git interpret-trailers --in-place --if-exists "
        "addIfDifferent --trailer 'Velto-Run: 0123456789abcdef' --trailer 'Velto-Task: 0042' \"$1\"\n");
    EXPECT_EQ(
        commit_msg_hook_script("0123456789abcdef", ""),
        "#!/bin/sh\n# written by velto for this run only\nexec git interpret-trailers --in-place --if-exists "
        "addIfDifferent --trailer 'Velto-Run: 0123456789abcdef' \"$1\"\n");
    EXPECT_NE(commit_msg_hook_script("it's", "o'k")
                  .find("--trailer 'Velto-Run: it'\\''s' --trailer 'Velto-Task: o'\\''k'"),
              std::string::npos);
}

// With the sandbox on, the store in use is denied where it is, beside the fixed texts that name the usual
// one.
TEST_F(RunWorkClone, SandboxDeniesTheStoreInUse) {
    context.settings.sandbox = true;
    auto prepared = prepare_work_clone(context);
    ASSERT_TRUE(prepared) << prepared.error().render();
    auto settings = nlohmann::json::parse(read_text(context.clone_dir / ".claude" / "settings.local.json"));
    std::vector<std::string> paths;
    for (const auto& entry : settings["sandbox"]["credentials"]["files"]) paths.push_back(entry["path"]);
    const std::string store = fs::absolute(ws.home).lexically_normal().string();
    for (const char* place : {"backup.pass", "tasks", "memory", "reports"}) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), store + "/" + place), paths.end()) << place;
        EXPECT_NE(std::find(paths.begin(), paths.end(), std::string("~/.velto/") + place), paths.end())
            << place;
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "~/.gnupg"), paths.end());
}

TEST_F(RunWorkClone, PreparesTheCloneFromTheCheckout) {
    context.settings.siblings = {sibling.string() + "/", checkout.string(), sibling.string()};
    auto prepared = prepare_work_clone(context);
    ASSERT_TRUE(prepared) << prepared.error().render();

    // The run branch at the checkout's default branch, which is the base.
    EXPECT_EQ(trimmed(clone_git({"rev-parse", "--abbrev-ref", "HEAD"})), "velto");
    ASSERT_TRUE(context.base.has_value());
    EXPECT_EQ(*context.base, sandbox.rev(checkout, "main"));
    EXPECT_TRUE(fs::exists(context.clone_dir / "README.md"));
    // The settings file is hidden from git; nothing else is there.
    EXPECT_EQ(clone_git({"status", "--porcelain"}), "");
    EXPECT_TRUE(
        read_text(context.clone_dir / ".git" / "info" / "exclude").ends_with(std::string(kExcludeEntry)));

    // The hook and the guard files.
    auto hook = context.clone_dir / ".git" / "hooks" / "commit-msg";
    EXPECT_EQ(read_text(hook), commit_msg_hook_script(kRunId, "0042"));
    // Executable by their owner alone.
    EXPECT_EQ(fs::status(hook).permissions() & fs::perms::all, fs::perms(0700));
    auto script = fs::absolute(context.run_dir / "velto-deny.py");
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0700));
    // The hook runs a small loader with the run's values; the program it starts is kept, compiled, in the
    // home, for the interpreter the hook command names.
    EXPECT_TRUE(read_text(script).starts_with("#!/usr/bin/env python3\n"));
    EXPECT_LT(fs::file_size(script), 8'000u);
    EXPECT_NE(read_text(script).find("'PROTECTED_BRANCH': 'main'"), std::string::npos);
    EXPECT_NE(read_text(script).find("'RUN_BRANCH': 'velto'"), std::string::npos);
    EXPECT_NE(read_text(script).find(checkout.string()), std::string::npos);
    auto kept = prepare_guard(ws.home, guard_program());
    ASSERT_TRUE(kept) << kept.error().render();
    EXPECT_TRUE(kept->reused);
    EXPECT_EQ(read_text(context.clone_dir / ".claude" / "settings.local.json"),
              guard_settings_json(guard_hook_command(kept->interpreter.path, script.string()), false,
                                  {sandbox.dir.path().string(), checkout.string()}));
    EXPECT_FALSE(fs::exists(context.clone_dir / "velto-deny.py"));

    // The sibling once; the entry named like the clone and the repeated one skipped, each saying so.
    EXPECT_TRUE(fs::exists(context.run_dir / "lib" / "README.md"));
    std::string log = log_text();
    EXPECT_NE(log.find("sibling `" + checkout.string() +
                       "` is not cloned: `app` is taken in the run's folder by the run's clone\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sibling `" + sibling.string() +
                       "` is not cloned: `lib` is taken in the run's folder by an earlier sibling\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] cloning app\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("cloned sibling lib"), log.rfind("cloned sibling lib")) << log;
    EXPECT_NE(log.find("cloned sibling lib"), std::string::npos) << log;
    EXPECT_EQ(log.find("sync"), std::string::npos) << log;

    // Every commit carries the trailers once, also after amending; the committer is the run's.
    write_text(context.clone_dir / "work.txt", "work\n");
    clone_git({"add", "-A"});
    clone_git({"commit", "-q", "-m", "Do the work"});
    EXPECT_EQ(clone_git({"log", "-1", "--format=%B"}),
              "Do the work\n\nVelto-Run: 0123456789abcdef\nVelto-Task: 0042\n\n");
    clone_git({"commit", "-q", "--amend", "--no-edit"});
    clone_git({"commit", "-q", "--amend", "-m", clone_git({"log", "-1", "--format=%B"})});
    EXPECT_EQ(clone_git({"log", "-1", "--format=%B"}),
              "Do the work\n\nVelto-Run: 0123456789abcdef\nVelto-Task: 0042\n\n");
    EXPECT_EQ(clone_git({"log", "-1", "--format=%an <%ae>|%cn"}),
              "ornel <" + std::string(kRunCommitterEmail) + ">|ornel\n");
    // No housekeeping after each commit in a clone that lives for one run.
    EXPECT_EQ(clone_git({"config", "--local", "maintenance.auto"}), "false\n");
}

// A home on another file system than the checkouts (here a memory file system): git cannot hard-link
// the objects there, so the clone copies them, and the log says so once.
TEST_F(RunWorkClone, AHomeOnAnotherFileSystemClonesWithoutHardLinks) {
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
        ::stat(sandbox.dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    velto::testing::TempDir elsewhere("/dev/shm");
    context.run_dir = elsewhere.path() / "runs" / kRunId;
    context.clone_dir = context.run_dir / "app";
    fs::create_directories(context.run_dir);
    context.settings.siblings = {sibling.string()};

    auto prepared = prepare_work_clone(context);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().render();
    EXPECT_EQ(trimmed(clone_git({"rev-parse", "HEAD"})),
              trimmed(sandbox.git(checkout, {"rev-parse", "main"})));
    EXPECT_TRUE(fs::exists(context.run_dir / "lib" / "README.md"));
    std::string said = "is on another file system than";
    auto first = log_text().find(said);
    ASSERT_NE(first, std::string::npos) << log_text();
    EXPECT_EQ(log_text().find(said, first + 1), std::string::npos) << "said once per run:\n" << log_text();
}

TEST_F(RunWorkClone, ARunWithoutATaskGetsOnlyTheRunTrailer) {
    context.record.task = "";
    ASSERT_TRUE(prepare_work_clone(context));
    clone_git({"commit", "-q", "--allow-empty", "-m", "Swept"});
    EXPECT_EQ(clone_git({"log", "-1", "--format=%B"}), "Swept\n\nVelto-Run: 0123456789abcdef\n\n");
}

TEST_F(RunWorkClone, SyncsTheCheckoutFromItsRemoteFirst) {
    auto other = sandbox.clone(remote, "other");
    std::string upstream = sandbox.commit_file(other, "new.txt", "new\n", "upstream work");
    sandbox.git(other, {"push", "-q", "origin", "main"});
    context.settings.sync_remote = remote.string();
    ASSERT_TRUE(prepare_work_clone(context));
    EXPECT_EQ(*context.base, upstream);
    EXPECT_TRUE(fs::exists(context.clone_dir / "new.txt"));
    EXPECT_NE(log_text().find("] sync: "), std::string::npos) << log_text();
}

TEST_F(RunWorkClone, AFailedSyncIsOnlyALogLine) {
    context.settings.sync_remote = sandbox.path("missing.git").string();
    ASSERT_TRUE(prepare_work_clone(context));
    EXPECT_EQ(*context.base, sandbox.rev(checkout, "main"));
    EXPECT_NE(log_text().find("] remote sync failed, using the local base: fetching main from "),
              std::string::npos)
        << log_text();
}

TEST_F(RunWorkClone, FailuresEndPreparation) {
    context.settings.siblings = {"/"};
    auto bad_sibling = prepare_work_clone(context);
    ASSERT_FALSE(bad_sibling);
    EXPECT_EQ(bad_sibling.error().render(), "sibling `/` has no usable directory name");

    RunContext unknown = context;
    unknown.repo = "ghost";
    auto missing = prepare_work_clone(unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "no such repository `ghost` — register it with `velto add ghost`");

    RunContext again = context;
    again.settings.siblings = {sandbox.path("nowhere").string()};
    again.run_dir = ws.home / "runs" / "00000000000000aa";
    again.clone_dir = again.run_dir / "app";
    fs::create_directories(again.run_dir);
    auto no_sibling = prepare_work_clone(again);
    ASSERT_FALSE(no_sibling);
    EXPECT_TRUE(no_sibling.error().render().starts_with(
        "cloning sibling " + sandbox.path("nowhere").string() + ": git clone failed: "))
        << no_sibling.error().render();
}

// A clone named like one of the run folder's own files would take the file's place (a sibling named
// `cancel` reads as a cancel request, one named `.base` stops the base being recorded): the run is refused
// before anything is cloned, with the name and what to do. velto's own files that users do not know by
// name begin with a dot, so a repository may be named like them without the dot (as earlier runs named
// them): its run is prepared, and its base and lease recorded.
TEST_F(RunWorkClone, ACloneNamedLikeAFileOfTheRunFolderIsRefusedBeforeAnythingIsCloned) {
    for (const char* name : {".base", ".seal-app.config", "cancel", "Velto-Deny.py"}) {
        SCOPED_TRACE(name);
        RunContext refused = context;
        refused.settings.siblings = {sibling.string(), sandbox.make_checkout(name).string() + "/"};
        auto prepared = prepare_work_clone(refused);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().render(),
                  fmt::format("sibling `{}/` cannot be cloned into the run's folder: `{}` is the name of one "
                              "of the run's own files there — give the sibling's checkout another directory "
                              "name",
                              sandbox.path(name).string(), name));
        EXPECT_TRUE(fs::is_empty(context.run_dir));
    }

    ws.registry.repos["cancel"].path = checkout.string();
    RunContext cancel = context;
    cancel.repo = "cancel";
    cancel.clone_dir = context.run_dir / "cancel";
    auto refused = prepare_work_clone(cancel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().render(),
        "the repository `cancel` cannot be cloned into its run's folder: `cancel` is the name of one of "
        "the run's own files there — register the checkout under another name");
    EXPECT_TRUE(fs::is_empty(context.run_dir));

    const std::string head = sandbox.rev(checkout, "main");
    unsigned folder = 0xc0;
    for (const char* name : {"lease", "base", "seal-lib.config", "ledger.pending", "outcome.pending"}) {
        SCOPED_TRACE(name);
        ws.registry.repos[name].path = checkout.string();
        RunContext named = context;
        named.repo = name;
        named.settings.siblings = {sibling.string()};
        named.run_dir = ws.home / "runs" / fmt::format("00000000000000{:02x}", folder++);
        named.clone_dir = named.run_dir / name;
        fs::create_directories(named.run_dir);
        auto prepared = prepare_work_clone(named);
        ASSERT_TRUE(prepared) << prepared.error().render();
        EXPECT_TRUE(fs::is_directory(named.clone_dir / ".git"));
        EXPECT_EQ(recorded_run_base(named.run_dir), named.base);
        EXPECT_EQ(read_text(named.run_dir / ".lease"), named.lease + "\n");
        EXPECT_TRUE(fs::is_regular_file(named.run_dir / (".seal-" + std::string(name) + ".config")));
        EXPECT_EQ(named.base, head);
    }
}

// Every file a prepared run leaves in its folder, beside its clones, is one of the folder's own names, and
// so are the record, the log and the transcript that the run's records keep there.
TEST_F(RunWorkClone, TheRunFolderNamesEveryFileARunWritesThere) {
    context.settings.siblings = {sibling.string()};
    auto prepared = prepare_work_clone(context);
    ASSERT_TRUE(prepared) << prepared.error().render();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(context.run_dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "app" && name != "lib") names.push_back(name);
    }
    for (const fs::path& path :
         {records::run_record_path(context.run_dir), records::run_log_path(context.run_dir),
          records::transcript_path(context.run_dir)})
        names.push_back(path.filename().string());
    for (const char* written : {".base", ".lease", "velto-deny.py", ".seal-app.config", ".seal-lib.exclude"})
        EXPECT_NE(std::find(names.begin(), names.end(), written), names.end()) << written;
    for (const auto& name : names) EXPECT_TRUE(is_run_folder_name(name)) << name;
}

// A run folder an earlier velto wrote names its base and seals without the leading dot: the sweep still
// reads them there, as it reads today's.
TEST_F(RunWorkClone, ARunFolderOfAnEarlierVeltoIsReadByTheNamesItWasWrittenWith) {
    ASSERT_TRUE(prepare_work_clone(context));
    const auto base = recorded_run_base(context.run_dir);
    ASSERT_TRUE(base);
    auto seal = kept_clone_seal(context.clone_dir);
    ASSERT_TRUE(seal && *seal) << (seal ? "no seal" : seal.error().render());
    for (const char* name : {".base", ".lease", ".seal-app.config", ".seal-app.exclude"})
        fs::rename(context.run_dir / name, context.run_dir / (name + 1));
    EXPECT_EQ(recorded_run_base(context.run_dir), base);
    auto earlier = kept_clone_seal(context.clone_dir);
    ASSERT_TRUE(earlier && *earlier) << (earlier ? "no seal" : earlier.error().render());
    EXPECT_EQ((*earlier)->config, (*seal)->config);
    EXPECT_EQ((*earlier)->exclude, (*seal)->exclude);
    EXPECT_EQ((*earlier)->alternates, (*seal)->alternates);
}

TEST(RunFolder, NamesOfTheFolderAndNamesLeftToClones) {
    for (std::string_view name :
         {"run.json", "LOG.TXT", "transcript.jsonl", "cancel", ".base", ".Lease", "velto-deny.py",
          ".ledger.pending", ".next.pending", ".outcome.pending", ".seal-app.config", ".SEAL-lib.exclude",
          ".seal-app.alternates", "run.json.tmp.4242.0", ".base.tmp.4242.1.00ff",
          "..seal-app.config.tmp.4242.2.00ff"})
        EXPECT_TRUE(is_run_folder_name(name)) << name;
    // The names earlier runs gave velto's own files are left to clones: a run folder holds one or the other.
    for (std::string_view name : {"app",
                                  "lib",
                                  "baseline",
                                  "my-base",
                                  "seal-",
                                  "seal-.config",
                                  "seal-app",
                                  ".dotfiles",
                                  "runs.json",
                                  "log",
                                  "cancelled",
                                  "tmp.base",
                                  ".tmp.base",
                                  "base",
                                  "Lease",
                                  "ledger.pending",
                                  "next.pending",
                                  "outcome.pending",
                                  "seal-app.config",
                                  "SEAL-lib.exclude",
                                  "seal-app.alternates"})
        EXPECT_FALSE(is_run_folder_name(name)) << name;
    // A repository may take any of those; only the names users know the folder's files by are refused.
    for (std::string_view name : {"cancel", "Run.json", "log.txt", "transcript.jsonl", "velto-deny.py"})
        EXPECT_EQ(
            run_folder_clash(name),
            fmt::format("every run's folder holds a file of its own named `{}`, where the run's clone of "
                        "the repository would go",
                        name));
    for (std::string_view name : {"lease", "base", "ledger.pending", "seal-app.config", "app"})
        EXPECT_EQ(run_folder_clash(name), std::nullopt) << name;
}

// The checkout's run branch holds two commits of an earlier run that this run's history lacks: the push
// replaces them, and the run's log says how many and where the branch was, once, with the command that
// gets them back in the checkout, its path as the shell needs it.
TEST_F(RunWorkClone, APushThatReplacesOtherWorkSaysWhereTheBranchWas) {
    struct Case {
        std::string checkout_name;
        std::string shown;  // the checkout's path as the command gives it
    };
    const std::string dir = sandbox.dir.path().string();
    const std::vector<Case> cases = {
        {"app", dir + "/app"},
        {"my app's copy", "'" + dir + "/my app'\\''s copy'"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.checkout_name);
        const fs::path repo = c.checkout_name == "app" ? checkout : sandbox.make_checkout(c.checkout_name);
        ws.registry.repos["app"].path = repo.string();
        RunContext run = context;
        run.run_dir = ws.home / "runs" / fmt::format("00000000000000b{}", i);
        run.clone_dir = run.run_dir / "app";
        fs::create_directories(run.run_dir);

        sandbox.git(repo, {"switch", "-q", "-c", "velto"});
        sandbox.commit_file(repo, "earlier.txt", "one\n", "earlier one");
        const std::string earlier = sandbox.commit_file(repo, "earlier.txt", "two\n", "earlier two");
        sandbox.git(repo, {"switch", "-q", "main"});
        ASSERT_TRUE(prepare_work_clone(run));

        sandbox.commit_file(run.clone_dir, "work.txt", "work\n", "work");
        push_run_branch(run);
        const std::string log = read_text(run.run_dir / "log.txt");
        ASSERT_TRUE(run.record.pushed) << log;
        EXPECT_EQ(sandbox.rev(repo, "refs/heads/velto"), sandbox.rev(run.clone_dir, "HEAD"));
        const std::string& path = c.shown;
        const std::string warning = fmt::format(
            "pushing velto replaced 2 commit(s) there that are on neither the default branch nor this run "
            "(the branch was at {}) — get them back with `git -C {} branch <name> {}`\n",
            earlier, path, earlier);
        EXPECT_NE(log.find(warning), std::string::npos) << log;
        // The command given brings the work back.
        process::Command restore;
        restore.program = "sh";
        restore.args = {"-c", fmt::format("git -C {} branch restored {}", path, earlier)};
        restore.env = sandbox.env;
        auto restored = process::run(restore);
        ASSERT_TRUE(restored && restored->status.success()) << (restored ? restored->err : "");
        EXPECT_EQ(sandbox.rev(repo, "restored"), earlier);

        // Pushing again on top of what this run pushed replaces nothing.
        sandbox.commit_file(run.clone_dir, "work.txt", "more work\n", "more work");
        push_run_branch(run);
        EXPECT_EQ(run.record.commits, 2u);
        EXPECT_EQ(sandbox.rev(repo, "refs/heads/velto"), sandbox.rev(run.clone_dir, "HEAD"));
        const std::string again = read_text(run.run_dir / "log.txt");
        EXPECT_EQ(again.find("replaced"), again.rfind("replaced")) << again;
    }
}

// Settings the model can give its clone with ordinary git commands. None of them changes what the run's
// pushes send or where: the run branch reaches the checkout and the push remote as `velto`, and nothing else
// changes there (the user's own branch stays as it was, no tag comes along), nor in any other repository.
TEST_F(RunWorkClone, ThePushesGoWhereTheySayWhateverTheClonesPushSettings) {
    sandbox.git(checkout, {"switch", "-q", "-c", "feature"});
    const std::string users = sandbox.commit_file(checkout, "mine.txt", "mine\n", "the user's work");
    sandbox.git(checkout, {"switch", "-q", "main"});
    sandbox.git(checkout, {"push", "-q", "origin", "feature"});
    auto ref_in = [&](const fs::path& repo, const std::string& ref) {
        auto out = sandbox.git_output(repo, {"rev-parse", "--verify", "--quiet", ref});
        return out.status.success() ? std::string(text::trim(out.out)) : std::string("(none)");
    };
    // Every ref of the repository but the run branch, with what it names.
    auto other_refs = [&](const fs::path& repo) {
        std::string refs;
        for (const auto& line :
             text::split(sandbox.git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}), '\n'))
            if (!line.starts_with("refs/heads/velto ")) refs += line + "\n";
        return refs;
    };

    struct Case {
        std::string setting;
        // Run in the clone after the run's commit; OTHER stands for another repository's path.
        std::vector<std::vector<std::string>> commands;
    };
    const std::vector<Case> cases = {
        {"push.default upstream, the run branch's upstream the user's branch",
         {{"branch", "-q", "-u", "origin/feature"}, {"config", "push.default", "upstream"}}},
        {"remote.origin.push onto the user's branch",
         {{"config", "remote.origin.push", "refs/heads/velto:refs/heads/feature"}}},
        {"remote.origin.pushurl elsewhere", {{"config", "remote.origin.pushurl", "OTHER"}}},
        {"remote.origin.url elsewhere", {{"remote", "set-url", "origin", "OTHER"}}},
        {"branch.velto.pushRemote another remote",
         {{"remote", "add", "other", "OTHER"}, {"config", "branch.velto.pushRemote", "other"}}},
        {"remote.pushDefault another remote",
         {{"remote", "add", "other", "OTHER"}, {"config", "remote.pushDefault", "other"}}},
        {"push.followTags with a tag of the model's",
         {{"tag", "-a", "-m", "the model's", "model-tag"}, {"config", "push.followTags", "true"}}},
        {"push.recurseSubmodules on-demand with a submodule commit of the model's",
         {{"-c", "protocol.file.allow=always", "submodule", "add", "-q", "OTHER", "sub"},
          {"commit", "-q", "-m", "add sub"},
          {"-C", "sub", "commit", "-q", "--allow-empty", "-m", "the model's"},
          {"add", "sub"},
          {"commit", "-q", "-m", "move sub"},
          {"config", "push.recurseSubmodules", "on-demand"}}},
    };
    const fs::path seed = sandbox.make_checkout("seed");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.setting);
        const fs::path other = sandbox.make_bare(fmt::format("other-{}.git", i));
        sandbox.git(seed, {"push", "-q", other.string(), "main"});
        RunContext run = context;
        run.run_dir = ws.home / "runs" / fmt::format("00000000000000c{}", i);
        run.clone_dir = run.run_dir / "app";
        run.settings.push_remote = remote.string();
        fs::create_directories(run.run_dir);
        ASSERT_TRUE(prepare_work_clone(run));
        sandbox.commit_file(run.clone_dir, "work.txt", "work\n", "work");
        for (auto command : c.commands) {
            std::replace(command.begin(), command.end(), std::string("OTHER"), other.string());
            sandbox.git(run.clone_dir, command);
        }
        const std::string work = sandbox.rev(run.clone_dir, "refs/heads/velto");
        const std::string checkout_before = other_refs(checkout);
        const std::string remote_before = other_refs(remote);
        const std::string other_before = sandbox.git(other, {"for-each-ref"});

        push_run_branch(run);
        const std::string log = read_text(run.run_dir / "log.txt");
        EXPECT_TRUE(run.record.pushed) << log;
        EXPECT_TRUE(run.record.remote_pushed) << log;
        EXPECT_EQ(ref_in(checkout, "refs/heads/velto"), work) << log;
        EXPECT_EQ(ref_in(remote, "refs/heads/velto"), work) << log;
        EXPECT_EQ(other_refs(checkout), checkout_before);
        EXPECT_EQ(other_refs(remote), remote_before);
        EXPECT_EQ(sandbox.git(other, {"for-each-ref"}), other_before);

        // The next case starts from the same checkout and remote.
        for (const fs::path& repo : {checkout, remote}) {
            sandbox.git_output(repo, {"update-ref", "-d", "refs/heads/velto"});
            sandbox.git_output(repo, {"update-ref", "-d", "refs/tags/model-tag"});
            sandbox.git(repo, {"update-ref", "refs/heads/feature", users});
        }
    }
}

// The lease is the commit the clone was made with, read by the ref's own name: a commit the user added to
// the checkout's run branch meanwhile makes the push fail and stays, also after the model fetched it into
// the clone under another name.
TEST_F(RunWorkClone, ThePushKeepsWorkAddedToTheCheckoutsBranchMeanwhile) {
    sandbox.git(checkout, {"branch", "velto"});
    ASSERT_TRUE(prepare_work_clone(context));
    sandbox.git(checkout, {"switch", "-q", "velto"});
    const std::string users = sandbox.commit_file(checkout, "mine.txt", "mine\n", "the user's fix");
    sandbox.git(checkout, {"switch", "-q", "main"});

    clone_git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
    clone_git({"fetch", "-q", "origin"});
    sandbox.commit_file(context.clone_dir, "work.txt", "work\n", "work");
    push_run_branch(context);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_NE(log_text().find("] push failed: git push failed: "), std::string::npos) << log_text();
    EXPECT_EQ(sandbox.rev(checkout, "refs/heads/velto"), users);
}

// Pushing the run branch.
struct RunPush : RunWorkClone {
    std::vector<std::chrono::seconds> waits;
    void SetUp() override {
        RunWorkClone::SetUp();
        context.git_env.sleep = [this](std::chrono::seconds s) { waits.push_back(s); };
        ASSERT_TRUE(prepare_work_clone(context));
    }
    void commit_work() {
        write_text(context.clone_dir / "work.txt", "work\n");
        clone_git({"add", "-A"});
        clone_git({"commit", "-q", "-m", "work"});
    }
    // A bare remote whose pre-receive hook runs `body`.
    fs::path remote_with_hook(const std::string& name, const std::string& body) {
        auto bare = sandbox.make_bare(name);
        write_text(bare / "hooks" / "pre-receive", "#!/bin/sh\n" + body);
        fs::permissions(bare / "hooks" / "pre-receive", fs::perms(0755));
        return bare;
    }
};

TEST_F(RunPush, NoCommitsPushNothing) {
    context.settings.push_remote = remote.string();
    push_run_branch(context);
    EXPECT_EQ(context.record.commits, 0u);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_FALSE(context.record.remote_pushed);
    EXPECT_EQ(log_text().find("push"), std::string::npos);
    EXPECT_EQ(sandbox.git_output(checkout, {"rev-parse", "--verify", "-q", "refs/heads/velto"}).status.code,
              1);
}

TEST_F(RunPush, PushesToTheCheckoutAndTheRemote) {
    commit_work();
    context.settings.push_remote = remote.string();
    EXPECT_EQ(count_run_commits(context), 1u);
    push_run_branch(context);
    EXPECT_EQ(context.record.commits, 1u);
    EXPECT_TRUE(context.record.pushed);
    EXPECT_TRUE(context.record.remote_pushed);
    std::string head = sandbox.rev(context.clone_dir, "HEAD");
    EXPECT_EQ(sandbox.rev(checkout, "refs/heads/velto"), head);
    EXPECT_EQ(sandbox.rev(remote, "refs/heads/velto"), head);
    EXPECT_NE(log_text().find("] pushed velto (1 commits)\n"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("] pushed velto to " + remote.string() + "\n"), std::string::npos)
        << log_text();
    EXPECT_TRUE(waits.empty());
}

TEST_F(RunPush, ARefusedPushToTheCheckoutSkipsTheRemote) {
    commit_work();
    auto hook = checkout / ".git" / "hooks" / "pre-receive";
    write_text(hook, "#!/bin/sh\necho 'no run branches here' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms(0755));
    context.settings.push_remote = remote.string();
    push_run_branch(context);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_FALSE(context.record.remote_pushed);
    EXPECT_NE(log_text().find("] push failed: git push failed: "), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("no run branches here"), std::string::npos);
    EXPECT_EQ(sandbox.git_output(remote, {"rev-parse", "--verify", "-q", "refs/heads/velto"}).status.code, 1);
}

TEST_F(RunPush, ATransientRemoteFailureIsRetriedAfterOneSecond) {
    commit_work();
    auto flaky =
        remote_with_hook("flaky.git",
                         "if [ ! -e \"$GIT_DIR/failed-once\" ]; then touch \"$GIT_DIR/failed-once\"; "
                         "echo 'fatal: Could not resolve host: example.com' >&2; exit 1; fi\n");
    context.settings.push_remote = flaky.string();
    push_run_branch(context);
    EXPECT_TRUE(context.record.remote_pushed);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
    std::string log = log_text();
    auto line = "] pushed velto to " + flaky.string() + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(log.find("remote push failed"), std::string::npos);
}

TEST_F(RunPush, RemoteFailures) {
    commit_work();
    auto refusing = remote_with_hook("refusing.git", "echo 'protected branch' >&2; exit 1\n");
    context.settings.push_remote = refusing.string();
    push_run_branch(context);
    EXPECT_TRUE(context.record.pushed);
    EXPECT_FALSE(context.record.remote_pushed);
    EXPECT_TRUE(waits.empty());  // not transient: no retry
    EXPECT_NE(log_text().find("] remote push failed: git push failed: "), std::string::npos) << log_text();

    auto down =
        remote_with_hook("down.git", "echo 'fatal: the remote end hung up unexpectedly' >&2; exit 1\n");
    context.settings.push_remote = down.string();
    push_run_branch(context);
    EXPECT_FALSE(context.record.remote_pushed);
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));  // four attempts
}

// A push that git reports as done counts only once the destination's branch, read back, holds the commit
// sent: a checkout or a remote whose own hook takes the branch away after accepting it was not pushed to,
// and the log says what the branch holds with git's words.
TEST_F(RunPush, APushCountsOnlyWhenTheDestinationHoldsTheCommitSent) {
    commit_work();
    const std::string work = sandbox.rev(context.clone_dir, "HEAD");
    auto drop = checkout / ".git" / "hooks" / "post-receive";
    write_text(drop, "#!/bin/sh\ngit update-ref -d refs/heads/velto\necho 'branch taken away' >&2\n");
    fs::permissions(drop, fs::perms(0755));
    push_run_branch(context);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_NE(log_text().find("] push failed: " + checkout.string() + " holds nothing on velto, not the " +
                              work.substr(0, 12) + " sent (git said: "),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("branch taken away"), std::string::npos) << log_text();
    EXPECT_FALSE(context.pushed_commit);
    EXPECT_NE(context.work_kept.find("the push to " + checkout.string() + " failed ("), std::string::npos)
        << context.work_kept;

    fs::remove(drop);
    auto moving = remote_with_hook("moving.git", "exit 0\n");
    write_text(moving / "hooks" / "post-receive",
               "#!/bin/sh\ngit update-ref refs/heads/velto \"$(git rev-parse refs/heads/velto^)\"\n");
    fs::permissions(moving / "hooks" / "post-receive", fs::perms(0755));
    context.settings.push_remote = moving.string();
    push_run_branch(context);
    EXPECT_TRUE(context.record.pushed) << log_text();
    EXPECT_EQ(context.pushed_commit, work);
    EXPECT_FALSE(context.record.remote_pushed);
    EXPECT_NE(
        log_text().find("] remote push failed: " + moving.string() + " holds " + context.base->substr(0, 12) +
                        " on velto, not the " + work.substr(0, 12) + " sent"),
        std::string::npos)
        << log_text();
}

// The count is git's for whatever HEAD names now, however it got there; while HEAD stays where it was
// last counted, git is not asked again (here it could not be: PATH holds no git).
TEST_F(RunPush, TheCountFollowsHeadAndIsNotAskedAgainWhileHeadStays) {
    ASSERT_TRUE(context.base);
    EXPECT_EQ(*context.base, sandbox.rev(context.clone_dir, "HEAD"));
    struct Step {
        std::string what;
        std::function<void()> make;
        std::uint32_t count;
    };
    const std::vector<Step> steps = {
        {"nothing yet", [] {}, 0},
        {"a commit", [&] { commit_work(); }, 1},
        {"a second commit", [&] { sandbox.commit_file(context.clone_dir, "more.txt", "more\n"); }, 2},
        {"a reset back by one",
         [&] {
             clone_git({"reset", "-q", "--hard", "HEAD~1"});
         },
         1},
        {"the branch packed away from its own file",
         [&] {
             clone_git({"pack-refs", "--all", "--prune"});
         },
         1},
        {"another branch at the base",
         [&] {
             clone_git({"checkout", "-q", "-b", "other", *context.base});
         },
         0},
        {"HEAD detached two commits on",
         [&] {
             clone_git({"checkout", "-q", "velto"});
             sandbox.commit_file(context.clone_dir, "third.txt", "third\n");
             clone_git({"checkout", "-q", "--detach", "velto"});
         },
         2},
    };
    for (const auto& step : steps) {
        step.make();
        EXPECT_EQ(count_run_commits(context), step.count) << step.what;
        EXPECT_EQ(count_run_commits(context), step.count) << step.what << ", counted again";
    }

    const std::string tip = sandbox.rev(context.clone_dir, "HEAD");
    clone_git({"checkout", "-q", "-B", "velto", tip});
    EXPECT_EQ(count_run_commits(context), 2u);
    RunContext without_git = context;
    without_git.git_env.edits.push_back({"PATH", sandbox.path("no-programs-here").string()});
    EXPECT_EQ(count_run_commits(without_git), 2u);
    sandbox.commit_file(context.clone_dir, "fourth.txt", "fourth\n");
    auto missing = count_run_commits(without_git);
    EXPECT_FALSE(missing) << "HEAD moved: only git can count, and it is missing, so there is no count, not 0";
}

// The run's own commit on top of the commit last counted is counted from the files; a count that does not
// stand at its parent is left to git.
TEST_F(RunPush, TheRunsOwnCommitOnTheCountedHeadIsCountedWithoutGit) {
    RunContext without_git = context;
    without_git.git_env.edits.push_back({"PATH", sandbox.path("no-programs-here").string()});
    EXPECT_EQ(count_run_commits(without_git), 0u) << "nothing on the branch yet";
    auto parent = git::parent_of_next_commit(context.clone_dir);
    ASSERT_TRUE(parent);
    commit_work();
    count_commit_made_on(without_git, *parent);
    EXPECT_EQ(count_run_commits(without_git), 1u);

    sandbox.commit_file(context.clone_dir, "more.txt", "more\n");
    parent = git::parent_of_next_commit(context.clone_dir);
    ASSERT_TRUE(parent);
    sandbox.commit_file(context.clone_dir, "last.txt", "last\n");
    count_commit_made_on(without_git, *parent);
    EXPECT_FALSE(count_run_commits(without_git)) << "only git can count, and it is missing";
    EXPECT_EQ(count_run_commits(context), 3u);
}

// What git cannot tell is no answer: when the commits a push would replace on the checkout's branch, the
// clone's HEAD (now, or when the gate judged it) or the commits up to the work cannot be read, nothing is
// pushed, `work_kept` says why (so the task is not closed), and the count stays the last one told, never 0.
TEST_F(RunPush, WhatGitCannotTellPushesNothing) {
    // A git that fails the calls whose arguments hold `failing`, and runs the real one for the rest.
    auto failing_git = [&](velto::testing::FakeBin& bin, const std::string& failing) {
        bin.add("git", "case \" $* \" in *\" " + failing +
                           " \"*) echo 'fatal: cannot read that now' >&2; exit 128;; esac\nexec '" +
                           velto::testing::real_git_path() + "' \"$@\"\n");
    };
    // HEAD on a branch whose ref holds no object name.
    auto break_head = [&](const RunContext& run) {
        sandbox.git(run.clone_dir, {"symbolic-ref", "HEAD", "refs/heads/other"});
        write_text(run.clone_dir / ".git" / "refs" / "heads" / "other", "not an object name\n");
    };
    struct Case {
        std::string name;
        std::function<void(RunContext&, velto::testing::FakeBin&)> arrange;
        std::string said;  // the start of `work_kept`
    };
    const std::vector<Case> cases = {
        {"the commits the push would replace",
         [&](RunContext&, velto::testing::FakeBin& bin) { failing_git(bin, "rev-list --topo-order"); },
         "what the push would replace on velto in " + checkout.string() +
             " could not be told (git rev-list failed: fatal: cannot read that now) — nothing was pushed"},
        {"the clone's HEAD", [&](RunContext& run, velto::testing::FakeBin&) { break_head(run); },
         "the clone's HEAD could not be read (reading the clone's HEAD: git rev-parse failed"},
        {"the clone's HEAD when the gate judged it",
         [&](RunContext& run, velto::testing::FakeBin&) {
             const std::string tip = sandbox.rev(run.clone_dir, "HEAD");
             break_head(run);
             note_judged_head(run);
             sandbox.git(run.clone_dir, {"checkout", "-q", "velto"});
             ASSERT_EQ(sandbox.rev(run.clone_dir, "HEAD"), tip);
         },
         "the clone's HEAD could not be read before the last gate (reading the clone's HEAD: "},
        {"the commits up to the work",
         [&](RunContext&, velto::testing::FakeBin& bin) { failing_git(bin, "rev-list --count"); },
         "the commits up to "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The checkout's run branch holds earlier work, which a push would replace.
        sandbox.git(checkout, {"branch", "-f", "velto", "main"});
        sandbox.git(checkout, {"switch", "-q", "velto"});
        const std::string earlier = sandbox.commit_file(checkout, "earlier.txt", "earlier\n", "earlier");
        sandbox.git(checkout, {"switch", "-q", "main"});
        RunContext run = context;
        run.run_dir = ws.home / "runs" / fmt::format("00000000000000d{}", i);
        run.clone_dir = run.run_dir / "app";
        run.clone_quiet = std::make_shared<CloneQuiet>();
        fs::create_directories(run.run_dir);
        ASSERT_TRUE(prepare_work_clone(run));
        sandbox.commit_file(run.clone_dir, "work.txt", "work\n", "work");
        run.record.commits = 1;  // as counted after the last turn
        velto::testing::FakeBin bin;
        c.arrange(run, bin);
        run.git_env.edits.push_back({"PATH", bin.path_value()});

        push_run_branch(run);
        const std::string log = read_text(run.run_dir / "log.txt");
        EXPECT_FALSE(run.record.pushed) << log;
        EXPECT_EQ(sandbox.rev(checkout, "refs/heads/velto"), earlier);
        EXPECT_TRUE(run.work_kept.starts_with(c.said)) << run.work_kept;
        EXPECT_NE(run.work_kept.find("the work stays in " + run.clone_dir.string()), std::string::npos)
            << run.work_kept;
        EXPECT_EQ(run.record.commits, 1u) << log;
    }
}

// A push that landed is pushed, even where the model's config could not be put back after it: the log says
// both.
TEST_F(RunPush, APushThatLandedStaysPushedWhenTheModelsConfigCannotBePutBack) {
    commit_work();
    clone_git({"config", "user.email", "model@example.invalid"});
    // A git that pushes, then leaves a directory where the clone's config goes.
    velto::testing::FakeBin bin;
    const fs::path config = context.clone_dir / ".git" / "config";
    bin.add("git", "'" + velto::testing::real_git_path() +
                       "' \"$@\"; status=$?\ncase \" $* \" in *\" push \"*) rm -f '" + config.string() +
                       "' && mkdir '" + config.string() + "';; esac\nexit $status\n");
    context.git_env.edits.push_back({"PATH", bin.path_value()});
    push_run_branch(context);
    EXPECT_TRUE(context.record.pushed) << log_text();
    EXPECT_EQ(sandbox.rev(checkout, "refs/heads/velto"), context.pushed_commit.value_or(""));
    EXPECT_NE(log_text().find("] pushed velto (1 commits)\n"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("the model's own config and exclude were not put back in " +
                              (context.clone_dir / ".git").string() + " after velto's git push ("),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("push failed"), std::string::npos) << log_text();
}

// Where HEAD and the run branch went their own ways, every commit of both stays in the clone, and the
// count is of them all.
TEST_F(RunPush, DivergedWorkCountsEveryCommitThatStays) {
    commit_work();
    clone_git({"checkout", "-q", "--detach", *context.base});
    sandbox.commit_file(context.clone_dir, "side.txt", "side\n", "side");
    push_run_branch(context);
    EXPECT_FALSE(context.record.pushed);
    EXPECT_EQ(context.record.commits, 2u) << log_text();
    EXPECT_NE(log_text().find(") have diverged — nothing was pushed; both stay in "), std::string::npos)
        << log_text();
    EXPECT_TRUE(records::work_unpushed(context.record));
}

TEST_F(RunPush, CredentialsInTheRemoteUrlAreNeverLogged) {
    commit_work();
    context.settings.push_remote = "file://runner:s3cr3t-t0ken@localhost" + remote.string();
    push_run_branch(context);
    EXPECT_TRUE(context.record.remote_pushed);
    EXPECT_NE(log_text().find("] pushed velto to file://***@localhost" + remote.string() + "\n"),
              std::string::npos)
        << log_text();

    context.settings.push_remote = "https://runner:s3cr3t-t0ken@127.0.0.1:9/owner/repo.git";
    push_run_branch(context);
    std::string log = log_text();
    EXPECT_NE(log.find("] remote push failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t-t0ken"), std::string::npos) << log;
}

TEST(RunCredentials, HiddenWhereverTheUrlOrItsSecretAppears) {
    const std::string url = "https://bot:t0k3n@github.com/o/r.git";
    EXPECT_EQ(git::hide_url_credentials("pushing to " + url + " failed: t0k3n rejected", url),
              "pushing to https://***@github.com/o/r.git failed: *** rejected");
    EXPECT_EQ(git::hide_url_credentials("git says bot@github.com", "https://bot@github.com/o/r"),
              "git says ***@github.com");
    // Nothing secret in these: the text stays as it is.
    EXPECT_EQ(git::hide_url_credentials("git push failed: git@github.com:o/r", "git@github.com:o/r"),
              "git push failed: git@github.com:o/r");
    EXPECT_EQ(git::hide_url_credentials("git push failed for ssh://git@host/r", "ssh://git@host/r"),
              "git push failed for ssh://***@host/r");
    EXPECT_EQ(git::hide_url_credentials("plain", "/srv/remote.git"), "plain");
}

}  // namespace
}  // namespace velto::run

#include <nlohmann/json.hpp>

#include "run/assistant_command.h"

namespace velto::run {
namespace {

// The stand-in assistant in a prepared clone under a home whose path holds a blank and a quote: the
// guard named by the settings file judges its tool calls, its commit gets the run's trailers, and the
// run branch is then pushed.
TEST_F(RunPush, TheAssistantWorksInThePreparedClone) {
    RunContext odd = context;
    odd.run_dir = sandbox.path("my home") / "it's" / "runs" / kRunId;
    odd.clone_dir = odd.run_dir / "app";
    fs::create_directories(odd.run_dir);
    ASSERT_TRUE(prepare_work_clone(odd));

    auto scenario = sandbox.path("claude-scenario.json");
    nlohmann::json turn = {
        {"edits", {{{"path", "src/feature.txt"}, {"content", "feature\n"}}}},
        {"commit", "Add the feature"},
        {"tool_calls",
         {{{"name", "Bash"}, {"input", {{"command", "git push origin main"}}}},
          {{"name", "Write"}, {"input", {{"file_path", ".claude/settings.local.json"}, {"content", "{}"}}}},
          {{"name", "Bash"}, {"input", {{"command", "cat " + checkout.string() + "/README.md"}}}}}},
        {"text", "Done."}};
    write_text(scenario, nlohmann::json{{"turns", {turn}}}.dump());
    velto::testing::FakeBin bin;
    auto claude =
        bin.add("claude", "#!/bin/sh\nFAKE_CLAUDE_SCENARIO='" + scenario.string() + "' exec '" +
                              (velto::testing::tests_dir() / "fakes" / "claude").string() + "' \"$@\"\n");
    auto command = assistant_command(claude.string(), odd.clone_dir, "system", "sonnet", 5.0);
    command.env.insert(command.env.end(), sandbox.env.begin(), sandbox.env.end());
    command.input = "Add the feature.";
    auto done = process::run(command);
    ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error().render());

    std::vector<bool> refused;
    for (const auto& line : text::split(done->out, '\n')) {
        if (line.empty()) continue;
        auto event = nlohmann::json::parse(line);
        if (event["type"] == "user")
            refused.push_back(event["message"]["content"][0]["is_error"].get<bool>());
    }
    EXPECT_EQ(refused, (std::vector<bool>{true, true, true}));
    EXPECT_NE(read_text(odd.clone_dir / ".claude" / "settings.local.json"), "{}");

    EXPECT_EQ(sandbox.git(odd.clone_dir, {"log", "-1", "--format=%B"}),
              "Add the feature\n\nVelto-Run: 0123456789abcdef\nVelto-Task: 0042\n\n");
    push_run_branch(odd);
    EXPECT_EQ(odd.record.commits, 1u);
    EXPECT_TRUE(odd.record.pushed);
    EXPECT_EQ(sandbox.rev(checkout, "refs/heads/velto"), sandbox.rev(odd.clone_dir, "HEAD"));
    EXPECT_EQ(sandbox.rev(checkout, "main"), *odd.base);  // the default branch did not move
}

TEST(RunFakeAssistant, RefusesACommandLineThatIsNotTheUnattendedOne) {
    process::Command command;
    command.program = (velto::testing::tests_dir() / "fakes" / "claude").string();
    command.args = {"-p", "--output-format", "stream-json"};
    auto done = process::run(command);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.code, 2);
    EXPECT_NE(done->err.find("expected 17 arguments, got 3"), std::string::npos) << done->err;
}

}  // namespace
}  // namespace velto::run
