#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/task/subcommands.h"
#include "support/support.h"

namespace velto::commands {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const std::string stored_text =
    "---\ntitle: Fix the parser\nstatus: blocked\nattempts: 3\nrun: 0123456789abcdef\nbranch: velto\n---\n\n"
    "The brief.\n";

// A home with one task, and `task edit` in editor mode with the editor, the temporary directory, the
// editor's file names and the save under the test's hand. The editor is a sed command: EDITOR runs
// through the shell with the file as its argument.
struct TaskEditHooked : ::testing::Test {
    TempDir home;
    TempDir tmp;
    workspace::Workspace ws{home.path(), {}};
    TaskFrame frame{ws, "project", std::nullopt};
    fs::path task_file = home.path() / "tasks" / "project" / "0007-fix-the-parser.md";
    std::string editor = "sed -i -e 's/^title: .*/title: Typed by hand/'";
    TaskEditHooks hooks;

    TaskEditHooked() {
        write_text(task_file, stored_text);
        hooks.env = [this](std::string_view name) -> std::optional<std::string> {
            if (name == "EDITOR") return editor;
            if (name == "TMPDIR") return tmp.path().string();
            return std::nullopt;
        };
    }

    Status edit() {
        cli::TaskEditArgs args;
        args.repo = "project";
        args.id = "7";
        return task_edit(frame, args, hooks);
    }

    std::vector<fs::path> tmp_entries() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(tmp.path())) out.push_back(entry.path());
        return out;
    }
};

// A save that fails (a full disk) keeps what was typed in a file the error names, and the task as it was.
TEST_F(TaskEditHooked, FailedSaveKeepsTheEdit) {
    hooks.save = [](const fs::path&, std::string_view, const tasks::Task&) -> Result<fs::path> {
        return fail(Error::msg("No space left on device").context("writing /somewhere/.0007.md.tmp"));
    };
    auto edited = edit();
    ASSERT_FALSE(edited);
    auto left = tmp_entries();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(left[0].filename().string().ends_with("-unsaved.md")) << left[0];
    EXPECT_EQ(edited.error().render(),
              "saving task 0007: writing /somewhere/.0007.md.tmp: No space left on device — task not saved; "
              "the edit is kept in " +
                  left[0].string());
    std::string kept = read_text(left[0]);
    EXPECT_NE(kept.find("title: Typed by hand\n"), std::string::npos) << kept;
    EXPECT_TRUE(kept.ends_with("The brief.\n")) << kept;
    EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(task_file), stored_text);
}

// An editor that fails after saving, and a file that then cannot be read back: what it holds cannot be
// told, so it stays where it is, whole, and the error names it.
TEST_F(TaskEditHooked, UnreadableFileOfAFailedEditorStays) {
    editor = "sed -i -e 's/^title: .*/title: Typed by hand/' \"$1\"; exit 1; :";
    hooks.read = [](const fs::path&) -> Result<std::string> { return fail("Permission denied"); };
    auto edited = edit();
    ASSERT_FALSE(edited);
    auto left = tmp_entries();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(edited.error().render(),
              "editor exited with status exit status: 1 — task not saved; the file it was given is left in "
              "place, as it may hold the edit: " +
                  left[0].string() + " (Permission denied)");
    EXPECT_NE(read_text(left[0]).find("title: Typed by hand\n"), std::string::npos);
    EXPECT_EQ(read_text(task_file), stored_text);
}

// Names that exist already in the temporary directory (a planted link among them) are passed over, never
// followed or written; when every name tried is taken, the edit stops before the editor starts.
TEST_F(TaskEditHooked, TakenNamesArePassedOver) {
    fs::path victim = home.path() / "victim";
    write_text(victim, "not yours\n");
    fs::create_symlink(victim, tmp.path() / "taken-link.md");
    write_text(tmp.path() / "taken-file.md", "someone's\n");
    std::vector<std::string> names = {"taken-link.md", "taken-file.md", "free.md"};
    std::vector<std::string> tried;
    hooks.file_name = [&] {
        tried.push_back(names[std::min(tried.size(), names.size() - 1)]);
        return tried.back();
    };
    ASSERT_TRUE(edit());
    EXPECT_EQ(tried, names);
    EXPECT_NE(read_text(task_file).find("title: Typed by hand\n"), std::string::npos);
    EXPECT_EQ(read_text(victim), "not yours\n");
    EXPECT_EQ(read_text(tmp.path() / "taken-file.md"), "someone's\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "free.md"));

    names = {"taken-file.md"};
    tried.clear();
    write_text(task_file, stored_text);
    auto refused = edit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "writing temporary file for editing: no free name for a new file in " + tmp.path().string() +
                  " after 100 tries");
    EXPECT_EQ(tried.size(), 100U);
    EXPECT_EQ(read_text(task_file), stored_text);
}

}  // namespace
}  // namespace velto::commands
