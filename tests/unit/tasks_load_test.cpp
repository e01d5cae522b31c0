/*
 * Tests for loading one repository's task files, whether read from the store under
 * home/tasks/<repo> by read_tasks or passed in as path and text pairs to load_task_tree. Both
 * produce a TaskList: the kept tasks in queue order, plus one problem string per skipped or
 * repaired file. The checks cover which files are read, the exact problem texts and their order,
 * and the repairs themselves: dropped duplicates, parents cleared to roots and `after` edges
 * dropped. The last checks cover sort_queue against queue_before, and time deeply nested front
 * matter and long chains against plain inputs of the same size using least_cpu_seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/support.h"
#include "tasks/load.h"
#include "tasks/task_file.h"

namespace velto::tasks {
namespace {

namespace fs = std::filesystem;
using testing::least_cpu_seconds;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string front(const std::string& fields) {
    return "---\n" + fields + "---\n\nBody.\n";
}

// Ids in the list's own order, so comparing this vector also checks the queue order.
std::vector<std::string> ids_of(const TaskList& list) {
    std::vector<std::string> ids;
    for (const auto& task : list.tasks) ids.push_back(task.id);
    return ids;
}

// Returns the first task with the id; when none has it, the failure message names the id.
const Task& find(const TaskList& list, const std::string& id) {
    auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == id; });
    EXPECT_NE(it, list.tasks.end()) << id;
    return *it;
}

// Every regular file under the directory with its content and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
    // Keyed by path, so two snapshots compare equal whatever order the directory lists its entries
    // in; the modification time catches a rewrite that leaves the content unchanged.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path().string()] = {read_text(entry.path()), fs::last_write_time(entry.path())};
    return files;
}

// A store with one file or edge of every kind the loader has to skip or repair.
TEST(TasksLoad, ReportsEveryFaultInOrderAndChangesNothing) {
    TempDir home;
    // The repository's store; the README written one level up lies outside it.
    fs::path dir = home.path() / "tasks" / "repo";
    auto at = [&](const std::string& name) { return (dir / name).string(); };

    write_text(home.path() / "tasks" / "README.md", "# tasks\n");
    // These five files, READMEs, a .txt, a half-written .tmp and an upper-case .MD, are skipped
    // without a problem; none of them appears among the 13 problems counted below.
    write_text(dir / "README.md", "not a task\n");
    write_text(dir / "Readme-old.md", "not a task either\n");
    write_text(dir / "notes.txt", "ignored\n");
    write_text(dir / "0003-x.md.tmp", "half written");
    write_text(dir / "0009-y.MD", "wrong extension");
    // Ends in .md but lacks the NNNN- prefix, so unlike the files above it is reported.
    write_text(dir / "notes.md", "---\ntitle: notes\n---\n");
    write_text(dir / "0004-x.md", "no front matter here\n");
    write_text(dir / "0010-bad.md", front("title: [unclosed\n"));
    write_text(dir / "0012-status.md", front("status: Open\n"));
    write_text(dir / "0013-binary.md", std::string("---\ntitle: \xff\xfe\n---\n"));
    fs::create_directories(dir / "0014-dir.md");
    // Two files claim id 0003; b has the earlier creation time, so B is kept and a is reported as
    // the duplicate.
    write_text(dir / "0003-a.md", front("title: A\ncreated: 2026-01-02T00:00:00Z\n"));
    write_text(dir / "0003-b.md", front("title: B\ncreated: 2026-01-01T00:00:00Z\n"));
    // 0009 exists only as the skipped .MD file, so this parent is missing.
    write_text(dir / "0005-orphan.md", front("parent: '0009'\n"));
    // 0001 and 0002 name each other as parent, and both become roots; 0006 hangs off 0001 and is
    // not on the cycle, so it keeps its parent.
    write_text(dir / "0001-p.md", front("parent: '0002'\n"));
    write_text(dir / "0002-q.md", front("parent: '0001'\n"));
    write_text(dir / "0006-c.md", front("parent: '0001'\n"));
    // Only the first 0001 survives: the repeat collapses, while 0042 (missing), the empty id and
    // 0007 (itself) are dropped. All of these drops yield a single problem for the file.
    write_text(dir / "0007-after.md", front("after: ['0001', '0001', '0042', '', '0007']\n"));
    // 0008 and 0015 wait on each other, so both lose all their `after` edges.
    write_text(dir / "0008-x.md", front("after: ['0015']\n"));
    write_text(dir / "0015-y.md", front("after: ['0008']\n"));
    // Points into the cycle without being on it.
    write_text(dir / "0016-z.md", front("after: ['0008', '0006', '0006', '0008']\n"));

    // Comparing snapshots taken before and after the load shows that loading writes, renames and
    // touches nothing.
    auto before = snapshot(home.path());
    TaskList list = read_tasks(home.path(), "repo");
    EXPECT_EQ(snapshot(home.path()), before);

    // The failure message lists every problem, one per line, so a wrong count shows what was
    // reported.
    ASSERT_EQ(list.problems.size(), 13u) << fmt::format("{}", fmt::join(list.problems, "\n"));
    // Files that cannot be read come first, in the order the directory lists them.
    std::vector<std::string> unreadable(list.problems.begin(), list.problems.begin() + 2);
    // These two come first, but their relative order follows the directory listing, so they are
    // sorted before checking; 0013 sorts before 0014.
    std::sort(unreadable.begin(), unreadable.end());
    EXPECT_EQ(unreadable[0], at("0013-binary.md") + ": stream did not contain valid UTF-8");
    // Reading a directory fails with a system message, so only the path prefix is checked.
    EXPECT_TRUE(unreadable[1].starts_with(at("0014-dir.md") + ": ")) << unreadable[1];

    // Per-file problems come next in path order (0004, 0010, 0012, then notes.md). Duplicates,
    // parents and `after` edges follow after all of them.
    EXPECT_EQ(list.problems[2], at("0004-x.md") + ": no YAML front matter (a `---` block on line 1)");
    EXPECT_TRUE(list.problems[3].starts_with(at("0010-bad.md") + ": front matter is not valid YAML: "))
        << list.problems[3];
    EXPECT_EQ(list.problems[4],
              at("0012-status.md") +
                  ": status `Open` is not one of open, doing, review, done, blocked, wontfix, paused");
    EXPECT_EQ(list.problems[5], at("notes.md") + ": file name must be `NNNN-slug.md`");
    EXPECT_EQ(list.problems[6], at("0003-a.md") + ": duplicate id `0003` (also at " + at("0003-b.md") +
                                    "); keeping the earlier one");
    EXPECT_EQ(list.problems[7], at("0005-orphan.md") + ": parent 0009 does not exist — treated as a root");
    EXPECT_EQ(list.problems[8], at("0001-p.md") + ": parent chain cycles through 0002 — treated as a root");
    EXPECT_EQ(list.problems[9], at("0002-q.md") + ": parent chain cycles through 0001 — treated as a root");
    EXPECT_EQ(
        list.problems[10],
        at("0007-after.md") + ": an `after` id does not exist (or names the task itself) — edge dropped");
    EXPECT_EQ(list.problems[11], at("0008-x.md") + ": `after` edges cycle through 0015 — edges dropped");
    EXPECT_EQ(list.problems[12], at("0015-y.md") + ": `after` edges cycle through 0008 — edges dropped");

    // The earlier-created duplicate is the one kept.
    EXPECT_EQ(find(list, "0003").title, "B");
    EXPECT_EQ(find(list, "0005").parent, "");
    EXPECT_EQ(find(list, "0001").parent, "");
    EXPECT_EQ(find(list, "0002").parent, "");
    EXPECT_EQ(find(list, "0006").parent, "0001");
    EXPECT_EQ(find(list, "0007").after, std::vector<std::string>{"0001"});
    EXPECT_TRUE(find(list, "0008").after.empty());
    EXPECT_TRUE(find(list, "0015").after.empty());
    // 0016 only depends on the cycle: it keeps its entries (repeats in a row collapse silently).
    EXPECT_EQ(find(list, "0016").after, (std::vector<std::string>{"0008", "0006", "0008"}));
    // All tasks share a priority. 0003, the only one with a creation time, leads; the rest follow
    // in id order.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"0003", "0001", "0002", "0005", "0006", "0007", "0008",
                                                      "0015", "0016"}));
}

TEST(TasksLoad, DuplicateWithEqualTimesKeepsTheSmallerPath) {
    TaskList list = load_task_tree({
        {"d/0003-b.md", front("title: B\ncreated: 2026-01-01T00:00:00Z\n")},
        {"d/0003-a.md", front("title: A\ncreated: 2026-01-01T00:00:00Z\n")},
        {"d/0003-c.md", front("title: C\n")},
    });
    ASSERT_EQ(list.tasks.size(), 1u);
    // Trace: b and a have equal times, so the smaller path a beats b; a then loses to c, whose
    // missing time counts as earliest.
    EXPECT_EQ(list.tasks[0].title, "C");  // an empty creation time is the smallest
    EXPECT_EQ(list.problems,
              (std::vector<std::string>{
                  "d/0003-b.md: duplicate id `0003` (also at d/0003-a.md); keeping the earlier one",
                  "d/0003-a.md: duplicate id `0003` (also at d/0003-c.md); keeping the earlier one",
              }));
}

TEST(TasksLoad, ParentChainLeadingIntoACycleIsLeftAlone) {
    // 0001 leads into the cycle 0002 -> 0003 -> 0002 without being on it, and 0004 names itself,
    // which is a cycle of one.
    TaskList list = load_task_tree({
        {"0001-a.md", front("parent: '0002'\n")},
        {"0002-b.md", front("parent: '0003'\n")},
        {"0003-c.md", front("parent: '0002'\n")},
        {"0004-d.md", front("parent: '0004'\n")},
    });
    EXPECT_EQ(list.problems, (std::vector<std::string>{
                                 "0002-b.md: parent chain cycles through 0003 — treated as a root",
                                 "0003-c.md: parent chain cycles through 0002 — treated as a root",
                                 "0004-d.md: parent chain cycles through 0004 — treated as a root",
                             }));
    // Only cycle members are cleared: 0001 keeps its parent, which is itself now a root.
    EXPECT_EQ(find(list, "0001").parent, "0002");
}

// A file that nests without end costs only itself: it is refused for its nesting, in time of the order
// of a plain file of its size, and the store's other tasks load.
TEST(TasksLoad, DeeplyNestedFilesAreRefusedAndCostOnlyThemselves) {
    TempDir home;
    fs::path dir = home.path() / "tasks" / "repo";
    // 200 KiB of front matter.
    const std::size_t size = 200 * 1024;
    std::string mappings;
    while (mappings.size() < size) mappings += "{a: ";
    // The same size in unclosed flow sequences.
    write_text(dir / "0001-brackets.md", "---\ntitle: " + std::string(size, '[') + "\n---\n");
    write_text(dir / "0002-mappings.md", "---\ntitle: " + mappings + "\n---\n");
    write_text(dir / "0003-fine.md", front("title: Fine\n"));

    TaskList list = read_tasks(home.path(), "repo");
    EXPECT_EQ(ids_of(list), std::vector<std::string>{"0003"});
    ASSERT_EQ(list.problems.size(), 2u) << fmt::format("{}", fmt::join(list.problems, "\n"));
    for (std::size_t i = 0; i < 2; ++i) {
        std::string name = i == 0 ? "0001-brackets.md" : "0002-mappings.md";
        // The column is left unchecked because it depends on where the depth limit is reached.
        EXPECT_TRUE(list.problems[i].starts_with((dir / name).string() +
                                                 ": front matter is not valid YAML: collections nest deeper "
                                                 "than 64 levels at line 1 column "))
            << list.problems[i];
    }

    // Against a front matter of the same size that the YAML reader takes in whole: with a cost that grows
    // with the depth, the unclosed nests took thousands of times as long.
    const std::string flat = "---\ntitle: \"" + std::string(size, 'a') + "\"\n---\n";
    // Text identical to the mappings file, so the timing matches what the store load paid.
    const std::string deep = "---\ntitle: " + mappings + "\n---\n";
    // parse_task_file's result tests true for the flat text, which is accepted whole, and false
    // for the deep one.
    double flat_seconds = least_cpu_seconds([&] { EXPECT_TRUE(parse_task_file(flat, "d/0001-a.md")); });
    double deep_seconds = least_cpu_seconds([&] { EXPECT_FALSE(parse_task_file(deep, "d/0001-a.md")); });
    // The deep refusal must cost less than ten times the flat parse.
    EXPECT_LT(deep_seconds, 10 * flat_seconds) << deep_seconds << " s against " << flat_seconds << " s";
}

// Parent and `after` chains are repaired in time linear in the number of tasks: a list chained from the
// first task to the last loads in about the time of the same tasks unchained.
TEST(TasksLoad, LongChainsLoadInLinearTime) {
    // 6000 tasks make a chain 5999 edges long.
    const int count = 6000;
    auto texts = [&](bool chained) {
        std::vector<TaskFileText> files;
        for (int i = 1; i <= count; ++i) {
            std::string fields = fmt::format("title: T{}\ncreated: 2026-01-01T00:00:00Z\n", i);
            // The same text unchained, so the two lists differ only in their edges.
            std::string previous = fmt::format("'{:04}'", i - 1);
            // Chained, each task names the one before it as both parent and `after`. Unchained,
            // the same values sit under other keys, so the two texts differ only in whether edges
            // exist.
            fields += chained && i > 1 ? fmt::format("parent: {0}\nafter:\n- {0}\n", previous)
                                       : fmt::format("other: {0}\nalso:\n- {0}\n", previous);
            files.push_back({fmt::format("d/{:04}-t.md", i), front(fields)});
        }
        return files;
    };
    auto chained = texts(true);
    auto unchained = texts(false);
    TaskList list = load_task_tree(chained);
    EXPECT_TRUE(list.problems.empty());
    ASSERT_EQ(list.tasks.size(), static_cast<std::size_t>(count));
    // All tasks share priority and creation time, so id order puts task 6000 last, still linked to
    // 5999.
    EXPECT_EQ(list.tasks.back().parent, fmt::format("{:04}", count - 1));
    EXPECT_EQ(list.tasks.back().after, std::vector<std::string>{fmt::format("{:04}", count - 1)});

    double unchained_seconds = least_cpu_seconds([&] { load_task_tree(unchained); });
    double chained_seconds = least_cpu_seconds([&] { load_task_tree(chained); });
    // The chained load must stay under four times the unchained one.
    EXPECT_LT(chained_seconds, 4 * unchained_seconds)
        << chained_seconds << " s against " << unchained_seconds << " s";
}

TEST(TasksLoad, QueueOrder) {
    TaskList list = load_task_tree({
        {"0001-a.md", front("priority: 2\ncreated: 2026-01-01T00:00:00Z\n")},
        {"0002-b.md", front("priority: 1\ncreated: 2026-09-01T00:00:00Z\n")},
        {"0003-c.md", front("priority: 2\n")},
        {"0004-d.md", front("priority: 2\ncreated: 2025-12-31T00:00:00Z\n")},
        {"0006-f.md", front("priority: 2\ncreated: 2026-01-01T00:00:00Z\n")},
        {"0005-e.md", front("priority: 2\ncreated: 2026-01-01T00:00:00Z\n")},
    });
    EXPECT_TRUE(list.problems.empty());
    // Priority 1 (0002) comes first. Within priority 2, an earlier time wins (0004), and equal
    // times fall back to id order, so 0005 precedes 0006 despite input order. 0003, with no time,
    // comes last.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"0002", "0004", "0001", "0005", "0006", "0003"}));
}

// Sorting and dropping duplicates move the tasks in place: every task must arrive whole at its place,
// whatever cycles the permutation has, and ties keep their order.
TEST(TasksLoad, TasksMoveWholeIntoQueueOrder) {
    std::vector<Task> tasks;
    for (int n = 1; n <= 60; ++n) {
        Task task;
        task.id = fmt::format("{:04}", n);
        // Priorities cycle through 1 to 4, and creation days take only six values, so ties are
        // plentiful.
        task.priority = static_cast<std::uint8_t>(1 + (n * 7) % 4);
        // Every fifth task has no creation time.
        task.created = n % 5 == 0 ? "" : fmt::format("2026-01-{:02}T00:00:00Z", 1 + (n * 11) % 6);
        task.body = "body of " + task.id;
        task.after = {fmt::format("after {}", n)};
        tasks.push_back(task);
    }
    std::vector<Task> expected = tasks;
    // stable_sort provides the reference, so sort_queue must give the same result, ties included.
    std::stable_sort(expected.begin(), expected.end(), queue_before);
    sort_queue(tasks);
    ASSERT_EQ(tasks.size(), expected.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].id, expected[i].id) << i;
        // Each body must still match its id, showing that every task moved as a whole.
        EXPECT_EQ(tasks[i].body, "body of " + tasks[i].id);
        EXPECT_EQ(tasks[i].after, expected[i].after) << i;
    }
    // Sorting a list already in order must leave it unchanged.
    sort_queue(tasks);  // already in order: nothing moves
    EXPECT_EQ(tasks[0].id, expected[0].id);
    EXPECT_EQ(tasks.back().body, expected.back().body);

    std::vector<TaskFileText> files;
    for (int n = 1; n <= 12; ++n) {
        // Files 3, 6, 9 and 12 reuse the ids of files 2, 5, 8 and 11 under a different suffix.
        std::string id = fmt::format("{:04}", n % 3 == 0 ? n - 1 : n);  // every third file repeats an id
        files.push_back({fmt::format("d/{}-{:02}.md", id, n), front(fmt::format("title: T{}\n", n))});
    }
    TaskList list = load_task_tree(files);
    // One problem for each of the four repeats.
    EXPECT_EQ(list.problems.size(), 4u);
    std::vector<std::string> titles;
    for (const auto& task : list.tasks) titles.push_back(task.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"T1", "T2", "T4", "T5", "T7", "T8", "T10", "T11"}));
}

TEST(TasksLoad, MissingDirectoryAndRefusedName) {
    TempDir home;
    // A repository with no directory loads as empty, with no problem reported.
    TaskList missing = read_tasks(home.path(), "repo");
    EXPECT_TRUE(missing.tasks.empty());
    EXPECT_TRUE(missing.problems.empty());

    // A name containing `..` is refused with a problem of its own, and no tasks are loaded.
    TaskList refused = read_tasks(home.path(), "../escape");
    EXPECT_TRUE(refused.tasks.empty());
    EXPECT_EQ(refused.problems, std::vector<std::string>{"`../escape` is not a usable repository name"});

    // tasks/file is a regular file, so it cannot be read as a directory. The problem starts with
    // "reading <path>: ", and the system error follows.
    write_text(home.path() / "tasks" / "file", "not a directory");
    TaskList unreadable = read_tasks(home.path(), "file");
    ASSERT_EQ(unreadable.problems.size(), 1u);
    EXPECT_TRUE(
        unreadable.problems[0].starts_with("reading " + (home.path() / "tasks" / "file").string() + ": "))
        << unreadable.problems[0];
}

}  // namespace
}  // namespace velto::tasks
