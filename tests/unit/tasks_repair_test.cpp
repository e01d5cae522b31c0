#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"
#include "tasks/repair.h"
#include "tasks/task.h"

namespace velto::tasks {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

struct TasksRepair : ::testing::Test {
    TempDir home;
    fs::path dir = home.path() / "tasks" / "r";

    void put(const std::string& name, const std::string& text) { write_text(dir / name, text); }

    std::vector<std::string> problem_lines(const std::optional<std::string>& id = std::nullopt) {
        auto problems = scan_task_files(home.path(), "r", id);
        EXPECT_TRUE(problems) << problems.error().render();
        std::vector<std::string> out;
        for (const auto& p : *problems) out.push_back(p.path.filename().string() + ": " + p.problem);
        return out;
    }
};

TEST_F(TasksRepair, MissingDirectoryAndBadName) {
    EXPECT_TRUE(problem_lines().empty());
    auto refused = scan_task_files(home.path(), "../x", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "`../x` is not a usable repository name");
}

TEST_F(TasksRepair, WhatIsScanned) {
    put("README.md", "not a task");
    put("readme.md", "not a task either");
    put("0001-ok.md", "---\ntitle: ok\ncreated: 2026-01-01T00:00:00Z\n---\n");
    put("0002-x.md.bak", "ignored");
    put("0012-other.md", "plain");
    fs::create_directories(dir / "0003-dir.md");
    EXPECT_EQ(problem_lines(), (std::vector<std::string>{
                                   "0003-dir.md: cannot be read: Is a directory",
                                   "0012-other.md: no YAML front matter (a `---` block on line 1)",
                                   "readme.md: file name is not `NNNN-slug.md`, so the file has no id"}));
    // The id matches as typed: "12" is not normalised, "0012" finds its file, "001" finds nothing.
    EXPECT_TRUE(problem_lines("12").empty());
    EXPECT_EQ(problem_lines("0012").size(), 1U);
    EXPECT_TRUE(problem_lines("001").empty());
}

TEST_F(TasksRepair, FixKinds) {
    put("0001-broken.md", "---\ntitle: [unclosed\n---\n");
    put("0002-plain.md", "# notes\n---\n");
    put("0003-blank.md", "---\nassignee: '  '\ncreated: ''\n---\n");
    put("0004-status.md", "---\nstatus: closed\n---\n");
    // Indented fences are not a front matter, but the text plainly meant one: a person decides.
    put("0005-indented.md", "\n  ---\ntitle: x\n---\n");
    auto problems = scan_task_files(home.path(), "r", std::nullopt);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->size(), 5U);
    EXPECT_EQ((*problems)[0].fix.kind, RepairKind::NeedsPerson);
    EXPECT_TRUE((*problems)[0].problem.starts_with("front matter is not valid YAML: "))
        << (*problems)[0].problem;
    EXPECT_EQ((*problems)[1].fix.kind, RepairKind::AddFrontMatter);
    EXPECT_EQ((*problems)[2].fix, (RepairFix{RepairKind::FillIn, {"assignee", "created"}}));
    EXPECT_EQ((*problems)[2].problem, "front matter is missing assignee, created");
    EXPECT_EQ((*problems)[3].fix.kind, RepairKind::NeedsPerson);
    EXPECT_EQ((*problems)[4].fix.kind, RepairKind::NeedsPerson);
    EXPECT_EQ((*problems)[4].problem, "no YAML front matter (a `---` block on line 1)");
}

// Byte order marks before the opening fence (one, or two where a tool added one more) or blanks after a
// fence's dashes leave the front matter a front matter: the file is never given a second one in front (a
// done task must not come back open). A repaired file of CRLF lines gets no line of its own carriage
// return at the top of its body.
TEST_F(TasksRepair, FencesWithAByteOrderMarkOrBlanks) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string fields = "title: Shipped\nstatus: done\nupdated: 2026-01-02T00:00:00Z\n";
    struct Case {
        std::string name;
        std::string text;
        std::optional<RepairKind> fix;  // none: not listed
    };
    const std::vector<Case> cases = {
        {"0001-bom.md", bom + "---\n" + fields + "created: 2026-01-01T00:00:00Z\n---\n\nBody.\n", {}},
        {"0002-blanks.md", "---  \n" + fields + "created: 2026-01-01T00:00:00Z\n--- \n\nBody.\n", {}},
        {"0003-bom-created.md", bom + "--- \t\n" + fields + "---\n\nBody.\n", RepairKind::FillIn},
        {"0004-bom-broken.md", bom + "---\ntitle: [unclosed\n---\n", RepairKind::NeedsPerson},
        {"0005-blanks-broken.md", "--- \r\nstatus: finished\r\n---\r\n", RepairKind::NeedsPerson},
        {"0006-two-boms.md",
         bom + bom + "---\n" + fields + "created: 2026-01-01T00:00:00Z\n---\n\nBody.\n",
         {}},
        {"0007-two-boms-created.md", bom + bom + "---\n" + fields + "---\n\nBody.\n", RepairKind::FillIn},
        {"0008-two-boms-broken.md", bom + bom + "---\ntitle: [unclosed\n---\n", RepairKind::NeedsPerson},
        {"0009-crlf-created.md",
         "---\r\ntitle: Shipped\r\nstatus: done\r\nupdated: 2026-01-02T00:00:00Z\r\n---\r\n\r\nBody.\r\n",
         RepairKind::FillIn},
    };
    for (const auto& c : cases) put(c.name, c.text);
    auto problems = scan_task_files(home.path(), "r", std::nullopt);
    ASSERT_TRUE(problems);
    std::map<std::string, RepairKind> found;
    for (const auto& problem : *problems) found[problem.path.filename().string()] = problem.fix.kind;
    for (const auto& c : cases) {
        auto it = found.find(c.name);
        EXPECT_EQ(it == found.end() ? std::nullopt : std::optional(it->second), c.fix) << c.name;
    }

    ASSERT_TRUE(repair_task_files(*problems, true));
    for (const auto& c : cases) {
        if (c.fix != RepairKind::FillIn) {
            EXPECT_EQ(read_text(dir / c.name), c.text) << c.name;
            continue;
        }
        // The repaired file has one front matter, its own, with every field kept and its fence mended.
        std::string repaired = read_text(dir / c.name);
        std::string id = c.name.substr(0, 4);
        EXPECT_TRUE(repaired.starts_with("---\nid: '" + id + "'\ntitle: Shipped\nstatus: done\n"))
            << repaired;
        EXPECT_NE(repaired.find("updated: 2026-01-02T00:00:00Z\n"), std::string::npos) << repaired;
        EXPECT_EQ(repaired.find("created: ''"), std::string::npos) << repaired;
        EXPECT_TRUE(repaired.ends_with("---\n\nBody.\n")) << repaired;
    }
}

TEST_F(TasksRepair, WriteStopsAtTheFirstFailure) {
    put("0001-a.md", "plain text");
    put("0002-b.md", "---\ncreated: x\nassignee: ''\n---\n");
    auto problems = scan_task_files(home.path(), "r", std::nullopt);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->size(), 2U);
    // The second file changes between the scan and the repair into one that no longer parses.
    put("0002-b.md", "---\nstatus: nope\n---\n");
    auto lines = repair_task_files(*problems, true);
    ASSERT_FALSE(lines);
    EXPECT_NE(lines.error().render().find("status `nope` is not one of"), std::string::npos);
    // The first file stays repaired, with its backup; the second is untouched and has none.
    EXPECT_TRUE(read_text(dir / "0001-a.md").starts_with("---\nid: '0001'\ntitle: a\n"));
    EXPECT_EQ(read_text(dir / "0001-a.md.bak"), "plain text");
    EXPECT_EQ(read_text(dir / "0002-b.md"), "---\nstatus: nope\n---\n");
    EXPECT_FALSE(fs::exists(dir / "0002-b.md.bak"));
}

}  // namespace
}  // namespace velto::tasks
