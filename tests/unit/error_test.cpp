/*
 * Tests the error type and its helpers. Small parsers built on fail, TRY and TRY_CTX show three
 * things: a failure returns early from the enclosing function, context is prefixed outermost first
 * with ": " between parts, and root gives the innermost message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("`{}` is not a digit", c);
    return c - '0';
}

Result<int> add_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    // Only this call adds context, so a bad first digit renders bare (e.g. "`x` is not a digit")
    // while a bad second one gains the prefix.
    int y = TRY_CTX(parse_digit(b), "reading the second digit");
    return x + y;
}

Status check_digit(char c) {
    // TRY also works in a function returning Status, where the parsed value is discarded and only
    // the failure matters.
    TRY(parse_digit(c));
    return {};
}

TEST(Error, ChainsRenderOutermostFirst) {
    Error e = Error::msg("No such file or directory").context("reading /x").context("loading");
    EXPECT_EQ(e.render(), "loading: reading /x: No such file or directory");
    EXPECT_EQ(e.root(), "No such file or directory");
}

TEST(Error, TryPropagatesAndAddsContext) {
    EXPECT_EQ(add_digits('2', '3').value(), 5);
    EXPECT_EQ(add_digits('x', '3').error().render(), "`x` is not a digit");
    EXPECT_EQ(add_digits('2', 'y').error().render(), "reading the second digit: `y` is not a digit");
    EXPECT_TRUE(check_digit('1').has_value());
    EXPECT_EQ(check_digit('z').error().render(), "`z` is not a digit");
    EXPECT_EQ(with_context(parse_digit('q'), "outer").error().render(), "outer: `q` is not a digit");
}

}  // namespace
}  // namespace velto
