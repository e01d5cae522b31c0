/*
 * Tests the plan command's text receipt and its ledger record. The receipt lists the filed tasks
 * under a header that gives the plan id and the count. Each task is indented by how many of its
 * ancestors were also filed, and the receipt closes with a note on run order. The ledger record
 * turns a planning session into a run record in plan mode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/plan.h"
#include "records/ledger.h"

namespace velto::commands {
namespace {

// Fixes kind, priority and effort, so the receipt lines differ only by id, parent and indent.
tasks::Task filed(std::string id, std::string parent, std::string title = "T") {
    tasks::Task t;
    t.id = std::move(id);
    t.parent = std::move(parent);
    t.title = std::move(title);
    t.kind = "feature";
    t.priority = 2;
    t.effort = "small";
    return t;
}

// The receipt's task lines, without the header and footer.
std::vector<std::string> task_lines(const std::string& receipt) {
    std::vector<std::string> out;
    // Starts after the first ":\n", the end of the header; a receipt without one yields no lines.
    std::size_t at = receipt.find(":\n");
    at = at == std::string::npos ? receipt.size() : at + 2;
    while (at < receipt.size()) {
        std::size_t end = receipt.find('\n', at);
        std::string line = receipt.substr(at, end - at);
        // Keeps only the indented lines, which drops the blank lines and the footer.
        if (line.starts_with("  ")) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// The indent is two spaces per filed ancestor, capped: 0008 and 0009 both sit at eight spaces
// though 0009 is a generation deeper. 0011's parent was not filed, so it starts at the top.
TEST(CommandsPlan, ReceiptIndentsByFiledAncestors) {
    // Five filed generations; 0011 hangs under a task that existed before the session.
    std::vector<tasks::Task> tasks = {filed("0005", ""),     filed("0006", "0005"), filed("0007", "0006"),
                                      filed("0008", "0007"), filed("0009", "0008"), filed("0011", "0001")};
    std::string receipt = plan_receipt_text("00000000000000ab", "app", tasks);
    EXPECT_TRUE(receipt.starts_with("\nplan 00000000000000ab — 6 task(s) filed:\n")) << receipt;
    EXPECT_TRUE(receipt.ends_with("children run in order; each parent runs last — `velto task list app`\n"));
    EXPECT_EQ(task_lines(receipt), (std::vector<std::string>{
                                       "  0005  [feature/p2/small] T  (assignee: velto)",
                                       "    0006  [feature/p2/small] T  (assignee: velto)",
                                       "      0007  [feature/p2/small] T  (assignee: velto)",
                                       "        0008  [feature/p2/small] T  (assignee: velto)",
                                       "        0009  [feature/p2/small] T  (assignee: velto)",
                                       "  0011  [feature/p2/small] T  (assignee: velto)",
                                   }));
}

TEST(CommandsPlan, ReceiptWithoutTasks) {
    EXPECT_EQ(plan_receipt_text("00000000000000ab", "app", {}),
              "\nplan 00000000000000ab — no tasks were filed\n");
}

// With two tasks that are each other's parent the walk still stops, and 0001 lands at the deepest
// indent of eight spaces.
TEST(CommandsPlan, ReceiptEndsOnAParentCycle) {
    // A list read from disk is repaired before it gets here, but the walk must end even if it were not.
    std::string receipt =
        plan_receipt_text("00000000000000ab", "app", {filed("0001", "0002"), filed("0002", "0001")});
    EXPECT_EQ(task_lines(receipt).size(), 2u);
    EXPECT_TRUE(task_lines(receipt)[0].starts_with("        0001")) << receipt;
}

// The record carries mode plan, an empty branch and gate, the session's prompt and times, the
// filed ids in order and the single model. A session passed as unsuccessful is recorded as Failed;
// a successful one is recorded as Passed.
TEST(CommandsPlan, LedgerRecordOfASession) {
    auto record =
        plan_ledger_record("00000000000000ab", "app", "audit trail", "opus", false, "2026-01-02T03:04:05Z",
                           "2026-01-02T04:00:00Z", {filed("0003", ""), filed("0004", "0003")});
    EXPECT_EQ(record.mode, "plan");
    EXPECT_EQ(record.branch, "");
    EXPECT_EQ(record.status, records::RunStatus::Failed);
    EXPECT_EQ(record.prompt, "audit trail");
    EXPECT_EQ(record.gate, "");
    EXPECT_EQ(record.created_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(record.ended_at, "2026-01-02T04:00:00Z");
    EXPECT_EQ(record.next_filed, (std::vector<std::string>{"0003", "0004"}));
    EXPECT_EQ(records::run_models(record), (std::vector<std::string>{"opus"}));
    EXPECT_EQ(plan_ledger_record("x", "app", "", "opus", true, "a", "b", {}).status,
              records::RunStatus::Passed);
}

}  // namespace
}  // namespace velto::commands
