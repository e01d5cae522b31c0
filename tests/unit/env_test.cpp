#include "base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace velto::env {
namespace {

// These tests change the test process's own environment; they run on the main thread while no other
// thread of the test binary is running.
struct EnvText : ::testing::Test {
    static constexpr const char* name = "VELTO_ENV_TEST_VALUE";
    void TearDown() override { ::unsetenv(name); }
};

TEST_F(EnvText, ReturnsValidTextOnly) {
    EXPECT_EQ(getenv_text(name), std::nullopt);

    ::setenv(name, "", 1);
    EXPECT_EQ(getenv_text(name), std::string());

    ::setenv(name, "caf\xc3\xa9 \xe2\x9c\x93", 1);
    EXPECT_EQ(getenv_text(name), std::string("caf\xc3\xa9 \xe2\x9c\x93"));

    for (const char* bad : {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        ::setenv(name, bad, 1);
        EXPECT_EQ(getenv_text(name), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace velto::env
