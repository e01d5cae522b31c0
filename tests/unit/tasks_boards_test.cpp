/*
 * Tests the board renderers. board_cards turns tasks and a hold map into cards, each with a column
 * and an optional detail. column_cards picks and orders one column's cards under a limit, and the
 * kanban Mermaid and D2 board renderers draw those cards. The D2 tree and the Mermaid mindmap draw
 * the tasks themselves, nested by parent. Most cases compare whole golden strings, so any change
 * to spacing, escaping, colours or ordering in the renderers has to be matched here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tasks/boards.h"

namespace velto::tasks {
namespace {

// Builds a task with only the fields the board code reads here; priority, assignee and updated are
// set afterwards by the tests that need them.
Task make(const std::string& id, const std::string& title, const std::string& status = "open",
          const std::string& parent = "", std::vector<std::string> after = {}) {
    Task task;
    task.id = id;
    task.title = title;
    task.status = status;
    task.parent = parent;
    task.after = std::move(after);
    // A fixed creation stamp keeps the tasks identical apart from what each test sets.
    task.created = "2026-01-01T00:00:00Z";
    return task;
}

// Title block shared by every D2 board rendering for a repository named r: the name is wrapped as
// a D2 string and pinned top-centre as plain text.
const char* const d2_board_header = "title: \"r — board\" {\n  near: top-center\n  shape: text\n}\n";

TEST(TasksBoards, Columns) {
    std::vector<Task> tasks = {make("0001", "a"),
                               make("0002", "b"),
                               make("0003", "c"),
                               make("0004", "d", "doing"),
                               make("0005", "e", "wontfix"),
                               make("0006", "f", "paused")};
    tasks[2].assignee = "human";
    tasks[3].assignee = "human";  // a doing task stays in its own column whoever it is assigned to
    // The hold on 0002 moves an otherwise ready task to held, while the hold on paused 0006 leaves
    // its column alone but still becomes its detail.
    HoldMap holds{{"0002", "waiting on 0001"}, {"0006", "ignored for the column"}};
    auto cards = board_cards(tasks, holds);
    std::vector<std::string> columns;
    for (const auto& card : cards) columns.push_back(card.column);
    // Traced per task: 0001 is open with no hold, so ready; 0002 is held; 0003 is open but
    // assigned to human, so human; the doing, wontfix and paused tasks keep their status as their
    // column.
    EXPECT_EQ(columns, (std::vector<std::string>{"ready", "held", "human", "doing", "wontfix", "paused"}));
    EXPECT_EQ(cards[1].detail, "waiting on 0001");
    EXPECT_EQ(cards[5].detail, "ignored for the column");
    // A card without a hold has an empty optional detail.
    EXPECT_FALSE(cards[0].detail);
}

TEST(TasksBoards, KanbanGolden) {
    std::vector<Task> tasks = {make("0001", "Plain"), make("0002", "Has \"quotes\" [x] {y} @z"),
                               make("0003", "Mine"), make("0004", "Gone", "wontfix"),
                               make("0005", "Shipped", "done")};
    tasks[0].priority = 1;
    tasks[1].priority = 0;
    tasks[2].assignee = "hu[man]";
    tasks[2].priority = 4;
    tasks[4].priority = 2;
    auto cards = board_cards(tasks, HoldMap{{"0002", "waiting on 0001"}});
    // Columns come out as ready, held, human (titled Yours) and done; the wontfix card has no
    // kanban column and empty columns are not drawn. Priorities map 1 to Very High, 2 to High, 0
    // to Low and 4 to Very Low. The 0002 label shows the escaping: double quotes become single,
    // brackets become parentheses, braces and @ become spaces, and the hold follows after a dash.
    // Tasks whose assignee is not set here show as velto.
    EXPECT_EQ(
        render_kanban_mermaid("my[repo]", cards, 8),
        "---\n"
        "title: my(repo)\n"
        "---\n"
        "kanban\n"
        "  ready[Ready]\n"
        "    t0001[0001 Plain]@{ priority: 'Very High', assigned: 'velto' }\n"
        "  held[Held]\n"
        "    t0002[0002 Has 'quotes' (x)  y   z — waiting on 0001]@{ priority: 'Low', assigned: 'velto' }\n"
        "  human[Yours]\n"
        "    t0003[0003 Mine]@{ priority: 'Very Low', assigned: 'hu(man)' }\n"
        "  done[Done]\n"
        "    t0005[0005 Shipped]@{ priority: 'High', assigned: 'velto' }\n");
}

TEST(TasksBoards, D2BoardGolden) {
    std::vector<Task> tasks = {make("0001", "Say \"hi\" \\ now"), make("0002", "Wait")};
    auto cards = board_cards(tasks, HoldMap{{"0002", "waiting on 0001"}});
    // Two non-empty columns give two grid columns, and each column is a one-column grid of its
    // cards. Labels go through d2_string so quotes and backslashes are escaped, and a held card's
    // detail follows its title on a second line.
    EXPECT_EQ(render_board_d2("r", cards, 8), std::string(d2_board_header) +
                                                  "grid-columns: 2\n"
                                                  "grid-gap: 24\n"
                                                  "ready: \"Ready\" {\n"
                                                  "  grid-columns: 1\n"
                                                  "  grid-gap: 12\n"
                                                  "  style.fill: \"#dcedee\"\n"
                                                  "  t0001: \"0001 Say \\\"hi\\\" \\\\ now\"\n"
                                                  "}\n"
                                                  "held: \"Held\" {\n"
                                                  "  grid-columns: 1\n"
                                                  "  grid-gap: 12\n"
                                                  "  style.fill: \"#f3f3ef\"\n"
                                                  "  t0002: \"0002 Wait\\nwaiting on 0001\"\n"
                                                  "}\n");
}

TEST(TasksBoards, EmptyRenderings) {
    // With no cards the kanban keeps its title front matter but draws no column.
    EXPECT_EQ(render_kanban_mermaid("r", {}, 8), "---\ntitle: r\n---\nkanban\n");
    // An empty D2 board still writes one grid column rather than zero.
    EXPECT_EQ(render_board_d2("r", {}, 8), std::string(d2_board_header) + "grid-columns: 1\ngrid-gap: 24\n");
    EXPECT_EQ(render_tree_d2("r", {}, false),
              "direction: down\ntitle: \"r — tasks\" {\n  near: top-center\n  shape: text\n}\n"
              "grid-columns: 1\ngrid-gap: 24\n");
    // A mindmap of no tasks is just the root named after the repository.
    EXPECT_EQ(render_mindmap_mermaid("r", {}), "mindmap\n  root((r))\n");
}

TEST(TasksBoards, DoneColumnNewestFirstAndCut) {
    std::vector<Task> tasks;
    for (int n = 1; n <= 12; ++n) {
        Task task = make(fmt::format("{:04}", n), "t", "done");
        task.updated = fmt::format("2026-01-{:02}T00:00:00Z", n % 6 + 1);  // ties among equal days
        tasks.push_back(task);
    }
    auto cards = board_cards(tasks, {});
    std::vector<std::string> drawn;
    // Traced: n % 6 + 1 gives days 2, 3, 4, 5, 6, 1 for 0001 to 0006 and again for 0007 to 0012.
    // So day 6 holds 0005 and 0011, day 5 holds 0004 and 0010, and so on; newest first with a
    // limit of 8 stops after day 3.
    for (const BoardCard* card : column_cards(cards, "done", 8)) drawn.push_back(card->task->id);
    // Days 6, 5, 4, 3 in turn; equal days keep card order.
    EXPECT_EQ(drawn,
              (std::vector<std::string>{"0005", "0011", "0004", "0010", "0003", "0009", "0002", "0008"}));

    // A limit of 0 still draws the column, without cards.
    EXPECT_EQ(render_kanban_mermaid("r", cards, 0), "---\ntitle: r\n---\nkanban\n  done[Done]\n");
    // The D2 board likewise keeps the done column as an empty grid with its fill.
    EXPECT_EQ(render_board_d2("r", cards, 0), std::string(d2_board_header) +
                                                  "grid-columns: 1\ngrid-gap: 24\n"
                                                  "done: \"Done\" {\n  grid-columns: 1\n  grid-gap: 12\n"
                                                  "  style.fill: \"#eeeeee\"\n}\n");
}

TEST(TasksBoards, GridCounts) {
    std::vector<Task> all_columns = {make("0001", "a"),           make("0002", "b"),
                                     make("0003", "c", "doing"),  make("0004", "d", "review"),
                                     make("0005", "e", "paused"), make("0006", "f", "blocked"),
                                     make("0007", "g"),           make("0008", "h", "done")};
    all_columns[6].assignee = "human";
    auto cards = board_cards(all_columns, HoldMap{{"0002", "x"}});
    // One card in each of eight columns (ready, held, doing, review, paused, blocked, human, done)
    // gives an eight-column board grid.
    EXPECT_NE(render_board_d2("r", cards, 8).find("grid-columns: 8\n"), std::string::npos);

    std::vector<Task> roots;
    for (int n = 1; n <= 5; ++n) roots.push_back(make(fmt::format("{:04}", n), "r"));
    // Five roots draw in four grid columns, while the two and three roots of TreeD2Golden draw in
    // as many columns as roots.
    EXPECT_NE(render_tree_d2("r", roots, false).find("grid-columns: 4\n"), std::string::npos);
}

TEST(TasksBoards, TreeD2Golden) {
    std::vector<Task> tasks = {make("0001", "Root"),
                               make("0004", "Child b", "doing", "0001"),
                               make("0002", "Child a", "open", "0001"),
                               make("0009", "Grandchild", "blocked", "0004", {"0002"}),
                               make("0003", "Done one", "done"),
                               make("0005", "Orphan of done", "open", "0003"),
                               make("0006", "After hidden", "review", "", {"0003", "0009"})};
    tasks[1].priority = 1;  // queue order puts 0004 before 0002 under 0001
    // With hidden tasks left out, done 0003 and its open child 0005 vanish, and the after edge
    // from 0003 to 0006 is dropped while the one from 0009 stays. Nodes nest inside their parents,
    // so edges name them by dotted paths, and each label carries the status on a second line.
    const std::string expected =
        "direction: down\n"
        "title: \"r — tasks\" {\n  near: top-center\n  shape: text\n}\n"
        "grid-columns: 2\n"
        "grid-gap: 24\n"
        "t0001: \"0001 Root\\nopen\" {\n"
        "  style.fill: \"#ffffff\"\n"
        "  t0004: \"0004 Child b\\ndoing\" {\n"
        "    style.fill: \"#d6e4ff\"\n"
        "    t0009: \"0009 Grandchild\\nblocked\" {\n"
        "      style.fill: \"#f6e3dd\"\n"
        "    }\n"
        "  }\n"
        "  t0002: \"0002 Child a\\nopen\" {\n"
        "    style.fill: \"#ffffff\"\n"
        "  }\n"
        "}\n"
        "t0006: \"0006 After hidden\\nreview\" {\n"
        "  style.fill: \"#e3f0dc\"\n"
        "}\n"
        "t0001.t0002 -> t0001.t0004.t0009: after\n"
        "t0001.t0004.t0009 -> t0006: after\n";
    EXPECT_EQ(render_tree_d2("r", tasks, false), expected);

    // Passing true draws hidden tasks too: 0003 becomes a third root with 0005 inside it and
    // regains its after edge to 0006.
    std::string all = render_tree_d2("r", tasks, true);
    EXPECT_NE(all.find("grid-columns: 3\n"), std::string::npos);
    EXPECT_NE(all.find("t0003: \"0003 Done one\\ndone\" {\n  style.fill: \"#dfeddf\"\n"
                       "  t0005: \"0005 Orphan of done\\nopen\" {\n"),
              std::string::npos);
    EXPECT_NE(all.find("t0003 -> t0006: after\n"), std::string::npos);
}

TEST(TasksBoards, MindmapGolden) {
    std::vector<Task> tasks = {make("0001", "Root {x}"), make("0003", "Late", "open", "0001"),
                               make("0002", "Early", "done", "0001", {"0003", "0004"}),
                               make("0004", "Other", "wontfix")};
    tasks[2].priority = 1;
    // The mindmap keeps done and wontfix tasks and puts 0002, given priority 1, before 0003 under
    // their parent. It lists a task's after ids joined by commas and turns the braces of the root
    // title into spaces.
    EXPECT_EQ(render_mindmap_mermaid("r", tasks),
              "mindmap\n"
              "  root((r))\n"
              "    0001 Root  x  (open)\n"
              "      0002 Early (done) after 0003,0004\n"
              "      0003 Late (open)\n"
              "    0004 Other (wontfix)\n");
}

TEST(TasksBoards, Escaping) {
    // Traced: the newline, the @ and both braces become spaces, the double quote becomes a single
    // quote, and the brackets become parentheses.
    EXPECT_EQ(mermaid_label("a\n@{b}\"[c]"), "a   b '(c)");
    // d2_string wraps the text in double quotes and escapes newline, double quote and backslash.
    EXPECT_EQ(d2_string("a\nb\"c\\d"), "\"a\\nb\\\"c\\\\d\"");
    // Priorities 0 and 5 fall back to Low, and 3 maps to Low as well.
    EXPECT_EQ(kanban_priority(0), "Low");
    EXPECT_EQ(kanban_priority(5), "Low");
    EXPECT_EQ(kanban_priority(3), "Low");
}

}  // namespace
}  // namespace velto::tasks
