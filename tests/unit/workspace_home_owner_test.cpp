#include "workspace/home_owner.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::workspace {
namespace {

using velto::testing::TempDir;

TEST(WorkspaceHomeOwner, AHomeIsForeignOnlyWhenItIsThereAndSomebodyElsesOwn) {
    TempDir dir;
    const uid_t me = ::geteuid();
    EXPECT_EQ(foreign_home_owner(dir.path()), std::nullopt);
    EXPECT_EQ(foreign_home_owner(dir.path(), me), std::nullopt);
    EXPECT_EQ(foreign_home_owner(dir.path(), me + 1), me);
    // A home not made yet is made by whoever runs first.
    EXPECT_EQ(foreign_home_owner(dir / "missing", me + 1), std::nullopt);
    // A link is followed to the directory the writes would land in.
    fs::create_directory_symlink(dir.path(), dir / "link");
    EXPECT_EQ(foreign_home_owner(dir / "link", me + 1), me);
}

TEST(WorkspaceHomeOwner, TheRefusalNamesTheOwnerAndTheRunningUser) {
    EXPECT_EQ(
        foreign_home_refusal("/Users/ann/.velto", 0, 501),
        "the velto home /Users/ann/.velto is owned by root (uid 0), not by you (uid 501) — run velto as "
        "root");
    // A uid the system has no name for is shown as it is.
    EXPECT_EQ(foreign_home_refusal("/h", 3999999999u, 0),
              "the velto home /h is owned by uid 3999999999, not by you (uid 0) — run velto as that user");
}

}  // namespace
}  // namespace velto::workspace
