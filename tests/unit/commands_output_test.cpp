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

}  // namespace
}  // namespace velto::commands
