// Edits of the two files of the home directory that commands rewrite (repos.toml and operator.toml):
// commands running at once, the file's mode and a symbolic link, and the paths the registry keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "e2e/repo_fixture.h"
#include "workspace/operator.h"

namespace velto::testing {
namespace {

using HomeFileEdits = RepoCommands;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The entries of a directory whose names hold ".tmp" (temporary files left behind).
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            out.push_back(entry.path().filename().string());
    return out;
}

TEST_F(HomeFileEdits, CommandsStartedAtOnceAllKeepTheirEdit) {
    write_operator("[daemon]\ninterval_secs = 600\n");
    struct Case {
        std::string what;
        int count;
        std::function<std::vector<std::string>(const std::string&)> args;
        std::string reported;  // what each command prints when it succeeded
        std::function<std::set<std::string>()> names_in_file;
    };
    std::vector<Case> cases{
        {"config", 30,
         [](const std::string& name) {
             return std::vector<std::string>{"config", name, "--loop"};
         },
         "] created\n",
         [&] {
             auto config = workspace::load_operator(home);
             std::set<std::string> names;
             if (config)
                 for (const auto& [name, stanza] : config->repos) names.insert(name);
             return names;
         }},
        {"add", 10,
         [](const std::string& name) {
             return std::vector<std::string>{"add", name};
         },
         "added ",
         [&] {
             auto registry = workspace::parse_registry(read_text(workspace::registry_path(home)));
             std::set<std::string> names;
             if (registry)
                 for (const auto& [name, entry] : registry->repos) names.insert(name);
             return names;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        for (int i = 0; i < c.count; ++i) names.push_back(fmt::format("{}{}", c.what, i));
        std::vector<RunResult> results(names.size());
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < names.size(); ++i)
                threads.emplace_back([&, i] { results[i] = velto(c.args(names[i])); });
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(results[i].status, 0) << names[i] << ": " << results[i].err;
            EXPECT_NE(results[i].out.find(c.reported), std::string::npos) << results[i].out;
        }
        EXPECT_EQ(c.names_in_file(), std::set<std::string>(names.begin(), names.end()));
    }
}

TEST_F(HomeFileEdits, ARewriteKeepsTheFilesModeAndItsSymbolicLink) {
    struct Case {
        std::string what;
        fs::path file;
        std::string text;
        std::vector<std::string> args;
        std::string edited;  // a text the rewritten file holds
        bool linked;
    };
    auto operator_file = workspace::operator_path(home);
    auto registry_file = workspace::registry_path(home);
    const std::string empty_registry = "root = \"~/halvorix\"\n\n[repos]\n";
    std::vector<Case> cases{
        {"operator.toml, private",
         operator_file,
         "[daemon]\ninterval_secs = 600\n",
         {"config", "x", "--loop"},
         "[repos.x]",
         false},
        {"operator.toml, linked",
         operator_file,
         "[daemon]\ninterval_secs = 600\n",
         {"config", "y", "--loop"},
         "[repos.y]",
         true},
        {"repos.toml, private", registry_file, empty_registry, {"add", "x"}, "[repos.x]", false},
        {"repos.toml, linked", registry_file, empty_registry, {"add", "y"}, "[repos.y]", true},
    };
    auto dotfiles = git.path("dotfiles");
    fs::create_directories(dotfiles);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(c.file);
        auto written = c.linked ? dotfiles / c.file.filename() : c.file;
        write_text(written, c.text);
        ASSERT_EQ(::chmod(written.c_str(), 0600), 0);
        if (c.linked) fs::create_symlink(fs::relative(written, c.file.parent_path()), c.file);

        auto r = velto(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::is_symlink(c.file), c.linked);
        if (c.linked) {
            EXPECT_EQ(fs::canonical(c.file), fs::canonical(written));
        }
        EXPECT_NE(read_text(written).find(c.edited), std::string::npos) << read_text(written);
        EXPECT_EQ(mode_of(written), 0600u);
        EXPECT_EQ(temporaries_in(home), std::vector<std::string>{});
        EXPECT_EQ(temporaries_in(dotfiles), std::vector<std::string>{});
    }
}

TEST_F(HomeFileEdits, AWriteProtectedFileIsRefusedAndNothingIsWritten) {
    auto checkout = git.make_checkout("proj");
    auto operator_file = workspace::operator_path(home);
    auto registry_file = workspace::registry_path(home);
    auto dotfiles = git.path("dotfiles");
    struct Case {
        std::string what;
        fs::path file;  // the file the command would rewrite, made read-only
        bool linked;    // a link to the read-only file in dotfiles/
        std::vector<std::string> args;
    };
    std::vector<Case> cases{
        {"config, operator.toml", operator_file, false, {"config", "proj", "--loop"}},
        {"config, operator.toml linked", operator_file, true, {"config", "proj", "--pr"}},
        {"add, repos.toml", registry_file, false, {"add", "fresh"}},
        {"add, repos.toml linked", registry_file, true, {"add", "fresh"}},
        {"forget, repos.toml", registry_file, false, {"forget", "proj"}},
        {"forget, operator.toml", operator_file, false, {"forget", "proj"}},
        {"forget --dry-run, repos.toml", registry_file, false, {"forget", "proj", "--dry-run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dotfiles);
        fs::remove(operator_file);
        fs::remove(registry_file);
        register_repos({{"proj", checkout}});
        write_operator("[repos.proj]\nloop = false\n");
        write_text(home / "memory" / "proj.json", "{}\n");
        auto protect = c.file;
        if (c.linked) {
            protect = dotfiles / c.file.filename();
            write_text(protect, read_text(c.file));
            fs::remove(c.file);
            fs::create_symlink(protect, c.file);
        }
        ASSERT_EQ(::chmod(protect.c_str(), 0444), 0);
        // The edit locks under locks/ are velto's own and may appear; nothing else may change.
        auto home_files = [&] {
            auto picture = picture_of(home);
            std::erase_if(picture, [](const auto& entry) { return entry.first.starts_with("locks"); });
            return picture;
        };
        auto before = home_files();
        auto linked_before = picture_of(dotfiles);

        auto r = velto(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("error: {} is write-protected — velto leaves it as it is; make it "
                                     "writable to let velto change it\n",
                                     c.file.string()));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(changes_between(before, home_files()), "");
        EXPECT_EQ(changes_between(linked_before, picture_of(dotfiles)), "");
        EXPECT_FALSE(fs::exists(root / "fresh"));
        ASSERT_EQ(::chmod(protect.c_str(), 0644), 0);
    }
}

TEST_F(HomeFileEdits, RelativePathsAreStoredAbsolute) {
    // Bare origins of the older layout, for `adopt`, with their checkouts under a directory "co".
    auto co = git.path("co");
    fs::create_directories(home / "repos");
    auto seed = git.make_checkout("seed");
    git.git(home / "repos", {"init", "-q", "--bare", "p.git"});
    git.git(seed, {"push", "-q", (home / "repos" / "p.git").string(), "main"});
    fs::create_directories(co);
    git.git(co, {"clone", "-q", (home / "repos" / "p.git").string(), "p"});

    auto relative = [](const fs::path& path) { return fs::relative(path, fs::current_path()).string(); };
    auto registry = [&] {
        auto read = workspace::parse_registry(read_text(workspace::registry_path(home)));
        return read ? *read : workspace::Registry{};
    };
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::function<std::string()> stored;
        std::string expected;
    };
    std::vector<Case> cases{
        {"add --path, relative",
         {"add", "rel", "--path", "./" + relative(git.path("mine") / "rel") + "/"},
         [&] { return registry().repos["rel"].path; },
         (git.path("mine") / "rel").string()},
        {"add --path, under ~/",
         {"add", "tilde", "--path", "~/elsewhere/tilde"},
         [&] { return registry().repos["tilde"].path; },
         "~/elsewhere/tilde"},
        {"adopt --root, relative",
         {"adopt", "--root", relative(co)},
         [&] { return registry().root; },
         co.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fs::path(c.args.back()).is_relative() || c.args.back().starts_with("~/"));
        auto r = velto(c.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(c.stored(), c.expected);
    }
    EXPECT_TRUE(fs::is_directory(git.path("mine") / "rel" / ".git"));
    EXPECT_TRUE(fs::is_directory(git.home / "elsewhere" / "tilde" / ".git"));
}

}  // namespace
}  // namespace velto::testing
