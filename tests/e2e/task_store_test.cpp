/*
 * End-to-end checks of `import`, which copies task files committed under tasks/ on the checkout's
 * main branch into the store, and `repair`, which reports malformed store files and, with --write,
 * rewrites the ones it can. The import tests commit files with git and check the renumbering of
 * clashing ids, the skipping of titles already stored, the rewriting of parent and after edges,
 * and that a second run imports nothing. The repair tests check the dry-run report, filtering by
 * short or full id, the .bak copies left beside rewritten files, and that files needing a person
 * stay unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "e2e/task_fixture.h"

namespace velto::testing {
namespace {

using TaskImport = TaskEndToEnd;
using TaskRepair = TaskEndToEnd;

TEST_F(TaskImport, NothingCommitted) {
    auto none = task({"import", "project"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "project: no committed tasks/ tree on main — nothing to import\n");
    // A tasks/ tree with no task file counts the same, and home/tasks is never created.
    git.commit_file(checkout, "tasks/README.md", "# tasks\n");
    EXPECT_EQ(task({"import", "project"}).out, none.out);
    EXPECT_FALSE(fs::exists(home / "tasks"));
}

TEST_F(TaskImport, ClashingIdsBrokenFilesAndASecondRun) {
    put_task("0001-fix-login.md", "title: Fix Login!\n");
    put_task("0003-other.md", "title: Other\n");
    // This file does not load, yet it still holds id 0005, and import leaves its bytes untouched.
    put("0005-broken.md", "garbage without front matter\n");
    const std::string broken = file("0005-broken.md");

    auto commit = [&](const std::string& path, const std::string& front) {
        git.commit_file(checkout, path, "---\n" + front + "---\n\nCommitted body.\n");
    };
    commit("tasks/0001-fix-login.md", "title: Fix login\n");  // same slug as a stored title: skipped
    commit("tasks/0002-new.md", "title: Brand new\nstatus: review\nattempts: 2\nparent: '0003'\n");
    commit("tasks/sub/0003-nested.md", "title: Nested\n");  // id held by another task: renumbered
    commit("tasks/0005-clash.md", "title: Clash\n");        // id held by a file that does not load
    commit("tasks/0006-twin-a.md", "title: Twin\n");
    commit("tasks/0007-twin-b.md", "title: Twin\n");
    git.commit_file(checkout, "tasks/0004-broken.md", "no front matter\n");
    git.commit_file(checkout, "tasks/0010-latin1.md", "---\ntitle: caf\xe9\n---\n");  // not UTF-8
    git.commit_file(checkout, "tasks/notes.md", "---\ntitle: n\n---\n");
    git.commit_file(checkout, "tasks/README.md", "# tasks\n");
    // Work that is not on the default branch is not imported.
    git.git(checkout, {"checkout", "-q", "-b", "side"});
    commit("tasks/0009-side.md", "title: Side\n");
    git.git(checkout, {"checkout", "-q", "main"});

    auto r = task({"import", "project"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Unreadable files are warned about on stderr and skipped; README.md draws no warning.
    EXPECT_EQ(r.err,
              "warning: tasks/0010-latin1.md: stream did not contain valid UTF-8\n"
              "warning: tasks/0004-broken.md: no YAML front matter (a `---` block on line 1)\n"
              "warning: tasks/notes.md: file name must be `NNNN-slug.md`\n");
    // New ids follow the highest id among the tasks that loaded, 0007 here (the unreadable 0010
    // does not count), so 0003 becomes 0008 and 0005 becomes 0009; each new file keeps its
    // committed slug.
    EXPECT_EQ(r.out, "  0003 → 0008 (id taken) — " + (dir / "0008-nested.md").string() + "\n" +
                         "  0005 → 0009 (id taken) — " + (dir / "0009-clash.md").string() + "\n" +
                         "project: imported 3, skipped 1, renumbered 2\n");
    EXPECT_EQ(file("0005-broken.md"), broken);
    // Imported tasks keep their committed fields; an edge to a renumbered task follows it.
    std::string kept = file("0002-new.md");
    // 0002 keeps its id, and its parent 0003, the nested task, now reads 0008.
    for (const char* line : {"id: '0002'\n", "status: review\n", "attempts: 2\n", "parent: '0008'\n"})
        EXPECT_NE(kept.find(line), std::string::npos) << line << kept;
    EXPECT_TRUE(kept.ends_with("\n\nCommitted body.\n"));
    EXPECT_FALSE(fs::exists(dir / "0010-latin1.md"));
    // Equal titles within one import are both kept; only a title already stored causes a skip.
    EXPECT_TRUE(fs::exists(dir / "0006-twin-a.md"));
    EXPECT_TRUE(fs::exists(dir / "0007-twin-b.md"));
    EXPECT_FALSE(fs::exists(dir / "0009-side.md"));
    // The repository is not written to.
    EXPECT_EQ(git.git(checkout, {"status", "--porcelain"}), "");

    auto before = snapshot();
    auto again = task({"import", "project"});
    EXPECT_EQ(again.status, 0);
    // All six now match stored titles, so the second run skips them all and writes nothing.
    EXPECT_EQ(again.out, "project: imported 0, skipped 6, renumbered 0\n");
    EXPECT_EQ(snapshot(), before);
}

// Every `parent` and `after` among the imported tasks keeps naming the task it named in the repository:
// a renumbered task's new id, the stored task a skipped one matched by title, or the task itself.
TEST_F(TaskImport, EdgesFollowRenumberedAndSkippedTasks) {
    put_task("0001-store-one.md", "title: Store one\n");
    put_task("0002-store-two.md", "title: Store two\n");
    put_task("0003-already-here.md", "title: Already here\n");
    auto commit = [&](const std::string& name, const std::string& front) {
        git.commit_file(checkout, "tasks/" + name, "---\n" + front + "---\n");
    };
    commit("0001-parent.md", "title: Parent\n");
    commit("0002-sibling.md", "title: Sibling\nafter:\n- '0001'\n");
    commit("0004-child.md", "title: Child\nparent: '0001'\nafter:\n- '0002'\n");
    commit("0005-grandchild.md", "title: Grandchild\nparent: '0004'\n");
    commit("0006-already-here.md", "title: Already here\n");
    commit("0007-follows.md", "title: Follows\nafter:\n- '0006'\n- '0004'\n");

    auto r = task({"import", "project"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0001 and 0002 clash with stored ids and become 0008 and 0009; 0006 matches the stored
    // "Already here" and is skipped; 0004, 0005 and 0007 keep their ids.
    EXPECT_EQ(r.out, "  0001 → 0008 (id taken) — " + (dir / "0008-parent.md").string() + "\n" +
                         "  0002 → 0009 (id taken) — " + (dir / "0009-sibling.md").string() + "\n" +
                         "project: imported 3, skipped 1, renumbered 2\n");
    struct Case {
        std::string file;
        std::string edges;  // the front matter's lines from `assignee` to `created`
    };
    // In 0007-follows, the after link to the skipped 0006 now points at 0003, the stored task it
    // matched.
    const std::vector<Case> cases = {
        {"0008-parent.md", "assignee: velto\ncreated:"},
        {"0009-sibling.md", "assignee: velto\nafter:\n- '0008'\ncreated:"},
        {"0004-child.md", "assignee: velto\nparent: '0008'\nafter:\n- '0009'\ncreated:"},
        {"0005-grandchild.md", "assignee: velto\nparent: '0004'\ncreated:"},
        {"0007-follows.md", "assignee: velto\nafter:\n- '0003'\n- '0004'\ncreated:"},
    };
    for (const auto& c : cases) {
        std::string text = file(c.file);
        EXPECT_NE(text.find(c.edges), std::string::npos) << c.file << ":\n" << text;
    }
    // The store the loop reads has every edge as committed, none dropped or cut.
    auto list = task({"tree", "project"});
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out,
              "0001  open     Store one\n"
              "0002  open     Store two\n"
              "0003  open     Already here\n"
              "0007  open     Follows  ← after 0003, 0004\n"
              "0008  open     Parent\n"
              "  0004  open     Child  ← after 0009\n"
              "    0005  open     Grandchild\n"
              "0009  open     Sibling  ← after 0008\n");
}

TEST_F(TaskRepair, ShowsThenFixesEveryFault) {
    const std::string plain = "Some notes\nwritten by hand.\n";
    put("0001-plain-notes.md", plain);
    // The assignee is blank and created is missing; both count as missing, and the other fields
    // must survive the rewrite.
    put_task("0002-blank.md",
             "title: Blank\nassignee: ''\nstatus: blocked\nnote: keep\nupdated: 2026-01-01T00:00:00Z\n",
             "Body two.\n");
    put_task("0003-bad-yaml.md", "title: [unclosed\n");
    put_task("0004-status.md", "title: S\nstatus: Open\n");
    put_task("0005-ok.md", "title: Fine\ncreated: 2026-01-01T00:00:00Z\n");
    put_task("0007-created.md", "title: No time\n");
    put("notes.md", "---\ntitle: x\ncreated: 2026-01-01T00:00:00Z\n---\n");
    put("readme.md", "lower-case readme\n");
    // README.md is not reported, unlike the lower-case readme.md.
    put("README.md", "the store's own readme\n");
    auto before = snapshot();

    const std::string needs_person =
        "0003-bad-yaml.md: front matter is not valid YAML: ";  // the reader's own words follow
    auto dry = task({"repair", "project"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    auto lines = text::split(dry.out, '\n');
    // Ten pieces: seven reports, a blank line, the hint, and the empty piece after the final
    // newline; 0005 and README.md are not reported.
    ASSERT_EQ(lines.size(), 10U) << dry.out;
    EXPECT_EQ(lines[0],
              "0001-plain-notes.md: no YAML front matter (a `---` block on line 1) → would add a minimal "
              "front-matter block; the whole current file becomes the body");
    EXPECT_EQ(lines[1],
              "0002-blank.md: front matter is missing assignee, created → would fill in assignee, created");
    // The YAML error text comes from the parser, so only its start and end are checked.
    EXPECT_TRUE(lines[2].starts_with(needs_person) && lines[2].ends_with(" — needs a person")) << lines[2];
    EXPECT_EQ(lines[3],
              "0004-status.md: status `Open` is not one of open, doing, review, done, blocked, wontfix, "
              "paused — needs a person");
    EXPECT_EQ(lines[4], "0007-created.md: front matter is missing created → would fill in created");
    EXPECT_EQ(lines[5], "notes.md: file name is not `NNNN-slug.md`, so the file has no id — needs a person");
    EXPECT_EQ(lines[6], "readme.md: file name is not `NNNN-slug.md`, so the file has no id — needs a person");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "nothing was changed — re-run with `--write` to apply");
    EXPECT_EQ(snapshot(), before);

    auto one = task({"repair", "project", "0004"});
    EXPECT_EQ(one.out, lines[3] + "\n");  // only a person can fix it: no hint
    // A short id is the task's id, as for every task command.
    EXPECT_EQ(task({"repair", "project", "4"}).out, one.out);

    auto fixed = task({"repair", "project", "--write"});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    auto written = text::split(fixed.out, '\n');
    // Eight pieces: the seven reports and the empty piece after the final newline, with no hint.
    ASSERT_EQ(written.size(), 8U) << fixed.out;
    EXPECT_EQ(written[0],
              "0001-plain-notes.md: no YAML front matter (a `---` block on line 1) — add a minimal "
              "front-matter block; the whole current file becomes the body (original kept at " +
                  (dir / "0001-plain-notes.md.bak").string() + ")");
    EXPECT_EQ(written[1],
              "0002-blank.md: front matter is missing assignee, created — fill in assignee, created "
              "(original kept at " +
                  (dir / "0002-blank.md.bak").string() + ")");
    EXPECT_EQ(written[2], lines[2]);
    EXPECT_EQ(written[4],
              "0007-created.md: front matter is missing created — fill in created (original kept at " +
                  (dir / "0007-created.md.bak").string() + ")");
    EXPECT_EQ(written[7], "");

    std::string notes = file("0001-plain-notes.md");
    // The added front matter takes its id from the file name and its title from the slug, with the
    // dash turned into a space.
    EXPECT_TRUE(notes.starts_with("---\nid: '0001'\ntitle: plain notes\nstatus: open\n")) << notes;
    EXPECT_NE(notes.find("assignee: velto\n"), std::string::npos);
    EXPECT_TRUE(notes.ends_with("---\n\nSome notes\nwritten by hand.\n")) << notes;
    EXPECT_EQ(file("0001-plain-notes.md.bak"), plain);
    std::string blank = file("0002-blank.md");
    for (const char* line :
         {"assignee: velto\n", "status: blocked\n", "note: keep\n", "updated: 2026-01-01T00:00:00Z\n"})
        EXPECT_NE(blank.find(line), std::string::npos) << line << blank;
    // created is filled with a value, not left empty.
    EXPECT_EQ(blank.find("created: ''"), std::string::npos) << blank;
    EXPECT_EQ(file("0002-blank.md.bak"), before.at("tasks/project/0002-blank.md"));
    for (const char* untouched :
         {"0003-bad-yaml.md", "0004-status.md", "0005-ok.md", "notes.md", "readme.md", "README.md"})
        EXPECT_EQ(file(untouched), before.at(std::string("tasks/project/") + untouched)) << untouched;

    // A second write finds only what a person must fix, and changes nothing.
    auto after_fix = snapshot();
    auto again = task({"repair", "project", "--write"});
    // Only the four reports that need a person remain.
    EXPECT_EQ(again.out, lines[2] + "\n" + lines[3] + "\n" + lines[5] + "\n" + lines[6] + "\n");
    EXPECT_EQ(snapshot(), after_fix);
}

TEST_F(TaskRepair, CleanStore) {
    auto none = task({"repair", "project"});
    // An empty store reports that every task file parses.
    EXPECT_EQ(none.out, "project: every task file parses\n");
    put_task("0001-ok.md", "title: Fine\ncreated: 2026-01-01T00:00:00Z\n");
    put("0002-bad.md", "plain\n");
    // Filtering to 0001 hides 0002's problem, and an id with no file reports a clean store even
    // with --write.
    EXPECT_EQ(task({"repair", "project", "0001"}).out, "project: every task file parses\n");
    EXPECT_EQ(task({"repair", "project", "0009", "--write"}).out, "project: every task file parses\n");
}

}  // namespace
}  // namespace velto::testing
