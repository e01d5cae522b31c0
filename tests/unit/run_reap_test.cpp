/*
 * Tests three checks made when a run's driver is gone: unsaved_clone_work, strip_old_runs and
 * reap_stale_runs. unsaved_clone_work finds the commits and uncommitted changes that exist only in
 * a run's clone. strip_old_runs deletes the clones of finished runs but keeps, with a one-line
 * reason, any clone that still holds work. reap_stale_runs fails runs still recorded as running,
 * writes one ledger line each, settles their task and files their NEXT follow-ups. Stage builds
 * the git layout as a bare origin, a checkout of it, and the run's clone of that checkout on
 * branch velto; StaleRun moves that layout under a home's runs directory. Several tests sweep
 * twice to show the second sweep finishes what the first could not, without repeating what was
 * already written.
 */
#include "run/reap.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "loop/round.h"
#include "records/ledger.h"
#include "records/run_log.h"
#include "run/clone_git.h"
#include "run/work_clone.h"
#include "support/git_sandbox.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "tasks/load.h"
#include "tasks/memory.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::run {
namespace {

using velto::testing::dead_pid;
using velto::testing::GitSandbox;
using velto::testing::LogCapture;
using velto::testing::read_text;
using velto::testing::write_text;

// A checkout cloned from a bare origin, and a run directory with the run's clone of the checkout on its
// run branch, made as the run engine makes it.
struct Stage {
    // Members initialise in declaration order, so the sandbox must come first: origin, run_dir and
    // clone are built from paths inside it.
    GitSandbox git;
    fs::path origin = git.make_bare("origin.git");
    fs::path checkout;
    // The directory name is a 16-character lowercase hex id, the shape is_run_id accepts; tests
    // below reuse it as the run's id.
    fs::path run_dir = git.path("runs") / "00000000000000a1";
    fs::path clone = run_dir / "project";
    git::GitEnv env;

    // The order matters. main is pushed to origin first so the checkout clones something. The run
    // clone is then made from the checkout, so the clone's origin is the checkout. Only then is
    // the run branch created.
    Stage() {
        auto seed = git.make_checkout("seed");
        git.git(seed, {"push", "-q", origin.string(), "main"});
        checkout = git.clone(origin, "project");
        fs::create_directories(run_dir);
        git.git(run_dir, {"clone", "--local", "--no-checkout", "-q", checkout.string(), clone.string()});
        // -B creates or resets velto at the checkout's main, as the clone sees it. record_run_base
        // then stores that commit as the point where the run began.
        git.git(clone, {"checkout", "-q", "-B", "velto", "refs/remotes/origin/main"});
        EXPECT_TRUE(record_run_base(run_dir, git.rev(clone, "HEAD")));
        // Passing the sandbox's environment edits makes the git started by the code under test see
        // the same setup as the test's own git calls.
        env.edits = git.env;
        // Zero turns means a run that never got past set-up. AMissingSealAfterATurnRunsNoGit shows
        // that this changes how a clone with a missing seal is read.
        write_record(0);
    }

    // The run's record, with the turns it started.
    void write_record(std::uint32_t turns) const {
        // The turn count goes in the record's iteration field. The status is Failed, unlike the
        // Running records that run_of makes for the stale sweep.
        records::RunRecord record;
        record.id = run_dir.filename().string();
        record.repo = "project";
        record.mode = "task";
        record.branch = "velto";
        record.status = records::RunStatus::Failed;
        record.created_at = "2026-01-01T00:00:01+00:00";
        record.iteration = turns;
        EXPECT_TRUE(records::write_run_record(record, run_dir));
    }
};

// Each case builds a fresh Stage, changes it, and expects one of two results. Either nothing is
// reported, or exactly one entry for the clone with the given commit count and uncommitted flag.
TEST(UnsavedCloneWork, WhatOnlyTheCloneHolds) {
    struct Case {
        std::string name;
        std::function<void(Stage&)> act;
        std::uint32_t commits;
        bool uncommitted;
    };
    // The pushed rows show a commit counts only while no branch of the checkout, or of the
    // checkout's view of its origin, reaches it. Pushed it counts 0; once the checkout's velto is
    // moved back to main it counts 1.
    const std::vector<Case> cases = {
        {"a fresh clone", [](Stage&) {}, 0, false},
        {"the checkout's default branch moved on",
         [](Stage& s) { s.git.commit_file(s.checkout, "later.txt", "x", "later"); }, 0, false},
        {"two commits on the run branch",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             s.git.commit_file(s.clone, "b.txt", "b", "second");
         },
         2, false},
        {"a commit pushed to the checkout",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             s.git.git(s.clone, {"push", "-q", "origin", "velto"});
         },
         0, false},
        {"a commit pushed to the checkout, then replaced there",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             s.git.git(s.clone, {"push", "-q", "origin", "velto"});
             // Moving the checkout's velto back to main leaves the pushed commit on no branch the
             // checkout has.
             s.git.git(s.checkout, {"branch", "-f", "velto", "main"});
         },
         1, false},
        {"a commit only the checkout's origin has, as the checkout knows it",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             // Pushing straight to the bare origin and then fetching in the checkout means only
             // the checkout's remote-tracking ref reaches the commit, and that is enough for it to
             // count as saved.
             s.git.git(s.clone, {"push", "-q", s.origin.string(), "velto"});
             s.git.git(s.checkout, {"fetch", "-q", "origin"});
         },
         0, false},
        {"a commit on a detached HEAD",
         [](Stage& s) {
             // Detaching first puts the new commit on no branch even in the clone, yet it is still
             // counted.
             s.git.git(s.clone, {"checkout", "-q", "--detach"});
             s.git.commit_file(s.clone, "a.txt", "a", "first");
         },
         1, false},
        {"a commit whose checkout is gone, measured against what the clone knew of it",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             // With the checkout deleted, the count falls back on the clone's own refs for the
             // checkout, so the commit still counts 1.
             fs::remove_all(s.checkout);
         },
         1, false},
        {"a new file never committed", [](Stage& s) { write_text(s.clone / "notes.txt", "half done\n"); }, 0,
         true},
        {"a change to a committed file", [](Stage& s) { write_text(s.clone / "README.md", "changed\n"); }, 0,
         true},
        {"an ignored file",
         [](Stage& s) {
             // The clone's own exclude file ignores build/, so the file written there must not
             // count as uncommitted.
             write_text(s.clone / ".git" / "info" / "exclude", "build/\n");
             write_text(s.clone / "build" / "out.o", "x");
         },
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        // Beside the clone: a directory that is no clone, and a file.
        write_text(stage.run_dir / "notes" / "x.txt", "x");
        write_text(stage.run_dir / "log.txt", "log\n");
        c.act(stage);
        auto found = unsaved_clone_work(stage.run_dir, stage.env);
        // A clone with nothing of its own yields no entry at all, not an entry with zero counts.
        if (c.commits == 0 && !c.uncommitted) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].clone, stage.clone);
        EXPECT_EQ(found[0].commits, c.commits);
        EXPECT_EQ(found[0].uncommitted, c.uncommitted);
    }
}

// What a model left in its clone's .git before the run's process died changes nothing the sweep's git sees
// there: no program of the model's runs (the marker stays absent), and an origin pointed at a repository
// that holds the run's commit does not make that commit look saved.
TEST(UnsavedCloneWork, WhatTheModelWroteIntoTheClonesGitDecidesNothing) {
    Stage stage;
    // The seal read from the untouched clone is saved beside it, as set-up does, before the
    // model-side edits below change the clone's config.
    ASSERT_TRUE(save_clone_seal(stage.run_dir, "project", read_clone_seal(stage.clone).value()));
    const fs::path marker = stage.git.path("marker");
    const fs::path mark = stage.git.path("mark.sh");
    // The script touches the marker and then passes its input through unchanged. So if git ever
    // ran it, as the fsmonitor hook or the clean filter, the marker file would appear.
    write_text(mark, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
    fs::permissions(mark, fs::perms(0755));
    const fs::path elsewhere = stage.git.make_bare("elsewhere.git");

    stage.git.commit_file(stage.clone, "a.txt", "a", "the run's work");
    // The commit is pushed to a second bare repository and origin is repointed there. Trusting the
    // clone's config would then make the commit look saved and the count would be 0, not 1.
    stage.git.git(stage.clone, {"push", "-q", elsewhere.string(), "velto"});
    write_text(stage.clone / "notes.txt", "half done\n");
    // The attributes file sends every path through filter x, whose clean command is the marking
    // script.
    write_text(stage.clone / ".gitattributes", "* filter=x\n");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"remote.origin.url", elsewhere.string()},
                                                          {"core.fsmonitor", mark.string()},
                                                          {"filter.x.clean", mark.string()}})
        stage.git.git(stage.clone, {"config", key, value});

    auto found = unsaved_clone_work(stage.run_dir, stage.env);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].commits, 1u);
    EXPECT_TRUE(found[0].uncommitted);
    // An empty unchecked string means the clone was read, not refused.
    EXPECT_EQ(found[0].unchecked, "");
    EXPECT_FALSE(fs::exists(marker));
}

// A clone whose seal is gone after its run had a turn is the model's as it left it: velto runs no git there
// (here the model's origin would have made the run's commit look saved), and the clone is kept saying why.
// One whose run never got past set-up is read as it stands.
TEST(UnsavedCloneWork, AMissingSealAfterATurnRunsNoGit) {
    // One turn shows the clone refused with no git started; zero turns shows the clone read
    // through its own config.
    for (std::uint32_t turns : {1u, 0u}) {
        SCOPED_TRACE(fmt::format("{} turn(s)", turns));
        Stage stage;
        stage.write_record(turns);
        const fs::path elsewhere = stage.git.make_bare("elsewhere.git");
        stage.git.commit_file(stage.clone, "a.txt", "a", "the run's work");
        stage.git.git(stage.clone, {"push", "-q", elsewhere.string(), "velto"});
        stage.git.git(stage.clone, {"config", "remote.origin.url", elsewhere.string()});
        // Every git started is noted.
        velto::testing::FakeBin bin;
        const fs::path calls = stage.git.path("calls");
        bin.add("git", "echo \"$*\" >> '" + calls.string() + "'\nexec '" + velto::testing::real_git_path() +
                           "' \"$@\"\n");
        git::GitEnv env = stage.env;
        // The PATH edit in the environment given to the sweep points at the wrapper, so git
        // started by the sweep goes through it.
        env.edits.push_back({"PATH", bin.path_value()});

        auto found = unsaved_clone_work(stage.run_dir, env);
        // With zero turns git is run, shown by the calls file, and the model's repointed origin
        // holds the commit, so nothing is reported.
        if (turns == 0) {
            EXPECT_TRUE(found.empty());
            EXPECT_TRUE(fs::exists(calls));
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].clone, stage.clone);
        EXPECT_EQ(found[0].unchecked,
                  "velto runs no git in " + stage.clone.string() +
                      ": the seal set-up kept beside it is missing, and the run had turns there");
        // Printing the calls file on failure shows which git command ran.
        EXPECT_FALSE(fs::exists(calls)) << read_text(calls);
    }
}

// What a velto killed while its git ran in the clone left (its seal in place of the model's config and
// exclude, the model's own set aside in the run folder) is put back when the sweep looks into the clone.
TEST(UnsavedCloneWork, TheModelsFilesSetAsideAreBackAfterTheSweep) {
    Stage stage;
    stage.write_record(1);
    const CloneSeal seal = read_clone_seal(stage.clone).value();
    ASSERT_TRUE(save_clone_seal(stage.run_dir, "project", seal));
    // The model's config differs from the seal by an appended section, so the checks below can
    // tell whose file ended up in .git.
    const std::string model_config = seal.config + "[user]\n\temail = model@example.invalid\n";
    write_text(stage.run_dir / ".model-project.config", model_config);
    write_text(stage.run_dir / ".model-project.exclude", "model-ignores-this\n");

    // The .model-<repo> files in the run directory are moved back over the clone's config and
    // exclude, and are no longer beside it afterwards.
    EXPECT_TRUE(unsaved_clone_work(stage.run_dir, stage.env).empty());
    EXPECT_EQ(read_text(stage.clone / ".git" / "config"), model_config);
    EXPECT_EQ(read_text(stage.clone / ".git" / "info" / "exclude"), "model-ignores-this\n");
    EXPECT_FALSE(fs::exists(stage.run_dir / ".model-project.config"));
    EXPECT_FALSE(fs::exists(stage.run_dir / ".model-project.exclude"));
}

// Two finished runs under one home: a1 keeps a commit and an untracked file, a2 has a clean full
// clone of the checkout.
TEST(UnsavedCloneWork, StrippingKeepsWhatOnlyTheCloneHoldsAndSaysWhy) {
    Stage stage;
    // The clone's run is old and finished; a second finished run has a clean clone.
    fs::path home = stage.git.path("home");
    fs::path runs = home / "runs";
    auto finished = [&](const std::string& id, const std::string& created) {
        records::RunRecord record;
        record.id = id;
        record.repo = "project";
        record.mode = "task";
        record.branch = "velto";
        record.status = records::RunStatus::Failed;
        record.created_at = created;
        fs::create_directories(runs / id);
        ASSERT_TRUE(records::write_run_record(record, runs / id));
    };
    fs::create_directories(runs);
    // The stage's run directory keeps its id while moving under home/runs, so its clone path is
    // rebuilt from the new place.
    fs::rename(stage.run_dir, runs / "00000000000000a1");
    fs::path kept_clone = runs / "00000000000000a1" / "project";
    finished("00000000000000a1", "2026-01-01T00:00:01+00:00");
    stage.git.commit_file(kept_clone, "a.txt", "a", "first");
    write_text(kept_clone / "notes.txt", "half done\n");
    finished("00000000000000a2", "2026-01-01T00:00:02+00:00");
    // The second run's clone holds nothing the checkout lacks, so it is the one clone removed.
    stage.git.git(runs / "00000000000000a2", {"clone", "--local", "-q", stage.checkout.string(),
                                              (runs / "00000000000000a2" / "project").string()});

    std::vector<records::KeptClone> kept;
    // The return value counts removed clones: 1 here, for a2. kept collects the clones left in
    // place.
    EXPECT_EQ(strip_old_runs(home, 0, stage.env, &kept), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].clone, kept_clone);
    // The reason joins its parts with a comma: the commit count phrase first, then the uncommitted
    // note.
    EXPECT_EQ(kept[0].reason, "1 commit(s) on no branch of the checkout or its origin, uncommitted changes");
    EXPECT_TRUE(fs::exists(kept_clone / "a.txt"));
    EXPECT_FALSE(fs::exists(runs / "00000000000000a2" / "project"));
}

// A run of repository "project" in the home, as its record says.
records::RunRecord run_of(const std::string& id, records::RunStatus status) {
    // Running records get a pid taken from dead_pid, so the sweep finds their driver gone.
    records::RunRecord record;
    record.id = id;
    record.repo = "project";
    record.mode = "task";
    record.branch = "velto";
    record.status = status;
    record.created_at = "2026-01-01T00:00:01+00:00";
    if (status == records::RunStatus::Running) record.pid = dead_pid();
    return record;
}

// Creates the run directory at its place in the home before writing the record into it.
void put_record(const fs::path& home, const records::RunRecord& record) {
    fs::create_directories(workspace::run_dir(home, record.id));
    ASSERT_TRUE(records::write_run_record(record, workspace::run_dir(home, record.id)));
}

// The ledger lines of the repository, by run id.
std::map<std::string, std::size_t> ledger_lines(const fs::path& home) {
    std::map<std::string, std::size_t> lines;
    std::ifstream in(workspace::reports_dir(home) / "project.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("\"id\":\"");
        // The offset 6 is the length of the searched text `"id":"`, so the substring starts at the
        // id itself.
        if (at != std::string::npos) ++lines[line.substr(at + 6, 16)];
    }
    return lines;
}

// A task of "project" that the run took.
tasks::Task doing_task(const fs::path& home, const std::string& run_id) {
    // Files task 0001 already in the doing state and tied to the run, as a run that took it would
    // leave it.
    tasks::Task task = tasks::new_task("0001", "Make the test pass", "Do it.\n");
    task.status = tasks::TaskStatus::Doing;
    task.run = run_id;
    EXPECT_TRUE(tasks::file_new_task(home, "project", task));
    return task;
}

// Linear scan of project's tasks; an id not found gives nullopt.
std::optional<tasks::Task> task_of(const fs::path& home, const std::string& id) {
    for (auto& task : tasks::read_tasks(home, "project").tasks)
        if (task.id == id) return task;
    return std::nullopt;
}

// Each case moves the stage under a home, writes a Failed record with the case's commit count,
// changes the clone, then strips. A kept clone means return 0 and the clone still there; otherwise
// return 1 and the clone gone. The reason is checked by its prefix. A HEAD ref file holding no
// valid id counts as could not be checked.
TEST(UnsavedCloneWork, TheKeepDecision) {
    struct Case {
        std::string name;
        std::function<void(Stage&)> act;
        std::uint32_t record_commits;  // what the run's record says it committed (never pushed)
        bool kept;
        std::string reason;  // the start of gc's reason when kept
    };
    const std::vector<Case> cases = {
        {"commits only in the clone", [](Stage& s) { s.git.commit_file(s.clone, "a.txt", "a", "first"); }, 0,
         true, "1 commit(s) on no branch of the checkout or its origin"},
        {"work only in a stash",
         [](Stage& s) {
             write_text(s.clone / "notes.txt", "half done\n");
             write_text(s.clone / "README.md", "changed\n");
             // stash push -u takes the untracked file too, leaving the working tree clean so only
             // the stash holds the work.
             s.git.git(s.clone, {"stash", "push", "-q", "-u"});
         },
         0, true, "1 stash(es)"},
        {"only uncommitted changes", [](Stage& s) { write_text(s.clone / "notes.txt", "half done\n"); }, 0,
         true, "uncommitted changes"},
        {"a clone never checked out",
         [](Stage& s) {
             // The clone is remade with no checkout and no run branch, so it holds nothing to
             // keep.
             fs::remove_all(s.clone);
             s.git.git(s.run_dir,
                       {"clone", "--local", "--no-checkout", "-q", s.checkout.string(), s.clone.string()});
         },
         0, false, ""},
        // A clone cut off before it fetched its first ref: its HEAD names a branch that never came.
        {"a clone whose HEAD was never born",
         [](Stage& s) {
             // init plus a remote gives a HEAD naming an unborn branch, with no commits and no
             // files: nothing to keep.
             fs::remove_all(s.clone);
             s.git.git(s.run_dir, {"init", "-q", s.clone.string()});
             s.git.git(s.clone, {"remote", "add", "origin", s.checkout.string()});
         },
         0, false, ""},
        {"a clone whose HEAD was never born, with a file written into it",
         [](Stage& s) {
             fs::remove_all(s.clone);
             s.git.git(s.run_dir, {"init", "-q", s.clone.string()});
             s.git.git(s.clone, {"remote", "add", "origin", s.checkout.string()});
             // A single file in the unborn clone is enough to keep it as uncommitted changes.
             write_text(s.clone / "notes.txt", "typed\n");
         },
         0, true, "uncommitted changes"},
        {"a HEAD that names a broken branch",
         [](Stage& s) { write_text(s.clone / ".git" / "refs" / "heads" / "velto", "not an id\n"); }, 0, true,
         "could not be checked: "},
        {"commits already on a branch of the checkout, the record not knowing it",
         [](Stage& s) {
             // The record claims one unpushed commit, but the commit is on the checkout's velto.
             // So git's view decides and the clone is removed.
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             s.git.git(s.clone, {"push", "-q", "origin", "velto"});
         },
         1, false, ""},
        {"a git failure",
         [](Stage& s) {
             // Deleting the commit's loose object makes git fail while reading the clone, which
             // keeps it as could not be checked.
             std::string commit = s.git.commit_file(s.clone, "a.txt", "a", "first");
             fs::remove(s.clone / ".git" / "objects" / commit.substr(0, 2) / commit.substr(2));
         },
         0, true, "could not be checked: "},
        {"a commit only in the clone of a checkout with many refs",
         [](Stage& s) {
             // More tips than one command line can take.
             const std::string tip = s.git.rev(s.checkout, "main");
             // packed-refs is written by hand: the header line, then 100000 branches all at main's
             // tip, named with six zero-padded digits.
             std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
             for (int n = 0; n < 100000; ++n) packed += fmt::format("{} refs/heads/mirror/{:06}\n", tip, n);
             write_text(s.checkout / ".git" / "packed-refs", packed);
             s.git.commit_file(s.clone, "a.txt", "a", "first");
         },
         0, true, "1 commit(s) on no branch of the checkout or its origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        fs::path home = stage.git.path("home");
        // The run directory moves into the home and the stage's paths are repointed, so each
        // case's changes land inside the home.
        fs::create_directories(workspace::runs_dir(home));
        const std::string id = stage.run_dir.filename().string();
        fs::rename(stage.run_dir, workspace::run_dir(home, id));
        stage.run_dir = workspace::run_dir(home, id);
        stage.clone = stage.run_dir / "project";
        records::RunRecord record = run_of(id, records::RunStatus::Failed);
        // Only the commit count differs between records; the clone's git state is what the case
        // changes.
        record.commits = c.record_commits;
        put_record(home, record);
        c.act(stage);

        std::vector<records::KeptClone> kept;
        // One run is in the home, so the count is 1 exactly when its clone was removed.
        EXPECT_EQ(strip_old_runs(home, 0, stage.env, &kept), c.kept ? 0u : 1u);
        EXPECT_EQ(fs::exists(stage.clone), c.kept);
        if (!c.kept) {
            EXPECT_TRUE(kept.empty());
            continue;
        }
        // Every case is judged, whatever an earlier one did.
        EXPECT_EQ(kept.size(), 1u);
        // Without this, an empty kept list would be indexed below.
        if (kept.size() != 1) continue;
        EXPECT_EQ(kept[0].clone, stage.clone);
        EXPECT_TRUE(kept[0].reason.starts_with(c.reason)) << kept[0].reason;
        // One line, whatever git printed.
        EXPECT_EQ(kept[0].reason.find('\n'), std::string::npos) << kept[0].reason;
        // unchecked is set just for reasons that begin with could not.
        EXPECT_EQ(kept[0].unchecked, c.reason.starts_with("could not")) << kept[0].reason;
    }
}

// Forty stale runs and four sweeps started together. Their returned ids joined together must equal
// all ids exactly once, each ledger id must appear once, and each NEXT line must become one task.
TEST(ReapStaleRuns, SweepsAtOnceReapEachRunOnce) {
    GitSandbox git;
    fs::path home = git.path("home");
    constexpr int kRuns = 40;
    std::vector<std::string> ids;
    for (int n = 0; n < kRuns; ++n) {
        // Ids come from formatting 0xa00 + n as 16 hex digits, for example n = 0 gives
        // 0000000000000a00. They are pushed in increasing order, so ids is already sorted for the
        // comparison below.
        records::RunRecord record = run_of(fmt::format("{:016x}", 0xa00 + n), records::RunStatus::Running);
        record.final_text = fmt::format("Done.\nNEXT: Follow up on run number {}\n", n);
        put_record(home, record);
        ids.push_back(record.id);
    }

    std::vector<std::vector<std::string>> reaped(4);
    std::vector<std::thread> sweeps;
    // Each thread writes only its own element of reaped, which is not resized while the threads
    // run.
    for (auto& ids_reaped : reaped) sweeps.emplace_back([&] { ids_reaped = reap_stale_runs(home); });
    for (auto& sweep : sweeps) sweep.join();

    std::vector<std::string> all;
    for (const auto& one : reaped) all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, ids);
    auto lines = ledger_lines(home);
    EXPECT_EQ(lines.size(), ids.size());
    for (const auto& [id, count] : lines) EXPECT_EQ(count, 1u) << id;
    std::map<std::string, int> proposals;
    for (const auto& task : tasks::read_tasks(home, "project").tasks) ++proposals[task.title];
    // The final texts differ by run number, so 40 distinct titles, each once, means no follow-up
    // was filed twice.
    EXPECT_EQ(proposals.size(), static_cast<std::size_t>(kRuns));
    for (const auto& [title, count] : proposals) EXPECT_EQ(count, 1) << title;
}

// A sweep that fails the ledger write still reaps the run and leaves a pending marker. The next
// sweep writes the line without reaping again, and a third writes nothing more.
TEST(ReapStaleRuns, WhatASweepCouldNotWriteTheNextCompletes) {
    GitSandbox git;
    fs::path home = git.path("home");
    LogCapture log;
    records::RunRecord record = run_of("0000000000000a01", records::RunStatus::Running);
    put_record(home, record);
    const fs::path dir = workspace::run_dir(home, record.id);
    // The ledger cannot be appended to: a directory stands where its file goes.
    const fs::path ledger = workspace::reports_dir(home) / "project.jsonl";
    // A directory at the ledger file's path makes the append fail.
    fs::create_directories(ledger);

    EXPECT_EQ(reap_stale_runs(home), std::vector<std::string>{record.id});
    EXPECT_EQ(records::read_run_record(dir)->status, records::RunStatus::Failed);
    // The pending marker in the run directory is what the later sweep finds in order to write the
    // missing line.
    EXPECT_TRUE(fs::exists(dir / records::kLedgerPendingFile));
    EXPECT_EQ(log.count("stale sweep: run 0000000000000a01: its report line could not be written"), 1u)
        << log.text();

    fs::remove(ledger);
    // Empty: the run is not reaped a second time, yet its ledger line is written now.
    EXPECT_TRUE(reap_stale_runs(home).empty());
    EXPECT_EQ(ledger_lines(home), (std::map<std::string, std::size_t>{{record.id, 1}}));
    EXPECT_FALSE(fs::exists(dir / records::kLedgerPendingFile));
    EXPECT_TRUE(reap_stale_runs(home).empty());
    EXPECT_EQ(ledger_lines(home), (std::map<std::string, std::size_t>{{record.id, 1}}));
}

// The run's commit stays in its clone, unpushed. A failing task save leaves both the run and the
// task untouched; the next sweep with the default saver finishes both.
TEST(ReapStaleRuns, ATaskThatCouldNotBeBlockedIsBlockedByTheNextSweep) {
    Stage stage;
    fs::path home = stage.git.path("home");
    LogCapture log;
    fs::create_directories(workspace::runs_dir(home));
    const std::string id = stage.run_dir.filename().string();
    fs::rename(stage.run_dir, workspace::run_dir(home, id));
    const fs::path dir = workspace::run_dir(home, id);
    stage.git.commit_file(dir / "project", "a.txt", "a", "first");
    records::RunRecord record = run_of(id, records::RunStatus::Running);
    record.task = "0001";
    put_record(home, record);
    doing_task(home, id);

    // The saver always fails, standing in for a full disk.
    SaveTask failing = [](const fs::path&, std::string_view, const tasks::Task&,
                          const tasks::Task&) -> Result<tasks::TaskSave> {
        return fail("No space left on device");
    };
    EXPECT_TRUE(reap_stale_runs(home, stage.env, nullptr, failing).empty());
    EXPECT_EQ(log.count("stale sweep: run 00000000000000a1: blocking task 0001: No space left on device"), 1u)
        << log.text();
    // Nothing is settled yet: the run is still the sweep's to finish, and nothing reopens the task.
    EXPECT_EQ(records::read_run_record(dir)->status, records::RunStatus::Running);
    EXPECT_EQ(task_of(home, "0001")->status, tasks::TaskStatus::Doing);

    // The second sweep reaps the run, blocks the task and writes its one ledger line.
    EXPECT_EQ(reap_stale_runs(home, stage.env), std::vector<std::string>{id});
    EXPECT_EQ(records::read_run_record(dir)->status, records::RunStatus::Failed);
    auto task = task_of(home, "0001");
    // The note names the clone path, where the unpushed commit still sits.
    EXPECT_EQ(task->status, tasks::TaskStatus::Blocked);
    EXPECT_NE(task->note.find((dir / "project").string()), std::string::npos) << task->note;
    EXPECT_EQ(ledger_lines(home), (std::map<std::string, std::size_t>{{id, 1}}));
}

// A stale run of task 0001 in a home: the stage's run directory moved under the home's runs, its record
// still running with its driver gone, having made one commit and pushed it, and its task `doing`.
struct StaleRun {
    // Members depend on earlier ones: home on the stage's sandbox, dir on home and id, clone on
    // dir.
    Stage stage;
    fs::path home = stage.git.path("home");
    std::string id = stage.run_dir.filename().string();
    fs::path dir = workspace::run_dir(home, id);
    fs::path clone = dir / "project";
    records::RunRecord record = run_of(id, records::RunStatus::Running);

    // The record is only prepared here; start writes it, so tests can change it first.
    StaleRun() {
        fs::create_directories(workspace::runs_dir(home));
        fs::rename(stage.run_dir, dir);
        record.task = "0001";
        record.commits = 1;
        record.pushed = true;
    }

    // The run's commit, pushed to the checkout's run branch.
    void commit_and_push() {
        stage.git.commit_file(clone, "a.txt", "a", "first");
        stage.git.git(clone, {"push", "-q", "origin", "velto"});
    }
    // A fast-forward-only merge of the run branch into the checkout's current branch, main.
    void land() { stage.git.git(stage.checkout, {"merge", "-q", "--ff-only", "velto"}); }

    // The record and the task as they are when the driver dies.
    void start(const std::string& note = "") {
        // The note, when given, is saved over the freshly filed task so a test can check the sweep
        // clears it.
        put_record(home, record);
        tasks::Task task = doing_task(home, id);
        if (!note.empty()) {
            task.note = note;
            EXPECT_TRUE(tasks::save_task(home, "project", task));
        }
    }

    // The task memory of 0001 as loaded from the project's task state.
    tasks::TaskMemory memory() const {
        return tasks::task_memory_of(tasks::load_task_state(home, "project"), "0001");
    }
};

// Work counts as landed only when the run's own commit is on main. A commit that was reset away
// does not count, and neither does main moving on with other work. Unlanded tasks reopen.
TEST(ReapStaleRuns, WorkLandedOnlyWhenTheRunsOwnCommitsAreOnTheDefaultBranch) {
    struct Case {
        std::string name;
        std::function<void(StaleRun&)> act;
        bool landed;
    };
    const std::vector<Case> cases = {
        {"its commit merged into main after the push", [](StaleRun& r) { r.commit_and_push(), r.land(); },
         true},
        {"its commit pushed, not merged", [](StaleRun& r) { r.commit_and_push(); }, false},
        {"a commit, then the branch reset to where the run began",
         [](StaleRun& r) {
             r.stage.git.commit_file(r.clone, "a.txt", "a", "first");
             // Resetting by one drops the run's commit, leaving velto at the run's base.
             r.stage.git.git(r.clone, {"reset", "-q", "--hard", "HEAD~1"});
         },
         false},
        {"a commit pushed, the branch reset to where the run began, main moved on",
         [](StaleRun& r) {
             r.commit_and_push();
             r.stage.git.git(r.clone, {"reset", "-q", "--hard", "HEAD~1"});
             // main gains an unrelated commit, so main being ahead of the run's base is not enough
             // to count as landed.
             r.stage.git.commit_file(r.stage.checkout, "later.txt", "x", "later");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaleRun run;
        c.act(run);
        run.start();

        // Twice: the second sweep finds nothing more to do, and counts nothing again.
        EXPECT_EQ(reap_stale_runs(run.home, run.stage.env), std::vector<std::string>{run.id});
        EXPECT_TRUE(reap_stale_runs(run.home, run.stage.env).empty());

        auto swept = records::read_run_record(run.dir);
        ASSERT_TRUE(swept);
        // Reaped runs never saw their end: failed, whatever landed; the detail says when it did.
        EXPECT_EQ(swept->status, records::RunStatus::Failed);
        EXPECT_TRUE(swept->detail.starts_with(records::kStaleDetail)) << swept->detail;
        EXPECT_EQ(swept->detail.find("its work landed on main") != std::string::npos, c.landed)
            << swept->detail;
        auto task = task_of(run.home, "0001");
        ASSERT_TRUE(task);
        // Landed work closes the task as done; otherwise it goes back to open, not blocked.
        EXPECT_EQ(task->status, c.landed ? tasks::TaskStatus::Done : tasks::TaskStatus::Open);
        EXPECT_EQ(task->attempts, 1u);
        auto memory = run.memory();
        EXPECT_EQ(memory.attempts, 1u);
        EXPECT_EQ(memory.last_run, run.id);
        EXPECT_EQ(memory.last_status, records::RunStatus::Failed);
        EXPECT_EQ(ledger_lines(run.home), (std::map<std::string, std::size_t>{{run.id, 1}}));
    }
}

// Both paths start from a landed commit and a task with an earlier note, and must leave the same
// task file and memory.
TEST(ClosingLandedWork, TheSweepAndTheLoopsReconcilingCloseATaskAlike) {
    // Whoever finds that a run's work landed after its driver died closes its task the same way: done,
    // its note emptied, the run and its branch recorded, one attempt counted in its file and its memory.
    for (const bool by_sweep : {true, false}) {
        SCOPED_TRACE(by_sweep ? "found by the stale sweep" : "found by the loop's reconciling");
        StaleRun run;
        run.commit_and_push();
        run.land();
        // The record is already failed with the stale detail, which is the state the loop's
        // reconciling looks for.
        if (!by_sweep) {
            // The run was failed long ago, and its task was left `doing`.
            run.record.status = records::RunStatus::Failed;
            run.record.detail = std::string(records::kStaleDetail);
        }
        run.start("an earlier run's note");

        if (by_sweep) {
            EXPECT_EQ(reap_stale_runs(run.home, run.stage.env), std::vector<std::string>{run.id});
        } else {
            // A workspace with only the home and the checkout path of project is enough for
            // reconcile_tasks.
            workspace::Workspace ws;
            ws.home = run.home;
            ws.registry.repos["project"].path = run.stage.checkout.string();
            // A second reconcile finds nothing left to change.
            EXPECT_EQ(loop::reconcile_tasks(ws, "project", run.stage.env),
                      std::vector<std::string>{"0001: doing → done (run " + run.id + " landed on main)"});
            EXPECT_TRUE(loop::reconcile_tasks(ws, "project", run.stage.env).empty());
        }
        auto task = task_of(run.home, "0001");
        ASSERT_TRUE(task);
        EXPECT_EQ(task->status, tasks::TaskStatus::Done);
        EXPECT_EQ(task->note, "");
        EXPECT_EQ(task->run, run.id);
        EXPECT_EQ(task->branch, "velto");
        EXPECT_EQ(task->attempts, 1u);
        auto memory = run.memory();
        EXPECT_EQ(memory.attempts, 1u);
        EXPECT_EQ(memory.last_run, run.id);
        EXPECT_EQ(memory.branch, "velto");
        EXPECT_EQ(memory.last_status, records::RunStatus::Failed);
    }
}

TEST(ReapStaleRuns, FollowUpsFiledForATaskThatCouldNotBeSettledAreRecorded) {
    StaleRun run;
    LogCapture log;
    // The NEXT line carries a bracketed tag before its title; it is filed as task 0002.
    run.record.final_text = "Stopped.\nNEXT: [docs/p2/small] Document the flag -- nobody knows it";
    run.start();
    SaveTask failing = [](const fs::path&, std::string_view, const tasks::Task&,
                          const tasks::Task&) -> Result<tasks::TaskSave> {
        return fail("No space left on device");
    };

    // The task cannot be settled: the run stays running, but its record names what was filed for it.
    for (int sweep = 0; sweep < 2; ++sweep) {
        // Each failing sweep leaves the run running but records the filed follow-up. The second
        // one reuses 0002 instead of filing again.
        EXPECT_TRUE(reap_stale_runs(run.home, run.stage.env, nullptr, failing).empty());
        auto on_disk = records::read_run_record(run.dir);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->status, records::RunStatus::Running);
        EXPECT_EQ(on_disk->next_filed, std::vector<std::string>{"0002"});
    }
    EXPECT_EQ(records::read_run_log(run.dir).find("skipped"), std::string::npos)
        << records::read_run_log(run.dir);

    // Once the task can be saved, the run is reaped and keeps the same filed list.
    EXPECT_EQ(reap_stale_runs(run.home, run.stage.env), std::vector<std::string>{run.id});
    auto swept = records::read_run_record(run.dir);
    EXPECT_EQ(swept->status, records::RunStatus::Failed);
    EXPECT_EQ(swept->next_filed, std::vector<std::string>{"0002"});
    // Two tasks, 0001 and the one follow-up, show three sweeps filed it once.
    EXPECT_EQ(tasks::read_tasks(run.home, "project").tasks.size(), 2u);
    // The commit was never made in the clone, so nothing landed and the task reopens.
    EXPECT_EQ(task_of(run.home, "0001")->status, tasks::TaskStatus::Open);
    EXPECT_EQ(records::read_run_log(run.dir).find("skipped"), std::string::npos)
        << records::read_run_log(run.dir);
}

}  // namespace
}  // namespace velto::run
