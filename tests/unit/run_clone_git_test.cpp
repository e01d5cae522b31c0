#include "run/clone_git.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "support/git_sandbox.h"
#include "support/support.h"

namespace velto::run {
namespace {

namespace fs = std::filesystem;
using velto::testing::GitSandbox;
using velto::testing::read_text;
using velto::testing::write_text;

// A checkout and a clone of it as a run's set-up leaves one (cloned locally, on the run branch), with its
// seal.
struct Clone {
    GitSandbox git;
    fs::path checkout = git.make_checkout("checkout");
    fs::path dir = git.path("run") / "checkout";
    SealedClone sealed;

    explicit Clone(std::vector<std::string> clone_options = {}) {
        fs::create_directories(dir.parent_path());
        std::vector<std::string> args{"clone", "--local", "-q"};
        args.insert(args.end(), clone_options.begin(), clone_options.end());
        args.insert(args.end(), {checkout.string(), dir.string()});
        git.git(dir.parent_path(), args);
        git.git(dir, {"checkout", "-q", "-B", "velto"});
        sealed.dir = dir;
        sealed.seal = read_clone_seal(dir).value();
        sealed.env.edits = git.env;
    }
};

// Everything under the clone's .git that is not a plain file or a directory, or that makes git read another
// repository, is found and named; the walk itself opens nothing that could block (a FIFO at HEAD) and follows
// no link.
TEST(CloneCheck, NamesTheFirstEntryThatIsNotThePlainTreeSetUpMade) {
    struct Case {
        std::string planting;
        std::function<void(const fs::path& git, const fs::path& elsewhere)> plant;
        std::string entry;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&, const fs::path&) {}, "", ""},
        {"a link at refs",
         [](const fs::path& git, const fs::path& elsewhere) {
             fs::remove_all(git / "refs");
             fs::create_directory_symlink(elsewhere / ".git" / "refs", git / "refs");
         },
         ".git/refs", "a symbolic link"},
        {"a link deep in refs",
         [](const fs::path& git, const fs::path& elsewhere) {
             fs::create_directories(git / "refs" / "heads" / "a" / "b");
             fs::create_symlink(elsewhere / ".git" / "refs" / "heads" / "main",
                                git / "refs" / "heads" / "a" / "b" / "c");
         },
         ".git/refs/heads/a/b/c", "a symbolic link"},
        {"a link to a file at COMMIT_EDITMSG",
         [](const fs::path& git, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "victim", git / "COMMIT_EDITMSG");
         },
         ".git/COMMIT_EDITMSG", "a symbolic link"},
        {"a FIFO at HEAD",
         [](const fs::path& git, const fs::path&) {
             fs::remove(git / "HEAD");
             ASSERT_EQ(::mkfifo((git / "HEAD").c_str(), 0600), 0);
         },
         ".git/HEAD", "a FIFO"},
        {"a socket in logs",
         [](const fs::path& git, const fs::path&) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (git / "logs" / "s").string();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::copy(path.begin(), path.end(), address.sun_path);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         ".git/logs/s", "a socket"},
        {"a commondir file",
         [](const fs::path& git, const fs::path& elsewhere) {
             write_text(git / "commondir", (elsewhere / ".git").string() + "\n");
         },
         ".git/commondir", "a commondir file"},
        {"a gitdir file",
         [](const fs::path& git, const fs::path& elsewhere) {
             write_text(git / "gitdir", (elsewhere / ".git").string() + "\n");
         },
         ".git/gitdir", "a gitdir file"},
        {"alternates added",
         [](const fs::path& git, const fs::path& elsewhere) {
             write_text(git / "objects" / "info" / "alternates",
                        (elsewhere / ".git" / "objects").string() + "\n");
         },
         ".git/objects/info/alternates", "a file set-up did not leave"},
        {"http-alternates added",
         [](const fs::path& git, const fs::path&) {
             write_text(git / "objects" / "info" / "http-alternates", "http://example.invalid/objects\n");
         },
         ".git/objects/info/http-alternates", "a file set-up did not leave"},
        // velto sets its own config and exclude in place of the model's around each of its git calls:
        // neither may be a directory, nor past what a read takes whole.
        {"a directory at config",
         [](const fs::path& git, const fs::path&) {
             fs::remove(git / "config");
             fs::create_directory(git / "config");
         },
         ".git/config", "a directory"},
        {"a config past the bound of a read",
         [](const fs::path& git, const fs::path&) {
             fs::resize_file(git / "config", files::plain_file_limit + 1);
         },
         ".git/config", fmt::format("larger than {} bytes", files::plain_file_limit)},
        {"a directory at info/exclude",
         [](const fs::path& git, const fs::path&) {
             fs::remove(git / "info" / "exclude");
             fs::create_directory(git / "info" / "exclude");
         },
         ".git/info/exclude", "a directory"},
        {"a plain file at info",
         [](const fs::path& git, const fs::path&) {
             fs::remove_all(git / "info");
             write_text(git / "info", "not a directory\n");
         },
         ".git/info", "a plain file"},
        {".git a link",
         [](const fs::path& git, const fs::path& elsewhere) {
             fs::rename(git, git.parent_path() / "moved");
             fs::create_directory_symlink(elsewhere / ".git", git);
         },
         ".git", "a symbolic link"},
        {".git a file naming another repository",
         [](const fs::path& git, const fs::path& elsewhere) {
             fs::remove_all(git);
             write_text(git, "gitdir: " + (elsewhere / ".git").string() + "\n");
         },
         ".git", "a plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planting);
        Clone clone;
        const fs::path elsewhere = clone.git.make_checkout("elsewhere");
        c.plant(clone.dir / ".git", elsewhere);
        auto started = std::chrono::steady_clock::now();
        auto fault = check_clone(clone.dir, clone.sealed.seal);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (c.entry.empty()) {
            EXPECT_EQ(fault, std::nullopt);
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->entry, c.entry);
        EXPECT_EQ(fault->found, c.found);
        // Nor does any git of velto's run there: the refusal names the entry.
        auto ran = clone_git(clone.sealed, {"status", "--porcelain"});
        ASSERT_FALSE(ran);
        EXPECT_NE(ran.error().render().find((clone.dir / c.entry).string() + " is " + c.found),
                  std::string::npos)
            << ran.error().render();
    }
}

// A checkout made with `--shared` or `--reference` lends its clone its objects through alternates: set-up's
// own alternates are part of the seal and stay, so the clone's history reads; one changed since is refused.
TEST(CloneCheck, AlternatesAsSetUpLeftThemStayAndNothingElse) {
    for (const char* option : {"--shared", "--reference"}) {
        SCOPED_TRACE(option);
        GitSandbox git;
        const fs::path source = git.make_checkout("source");
        const fs::path checkout = git.path("checkout");
        if (std::string_view(option) == "--shared")
            git.git(git.dir.path(), {"clone", "-q", "--shared", source.string(), checkout.string()});
        else
            git.git(git.dir.path(),
                    {"clone", "-q", "--reference", source.string(), source.string(), checkout.string()});
        ASSERT_TRUE(fs::exists(checkout / ".git" / "objects" / "info" / "alternates"));
        const fs::path dir = git.path("run") / "checkout";
        fs::create_directories(dir.parent_path());
        git.git(dir.parent_path(), {"clone", "--local", "-q", checkout.string(), dir.string()});
        SealedClone clone{dir, read_clone_seal(dir).value(), {}};
        clone.env.edits = git.env;
        ASSERT_TRUE(clone.seal.alternates);

        for (int call = 0; call < 2; ++call) {
            auto head = clone_git(clone, {"rev-parse", "--verify", "HEAD^{commit}"});
            ASSERT_TRUE(head) << head.error().render();
            EXPECT_EQ(text::trim(*head), git.rev(source, "HEAD"));
        }
        EXPECT_EQ(read_text(dir / ".git" / "objects" / "info" / "alternates"), *clone.seal.alternates);

        write_text(dir / ".git" / "objects" / "info" / "alternates", "/somewhere/else/objects\n");
        auto fault = check_clone(dir, clone.seal);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->entry, ".git/objects/info/alternates");
        EXPECT_EQ(fault->found, "not as set-up left it");
        fs::remove(dir / ".git" / "objects" / "info" / "alternates");
        fault = check_clone(dir, clone.seal);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->found, "missing (set-up left one)");
    }
}

// velto's settings reach git as arguments: a GIT_CONFIG_COUNT git cannot parse, or settings in the
// environment that name other hooks, change nothing of what velto's git reads there.
TEST(CloneGit, TheEnvironmentCannotDropOrOverrideTheSealsSettings) {
    struct Case {
        std::string name;
        std::vector<process::EnvEdit> env;
    };
    const std::vector<Case> cases = {
        {"an unparsable count",
         {{"GIT_CONFIG_COUNT", "+1"}, {"GIT_CONFIG_KEY_0", "x.y"}, {"GIT_CONFIG_VALUE_0", "z"}}},
        {"a count naming other hooks",
         {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "core.hooksPath"},
          {"GIT_CONFIG_VALUE_0", "/tmp/hooks"}}},
        {"parameters naming other hooks", {{"GIT_CONFIG_PARAMETERS", "'core.hookspath'='/tmp/hooks'"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clone clone;
        clone.sealed.env.edits.insert(clone.sealed.env.edits.end(), c.env.begin(), c.env.end());
        auto hooks = clone_git(clone.sealed, {"config", "--get", "core.hooksPath"});
        ASSERT_TRUE(hooks) << hooks.error().render();
        EXPECT_EQ(text::trim(*hooks), "/dev/null");
        auto fsmonitor = clone_git(clone.sealed, {"config", "--get", "core.fsmonitor"});
        ASSERT_TRUE(fsmonitor) << fsmonitor.error().render();
        EXPECT_EQ(text::trim(*fsmonitor), "false");
    }
}

// velto's git reads the seal; the model finds its own config and exclude in place again afterwards (an
// upstream, an identity, a submodule's URL), even where velto's git failed.
TEST(CloneGit, TheModelsOwnSettingsAreBackAfterVeltosGit) {
    Clone clone;
    const std::string sealed_email(text::trim(clone.git.git(clone.dir, {"config", "--get", "user.email"})));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"user.email", "model@example.invalid"},
             {"branch.velto.remote", "origin"},
             {"branch.velto.merge", "refs/heads/main"},
             {"submodule.lib.url", "https://example.invalid/lib.git"}})
        clone.git.git(clone.dir, {"config", key, value});
    write_text(clone.dir / ".git" / "info" / "exclude", "model-ignores-this\n");
    const std::string model_config = read_text(clone.dir / ".git" / "config");

    auto seen = clone_git(clone.sealed, {"config", "--get", "user.email"});
    ASSERT_TRUE(seen) << seen.error().render();
    EXPECT_EQ(text::trim(*seen), sealed_email);
    EXPECT_FALSE(clone_git(clone.sealed, {"config", "--get", "submodule.lib.url"}));
    EXPECT_FALSE(clone_git(clone.sealed, {"rev-parse", "--verify", "no-such-thing"}));

    EXPECT_EQ(read_text(clone.dir / ".git" / "config"), model_config);
    EXPECT_EQ(read_text(clone.dir / ".git" / "info" / "exclude"), "model-ignores-this\n");
    EXPECT_EQ(text::trim(clone.git.git(clone.dir, {"rev-parse", "--abbrev-ref", "velto@{upstream}"})),
              "origin/main");
}

// A git call that outlives its deadline is ended with what it started, and says so.
TEST(CloneGit, ACallPastItsDeadlineIsEndedWithItsChildren) {
    Clone clone;
    clone.sealed.deadline = std::chrono::milliseconds(500);
    const fs::path marker = clone.git.path("editor-lived");
    const fs::path editor_pid = clone.git.path("editor.pid");
    // The editor would wait a minute; the call is bounded at a third of that, far above its deadline.
    CloneGitExtras extras;
    extras.env.push_back({"GIT_EDITOR", "echo $$ > '" + editor_pid.string() + ".new' && mv '" +
                                            editor_pid.string() + ".new' '" + editor_pid.string() +
                                            "'; sleep 60; touch '" + marker.string() + "'; true"});
    auto started = std::chrono::steady_clock::now();
    auto output = clone_git_output(clone.sealed, {"commit", "--allow-empty"}, extras);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().render(), "git commit was ended after 0.5 s");
    // The editor git started, when it got that far, went with it.
    if (fs::exists(editor_pid)) {
        const pid_t editor = std::stoi(read_text(editor_pid));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (velto::testing::process_running(editor) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(velto::testing::process_running(editor));
        if (velto::testing::process_running(editor)) ::kill(editor, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// Between checks the clone is trusted only while it is quiet: every process of the run was found ended and
// nothing but velto's own git started since. Anything else that starts (here a program planting a link)
// makes the next call check again; a clone nobody noted quiet is checked before every call.
TEST(CloneGit, AQuietCloneIsCheckedAgainOnceAnythingElseStarts) {
    for (bool noted_quiet : {true, false}) {
        SCOPED_TRACE(noted_quiet ? "noted quiet" : "never noted quiet");
        Clone clone;
        const fs::path victim = clone.git.path("victim");
        write_text(victim, "the user's file\n");
        clone.sealed.quiet = std::make_shared<CloneQuiet>();
        if (noted_quiet) note_run_ended(*clone.sealed.quiet, process::children_started());

        auto first = clone_git(clone.sealed, {"status", "--porcelain"});
        ASSERT_TRUE(first) << first.error().render();
        if (noted_quiet) {
            EXPECT_EQ(clone.sealed.quiet->since.load(), process::children_started()) << "velto's own git";
            EXPECT_EQ(clone.sealed.quiet->checked.load(), process::children_started());
        } else {
            EXPECT_EQ(clone.sealed.quiet->checked.load(), CloneQuiet::kNever);
        }

        const fs::path planted = clone.dir / ".git" / "COMMIT_EDITMSG";
        if (noted_quiet) {
            process::Command link;
            link.program = "ln";
            link.args = {"-s", victim.string(), planted.string()};
            auto linked = process::run(link);
            ASSERT_TRUE(linked && linked->status.success());
        } else {
            fs::create_symlink(victim, planted);
        }
        auto commit = clone_git(clone.sealed, {"commit", "--allow-empty", "-q", "-m", "x"});
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().render(),
                  fmt::format("velto runs no git in {0}: {0}/.git/COMMIT_EDITMSG is a symbolic link",
                              clone.dir.string()));
        EXPECT_EQ(read_text(victim), "the user's file\n");
    }
}

// What velto's own git writes into the clone's config (its own setting here) is gone again afterwards: the
// model finds the file as it left it, also where it had left velto's own settings untouched.
TEST(CloneGit, WhatVeltosGitWritesIntoTheConfigIsNotLeftForTheModel) {
    Clone clone;
    const std::string before = read_text(clone.dir / ".git" / "config");
    ASSERT_EQ(before, clone.sealed.seal.config);
    auto set = clone_git(clone.sealed, {"config", "velto.written", "yes"});
    ASSERT_TRUE(set) << set.error().render();
    EXPECT_EQ(read_text(clone.dir / ".git" / "config"), before);
}

// The model's own config stays in the clone when velto's git cannot put it back: git's result stands as git
// gave it, the failure is said beside it, the model's file stays set aside in the run folder, and velto's
// next git there puts it back.
TEST(CloneGit, AFailedPutBackIsSaidBesideGitsOwnResult) {
    Clone clone;
    clone.git.git(clone.dir, {"config", "user.email", "model@example.invalid"});
    const std::string model_config = read_text(clone.dir / ".git" / "config");
    const fs::path set_aside = clone.dir.parent_path() / ".model-checkout.config";
    std::vector<std::string> said;
    clone.sealed.report = [&said](const std::string& line) { said.push_back(line); };
    // A git that does its work, then leaves a directory where the config goes.
    velto::testing::FakeBin bin;
    const fs::path config = clone.dir / ".git" / "config";
    bin.add("git", "'" + velto::testing::real_git_path() + "' \"$@\"; status=$?\nrm -f '" + config.string() +
                       "' && mkdir '" + config.string() + "'\nexit $status\n");
    SealedClone blocked = clone.sealed;
    blocked.env.edits.push_back({"PATH", bin.path_value()});

    auto made = clone_git(blocked, {"commit", "--allow-empty", "-q", "-m", "velto's commit"});
    ASSERT_TRUE(made) << made.error().render();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("the model's own config and exclude were not put back in " +
                           (clone.dir / ".git").string() + " after velto's git commit ("),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find(set_aside.string()), std::string::npos) << said[0];
    EXPECT_EQ(read_text(set_aside), model_config);

    // Once the directory is gone, velto's next git there puts the model's config back.
    fs::remove(config);
    write_text(config, clone.sealed.seal.config);
    EXPECT_EQ(clone.git.git_output(clone.dir, {"log", "-1", "--format=%s"}).out, "velto's commit\n");
    auto next = clone_git(clone.sealed, {"status", "--porcelain"});
    ASSERT_TRUE(next) << next.error().render();
    EXPECT_EQ(read_text(config), model_config);
    EXPECT_FALSE(fs::exists(set_aside));
    EXPECT_EQ(said.size(), 1u);
}

// What a kill while velto's git ran leaves (the seal in place, the model's files set aside) is put back:
// each file set aside takes the place of the seal's, a file the model changed since stays the model's, and
// nothing is left set aside.
TEST(CloneGit, WhatAKillLeftSetAsideIsPutBack) {
    struct Case {
        std::string name;
        bool config_changed_since;  // the model wrote its config again after the kill
    };
    for (const Case& c : {Case{"the seal still in place", false}, Case{"a config written since", true}}) {
        SCOPED_TRACE(c.name);
        Clone clone;
        const fs::path run_dir = clone.dir.parent_path();
        write_text(run_dir / ".model-checkout.config",
                   clone.sealed.seal.config + "[user]\n\temail = model@x\n");
        write_text(run_dir / ".model-checkout.exclude", "model-ignores-this\n");
        if (c.config_changed_since) clone.git.git(clone.dir, {"config", "user.name", "The Model"});
        const std::string config_now = read_text(clone.dir / ".git" / "config");

        ASSERT_TRUE(put_back_model_files(clone.sealed));
        EXPECT_EQ(
            read_text(clone.dir / ".git" / "config"),
            c.config_changed_since ? config_now : clone.sealed.seal.config + "[user]\n\temail = model@x\n");
        EXPECT_EQ(read_text(clone.dir / ".git" / "info" / "exclude"), "model-ignores-this\n");
        EXPECT_FALSE(fs::exists(run_dir / ".model-checkout.config"));
        EXPECT_FALSE(fs::exists(run_dir / ".model-checkout.exclude"));
    }
}

}  // namespace
}  // namespace velto::run
