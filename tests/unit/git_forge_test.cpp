#include "git/forge.h"

#include <gtest/gtest.h>

#include "workspace/operator.h"

namespace velto::git {
namespace {

TEST(GitForge, RemoteUrlsTable) {
    struct Case {
        std::string url;
        std::optional<RemoteUrlParts> parts;
        ForgeKind kind;
        std::optional<std::string> slug;
    };
    const std::vector<Case> cases = {
        {"https://me:tok@github.com:443/owner/repo.git", RemoteUrlParts{"github.com", "owner/repo.git"},
         ForgeKind::github, "owner/repo"},
        {"git@gitlab.com:group/sub/repo.git", RemoteUrlParts{"gitlab.com", "group/sub/repo.git"},
         ForgeKind::gitlab, "group/sub/repo"},
        {"  ssh://git@GitHub.COM/owner/repo  ", RemoteUrlParts{"GitHub.COM", "owner/repo"}, ForgeKind::github,
         "owner/repo"},
        {"https://enterprise.github.com/o/r/", RemoteUrlParts{"enterprise.github.com", "o/r/"},
         ForgeKind::github, "o/r"},
        {"https://notgithub.com/o/r.git", RemoteUrlParts{"notgithub.com", "o/r.git"}, ForgeKind::other,
         "o/r"},
        {"https://gitlab.example.org/o/r.git", RemoteUrlParts{"gitlab.example.org", "o/r.git"},
         ForgeKind::other, "o/r"},
        {"git@github.com:repo.git", RemoteUrlParts{"github.com", "repo.git"}, ForgeKind::github,
         std::nullopt},
        {"/srv/git/repo.git", std::nullopt, ForgeKind::other, std::nullopt},
        {"../sibling/repo", std::nullopt, ForgeKind::other, std::nullopt},
        {"https://github.com", std::nullopt, ForgeKind::other, std::nullopt},
        {"https://me@/o/r", std::nullopt, ForgeKind::other, std::nullopt},
        {"git@github.com:", std::nullopt, ForgeKind::other, std::nullopt},
        {"   ", std::nullopt, ForgeKind::other, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_remote_url(c.url), c.parts) << c.url;
        EXPECT_EQ(forge_of_url(c.url), c.kind) << c.url;
        EXPECT_EQ(repo_slug(c.url), c.slug) << c.url;
    }
}

TEST(GitForge, HostSetting) {
    EXPECT_EQ(*parse_host_setting("  GitHub "), std::optional{ForgeKind::github});
    EXPECT_EQ(*parse_host_setting("gitlab"), std::optional{ForgeKind::gitlab});
    EXPECT_EQ(*parse_host_setting("none"), std::optional{ForgeKind::other});
    EXPECT_EQ(*parse_host_setting("OTHER"), std::optional{ForgeKind::other});
    EXPECT_EQ(*parse_host_setting("  "), std::nullopt);
    auto unknown = parse_host_setting(" Bitbucket ");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().render(), "`bitbucket` is not a known host (github, gitlab, other)");

    const std::string github = "https://github.com/o/r.git";
    EXPECT_EQ(forge_for_host_setting(std::string_view("other"), github), ForgeKind::other);
    EXPECT_EQ(forge_for_host_setting(std::string_view("gitlab"), "https://git.example.org/o/r"),
              ForgeKind::gitlab);
    EXPECT_EQ(forge_for_host_setting(std::string_view("bogus"), github), ForgeKind::github);
    EXPECT_EQ(forge_for_host_setting(std::string_view(""), github), ForgeKind::github);
    EXPECT_EQ(forge_for_host_setting(std::nullopt, github), ForgeKind::github);
    EXPECT_EQ(forge_name(ForgeKind::gitlab), "gitlab");
}

TEST(GitForge, FirstOutputLine) {
    EXPECT_EQ(first_output_line("\n  \n\t\n"), "failed with no output");
    EXPECT_EQ(first_output_line(""), "failed with no output");
    EXPECT_EQ(first_output_line("\r\n  gh: not logged in  \r\nmore\n"), "gh: not logged in");
    EXPECT_EQ(first_output_line(std::string(400, 'x')), std::string(300, 'x'));
    // Characters, not bytes.
    std::string accents;
    for (int i = 0; i < 301; ++i) accents += "é";
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "é";
    EXPECT_EQ(first_output_line(accents), expected);
}

TEST(GitForge, FirstUrlInText) {
    EXPECT_EQ(first_url_in_text("Created https://github.com/o/r/pull/7."), "https://github.com/o/r/pull/7");
    EXPECT_EQ(first_url_in_text("see (https://gitlab.com/g/r/-/merge_requests/3)."), std::nullopt);
    EXPECT_EQ(first_url_in_text("opened: https://gitlab.com/g/r/-/merge_requests/3)., then http://x/y"),
              "https://gitlab.com/g/r/-/merge_requests/3");
    EXPECT_EQ(first_url_in_text("ftp://x/y no link here"), std::nullopt);
    EXPECT_EQ(first_url_in_text(""), std::nullopt);
    EXPECT_EQ(first_url_in_text("a\thttp://h/p,\n"), "http://h/p");
}

TEST(GitForge, CredentialsAreMasked) {
    EXPECT_EQ(mask_url_credentials("https://user:token@github.com/o/r.git"),
              "https://***@github.com/o/r.git");
    EXPECT_EQ(mask_url_credentials("https://token@host/o/r"), "https://***@host/o/r");
    EXPECT_EQ(mask_url_credentials("https://host/o/r@v2"), "https://host/o/r@v2");
    EXPECT_EQ(mask_url_credentials("git@github.com:o/r.git"), "git@github.com:o/r.git");
    EXPECT_EQ(mask_url_credentials("/srv/repo"), "/srv/repo");
    EXPECT_EQ(url_userinfo("https://user:token@host/x"), "user:token");
    EXPECT_EQ(url_userinfo("https://host/x"), "");
}

TEST(GitForge, ForgeForRepo) {
    const std::string github = "git@github.com:o/r.git";
    workspace::Operator config;
    config.repos["plain"].host = "other";
    config.repos["bogus"].host = "bitbucket";
    config.repos["blank"].host = "  ";
    config.repos["lab"].host = " GitLab";
    EXPECT_EQ(forge_for_repo(&config, "plain", github), ForgeKind::other);
    EXPECT_EQ(forge_for_repo(&config, "bogus", github), ForgeKind::github);
    EXPECT_EQ(forge_for_repo(&config, "blank", github), ForgeKind::github);
    EXPECT_EQ(forge_for_repo(&config, "lab", github), ForgeKind::gitlab);
    EXPECT_EQ(forge_for_repo(&config, "unknown", github), ForgeKind::github);
    EXPECT_EQ(forge_for_repo(nullptr, "plain", github), ForgeKind::github);
}

}  // namespace
}  // namespace velto::git
