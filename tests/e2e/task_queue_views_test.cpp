/*
 * End-to-end checks of the `list` and `board` commands against one shared queue of ten task files
 * plus one misnamed file. The fixture writes an operator configuration with an attempt limit of 3,
 * and tasks covering all seven statuses, parents, an `after` link, a human assignee and used-up
 * attempts. Each test runs a command through `task` and compares its exact output. A `snapshot`
 * taken before each run shows that the views write nothing. The board tests also check the column
 * set, the D2 layout and how many settled cards are kept.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "e2e/task_fixture.h"

namespace velto::testing {
namespace {

// A queue with every status, parents, `after` links and held tasks, and an operator configuration, so the
// list and the board show why tasks wait.
struct TaskQueueViews : TaskEndToEnd {
    TaskQueueViews() {
        // max_attempts = 3 is what turns 0001 (3 attempts) and 0007 (12 attempts) into held tasks
        // with the "leaving it for a human" text; List later deletes this file to show that text
        // disappear.
        write_text(home / "operator.toml", "[loop]\nmax_attempts = 3\n");
        // Shared prefix of every created stamp; each task appends one digit and the rest of the
        // stamp.
        const std::string c = "created: 2026-01-0";
        put_task("0001-used-up.md", "title: Used up\npriority: 2\nattempts: 3\n" + c + "1T00:00:00Z\n");
        put_task("0002-waits.md", "title: Waits\nafter: ['0003']\n" + c + "1T00:00:00Z\n");
        put_task("0003-review.md", "title: In review\nstatus: review\n" + c + "2T00:00:00Z\n");
        // A 90-character note; the list shows only its first 80 characters, followed by an
        // ellipsis.
        put_task("0004-asked.md", "title: Asked\nstatus: paused\nnote: '" + std::string(90, 'q') + "'\n" + c +
                                      "3T00:00:00Z\n");
        put_task("0005-blocked.md", "title: Stuck\nstatus: blocked\n" + c + "4T00:00:00Z\n");
        put_task("0006-mine.md",
                 "title: Mine [by hand]\nassignee: human\nkind: docs\neffort: small\n" + c + "5T00:00:00Z\n");
        // Its parent 0008 is done, so without --all it is listed at the top level, and with --all
        // it is indented under 0008.
        put_task("0007-orphan.md",
                 "title: Child of done\nparent: '0008'\nattempts: 12\n" + c + "6T00:00:00Z\n");
        put_task("0008-done.md",
                 "title: Shipped\nstatus: done\n" + c + "7T00:00:00Z\nupdated: 2026-02-01T00:00:00Z\n");
        put_task("0009-gone.md", "title: Dropped\nstatus: wontfix\n" + c + "8T00:00:00Z\n");
        put_task("0010-doing.md", "title: Running\nstatus: doing\nparent: '0002'\n" + c + "9T00:00:00Z\n");
        // A name that is not `NNNN-slug.md`: list reports it on stdout ahead of the tasks, while
        // board reports it on stderr.
        put("bad.md", "x\n");
    }
};

TEST_F(TaskQueueViews, List) {
    auto before = snapshot();
    const std::string problem = "⚠ " + (dir / "bad.md").string() + ": file name must be `NNNN-slug.md`\n";
    // Without --all, review, blocked, done and wontfix tasks are left out; the p2 task comes
    // first, 0010 is indented under its parent 0002, and held tasks carry the reason they wait.
    auto r = task({"list", "project"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        problem +
            "0001  p2 open     chore    unknown ×3  Used up  (3 attempts already — leaving it for a human)\n"
            "0002  p3 open     chore    unknown     Waits  (waiting on 0003)\n"
            "0010  p3 doing    chore    unknown       Running\n"
            "0004  p3 paused   chore    unknown     Asked  (paused: " +
            std::string(80, 'q') +
            "…)\n"
            "0006  p3 open     docs     small       Mine [by hand]\n"
            "0007  p3 open     chore    unknown ×12 Child of done  (12 attempts already — leaving it for a "
            "human)\n");
    EXPECT_EQ(r.err, "");

    // --all adds the settled statuses, and 0007 moves under its done parent 0008 with two extra
    // spaces of indent.
    auto all = task({"list", "project", "--all"});
    EXPECT_NE(all.out.find("0003  p3 review   chore    unknown     In review\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("0008  p3 done     chore    unknown     Shipped\n"
                           "0007  p3 open     chore    unknown ×12   Child of done  (12 attempts"),
              std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("0005  p3 blocked"), std::string::npos);
    EXPECT_NE(all.out.find("0009  p3 wontfix"), std::string::npos);

    // Without a configuration only the paused note remains as a hold text.
    fs::remove(home / "operator.toml");
    auto bare = task({"list", "project"});
    // 0001 keeps its ×3 count but loses the attempts text once no max_attempts is configured.
    EXPECT_NE(bare.out.find("0001  p2 open     chore    unknown ×3  Used up\n"), std::string::npos)
        << bare.out;
    EXPECT_NE(bare.out.find("(paused: "), std::string::npos);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskQueueViews, ListWithNothingToShow) {
    // Emptying the store, the misnamed file included, gives `no tasks` even with --all; a store
    // holding only a done task gives `no open tasks` without --all.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    EXPECT_EQ(task({"list", "project", "--all"}).out, "no tasks\n");
    put_task("0001-done.md", "title: Done\nstatus: done\n");
    EXPECT_EQ(task({"list", "project"}).out, "no open tasks\n");
}

TEST_F(TaskQueueViews, BoardAsKanbanAndD2) {
    auto before = snapshot();
    // Mermaid kanban: a Held column gathers what the list annotates, then one column per status
    // and a Yours column for the human assignee; p2 maps to High and p3 to Low, square brackets in
    // titles become parentheses, and wontfix 0009 gets no column.
    auto r = task({"board", "project"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "⚠ " + (dir / "bad.md").string() + ": file name must be `NNNN-slug.md`\n");
    EXPECT_EQ(r.out,
              "---\n"
              "title: project\n"
              "---\n"
              "kanban\n"
              "  held[Held]\n"
              "    t0001[0001 Used up — 3 attempts already — leaving it for a human]@{ priority: 'High', "
              "assigned: 'velto' }\n"
              "    t0002[0002 Waits — waiting on 0003]@{ priority: 'Low', assigned: 'velto' }\n"
              "    t0007[0007 Child of done — 12 attempts already — leaving it for a human]@{ priority: "
              "'Low', assigned: 'velto' }\n"
              "  doing[Doing]\n"
              "    t0010[0010 Running]@{ priority: 'Low', assigned: 'velto' }\n"
              "  review[Waiting for merge]\n"
              "    t0003[0003 In review]@{ priority: 'Low', assigned: 'velto' }\n"
              "  paused[Question for you]\n"
              "    t0004[0004 Asked]@{ priority: 'Low', assigned: 'velto' }\n"
              "  blocked[Blocked]\n"
              "    t0005[0005 Stuck]@{ priority: 'Low', assigned: 'velto' }\n"
              "  human[Yours]\n"
              "    t0006[0006 Mine (by hand)]@{ priority: 'Low', assigned: 'human' }\n"
              "  done[Done]\n"
              "    t0008[0008 Shipped]@{ priority: 'Low', assigned: 'velto' }\n");

    // The D2 grid has seven columns, Held through Done; with --done 0 the Done column is still
    // written, but with no cards.
    auto d2 = task({"board", "project", "--d2", "--done", "0"});
    EXPECT_EQ(d2.status, 0);
    EXPECT_NE(d2.out.find("grid-columns: 7\n"), std::string::npos) << d2.out;  // no card is ready
    EXPECT_NE(d2.out.find("held: \"Held\" {\n  grid-columns: 1\n  grid-gap: 12\n  style.fill: \"#f3f3ef\"\n"
                          "  t0001: \"0001 Used up\\n3 attempts already — leaving it for a human\"\n"),
              std::string::npos)
        << d2.out;
    EXPECT_TRUE(d2.out.ends_with(
        "done: \"Done\" {\n  grid-columns: 1\n  grid-gap: 12\n  style.fill: \"#eeeeee\"\n}\n"))
        << d2.out;
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskQueueViews, BoardKeepsTheNewestSettledCards) {
    for (int n = 11; n <= 20; ++n)
        put_task(
            fmt::format("00{}-d.md", n),
            fmt::format("title: D{}\nstatus: done\nupdated: 2026-03-{:02}T00:00:00Z\n", n, n == 20 ? 19 : n));
    auto r = task({"board", "project"});
    auto at = r.out.find("  done[Done]\n");
    ASSERT_NE(at, std::string::npos);
    std::string done = r.out.substr(at);
    std::string ids;
    // Collects the four-digit id after each card prefix; Done is the last column, so only its
    // cards are read.
    for (std::size_t p = done.find("    t"); p != std::string::npos; p = done.find("    t", p + 1))
        ids += done.substr(p + 5, 4) + " ";
    // Newest first, the two of equal date in queue order; eight of the eleven are kept.
    EXPECT_EQ(ids, "0019 0020 0018 0017 0016 0015 0014 0013 ");
}

}  // namespace
}  // namespace velto::testing
