/*
 * Checks how the startup code turns the VELTO_WORKER_THREADS value into a worker count, falling
 * back to a given default, and how a chain of error contexts is printed as one line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/startup.h"

namespace velto::commands {
namespace {

TEST(CommandsStartup, WorkerCountFromTheVariable) {
    EXPECT_EQ(worker_count(std::nullopt, 6), 6u);
    // With no value the fallback is used, but a fallback of 0 still yields one worker.
    EXPECT_EQ(worker_count(std::nullopt, 0), 1u);
    EXPECT_EQ(worker_count("4", 6), 4u);
    EXPECT_EQ(worker_count("+4", 6), 4u);
    // Each rejected value is zero, non-numeric, signed negative, padded with whitespace, empty, a
    // lone sign, "+0", a decimal or too large. The error must name the variable and quote the
    // value as given.
    for (std::string_view bad :
         {"0", "four", "-2", " 4", "4 ", "", "+", "+0", "4.0", "99999999999999999999999"}) {
        auto count = worker_count(bad, 6);
        ASSERT_FALSE(count) << bad;
        EXPECT_NE(count.error().render().find("VELTO_WORKER_THREADS"), std::string::npos)
            << count.error().render();
        EXPECT_NE(count.error().render().find("\"" + std::string(bad) + "\""), std::string::npos)
            << count.error().render();
    }
}

TEST(CommandsStartup, WorkerCountThatIsNotValidTextIsShownLossily) {
    // The 0xFF byte is not valid UTF-8. The quoted value in the error keeps the "4" and shows the
    // bad byte as the UTF-8 replacement sequence, not the raw byte.
    auto count = worker_count("4\xff", 6);
    ASSERT_FALSE(count);
    EXPECT_NE(count.error().render().find("\"4\xEF\xBF\xBD\""), std::string::npos) << count.error().render();
}

TEST(CommandsStartup, ErrorLineJoinsTheChainOutermostFirst) {
    // Each context call wraps the chain so far. error_line prints the last one added first, joined
    // by ": ", with an "error: " prefix and a trailing newline.
    Error error =
        Error::msg("expected `=`").context("parsing /h/operator.toml").context("loading the configuration");
    EXPECT_EQ(error_line(error),
              "error: loading the configuration: parsing /h/operator.toml: expected `=`\n");
}

}  // namespace
}  // namespace velto::commands
