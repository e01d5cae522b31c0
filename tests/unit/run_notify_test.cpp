#include <gtest/gtest.h>

#include "records/run_record.h"
#include "run/notify.h"
#include "support/support.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;

TEST(RunNotify, EscapesForAnAppleScriptLiteral) {
    EXPECT_EQ(applescript_escape("a\\b\"c\nd\re\tf"), "a\\\\b\\\"c d\re\tf");
    EXPECT_EQ(notification_script("velto: x \"y\"", "line one\nline two"),
              "display notification \"line one line two\" with title \"velto: x \\\"y\\\"\"");
}

TEST(RunNotify, RunOutcomeNotification) {
    records::RunRecord record;
    record.repo = "app";
    record.status = records::RunStatus::Passed;
    record.commits = 3;
    record.pushed = true;
    record.branch = "velto";
    record.cost_usd = 0.4213;
    record.detail = "3 commits, 2 iterations";
    Notification pushed = run_outcome_notification(record);
    EXPECT_EQ(pushed.title, "velto: app passed");
    EXPECT_EQ(pushed.body, "3 commits, pushed velto · $0.42\n3 commits, 2 iterations");

    record.pushed = false;
    record.cost_usd = 0;
    EXPECT_EQ(run_outcome_notification(record).body, "3 commits · $0.00\n3 commits, 2 iterations");
}

TEST(RunNotify, RunsOsascriptWithTheScript) {
    TempDir dir;
    velto::testing::FakeBin bin;
    auto log = dir / "osascript.log";
    // A wrapper that points the fake's record at this test's file.
    auto program = bin.add("osascript", "#!/bin/sh\nFAKE_OSASCRIPT_LOG='" + log.string() + "' exec '" +
                                            (velto::testing::tests_dir() / "fakes" / "osascript").string() +
                                            "' \"$@\"\n");
    records::RunRecord record;
    record.repo = "app";
    record.status = records::RunStatus::Failed;
    record.detail = "said \"no\" \\ twice";
    notify_run_outcome(record, program.string());
    EXPECT_EQ(
        velto::testing::read_text(log),
        "-e\ndisplay notification \"0 commits · $0.00 said \\\"no\\\" \\\\ twice\" with title \"velto: app "
        "failed\"\n\n");
}

TEST(RunNotify, FailuresAreIgnoredAndItsOutputDiscarded) {
    TempDir dir;
    velto::testing::FakeBin bin;
    auto failing = bin.add("osascript", "#!/bin/sh\necho oops\necho oops >&2\nexit 1\n");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    notify("velto: t", "b", failing.string());
    notify("velto: t", "b", (dir / "no-such-osascript").string());
    notify("velto: t", "b", "velto-no-such-program-anywhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace velto::run
