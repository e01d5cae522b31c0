/*
 * Runs `task tree` and `task show` end to end over a fixture project and checks their exact
 * output, text and diagrams alike. The misnamed notes.md makes each run warn, and the tests pin
 * that warning's text. Snapshots taken around the runs check that viewing and refusing write
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/task_fixture.h"

namespace velto::testing {
namespace {

// Two roots: 0001 with children 0003 and 0002, and the settled 0004 with its paused child 0005.
// 0003 waits after 0002 and 0004.
struct TaskViews : TaskEndToEnd {
    TaskViews() {
        put_task("0001-root.md",
                 "title: Build the importer\npriority: 2\ncreated: 2026-01-01T00:00:00Z\n"
                 "updated: 2026-01-03T00:00:00Z\n");
        put_task("0002-late.md", "title: Late child\nparent: '0001'\ncreated: 2026-01-05T00:00:00Z\n");
        put_task("0003-early.md",
                 "title: Early child\nparent: '0001'\ncreated: 2026-01-02T00:00:00Z\n"
                 "after: ['0002', '0004']\nstatus: doing\n");
        put_task("0004-done.md",
                 "title: Settled\nstatus: done\npriority: 1\ncreated: 2026-01-01T00:00:00Z\n"
                 "updated: 2026-01-04T00:00:00Z\n");
        put_task("0005-orphan.md",
                 "title: Child of a settled task that has a rather long title indeed, longer "
                 "than sixty\nparent: '0004'\nstatus: paused\nnote: which one?\n"
                 "created: 2026-01-01T00:00:00Z\n");
        // Not named NNNN-slug.md, so it yields a warning and no task.
        put("notes.md", "not a task\n");
    }
};

TEST_F(TaskViews, TreeAsText) {
    auto before = snapshot();
    auto r = task({"tree", "project"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0004 lists before 0001, which has the same creation time but priority 2 to its 1. 0003,
    // created earlier, lists before 0002. 0005's title is cut to sixty characters plus an
    // ellipsis.
    EXPECT_EQ(r.out,
              "0004  done     Settled\n"
              "  0005  paused   Child of a settled task that has a rather long title indeed,…\n"
              "0001  open     Build the importer\n"
              "  0003  doing    Early child  ← after 0002, 0004\n"
              "  0002  open     Late child\n");
    EXPECT_EQ(r.err, "⚠ " + (dir / "notes.md").string() + ": file name must be `NNNN-slug.md`\n");
    // --all changes nothing in the text form.
    EXPECT_EQ(task({"tree", "project", "--all"}).out, r.out);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskViews, TreeAsDiagrams) {
    auto d2 = task({"tree", "project", "--d2"});
    EXPECT_EQ(d2.status, 0);
    // Without --all the settled 0004 and its child drop out. Only 0003's wait on 0002 becomes an
    // edge, addressed through the parent's key.
    EXPECT_EQ(d2.out,
              "direction: down\n"
              "title: \"project — tasks\" {\n  near: top-center\n  shape: text\n}\n"
              "grid-columns: 1\n"
              "grid-gap: 24\n"
              "t0001: \"0001 Build the importer\\nopen\" {\n"
              "  style.fill: \"#ffffff\"\n"
              "  t0003: \"0003 Early child\\ndoing\" {\n"
              "    style.fill: \"#d6e4ff\"\n"
              "  }\n"
              "  t0002: \"0002 Late child\\nopen\" {\n"
              "    style.fill: \"#ffffff\"\n"
              "  }\n"
              "}\n"
              "t0001.t0002 -> t0001.t0003: after\n");
    // The notes.md warning goes to standard error here too.
    EXPECT_FALSE(d2.err.empty());
    // --d2 wins over --mermaid.
    EXPECT_EQ(task({"tree", "project", "--mermaid", "--d2"}).out, d2.out);

    // With --all the settled branch comes back, and titles are not cut as they are in the text
    // form.
    auto mermaid = task({"tree", "project", "--mermaid", "--all"});
    EXPECT_EQ(
        mermaid.out,
        "mindmap\n"
        "  root((project))\n"
        "    0004 Settled (done)\n"
        "      0005 Child of a settled task that has a rather long title indeed, longer than sixty (paused)\n"
        "    0001 Build the importer (open)\n"
        "      0003 Early child (doing) after 0002,0004\n"
        "      0002 Late child (open)\n");
}

TEST_F(TaskViews, ShowPrintsTheFileAndTheMemory) {
    // The body is given with extra blank lines. The expected text shows one blank line before the
    // brief and a single newline after it.
    put_task("0006-x.md", "title: Shown\ncreated: 2026-01-01T00:00:00Z\nupdated: 2026-01-01T00:00:00Z\n",
             "\n\nThe brief.\n\n");
    // Each front-matter field the fixture left out appears with a default value.
    const std::string file_text =
        "---\nid: '0006'\ntitle: Shown\nstatus: open\nkind: chore\npriority: 3\neffort: unknown\nauthor: "
        "human\n"
        "assignee: velto\ncreated: 2026-01-01T00:00:00Z\nupdated: 2026-01-01T00:00:00Z\nlabels: []\ngate: "
        "''\n"
        "model: ''\nattempts: 0\nrun: ''\nbranch: ''\nnote: ''\n---\n\nThe brief.\n";
    // A bare 6 names task 0006.
    auto r = task({"show", "project", "6"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The loader's problem lines are logged, and so reach standard output before the file.
    EXPECT_EQ(r.out, " WARN velto: " + (dir / "notes.md").string() + ": file name must be `NNNN-slug.md`\n" +
                         file_text);

    // With the misnamed file gone, the output is the file alone plus the memory's tail.
    fs::remove(dir / "notes.md");
    struct Case {
        std::string memory;
        std::string tail;
    };
    // Each memory gives a tail line. Attempts bring the last run, its status and branch, and an
    // absent branch leaves a trailing space. A branch with no attempts shows as resumable. A
    // memory of another task adds nothing.
    const std::vector<Case> cases = {
        {R"({"repo":"project","tasks":{"0006":{"attempts":2,"last_run":"abc","last_status":"failed","branch":"velto"}}})",
         "\n(the loop has tried this 2×; last run abc failed velto)\n"},
        {R"({"repo":"project","tasks":{"0006":{"attempts":1,"last_run":"abc","last_status":"passed"}}})",
         "\n(the loop has tried this 1×; last run abc passed )\n"},
        {R"({"repo":"project","tasks":{"0006":{"attempts":0,"branch":"velto"}}})",
         "\n(resumable with branch: velto)\n"},
        {R"({"repo":"project","tasks":{"0007":{"attempts":3}}})", ""},
    };
    for (const auto& c : cases) {
        write_text(home / "memory" / "project.json", c.memory);
        auto shown = task({"show", "project", "0006"});
        EXPECT_EQ(shown.out, file_text + c.tail) << c.memory;
    }
}

TEST_F(TaskViews, Refusals) {
    auto before = snapshot();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"show", "project", "42"}, "error: no task `0042` in project\n"},
        {{"show", "nowhere", "1"}, "error: no such repository `nowhere`\n"},
        {{"tree", "other"}, "error: no such repository `other`\n"},  // registered, but no checkout
    };
    // Each refusal exits with status 1 and a single error line.
    for (const auto& c : cases) {
        auto r = task(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace velto::testing
