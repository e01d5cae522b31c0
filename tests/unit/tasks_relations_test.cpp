/*
 * Tests the task relation helpers: which tasks the loop may work on, why a task waits on its
 * dependencies or children, and how children and nesting depth are found. Tasks are built by
 * `make`, which sets only the fields these helpers read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/relations.h"

namespace velto::tasks {
namespace {

// The status is parsed from text with `.value()`, so a misspelled status in a case throws instead
// of building a task. Priority defaults to 3.
Task make(const std::string& id, const std::string& status = "open", const std::string& parent = "",
          std::vector<std::string> after = {}, int priority = 3) {
    Task task;
    task.id = id;
    task.status = parse_task_status(status).value();
    task.parent = parent;
    task.after = std::move(after);
    task.priority = static_cast<std::uint8_t>(priority);
    return task;
}

TEST(TasksRelations, Workable) {
    struct Case {
        std::string status;
        std::string assignee;
        bool workable;
    };
    // The assignee is matched after trimming and regardless of case: "  VELTO" and " velto " are
    // workable. An empty assignee is workable too. Only open and doing tasks can be workable.
    const std::vector<Case> cases = {
        {"open", "  VELTO", true},  {"open", " velto ", true},   {"open", "", true},
        {"doing", "ornel", true},   {"open", "human", false},    {"open", "reviewer", false},
        {"review", "velto", false}, {"blocked", "velto", false}, {"paused", "velto", false},
        {"done", "velto", false},   {"wontfix", "", false},
    };
    for (const auto& c : cases) {
        Task task = make("0001", c.status);
        task.assignee = c.assignee;
        EXPECT_EQ(is_loop_workable(task), c.workable) << c.status << " [" << c.assignee << "]";
    }
    // Done and wontfix count as settled; review and blocked do not.
    EXPECT_TRUE(is_settled_status(TaskStatus::Done));
    EXPECT_TRUE(is_settled_status(TaskStatus::Wontfix));
    EXPECT_FALSE(is_settled_status(TaskStatus::Review));
    EXPECT_FALSE(is_settled_status(TaskStatus::Blocked));
}

TEST(TasksRelations, WaitingReasons) {
    using List = std::vector<Task>;
    // The relations are rebuilt from the whole list on every call, so each case sees only the
    // tasks it names.
    auto reason = [](const Task& task, const List& tasks) {
        return waiting_reason(task, task_relations(tasks));
    };

    Task waiter = make("0001", "open", "", {"0002", "0009"});
    // Dependency 0009 is absent from the list and does not hold the task back.
    EXPECT_EQ(reason(waiter, {waiter, make("0002", "done")}), std::nullopt);

    waiter = make("0001", "open", "", {"0002", "0003"});
    // 0002 is named first while it is unsettled. Once it is done, the blocked 0003 gives the
    // needs-a-human text.
    EXPECT_EQ(reason(waiter, {waiter, make("0002", "review"), make("0003", "blocked")}), "waiting on 0002");
    EXPECT_EQ(reason(waiter, {waiter, make("0002", "done"), make("0003", "blocked")}),
              "dependency 0003 is blocked — needs a human");

    Task parent = make("0004");
    // A wontfix child counts as settled, so only the paused 0006 is reported.
    EXPECT_EQ(reason(parent, {parent, make("0005", "wontfix", "0004"), make("0006", "paused", "0004")}),
              "child 0006 is paused — needs a human answer");
    EXPECT_EQ(reason(parent, {parent, make("0005", "wontfix", "0004"), make("0006", "done", "0004")}),
              std::nullopt);
    // 0008, with priority 2, is named rather than 0007, with priority 3.
    EXPECT_EQ(
        reason(parent, {parent, make("0007", "open", "0004", {}, 3), make("0008", "open", "0004", {}, 2)}),
        "waiting on subtask 0008");

    // Dependencies are named before children.
    Task both = make("0004", "open", "", {"0002"});
    EXPECT_EQ(reason(both, {both, make("0002", "open"), make("0008", "open", "0004")}), "waiting on 0002");

    // An open task gives no human-hold text.
    EXPECT_EQ(human_hold_text("child", make("0003", "open")), std::nullopt);
}

TEST(TasksRelations, ChildrenAndDepth) {
    // 0002 is the root with children 0001 and 0004, and 0003 sits under 0001. 0005 and 0006 name
    // each other as parent.
    std::vector<Task> tasks = {make("0002"),
                               make("0001", "open", "0002"),
                               make("0003", "open", "0001"),
                               make("0004", "open", "0002"),
                               make("0005", "open", "0006"),
                               make("0006", "open", "0005")};
    // Children come back in list order.
    auto children = child_tasks(tasks, "0002");
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->id, "0001");
    EXPECT_EQ(children[1]->id, "0004");
    // With 2 as the third argument, the result for 0002 is 3, the index of 0004 in `tasks`. 0003
    // has no children, so its result is empty.
    EXPECT_EQ(next_child_task(tasks, "0002", 2), 3u);
    EXPECT_EQ(next_child_task(tasks, "0003"), std::nullopt);

    // The root has depth 1. An unknown id, a parent loop, or a parent missing from the list each
    // give no depth.
    EXPECT_EQ(task_depth("0002", tasks), 1u);
    EXPECT_EQ(task_depth("0001", tasks), 2u);
    EXPECT_EQ(task_depth("0003", tasks), 3u);
    EXPECT_EQ(task_depth("0042", tasks), std::nullopt);
    EXPECT_EQ(task_depth("0005", tasks), std::nullopt);  // a loop
    std::vector<Task> orphan = {make("0001", "open", "0009")};
    EXPECT_EQ(task_depth("0001", orphan), std::nullopt);
}

}  // namespace
}  // namespace velto::tasks
