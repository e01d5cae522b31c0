#include <gtest/gtest.h>

#include <string>

#include "commands/output.h"

namespace velto::commands {
namespace {

TEST(CommandsOutput, PrintOutWritesWithoutALineEndAndFlushes) {
    ::testing::internal::CaptureStdout();
    print_out("waiting for the run");
    print_out("…");
    print_out("");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "waiting for the run…");
}

TEST(CommandsOutput, ReportsArePrintedInertOnBothStreams) {
    const std::string report = "title \u001b]0;pwned\u0007 and\tmore\nsafe\rEVIL\u009b2J\n";
    const std::string shown = "title \\u{1b}]0;pwned\\u{7} and\tmore\nsafe\\rEVIL\\u{9b}2J\n";
    ::testing::internal::CaptureStdout();
    print_out(report);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), shown);
    ::testing::internal::CaptureStderr();
    print_err(report);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), shown);
}

}  // namespace
}  // namespace velto::commands
