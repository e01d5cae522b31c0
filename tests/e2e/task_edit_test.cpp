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

    RunResult edit_with(const std::string& action, const std::string& sed = "",
                        const std::string& meanwhile = "",
                        const std::string& editor = (tests_dir() / "fakes" / "editor").string()) {
        return task({"edit", "project", "7"}, {{"EDITOR", editor},
                                               {"FAKE_EDITOR_ACTION", action},
                                               {"FAKE_EDITOR_SED", sed},
                                               {"FAKE_EDITOR_MEANWHILE", meanwhile},
                                               {"FAKE_EDITOR_LOG", editor_log.string()}});
    }

    bool tmp_is_empty() const { return fs::is_empty(tmp); }

    // What the editor logged, one entry per start: the pid of the process that started it, its arguments
    // and the mode of the file it was given.
    struct Logged {
        std::string parent;
        std::string args;
        std::string mode;
    };
    std::vector<Logged> logged() const {
        std::vector<Logged> out;
        std::string text = read_text(editor_log);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end + 1;
            std::size_t first = line.find(' '), last = line.rfind(' ');
            out.push_back(
                {line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1)});
        }
        return out;
    }

    // The entries of the temporary directory.
    std::vector<fs::path> tmp_entries() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(tmp)) out.push_back(entry.path());
        return out;
    }
};

TEST_F(TaskEdit, FlagsSetFieldsAndKeepTheRest) {
    auto r =
        task({"edit", "project", "7", "--title", "Fix  the lexer", "--priority", "+2", "--kind", " Docs ",
              "--effort", "LARGE", "--assignee", "human", "--gate", "make check", "--model", "opus"});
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
        {{"--kind", "Doc"},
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

    // The editor got a private file in $TMPDIR, gone afterwards.
    auto starts = logged();
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_TRUE(starts[0].args.starts_with((tmp / "velto-task-edit-").string())) << starts[0].args;
    EXPECT_TRUE(starts[0].args.ends_with(".md")) << starts[0].args;
    EXPECT_EQ(starts[0].mode, "600");
    EXPECT_TRUE(tmp_is_empty());
}

// The file handed to the editor has a name that no one else on the machine can work out beforehand (and
// create first, to make every edit fail): never one made of the process id, and a new one for each edit.
TEST_F(TaskEdit, TheEditorsFileHasANameNoOneCanGuess) {
    for (int i = 0; i < 2; ++i) {
        auto r = edit_with("sed", "s/^note: .*/note: edit " + std::to_string(i) + "/");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    auto starts = logged();
    ASSERT_EQ(starts.size(), 2U);
    for (const auto& start : starts) {
        EXPECT_NE(start.args, (tmp / ("velto-task-edit-" + start.parent + ".md")).string());
        EXPECT_TRUE(start.args.starts_with((tmp / "velto-task-edit-").string())) << start.args;
        EXPECT_EQ(start.mode, "600");
    }
    EXPECT_NE(starts[0].args, starts[1].args);
    EXPECT_NE(file("0007-fix-the-parser.md").find("note: edit 1\n"), std::string::npos);
    EXPECT_TRUE(tmp_is_empty());
}

// EDITOR is run the way git runs it: a value with arguments, or a quoted path with a space, works, and the
// file comes last.
TEST_F(TaskEdit, EditorWithArguments) {
    fs::path spaced = git.path("my tools");
    fs::create_directories(spaced);
    fs::create_symlink(tests_dir() / "fakes" / "editor", spaced / "editor");
    auto r = edit_with("sed", "s/^title: .*/title: Edited with options/", "",
                       "'" + (spaced / "editor").string() + "' --wait");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(file("0007-fix-the-parser.md").find("title: Edited with options\n"), std::string::npos);
    auto starts = logged();
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_TRUE(starts[0].args.starts_with("--wait " + (tmp / "velto-task-edit-").string()))
        << starts[0].args;
    EXPECT_TRUE(tmp_is_empty());
}

// What was written to the task while the editor was open (a `task close`, a run's bookkeeping, the file
// removed) is never overwritten: the edit is refused and kept in the file the error names.
TEST_F(TaskEdit, ChangedWhileTheEditorWasOpen) {
    const fs::path task_file = dir / "0007-fix-the-parser.md";
    const fs::path after = git.path("after-meanwhile.md");
    const std::string velto = velto_command({}).program;
    const std::vector<std::string> meanwhile = {
        "'" + velto + "' task close project 7 --note 'closed meanwhile' >/dev/null",
        "sed -i -e 's/^attempts: .*/attempts: 4/; s/^run: .*/run: fedcba9876543210/; "
        "s/^branch: .*/branch: velto\\/0007/' '" +
            task_file.string() + "'",
        "rm '" + task_file.string() + "'",
    };
    for (const auto& change : meanwhile) {
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::remove(after);
        put_task("0007-fix-the-parser.md", stored_front, "The brief.\n");
        auto r = edit_with(
            "sed", "s/^title: .*/title: Typed meanwhile/; s/^The brief./A typed brief./",
            change + "; cp '" + task_file.string() + "' '" + after.string() + "' 2>/dev/null; true");
        EXPECT_EQ(r.status, 1) << change;
        EXPECT_EQ(r.out, "");
        // The task is what the other writer left.
        auto state = [](const fs::path& path) {
            return fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        };
        EXPECT_EQ(state(task_file), state(after)) << change;
        EXPECT_NE(state(after), "---\n" + stored_front + "---\n\nThe brief.\n") << change;
        // The edit is kept, whole, in the one file the error names.
        auto left = tmp_entries();
        ASSERT_EQ(left.size(), 1U) << change << r.err;
        EXPECT_TRUE(left[0].filename().string().ends_with("-unsaved.md")) << left[0];
        EXPECT_EQ(
            r.err,
            "error: task 0007 changed while it was being edited — task not saved; the edit is kept in " +
                left[0].string() + "\n");
        std::string kept = read_text(left[0]);
        EXPECT_NE(kept.find("title: Typed meanwhile\n"), std::string::npos) << kept;
        EXPECT_NE(kept.find("A typed brief.\n"), std::string::npos) << kept;
    }
}

// An edited file that cannot be read back (the editor left a directory in its place) is named.
TEST_F(TaskEdit, UnreadableEditIsNamed) {
    auto before = snapshot();
    auto r = edit_with("dir");
    EXPECT_EQ(r.status, 1);
    auto left = tmp_entries();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(r.err, "error: reading edited task file " + left[0].string() + ": Is a directory\n");
    EXPECT_EQ(snapshot(), before);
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
        // An editor that ends badly after its file was saved: what was typed is kept.
        {"sed-hup", "s/^title: .*/title: Typed before the hangup/",
         "error: editor exited with status signal: 1 (SIGHUP)" + not_saved,
         "title: Typed before the hangup\n"},
        {"sed-fail", "s/^title: .*/title: Typed, then an error/",
         "error: editor exited with status exit status: 1" + not_saved, "title: Typed, then an error\n"},
        // An editor that ends badly without a save leaves nothing.
        {"fail", "", "error: editor exited with status exit status: 1\n", ""},
        {"kill", "", "error: editor exited with status signal: 9 (SIGKILL)\n", ""},
        {"sed-fail", "", "error: editor exited with status exit status: 1\n", ""},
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
    // Run through the shell, a missing editor is the shell's "not found" status.
    auto shelled = task({"edit", "project", "7"}, {{"EDITOR", "/nowhere/editor --wait"}});
    EXPECT_EQ(shelled.status, 1);
    EXPECT_TRUE(shelled.err.ends_with("error: editor exited with status exit status: 127\n")) << shelled.err;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace velto::testing
