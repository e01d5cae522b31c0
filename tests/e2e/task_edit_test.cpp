#include <gtest/gtest.h>

#include <string>

#include "e2e/task_fixture.h"

namespace velto::testing {
namespace {

const std::string stored_front =
    "title: Fix the parser\nstatus: blocked\nkind: bug\npriority: 2\neffort: small\ncreated: "
    "2026-01-01T00:00:00Z\nupdated: 2026-01-01T00:00:00Z\nattempts: 3\nrun: 0123456789abcdef\nbranch: velto\n"
    "note: stuck\n";

struct TaskEdit : TaskEndToEnd {
    fs::path editor_log = git.path("editor.log");

    TaskEdit() { put_task("0007-fix-the-parser.md", stored_front, "The brief.\n"); }

    RunResult edit_with(const std::string& action, const std::string& sed = "") {
        return task({"edit", "project", "7"}, {{"EDITOR", (tests_dir() / "fakes" / "editor").string()},
                                               {"FAKE_EDITOR_ACTION", action},
                                               {"FAKE_EDITOR_SED", sed},
                                               {"FAKE_EDITOR_LOG", editor_log.string()}});
    }

    bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

TEST_F(TaskEdit, FlagsSetFieldsAndKeepTheRest) {
    auto r =
        task({"edit", "project", "7", "--title", "Fix  the lexer", "--priority", "+2", "--kind", " docs ",
              "--effort", "large", "--assignee", "human", "--gate", "make check", "--model", "opus"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0007: updated — " + (dir / "0007-fix-the-parser.md").string() + "\n");
    std::string text = file("0007-fix-the-parser.md");
    for (const char* line : {"title: Fix  the lexer\n", "priority: 2\n", "kind: docs\n", "effort: large\n",
                             "assignee: human\n", "gate: make check\n", "model: opus\n", "attempts: 3\n",
                             "status: blocked\n", "note: stuck\n", "created: 2026-01-01T00:00:00Z\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("updated: 2026-01-01T00:00:00Z"), std::string::npos) << "updated is set to now";
    EXPECT_TRUE(text.ends_with("---\n\nThe brief.\n"));
}

TEST_F(TaskEdit, PriorityIsClampedOrRefused) {
    struct Case {
        std::string value;
        std::string stored;  // empty: refused
    };
    const std::vector<Case> cases = {{"7", "4"},  {"0", "1"},   {"+2", "2"}, {"255", "4"}, {"-1", ""},
                                     {"256", ""}, {"high", ""}, {" 2", ""},  {"+", ""},    {"2 ", ""}};
    for (const auto& c : cases) {
        auto before = snapshot();
        auto r = task({"edit", "project", "0007", "--priority=" + c.value});
        if (c.stored.empty()) {
            EXPECT_EQ(r.status, 1) << c.value;
            EXPECT_EQ(r.err, "error: priority must be a number 1-4\n") << c.value;
            EXPECT_EQ(snapshot(), before) << c.value;
        } else {
            EXPECT_EQ(r.status, 0) << c.value << r.err;
            EXPECT_NE(file("0007-fix-the-parser.md").find("priority: " + c.stored + "\n"), std::string::npos)
                << c.value;
        }
    }
}

TEST_F(TaskEdit, RefusedFlagsWriteNothing) {
    auto before = snapshot();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--kind", "Docs"},
         "error: kind must be one of: bug, feature, chore, refactor, docs, test, incident\n"},
        {{"--effort", "huge"}, "error: effort must be one of: small, medium, large, unknown\n"},
        // The first failure stops the command before any later option is looked at.
        {{"--title", "New", "--priority", "x", "--kind", "nope"}, "error: priority must be a number 1-4\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"edit", "project", "7"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    auto missing = task({"edit", "project", "8", "--title", "x"});
    EXPECT_EQ(missing.err, "error: no task `0008` in project\n");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskEdit, EditorSavesAGoodEditButNotTheLoopsFields) {
    // The edit changes the title, the status and the body, and tries to change the id and the loop's fields.
    auto r = edit_with("sed",
                       "s/^title: .*/title: Fix the parser for real/; s/^status: .*/status: open/; "
                       "s/^id: .*/id: '0042'/; s/^attempts: .*/attempts: 0/; s/^run: .*/run: ''/; "
                       "s/^branch: .*/branch: main/; s/^The brief./A better brief./");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0007: updated — " + (dir / "0007-fix-the-parser.md").string() + "\n");
    std::string text = file("0007-fix-the-parser.md");
    for (const char* line : {"id: '0007'\n", "title: Fix the parser for real\n", "status: open\n",
                             "attempts: 3\n", "run: 0123456789abcdef\n", "branch: velto\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_TRUE(text.ends_with("---\n\nA better brief.\n"));
    EXPECT_FALSE(fs::exists(dir / "0042-fix-the-parser.md"));

    // The editor got a private file named for the process in $TMPDIR, gone afterwards.
    std::string logged = read_text(editor_log);
    EXPECT_TRUE(logged.starts_with((tmp / "velto-task-edit-").string())) << logged;
    EXPECT_TRUE(logged.ends_with(".md 600\n")) << logged;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(TaskEdit, EditorFailuresLeaveTheTaskUnchanged) {
    auto before = snapshot();
    struct Case {
        std::string action;
        std::string sed;
        std::string err;   // for an edit kept aside, the error up to the kept file's path
        std::string kept;  // a line the kept edit holds; empty when the editor failed and nothing is kept
    };
    const std::string not_saved =
        " — task not saved; the edit is kept in " + (tmp / "velto-task-edit-").string();
    const std::vector<Case> cases = {
        {"sed", "s/^status: .*/status: closed/",
         "error: parse failed: 0007-fix-the-parser.md: status `closed` is not one of open, doing, review, "
         "done, blocked, wontfix, paused" +
             not_saved,
         "status: closed\n"},
        {"sed", "1d",
         "error: parse failed: 0007-fix-the-parser.md: no YAML front matter (a `---` block on line 1)" +
             not_saved,
         "title: Fix the parser\n"},
        {"sed", "s/^note: .*/note: caf\xe9/",
         "error: parse failed: 0007-fix-the-parser.md: stream did not contain valid UTF-8" + not_saved,
         "note: caf\xe9\n"},
        {"fail", "", "error: editor exited with status exit status: 1\n", ""},
        {"kill", "", "error: editor exited with status signal: 9 (SIGKILL)\n", ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        auto r = edit_with(c.action, c.sed);
        EXPECT_EQ(r.status, 1) << c.action << c.sed;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before) << c.action << c.sed;
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path());
        if (c.kept.empty()) {
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(left.empty()) << c.action;
            continue;
        }
        // What was typed is kept, whole, in the one file the error names; the file handed to the editor
        // is gone.
        ASSERT_EQ(left.size(), 1U) << c.sed << r.err;
        EXPECT_TRUE(left[0].filename().string().ends_with("-unsaved.md")) << left[0];
        EXPECT_EQ(r.err, c.err.substr(0, c.err.rfind('/') + 1) + left[0].filename().string() + "\n");
        std::string kept = read_text(left[0]);
        EXPECT_NE(kept.find(c.kept), std::string::npos) << kept;
        EXPECT_NE(kept.find("The brief.\n"), std::string::npos) << kept;
        EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// An editor that cannot be started leaves nothing behind, so the next edit can create its file again.
TEST_F(TaskEdit, MissingEditor) {
    auto before = snapshot();
    // An option given empty is no option: the editor is asked for.
    auto missing = task({"edit", "project", "7", "--gate", ""}, {{"EDITOR", "/nowhere/editor"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: spawning /nowhere/editor: ")) << missing.err;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace velto::testing
