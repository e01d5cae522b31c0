/*
 * Tests where the workspace and its files sit, and the rule for repository names. It also covers
 * tilde expansion, PATH search, how the home is chosen from the environment, and what opening a
 * workspace creates and reads. The environment comes from an EnvLookup built over a map, so no
 * real variable is read. Opening is checked for the default case, a good registry, broken
 * registries with their error chains, and a home that cannot be created.
 */
#include "workspace/layout.h"

#include <gtest/gtest.h>

#include <map>

#include "support/support.h"
#include "workspace/registry.h"

namespace velto::workspace {
namespace {

using testing::TempDir;
using testing::write_text;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the lambda, so the lookup owns its data. A name not in the map answers
    // nullopt, the way an unset variable would.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(WorkspaceLayout, PathsAreJoinsUnderHome) {
    // The home is relative, which shows that the paths are plain joins and never made absolute.
    fs::path home = "rel/home";
    EXPECT_EQ(registry_path(home), fs::path("rel/home/repos.toml"));
    EXPECT_EQ(operator_path(home), fs::path("rel/home/operator.toml"));
    EXPECT_EQ(run_dir(home, "0123456789abcdef"), fs::path("rel/home/runs/0123456789abcdef"));
    EXPECT_EQ(repo_tasks_dir(home, "web").value(), fs::path("rel/home/tasks/web"));
    EXPECT_EQ(repo_memory_path(home, "web").value(), fs::path("rel/home/memory/web.json"));
    EXPECT_EQ(repo_lock_path(home, "web").value(), fs::path("rel/home/locks/web.lock"));
}

TEST(WorkspaceLayout, RepositoryNameRule) {
    // Accepted names are up to 64 characters of letters, digits, '-', '_' and '.', not starting
    // with a dot. Dots inside or at the end are allowed.
    for (const std::string& name :
         std::vector<std::string>{"a", "Web-app_2.0", "x..y", "a.", std::string(64, 'z')})
        EXPECT_TRUE(is_usable_repo_name(name)) << name;
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", ".hidden", std::string(65, 'z'), "a/b", "a b", "caf\xc3\xa9",
                                  "a\\b", "../x", "a:b", std::string("a\0b", 3)})
        EXPECT_FALSE(is_usable_repo_name(name)) << name;
}

TEST(WorkspaceLayout, PathsFromUnusableNamesAreRefused) {
    for (std::string name : {"../etc", "a/b", ".hidden", ""}) {
        auto tasks = repo_tasks_dir("/h", name);
        ASSERT_FALSE(tasks) << name;
        // The refusal quotes the name in backticks, so an empty name shows as two backticks.
        EXPECT_EQ(tasks.error().render(), "`" + name + "` is not a usable repository name");
        EXPECT_FALSE(repo_memory_path("/h", name));
        EXPECT_FALSE(repo_lock_path("/h", name));
    }
}

TEST(WorkspaceLayout, ExpandTilde) {
    auto env = env_of({{"HOME", "/home/u"}});
    // Only "~" followed by "/" is expanded, with HOME. A bare "~", another user's "~bob", and a
    // "~" in the middle stay as written. In "~//abs" the part after "~/" is itself absolute, so
    // the result is that part alone. A trailing slash is kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"~/code/x", "/home/u/code/x"},
        {"~", "~"},
        {"~bob/x", "~bob/x"},
        {"a/~/b", "a/~/b"},
        {"/abs", "/abs"},
        {"~//abs", "/abs"},
        {"~/", "/home/u/"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expand_tilde(text, env).string(), expected) << text;
    // With HOME unset, or set to bytes that are not valid UTF-8, the text is returned unchanged.
    EXPECT_EQ(expand_tilde("~/x", env_of({})).string(), "~/x");
    EXPECT_EQ(expand_tilde("~/x", env_of({{"HOME", "\xff"}})).string(), "~/x");
}

TEST(WorkspaceLayout, FindOnPathTakesTheFirstRegularFile) {
    TempDir a, b;
    fs::create_directories(a / "d2");  // a directory does not count
    write_text(b / "d2", "");
    // The "::" puts an empty entry between the two directories, which is passed over.
    std::string path = a.path().string() + "::" + b.path().string();
    // The first directory holds a directory named d2, which is skipped, so the regular file in the
    // second wins.
    EXPECT_EQ(find_on_path("d2", env_of({{"PATH", path}})), b / "d2");
    write_text(a / "tool", "");
    write_text(b / "tool", "");
    // When both directories have the file, PATH order decides.
    EXPECT_EQ(find_on_path("tool", env_of({{"PATH", path}})), a / "tool");
    EXPECT_EQ(find_on_path("missing", env_of({{"PATH", path}})), std::nullopt);
    // With PATH unset nothing is found.
    EXPECT_EQ(find_on_path("d2", env_of({})), std::nullopt);
}

TEST(WorkspaceLayout, HomeComesFromVeltoHomeThenHome) {
    // VELTO_HOME is trimmed of surrounding whitespace. A blank one falls back to HOME plus
    // ".velto".
    EXPECT_EQ(find_home(env_of({{"VELTO_HOME", "  /srv/velto \n"}, {"HOME", "/h"}})).value(),
              fs::path("/srv/velto"));
    EXPECT_EQ(find_home(env_of({{"VELTO_HOME", " \t "}, {"HOME", "/h"}})).value(), fs::path("/h/.velto"));
    // A tilde in VELTO_HOME is not expanded.
    EXPECT_EQ(find_home(env_of({{"VELTO_HOME", "~/v"}, {"HOME", "/h"}})).value(), fs::path("~/v"));
    // A VELTO_HOME that is not valid UTF-8 is ignored, and HOME is used as written, leading space
    // included.
    EXPECT_EQ(find_home(env_of({{"VELTO_HOME", "\xff"}, {"HOME", " /h"}})).value(), fs::path(" /h/.velto"));
    EXPECT_EQ(find_home(env_of({})).error().render(), "HOME is unset");
    // An empty VELTO_HOME with HOME unset reports HOME as unset, and so does a HOME that is not
    // valid UTF-8.
    EXPECT_EQ(find_home(env_of({{"VELTO_HOME", ""}})).error().render(), "HOME is unset");
    EXPECT_EQ(find_home(env_of({{"HOME", "\xfe"}})).error().render(), "HOME is unset");
}

TEST(WorkspaceLayout, OpeningCreatesOnlyRunsAndReadsNoRegistryAsTheDefault) {
    TempDir dir;
    auto env = env_of({{"HOME", dir.path().string()}});
    // Opening twice shows that a second opening neither fails nor creates more.
    for (int i = 0; i < 2; ++i) {
        auto workspace = load_workspace(env);
        ASSERT_TRUE(workspace) << workspace.error().render();
        EXPECT_EQ(workspace->home, dir / ".velto");
        EXPECT_EQ(workspace->registry.root, "~/halvorix");
        EXPECT_TRUE(workspace->registry.repos.empty());
        std::vector<fs::path> made;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) made.push_back(entry.path());
        // Exactly two entries exist afterwards, the home and its runs directory. The registry
        // keeps its default and is never written to disk.
        EXPECT_EQ(made.size(), 2u);
        EXPECT_TRUE(fs::is_directory(dir / ".velto" / "runs"));
        EXPECT_FALSE(fs::exists(dir / ".velto" / "repos.toml"));
    }
}

TEST(WorkspaceLayout, OpeningReadsTheRegistry) {
    TempDir dir;
    write_text(dir / "repos.toml", "root = \"/src\"\n[repos.web]\npath = \"~/w\"\n");
    // VELTO_HOME names the home directly, with no ".velto" added.
    auto workspace = load_workspace(env_of({{"VELTO_HOME", dir.path().string()}}));
    ASSERT_TRUE(workspace) << workspace.error().render();
    EXPECT_EQ(workspace->home, dir.path());
    EXPECT_EQ(workspace->registry.root, "/src");
    EXPECT_EQ(workspace->registry.repos.at("web").path, "~/w");
}

TEST(WorkspaceLayout, ABrokenRegistryEndsTheOpening) {
    TempDir dir;
    fs::path registry = dir / "repos.toml";
    auto env = env_of({{"VELTO_HOME", dir.path().string()}});
    struct Case {
        std::string text;
        std::string message;  // last line of the reader's message
    };
    // Each broken text must fail with a two-entry chain: "parsing <path>", then the parser
    // message. The last line of that message is compared when one is given. The unclosed table
    // header checks only the prefix.
    const std::vector<Case> cases{
        {"root = \"/x\"\nextra = 1\n", "unknown field `extra`, expected `root` or `repos`"},
        {"[repos.web]\npath = \"/w\"\nurl = \"u\"\n", "unknown field `url`, expected `path`"},
        {"root = 5\n", "invalid type: integer `5`, expected a string"},
        {"repos = []\n", "invalid type: sequence, expected a map"},
        {"[repos]\nweb = 'x'\n", "invalid type: string \"x\", expected struct RepoEntry"},
        {"root = \"a\"\nroot = \"b\"\n", "duplicate key `root`"},
        {"[repos\n", ""},
    };
    for (const auto& c : cases) {
        write_text(registry, c.text);
        auto workspace = load_workspace(env);
        ASSERT_FALSE(workspace) << c.text;
        const auto& chain = workspace.error().chain;
        ASSERT_EQ(chain.size(), 2u) << c.text;
        EXPECT_EQ(chain[0], "parsing " + registry.string());
        EXPECT_EQ(chain[1].substr(0, 25), "TOML parse error at line ") << chain[1];
        if (!c.message.empty()) {
            EXPECT_EQ(chain[1].substr(chain[1].rfind('\n') + 1), c.message) << chain[1];
        }
        // A failed opening leaves the registry file exactly as it was.
        EXPECT_EQ(testing::read_text(registry), c.text);
    }

    // Content that is not valid UTF-8 fails while reading, before any parsing.
    write_text(registry, "root = \"\xff\"\n");
    auto invalid = load_workspace(env);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().chain.at(0), "reading " + registry.string());

    fs::remove(registry);
    // A directory in place of the registry also fails while reading, again with a two-entry chain.
    fs::create_directory(registry);
    auto unreadable = load_workspace(env);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().chain.at(0), "reading " + registry.string());
    EXPECT_EQ(unreadable.error().chain.size(), 2u);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Even after these failures, nothing but the registry and runs is in the home.
    EXPECT_EQ(names, (std::vector<std::string>{"repos.toml", "runs"}));
}

TEST(WorkspaceLayout, AHomeThatCannotBeCreatedGivesTheBareSystemError) {
    TempDir dir;
    write_text(dir / "file", "");
    // The home path is an existing regular file, so the home directory cannot be created there.
    auto workspace = load_workspace(env_of({{"VELTO_HOME", (dir / "file").string()}}));
    ASSERT_FALSE(workspace);
    // That failure carries a single-entry chain, with no added context line.
    EXPECT_EQ(workspace.error().chain.size(), 1u);
}

}  // namespace
}  // namespace velto::workspace
