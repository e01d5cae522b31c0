/*
 * These tests cover the repository registry. `render_registry` writes a `root` line and then one
 * `[repos.<name>]` table per entry in name order, and `parse_registry` reads that text back.
 * `write_registry` and `deregister_repo` rewrite the file at `registry_path` under an edit lock.
 * `resolve_checkout_path`, `repo_checkout_path` and `repo_has_checkout` turn entries into checkout
 * directories. `home_env` fixes HOME so that "~" expansion does not depend on the real
 * environment.
 */
#include "workspace/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "base/process.h"
#include "support/support.h"

namespace velto::workspace {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The lookup answers only HOME and reports every other variable as unset.
EnvLookup home_env(const std::string& home) {
    return [home](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        return std::nullopt;
    };
}

// Sorted so that comparisons against an expected list do not depend on directory iteration order.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A name that needs quoting, such as "my.repo", is quoted in its header, and an entry with an
// empty path renders as a bare header. Backslash, double quote and tab are escaped inside basic
// strings. An empty registry renders the default root and an empty `[repos]` table.
TEST(WorkspaceRegistry, RendersRootThenOneTablePerRepository) {
    Registry registry;
    registry.root = "~/src";
    registry.repos["web"] = RepoEntry{"/code/web"};
    registry.repos["my.repo"] = RepoEntry{};
    registry.repos["api"] = RepoEntry{"C:\\dir \"quoted\"\ttab"};
    EXPECT_EQ(render_registry(registry).value(),
              "root = \"~/src\"\n"
              "\n[repos.api]\npath = \"C:\\\\dir \\\"quoted\\\"\\ttab\"\n"
              "\n[repos.\"my.repo\"]\n"
              "\n[repos.web]\npath = \"/code/web\"\n");
    EXPECT_EQ(render_registry(Registry{}).value(), "root = \"~/halvorix\"\n\n[repos]\n");
}

// Three registries make the round trip: the default, a plain root, and one with control
// characters, non-ASCII text, empty and blank paths, and names containing dots, slashes and
// spaces. Each must parse back equal and render to the same bytes a second time.
TEST(WorkspaceRegistry, ARenderedRegistryReadsBackTheSameAndRewritesByteForByte) {
    std::vector<Registry> registries(3);
    registries[1].root = "/r";
    registries[2].root = "weird \"root\"\n\x01 é";
    registries[2].repos["a"] = RepoEntry{"~/a"};
    registries[2].repos["b.c"] = RepoEntry{""};
    registries[2].repos["Z-9_x"] = RepoEntry{"   "};
    registries[2].repos["odd name/with slash"] = RepoEntry{"p\\q"};
    for (const auto& registry : registries) {
        std::string text = render_registry(registry).value();
        auto back = parse_registry(text);
        ASSERT_TRUE(back) << text << back.error().render();
        EXPECT_EQ(*back, registry) << text;
        EXPECT_EQ(render_registry(*back).value(), text);
    }
}

// A path that is not UTF-8 makes rendering fail with the context "rendering the registry".
TEST(WorkspaceRegistry, TextThatIsNotUtf8CannotBeRendered) {
    Registry registry;
    registry.repos["a"] = RepoEntry{"/x/\xff"};
    auto text = render_registry(registry);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain.front(), "rendering the registry");
}

// In array form the first element is the path and later elements are ignored. An empty array gives
// an empty path.
TEST(WorkspaceRegistry, EntriesMayBeArrays) {
    auto registry = parse_registry("[repos]\na = [\"/p\", 1]\nb = []\n").value();
    EXPECT_EQ(registry.repos.at("a").path, "/p");
    EXPECT_EQ(registry.repos.at("b").path, "");
}

// The fixture places a workspace with an empty registry on a fresh temporary directory.
struct WorkspaceRegistryHome : ::testing::Test {
    TempDir dir;
    Workspace workspace{dir.path(), {}};
    fs::path file() const { return registry_path(dir.path()); }
};

// Writing twice gives the same bytes. Deregistering an unknown name returns success holding false
// and leaves the file untouched. Removing a known name rewrites the file without it.
TEST_F(WorkspaceRegistryHome, WriteAndDeregister) {
    workspace.registry.repos["a"] = RepoEntry{"/a"};
    workspace.registry.repos["b"] = RepoEntry{};
    ASSERT_TRUE(write_registry(workspace));
    const std::string written = read_text(file());
    EXPECT_EQ(parse_registry(written).value(), workspace.registry);
    ASSERT_TRUE(write_registry(workspace));
    EXPECT_EQ(read_text(file()), written);

    auto absent = deregister_repo(workspace, "zzz");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(read_text(file()), written);

    auto removed = deregister_repo(workspace, "a");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read_text(file()), "root = \"~/halvorix\"\n\n[repos.b]\n");
    // Beside the registry only the directory of its edit lock: no temporary file is left.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"locks", "repos.toml"}));

    // Once the last entry is removed, the file is the empty-registry rendering and reads back as
    // `Registry{}`.
    ASSERT_TRUE(deregister_repo(workspace, "b").value());
    EXPECT_EQ(read_text(file()), "root = \"~/halvorix\"\n\n[repos]\n");
    EXPECT_EQ(parse_registry(read_text(file())).value(), Registry{});
}

// Rendering fails before any locking or writing. The old file survives and no "locks" directory
// appears. A home that does not exist fails at the locking step and creates no directories.
TEST_F(WorkspaceRegistryHome, AFailedRewriteLeavesTheFileAlone) {
    workspace.registry.repos["a"] = RepoEntry{"/a"};
    write_text(file(), "root = \"/old\"\n");
    workspace.registry.repos["bad"] = RepoEntry{"\xff"};
    auto written = write_registry(workspace);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain.front(), "rendering the registry");
    EXPECT_EQ(read_text(file()), "root = \"/old\"\n");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"repos.toml"});

    Workspace missing{dir / "no" / "such", {}};
    auto failed = write_registry(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain.front().substr(0, 8), "locking ");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

// A blank path falls back to root/name, and "~" expands through HOME. A path with surrounding
// spaces is kept exactly as written, neither trimmed nor expanded. A relative root stays relative.
TEST(WorkspaceRegistry, CheckoutResolution) {
    auto env = home_env("/home/u");
    struct Case {
        std::string root, name, path, expected;
    };
    const std::vector<Case> cases{
        {"~/halvorix", "web", "", "/home/u/halvorix/web"},
        {"~/halvorix", "web", "   ", "/home/u/halvorix/web"},
        {"/srv", "web", "~/elsewhere", "/home/u/elsewhere"},
        {"/srv", "web", "/abs/web", "/abs/web"},
        {"/srv", "web", " /abs/web ", " /abs/web "},
        {"rel", "web", "", "rel/web"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_checkout_path(c.root, c.name, c.path, env).string(), c.expected)
            << c.root << " " << c.path;
}

// Names match case-sensitively, so "Web" is not found, and the error names the command to register
// it. Registered names come back sorted.
TEST(WorkspaceRegistry, LookingUpAnUnregisteredName) {
    Workspace workspace{"/h", {}};
    workspace.registry.root = "/srv";
    workspace.registry.repos["web"] = RepoEntry{};
    EXPECT_EQ(repo_checkout_path(workspace, "web").value(), fs::path("/srv/web"));
    auto missing = repo_checkout_path(workspace, "Web");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "no such repository `Web` — register it with `velto add Web`");
    workspace.registry.repos["api"] = RepoEntry{};
    EXPECT_EQ(registered_repo_names(workspace), (std::vector<std::string>{"api", "web"}));
}

// The list starts with the root as written, followed by its expansion when that differs. Then come
// the non-blank repository paths in name order, each followed by its expansion when that differs.
// Entries are trimmed for this list, duplicates such as d's "/abs/a" are dropped, and blank paths
// are skipped.
TEST(WorkspaceRegistry, ProtectedRoots) {
    Registry registry;
    registry.root = "~/halvorix";
    registry.repos["a"] = RepoEntry{"/abs/a"};
    registry.repos["b"] = RepoEntry{""};
    EXPECT_EQ(collect_protected_roots(registry, home_env("/home/u")),
              (std::vector<std::string>{"~/halvorix", "/home/u/halvorix", "/abs/a"}));

    registry.root = " /srv ";
    registry.repos["c"] = RepoEntry{" ~/c "};
    registry.repos["d"] = RepoEntry{"/abs/a"};
    registry.repos["e"] = RepoEntry{"  "};
    EXPECT_EQ(collect_protected_roots(registry, home_env("/home/u")),
              (std::vector<std::string>{"/srv", "/abs/a", "~/c", "/home/u/c"}));
}

// HOME points at the temporary directory and GIT_CONFIG_NOSYSTEM is set, so neither user nor
// system git configuration affects the init.
void git_init(const fs::path& dir, const fs::path& home) {
    process::Command command;
    command.program = "git";
    command.args = {"init", "-q", dir.string()};
    command.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto output = process::run(command);
    ASSERT_TRUE(output && output->status.success());
}

// A checkout counts only if the resolved directory exists and is a git repository. "z" reaches x's
// repository through an explicit path, and an unregistered name is simply false.
TEST(WorkspaceRegistry, ChoosingRepositoriesWithACheckout) {
    TempDir dir;
    git_init(dir / "src" / "x", dir.path());
    fs::create_directories(dir / "src" / "plain");
    Workspace workspace{dir / "home", {}};
    workspace.registry.root = (dir / "src").string();
    for (std::string name : {"x", "y", "plain"}) workspace.registry.repos[name] = RepoEntry{};
    workspace.registry.repos["z"] = RepoEntry{(dir / "src" / "x").string()};

    EXPECT_TRUE(repo_has_checkout(workspace, "x"));
    EXPECT_TRUE(repo_has_checkout(workspace, "z"));
    EXPECT_FALSE(repo_has_checkout(workspace, "y"));      // no directory
    EXPECT_FALSE(repo_has_checkout(workspace, "plain"));  // not a repository
    EXPECT_FALSE(repo_has_checkout(workspace, "unregistered"));
}

}  // namespace
}  // namespace velto::workspace
