#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/repo_fixture.h"

namespace velto::testing {
namespace {

using HomeOwner = RepoCommands;

constexpr uid_t kOther = 65534;

// Every entry under the home (the home included) whose owner is not `owner`, one per line.
std::string not_owned_by(const fs::path& home, uid_t owner) {
    std::string out;
    auto check = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != owner)
            out += fmt::format("{} (uid {})\n", path.string(), st.st_uid);
    };
    check(home);
    for (const auto& entry : fs::recursive_directory_iterator(home)) check(entry.path());
    return out;
}

// A home another user owns (here: one root gave to user 65534, as `sudo velto …` meets the user's own home):
// every command that would write there refuses before it writes anything, naming the owner; the commands
// that read work as ever, and create nothing either (not even the runs directory). Needs root.
TEST_F(HomeOwner, AHomeOfAnotherUserIsReadAndNeverWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
    ASSERT_EQ(velto({"add", "app"}).status, 0);
    ASSERT_EQ(velto({"task", "new", "app", "First task"}).status, 0);
    write_operator("[repos.app]\ngate = \"true\"\n");
    fs::remove_all(home / "runs");
    ASSERT_EQ(::lchown(home.c_str(), kOther, kOther), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0) << entry.path();
    const Picture before = picture_of(home);

    const passwd* other = ::getpwuid(kOther);
    const std::string refusal =
        other
            ? fmt::format(
                  "error: the velto home {} is owned by {} (uid {}), not by you (uid 0) — run velto as {}\n",
                  home.string(), other->pw_name, kOther, other->pw_name)
            : fmt::format(
                  "error: the velto home {} is owned by uid {}, not by you (uid 0) — run velto as that "
                  "user\n",
                  home.string(), kOther);
    const std::vector<std::vector<std::string>> writers = {
        {"gc"},
        {"add", "other"},
        {"forget", "app"},
        {"config", "app", "--loop"},
        {"run", "app", "hello", "--gate", "true"},
        {"merge", "app"},
        {"loop", "--once", "app"},
        {"triage", "app"},
        {"task", "new", "app", "Second task"},
        {"task", "close", "app", "1"},
        {"task", "edit", "app", "1", "--title", "Renamed"},
        {"task", "repair", "app", "--write"},
        {"cancel", "00000000000000aa"},
        {"daemon", "--init"},
        {"daemon", "--once"},
        {"daemon", "--stop"},
    };
    for (const auto& args : writers) {
        auto r = velto(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.out;
        EXPECT_EQ(r.err, refusal) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }

    const std::vector<std::vector<std::string>> readers = {
        {"list"},
        {"status"},
        {"runs"},
        {"doctor"},
        {"usage"},
        {"metrics"},
        {"config"},
        {"config", "app"},
        {"forget", "app", "--dry-run"},
        {"loop", "--dry-run", "app"},
        {"task", "list", "app"},
        {"task", "show", "app", "1"},
        {"task", "tree", "app"},
        {"task", "board", "app"},
        {"task", "repair", "app"},
    };
    for (const auto& args : readers) {
        auto r = velto(args);
        EXPECT_EQ(r.err.find("is owned by"), std::string::npos) << args[0] << ": " << r.err;
        if (args[0] != "doctor") {
            EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
    }
    auto shown = velto({"task", "show", "app", "1"});
    EXPECT_NE(shown.out.find("First task"), std::string::npos) << shown.out;

    EXPECT_EQ(changes_between(before, picture_of(home)), "");
    EXPECT_EQ(not_owned_by(home, kOther), "");
    EXPECT_FALSE(fs::exists(home / "runs"));
}

}  // namespace
}  // namespace velto::testing
