#include "run/reap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/git_sandbox.h"

namespace velto::run {
namespace {

using velto::testing::GitSandbox;
using velto::testing::write_text;

// A checkout cloned from a bare origin, and a run directory with the run's clone of the checkout on its
// run branch, made as the run engine makes it.
struct Stage {
    GitSandbox git;
    fs::path origin = git.make_bare("origin.git");
    fs::path checkout;
    fs::path run_dir = git.path("runs") / "00000000000000a1";
    fs::path clone = run_dir / "project";
    git::GitEnv env;

    Stage() {
        auto seed = git.make_checkout("seed");
        git.git(seed, {"push", "-q", origin.string(), "main"});
        checkout = git.clone(origin, "project");
        fs::create_directories(run_dir);
        git.git(run_dir, {"clone", "--local", "--no-checkout", "-q", checkout.string(), clone.string()});
        git.git(clone, {"checkout", "-q", "-B", "velto", "refs/remotes/origin/main"});
        env.edits = git.env;
    }
};

TEST(UnsavedCloneWork, WhatOnlyTheCloneHolds) {
    struct Case {
        std::string name;
        std::function<void(Stage&)> act;
        std::uint32_t commits;
        bool uncommitted;
    };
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
             s.git.git(s.checkout, {"branch", "-f", "velto", "main"});
         },
         1, false},
        {"a commit only the checkout's origin has, as the checkout knows it",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             s.git.git(s.clone, {"push", "-q", s.origin.string(), "velto"});
             s.git.git(s.checkout, {"fetch", "-q", "origin"});
         },
         0, false},
        {"a commit on a detached HEAD",
         [](Stage& s) {
             s.git.git(s.clone, {"checkout", "-q", "--detach"});
             s.git.commit_file(s.clone, "a.txt", "a", "first");
         },
         1, false},
        {"a commit whose checkout is gone, measured against what the clone knew of it",
         [](Stage& s) {
             s.git.commit_file(s.clone, "a.txt", "a", "first");
             fs::remove_all(s.checkout);
         },
         1, false},
        {"a new file never committed", [](Stage& s) { write_text(s.clone / "notes.txt", "half done\n"); }, 0,
         true},
        {"a change to a committed file", [](Stage& s) { write_text(s.clone / "README.md", "changed\n"); }, 0,
         true},
        {"an ignored file",
         [](Stage& s) {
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
    fs::rename(stage.run_dir, runs / "00000000000000a1");
    fs::path kept_clone = runs / "00000000000000a1" / "project";
    finished("00000000000000a1", "2026-01-01T00:00:01+00:00");
    stage.git.commit_file(kept_clone, "a.txt", "a", "first");
    write_text(kept_clone / "notes.txt", "half done\n");
    finished("00000000000000a2", "2026-01-01T00:00:02+00:00");
    stage.git.git(runs / "00000000000000a2", {"clone", "--local", "-q", stage.checkout.string(),
                                              (runs / "00000000000000a2" / "project").string()});

    std::vector<records::KeptClone> kept;
    EXPECT_EQ(strip_old_runs(home, 0, stage.env, &kept), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].clone, kept_clone);
    EXPECT_EQ(kept[0].reason, "1 commit(s) on no branch of the checkout or its origin, uncommitted changes");
    EXPECT_TRUE(fs::exists(kept_clone / "a.txt"));
    EXPECT_FALSE(fs::exists(runs / "00000000000000a2" / "project"));
}

}  // namespace
}  // namespace velto::run
