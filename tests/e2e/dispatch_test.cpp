#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace velto::testing {
namespace {

TEST(DispatchEndToEnd, EveryCommandOpensTheWorkspaceFirst) {
    // Without a usable VELTO_HOME and without HOME nothing runs, not even the daemon's set-up.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"daemon", "--init"}, {"status"}, {"task", "list", "r"}}) {
        auto r = run_velto(args, {{"VELTO_HOME", "   "}, {"HOME", std::nullopt}});
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "error: HOME is unset\n") << args[0];
        EXPECT_EQ(r.out, "");
    }
}

TEST(DispatchEndToEnd, OpeningTheWorkspaceCreatesRunsAndABrokenRegistryStopsTheCommand) {
    TempDir dir;
    auto home = dir / "home";
    auto ok = run_velto({"status"}, {{"VELTO_HOME", home.string()}});
    EXPECT_TRUE(std::filesystem::is_directory(home / "runs"));
    EXPECT_FALSE(std::filesystem::exists(home / "repos.toml"));
    EXPECT_EQ(ok.err.find("HOME"), std::string::npos) << ok.err;

    write_text(home / "repos.toml", "root = \"~/x\"\nextra = 1\n");
    auto broken = run_velto({"list"}, {{"VELTO_HOME", home.string()}});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("error: parsing " + (home / "repos.toml").string() + ": "))
        << broken.err;
}

}  // namespace
}  // namespace velto::testing
