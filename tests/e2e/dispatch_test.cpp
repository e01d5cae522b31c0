/*
 * Runs the built binary with controlled VELTO_HOME, HOME and PATH and checks what each command
 * does before its own work: finding and opening the workspace, creating its runs directory with
 * private bits, parsing repos.toml, and checking for git. Commands that need git fail with a
 * single line when it is missing, while those that read only the workspace's records carry on
 * without it. An older git passes every command that needs no newer one, with no warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "support/support.h"

namespace velto::testing {
namespace {

// A VELTO_HOME of spaces counts as unset, so the binary falls back to HOME, finds that unset too,
// and stops with status 1 and empty stdout; daemon --init is refused like the rest.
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
    // Opening a new home creates runs/ but no repos.toml, and with VELTO_HOME set the missing HOME
    // is never mentioned.
    auto ok = run_velto({"status"}, {{"VELTO_HOME", home.string()}});
    EXPECT_TRUE(std::filesystem::is_directory(home / "runs"));
    EXPECT_FALSE(std::filesystem::exists(home / "repos.toml"));
    EXPECT_EQ(ok.err.find("HOME"), std::string::npos) << ok.err;

    // This registry is rejected, and the error begins with "parsing" and the file's path.
    write_text(home / "repos.toml", "root = \"~/x\"\nextra = 1\n");
    auto broken = run_velto({"list"}, {{"VELTO_HOME", home.string()}});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("error: parsing " + (home / "repos.toml").string() + ": "))
        << broken.err;
}

// Masks to the permission bits plus setuid, setgid and sticky, so a 0700 directory gives 0700u.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DispatchEndToEnd, AHomeVeltoCreatesIsPrivateAndAnExistingOneKeepsItsBits) {
    // Under umask 022 a plain mkdir gives 0755; every directory made for the home, the new parent
    // included, must still come out 0700.
    MaskScope mask(022);
    TempDir dir;
    auto home = dir / "new parent" / "home";
    auto r = run_velto({"runs"}, {{"VELTO_HOME", home.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& made : {home.parent_path(), home, home / "runs"})
        EXPECT_EQ(mode_of(made), 0700u) << made;

    // A home the user made is left as it is (doctor says when it is open to others).
    auto theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    // A home that already exists keeps its 0755; only the runs/ created inside it is made 0700.
    std::filesystem::permissions(theirs, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace);
    ASSERT_EQ(run_velto({"runs"}, {{"VELTO_HOME", theirs.string()}}).status, 0);
    EXPECT_EQ(mode_of(theirs), 0755u);
    EXPECT_EQ(mode_of(theirs / "runs"), 0700u);
}

TEST(DispatchEndToEnd, AMissingGitIsNamedOnceBeforeAnyCommandThatNeedsIt) {
    TempDir dir;
    auto home = dir / "home";
    write_text(home / "repos.toml", "[repos.app]\npath = \"" + (dir / "app").string() + "\"\n");
    FakeBin none;
    for (const auto& args : std::vector<std::vector<std::string>>{{"run", "app", "fix it", "--gate", "true"},
                                                                  {"merge", "app"},
                                                                  {"task", "list", "app"},
                                                                  {"status"},
                                                                  {"list"},
                                                                  {"config", "app"},
                                                                  {"sync"}}) {
        SCOPED_TRACE(args[0]);
        // PATH holds only an empty directory, so no git is found; each command fails with that one
        // line and prints nothing else.
        auto r = run_velto(args, {{"VELTO_HOME", home.string()}, {"PATH", none.dir.path().string()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: git is not on PATH\n");
        EXPECT_EQ(r.out, "");
    }
    // What reads only the home's records goes on without git.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"runs"}, {"usage"}, {"daemon", "--init"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run_velto(args, {{"VELTO_HOME", home.string()}, {"PATH", none.dir.path().string()}});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(DispatchEndToEnd, AnOlderGitIsEnoughForEveryCommandThatDoesNotNeedANewerOne) {
    TempDir dir;
    auto home = dir / "home";
    // The checkout is made with the real git before PATH is pointed at a script that reports
    // 2.34.1.
    process::Command init;
    init.program = real_git_path();
    init.args = {"init", "--quiet", (dir / "app").string()};
    auto made = process::run(init);
    ASSERT_TRUE(made && made->status.success());
    write_text(home / "repos.toml", "[repos.app]\npath = \"" + (dir / "app").string() + "\"\n");
    FakeBin old;
    old.add("git", older_git_script("2.34.1"));
    for (const auto& args : std::vector<std::vector<std::string>>{{"daemon", "--init"},
                                                                  {"task", "list", "app"},
                                                                  {"status"},
                                                                  {"list"},
                                                                  {"config", "app", "--loop"},
                                                                  {"task", "new", "app", "A task"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run_velto(args, {{"VELTO_HOME", home.string()}, {"PATH", old.path_value()}});
        EXPECT_EQ(r.status, 0) << r.err;
        // No warning that mentions an older git may appear on stderr.
        EXPECT_EQ(r.err.find("older"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace velto::testing
