/*
 * End-to-end checks of `velto task close` against one stored task, 0003 in review. With no
 * options, close marks the task done and keeps its note; `--status` and `--note` each override
 * their field. An unknown status or task id exits with status 1 and leaves every stored file as it
 * was.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/task_fixture.h"

namespace velto::testing {
namespace {

struct TaskClose : TaskEndToEnd {
    TaskClose() {
        put_task("0003-x.md", "title: X\nstatus: review\nnote: old note\nupdated: 2026-01-01T00:00:00Z\n",
                 "Body.\n");
    }
};

TEST_F(TaskClose, SetsTheStatusAndTheNoteWhenGiven) {
    struct Case {
        std::vector<std::string> options;
        std::string out;
        std::string status;
        std::string note;
    };
    const std::vector<Case> cases = {
        {{}, "0003 → done\n", "done", "old note"},
        {{"--status", "wontfix", "--note", "not worth it"}, "0003 → wontfix\n", "wontfix", "not worth it"},
        {{"--status", "open"}, "0003 → open\n", "open", "not worth it"},
    };
    // The cases run in order on the same file, so the third expects the note the second wrote: a
    // close without `--note` keeps the current one.
    for (const auto& c : cases) {
        std::vector<std::string> args{"close", "project", "3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        std::string text = file("0003-x.md");
        EXPECT_NE(text.find("status: " + c.status + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("note: " + c.note + "\n"), std::string::npos) << text;
        // Each close rewrites `updated`, so the seeded timestamp must be gone.
        EXPECT_EQ(text.find("updated: 2026-01-01T00:00:00Z"), std::string::npos);
        EXPECT_TRUE(text.ends_with("\n\nBody.\n"));
    }
}

TEST_F(TaskClose, Refusals) {
    auto before = snapshot();
    auto bad = task({"close", "project", "3", "--status", "closed"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: setting task 0003 to closed: `closed` is not a status (open, doing, review, done, "
                       "blocked, wontfix, paused)\n");
    auto missing = task({"close", "project", "9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: no task `0009` in project\n");
    // Neither refusal may write anything, checked across every file under tasks/ and memory/.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace velto::testing
