/*
 * Checks how a run's outcome becomes a desktop notification. Text is escaped for an AppleScript
 * string literal and placed in a `display notification` script, and a RunRecord becomes a title
 * and a body. The script is passed to a program as `-e <script>`. A notifier that fails or cannot
 * be found is ignored with its output discarded, and a bare name not found as an executable on
 * PATH starts no child at all.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "records/run_record.h"
#include "run/notify.h"
#include "support/support.h"

namespace velto::run {
namespace {

using velto::testing::TempDir;

TEST(RunNotify, EscapesForAnAppleScriptLiteral) {
    // Backslash becomes two backslashes and a quote gains a backslash; a newline turns into a
    // space, while carriage return and tab pass through.
    EXPECT_EQ(applescript_escape("a\\b\"c\nd\re\tf"), "a\\\\b\\\"c d\re\tf");
    // Title and body are escaped alike, and the body's newline is joined with a space.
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
    // The first body line holds the commit count, "pushed <branch>" when pushed, and the cost
    // rounded to cents, so 0.4213 gives $0.42; the record's detail follows on the second line.
    EXPECT_EQ(pushed.body, "3 commits, pushed velto · $0.42\n3 commits, 2 iterations");

    record.pushed = false;
    record.cost_usd = 0;
    // Without a push the branch part is dropped, and a zero cost still prints as $0.00.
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
    // The log shows `-e` followed by the script, with the detail's quotes and backslash escaped
    // and the body lines joined.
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
    // These cover three failure cases: a nonzero exit, a missing path, and a bare name found
    // nowhere; none of them may write to this process's stdout or stderr.
    notify("velto: t", "b", "velto-no-such-program-anywhere");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Children this process reaps (or is told of) while the work runs: each ending child raises SIGCHLD.
std::atomic<int> children_ended{0};

template <typename Work>
int children_ended_during(Work work) {
    struct sigaction counting {};
    struct sigaction saved {};
    counting.sa_handler = [](int) { children_ended += 1; };
    sigemptyset(&counting.sa_mask);
    // SA_RESTART makes system calls interrupted by the handler restart instead of failing with
    // EINTR inside `work`.
    counting.sa_flags = SA_RESTART;
    children_ended = 0;
    ::sigaction(SIGCHLD, &counting, &saved);
    work();
    ::sigaction(SIGCHLD, &saved, nullptr);
    return children_ended.load();
}

// A notifier named without a directory is looked for on PATH: found there it runs; missing, or there
// but not executable, no child is started for it at all.
TEST(RunNotify, ANotifierMissingFromThePathStartsNoChild) {
    TempDir dir;
    velto::testing::FakeBin bin;
    auto log = dir / "ran.log";
    bin.add("notifier-here", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    // This file is written as plain text, not through bin.add, so it sits on PATH without being
    // executable.
    velto::testing::write_text(bin.dir / "notifier-unusable", "#!/bin/sh\nexit 0\n");
    const char* own = std::getenv("PATH");
    const std::string saved = own ? own : "";
    ::setenv("PATH", bin.dir.path().c_str(), 1);
    int found = children_ended_during([] { notify("velto: t", "b", "notifier-here"); });
    int missing = children_ended_during([] { notify("velto: t", "b", "notifier-nowhere"); });
    int unusable = children_ended_during([] { notify("velto: t", "b", "notifier-unusable"); });
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(found, 1);
    // The notifier got `-e` as its first argument, and the script came next.
    EXPECT_EQ(velto::testing::read_text(log), "-e\n");
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(unusable, 0);
}

}  // namespace
}  // namespace velto::run
