/*
 * Checks that print_flush writes each piece to standard output as given, with no line end added,
 * so three calls, the last one empty, make a single line.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/dispatch.h"

namespace velto::commands {
namespace {

TEST(CommandsDispatch, PrintFlushWritesWithoutALineEndAndFlushes) {
    ::testing::internal::CaptureStdout();
    print_flush("waiting for the run");
    print_flush("…");
    print_flush("");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "waiting for the run…");
}

}  // namespace
}  // namespace velto::commands
