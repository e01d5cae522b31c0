/*
 * Tests building and installing the launchd job that keeps the daemon running. The job text has a
 * fixed label, the program path followed by a daemon argument, one log file for both output
 * streams, and a PATH built from the user's home. The tests also check escaping of XML-significant
 * characters, and install_launchd_job, which writes the plist under the home's
 * Library/LaunchAgents and returns shell hints for reloading it. Home and executable come from the
 * LaunchdInputs callbacks, so the tests point them at temporary directories;
 * current_executable_path is checked against the running test binary.
 */
#include "loop/launchd_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace velto::loop {
namespace {

namespace fs = std::filesystem;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

// Exact text: the log path serves both stdout and stderr, and the home argument appears only as
// the prefix of the first two PATH entries, while the rest of PATH is fixed.
TEST(LaunchdJob, PropertyListLineByLine) {
    EXPECT_EQ(launchd_plist_text("/opt/velto/bin/velto", "/Users/ann/.velto/daemon.log", "/Users/ann"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key><string>com.halvorix.velto</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/opt/velto/bin/velto</string>\n"
              "    <string>daemon</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key><true/>\n"
              "  <key>KeepAlive</key><true/>\n"
              "  <key>StandardOutPath</key><string>/Users/ann/.velto/daemon.log</string>\n"
              "  <key>StandardErrorPath</key><string>/Users/ann/.velto/daemon.log</string>\n"
              "  <key>EnvironmentVariables</key>\n"
              "  <dict>\n"
              "    <key>PATH</key><string>/Users/ann/.cargo/bin:/Users/ann/.local/bin:/opt/homebrew/bin:"
              "/usr/local/bin:/usr/bin:/bin</string>\n"
              "  </dict>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(LaunchdJob, XmlSignificantCharactersInPathsBecomeEntities) {
    // Each input lands in a different place: the executable in ProgramArguments, the log in the
    // output paths, and the home in PATH. This checks that all three are escaped.
    auto text = launchd_plist_text("/tmp/a&b/<v>", "/h/R&D/daemon.log", "/h/R&D");
    EXPECT_NE(text.find("<string>/tmp/a&amp;b/&lt;v&gt;</string>"), std::string::npos);
    EXPECT_NE(text.find("<key>StandardOutPath</key><string>/h/R&amp;D/daemon.log</string>"),
              std::string::npos);
    EXPECT_NE(text.find("<string>/h/R&amp;D/.cargo/bin:/h/R&amp;D/.local/bin:"), std::string::npos);
    // No raw ampersand is left anywhere: each one starts an entity.
    for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1))
        EXPECT_TRUE(text.compare(at, 5, "&amp;") == 0 || text.compare(at, 4, "&lt;") == 0 ||
                    text.compare(at, 4, "&gt;") == 0)
            << text.substr(at, 8);
    // Only &, < and > are turned into entities; both kinds of quote pass through unchanged, which
    // is enough for element text, where the paths end up.
    EXPECT_EQ(xml_escape("quote\" and 'apostrophe' stay"), "quote\" and 'apostrophe' stay");
}

// Install takes the plist location from the HOME callback and the log location from velto_home, so
// the two may differ. The pasteable bootstrap command wraps the plist path in single quotes so
// that the space survives the shell.
TEST(LaunchdJob, InstallWritesTheFileUnderHomeAndGivesTheHints) {
    TempDir dir;
    // Paths with a space: the command to paste quotes them.
    fs::path home_env = dir / "the user";
    fs::path velto_home = dir / "velto home";
    LaunchdInputs inputs;
    inputs.home_env = [&] { return std::optional<std::string>(home_env.string()); };
    inputs.executable = [] { return Result<std::string>("/usr/local/bin/velto"); };

    auto first = install_launchd_job(velto_home, inputs);
    ASSERT_TRUE(first) << first.error().render();
    // The plist goes under the HOME value, not under velto_home.
    fs::path plist = home_env / "Library/LaunchAgents/com.halvorix.velto.plist";
    fs::path log = velto_home / "daemon.log";
    EXPECT_EQ(read_text(plist), launchd_plist_text("/usr/local/bin/velto", log.string(), home_env.string()));
    // The hint holds where the file went, a bootout then bootstrap pair for reloading (the
    // bootout's errors are silenced so it also works on a first install), the unload command, and
    // the log path.
    EXPECT_EQ(*first, "wrote " + plist.string() +
                          "\n(re)load it:\n"
                          "  launchctl bootout gui/$(id -u)/com.halvorix.velto 2>/dev/null; \\\n"
                          "  launchctl bootstrap gui/$(id -u) '" +
                          plist.string() +
                          "'"
                          "\n"
                          "unload it:  launchctl bootout gui/$(id -u)/com.halvorix.velto\n"
                          "log:        " +
                          log.string() + "\n");

    // Again: the same file and the same hints, over an edited one.
    write_text(plist, "edited");
    // Installing over an edited file rewrites it whole and returns the same hints, so installing
    // can be repeated.
    auto second = install_launchd_job(velto_home, inputs);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(read_text(plist), launchd_plist_text("/usr/local/bin/velto", log.string(), home_env.string()));
}

// A missing HOME is reported by itself. A failure to create the LaunchAgents directory comes back
// as a one-link error chain, with no context wrapped around the file-system error.
TEST(LaunchdJob, InstallFailures) {
    TempDir dir;
    LaunchdInputs no_home;
    no_home.home_env = [] { return std::optional<std::string>(); };
    no_home.executable = [] { return Result<std::string>("/usr/local/bin/velto"); };
    auto refused = install_launchd_job(dir.path(), no_home);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "HOME is unset");

    // ~/Library is a file: the file-system error alone, and nothing written.
    write_text(dir / "user/Library", "not a directory");
    LaunchdInputs blocked;
    blocked.home_env = [&] { return std::optional<std::string>((dir / "user").string()); };
    blocked.executable = no_home.executable;
    // Library exists as a regular file, so creating Library/LaunchAgents beneath it has to fail.
    auto failed = install_launchd_job(dir.path(), blocked);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain.size(), 1u) << failed.error().render();
}

// The path must be absolute and must name the same file as /proc/self/exe, which ties this check
// to Linux test hosts.
TEST(LaunchdJob, TheExecutablePathIsThisProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().render();
    EXPECT_TRUE(fs::path(*path).is_absolute());
    EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

}  // namespace
}  // namespace velto::loop
