#pragma once
// Edits a person makes by hand to a task file while velto works the task (a `task edit`, a `task close`),
// as `sed` scripts over the file, and how each reads back: whoever saves the task later must keep them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tasks/task.h"

namespace velto::testing {

struct HandEdit {
    std::string name;
    std::string sed;                                // a script for `sed -i -e`, without single quotes
    std::function<void(const tasks::Task&)> check;  // the edit as the task reads back
    bool closes = false;                            // the edit settles the task
};

inline std::vector<HandEdit> hand_edits() {
    return {
        {"a new title", "s/^title: .*/title: Renamed by hand/",
         [](const tasks::Task& t) { EXPECT_EQ(t.title, "Renamed by hand"); }},
        {"a new priority", "s/^priority: .*/priority: 1/",
         [](const tasks::Task& t) { EXPECT_EQ(t.priority, 1); }},
        {"a new effort", "s/^effort: .*/effort: large/",
         [](const tasks::Task& t) { EXPECT_EQ(t.effort, "large"); }},
        {"new labels", "s/^labels: .*/labels: [urgent, ui]/",
         [](const tasks::Task& t) {
             EXPECT_EQ(t.labels, (std::vector<std::string>{"urgent", "ui"}));
         }},
        {"closed as wontfix with a note", "s/^status: .*/status: wontfix/;s/^note: .*/note: not worth doing/",
         [](const tasks::Task& t) {
             EXPECT_EQ(t.status, tasks::TaskStatus::Wontfix);
             EXPECT_EQ(t.note, "not worth doing");
         },
         true},
        {"closed as done", "s/^status: .*/status: done/",
         [](const tasks::Task& t) { EXPECT_EQ(t.status, tasks::TaskStatus::Done); }, true},
    };
}

// The shell command that makes the edit to the file.
inline std::string hand_edit_command(const HandEdit& edit, const std::filesystem::path& file) {
    return "sed -i -e '" + edit.sed + "' '" + file.string() + "'";
}

// Makes the edit now.
inline void edit_by_hand(const HandEdit& edit, const std::filesystem::path& file) {
    ASSERT_EQ(std::system(hand_edit_command(edit, file).c_str()), 0) << edit.name;
}

}  // namespace velto::testing
