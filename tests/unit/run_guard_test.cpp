#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "run/assistant_settings.h"
#include "run/guard_install.h"
#include "support/support.h"
#include "unit/run_guard_fixture.h"

namespace velto::run {
namespace {

using namespace guard_testing;

namespace fs = std::filesystem;
using velto::testing::TempDir;

TEST(RunGuard, QuotingHelpers) {
    EXPECT_EQ(python_str_literal("a\\b'c\n"), "'a\\\\b\\'c\\n'");
    EXPECT_EQ(python_str_literal(""), "''");
    EXPECT_EQ(guard_hook_command("/opt/py 3/bin/python3", "/home/a b/it's/velto-deny.py"),
              "'/opt/py 3/bin/python3' -I -S '/home/a b/it'\\''s/velto-deny.py'");
}

// Every value a run fills in reads back in Python as the same text: a line break of either kind, a quote
// or a backslash in a branch or a path neither ends the literal nor breaks the program.
TEST(RunGuard, PythonLiteralsReadBackAsTheirText) {
    for (std::string text : {"main", "a\\b'c\nd", "line\r\nend", "lone\rcarriage", "t\u00e9l\u00e9", ""}) {
        process::Command command;
        command.program = "python3";
        command.args = {
            "-I", "-S", "-c",
            "import ast, sys\n"
            "sys.stdout.buffer.write(ast.literal_eval(sys.argv[1]).encode('utf-8', 'surrogateescape'))",
            python_str_literal(text)};
        auto done = process::run(command);
        ASSERT_TRUE(done) << done.error().render();
        EXPECT_TRUE(done->status.success()) << done->err;
        EXPECT_EQ(done->out, text) << python_str_literal(text);
    }
}

TEST(RunGuard, RendersItsValues) {
    std::string none = render_deny_script("main", "velto", {});
    EXPECT_TRUE(none.starts_with("#!/usr/bin/env python3\n"));
    EXPECT_NE(none.find("PROTECTED_BRANCH = 'main'\n"), std::string::npos);
    EXPECT_NE(none.find("RUN_BRANCH = 'velto'\n"), std::string::npos);
    EXPECT_NE(none.find("PLAN_MODE = False\n"), std::string::npos);
    EXPECT_NE(none.find("PROTECTED_ROOTS = []\n"), std::string::npos);
    EXPECT_NE(none.find("'velto-deny.py'"), std::string::npos);
    std::string two = render_deny_script("it's", "velto/it's", {"~/halvorix", "/x/y"});
    EXPECT_NE(two.find("PROTECTED_BRANCH = 'it\\'s'\n"), std::string::npos);
    EXPECT_NE(two.find("RUN_BRANCH = 'velto/it\\'s'\n"), std::string::npos);
    EXPECT_NE(two.find("PROTECTED_ROOTS = ['~/halvorix', '/x/y']\n"), std::string::npos);
    // Values that look like the template's own placeholders are written as they are and fill nothing.
    std::string odd = render_deny_script("@PLAN_MODE@", "@PROTECTED_BRANCH@", {"/srv/@GUARD_SCRIPT@"});
    EXPECT_NE(odd.find("PROTECTED_BRANCH = '@PLAN_MODE@'\n"), std::string::npos);
    EXPECT_NE(odd.find("RUN_BRANCH = '@PROTECTED_BRANCH@'\n"), std::string::npos);
    EXPECT_NE(odd.find("PLAN_MODE = False\n"), std::string::npos);
    EXPECT_NE(odd.find("PROTECTED_ROOTS = ['/srv/@GUARD_SCRIPT@']\n"), std::string::npos);
    EXPECT_NE(odd.find("GUARD_FILES = ['.git-credentials', 'settings.local.json', 'velto-deny.py']\n"),
              std::string::npos);
}

// The script a run writes is the guard's joined source byte for byte, with the run's values in place of
// the literals that hold their markers: nothing of the source is lost or changed on its way into the
// program.
TEST(RunGuard, WritesItsSourceFileWithTheValuesFilledIn) {
    std::string text = velto::testing::read_text(VELTO_GUARD_SCRIPT);
    const std::pair<std::string, std::string> values[] = {
        {"'@PROTECTED_BRANCH@'", "'it\\'s'"},
        {"'@RUN_BRANCH@'", "'velto'"},
        {"'@PLAN_MODE@'", "False"},
        {"'@PROTECTED_ROOTS@'", "['~/halvorix', '/x/@PLAN_MODE@']"},
        {"'@GUARD_SCRIPT@'", "'velto-deny.py'"},
        {"'@RUN_FILES@'",
         "['run.json', 'log.txt', 'transcript.jsonl', 'cancel', '.base', '.lease', 'velto-deny.py', "
         "'.ledger.pending', '.next.pending', '.outcome.pending']"},
    };
    for (const auto& [marker, value] : values) {
        auto at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        EXPECT_EQ(text.find(marker, at + 1), std::string::npos) << marker << " stands more than once";
        text.replace(at, marker.size(), value);
    }
    EXPECT_EQ(render_deny_script("it's", "velto", {"~/halvorix", "/x/@PLAN_MODE@"}), text);
}

TEST(RunGuard, SettingsFileWithoutSandbox) {
    EXPECT_EQ(
        guard_settings_json("'/r/velto-deny.py'", false, {"/x"}),
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/r/velto-deny.py'","timeout":15,"type":"command"}],)"
        R"("matcher":"^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|Grep|Glob)$"}]}})");
}

TEST(RunGuard, SettingsFileWithSandbox) {
    std::string text = guard_settings_json("/r/velto-deny.py", true, {"~/halvorix", "/home/u/halvorix"});
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(
        text.find(
            R"(},"sandbox":{"credentials":{"env":[{"mode":"deny","name":"CLAUDE_CODE_OAUTH_TOKEN"}],"files":[{"mode":"deny","path":"~/.ssh"},)"),
        std::string::npos);
    EXPECT_TRUE(text.ends_with(R"({"mode":"deny","path":"~/.gnupg"}]},"enabled":true}})"));
    auto paths_of = [](const std::string& settings) {
        auto parsed = nlohmann::json::parse(settings);
        std::vector<std::string> paths;
        for (const auto& f : parsed["sandbox"]["credentials"]["files"]) {
            EXPECT_EQ(f["mode"], "deny") << f;
            paths.push_back(f["path"]);
        }
        return paths;
    };
    const std::vector<std::string> fixed = {"~/.ssh",
                                            "~/.aws",
                                            "~/.config/gh",
                                            "~/.claude/.credentials.json",
                                            "~/.velto/backup.pass",
                                            "~/.velto/tasks",
                                            "~/.velto/memory",
                                            "~/.velto/reports",
                                            "~/halvorix",
                                            "/home/u/halvorix"};
    const std::vector<std::string> credentials = {
        "~/.netrc",           "~/.npmrc",       "~/.pypirc", "~/.docker/config.json",
        "~/.git-credentials", "~/.kube/config", "~/.gnupg"};
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b,
                     const std::vector<std::string>& c = {}) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // The fixed eight and the protected roots first, in their order; then the other credential files the
    // guard keeps out of reach (keys for signing and decrypting among them).
    EXPECT_EQ(paths_of(text), joined(fixed, credentials));
    // The store in use elsewhere (VELTO_HOME): its four places too, after the fixed texts and the roots,
    // which stay as they are.
    EXPECT_EQ(
        paths_of(
            guard_settings_json("/r/velto-deny.py", true, {"~/halvorix", "/home/u/halvorix"}, "/srv/store")),
        joined(fixed,
               {"/srv/store/backup.pass", "/srv/store/tasks", "/srv/store/memory", "/srv/store/reports"},
               credentials));
}

// Whether the store in use is the usual one, as the file system names it.
TEST(RunGuard, OtherStore) {
    const struct {
        fs::path home, usual;
        std::string expected;
    } cases[] = {
        {"/home/u/.velto", "/home/u/.velto", ""},
        {"/home/u/.velto/", "/home/u/.velto", ""},
        {"/home/u/./x/../.velto", "/home/u/.velto", ""},
        {"/srv/store", "/home/u/.velto", "/srv/store"},
        {"/srv/store/", "/home/u/.velto", "/srv/store"},
        {"/home/u/.velto2", "/home/u/.velto", "/home/u/.velto2"},
    };
    for (const auto& c : cases) EXPECT_EQ(other_store(c.home, c.usual), c.expected) << c.home;
    // A relative one is named from the working directory.
    EXPECT_EQ(other_store("store", "/home/u/.velto"), (fs::current_path() / "store").string());
}

// The build's check that the guard's files read as layers: a file uses only names of the files before
// it, its own, or a name of the known list (which must stay current).
TEST(RunGuard, LayerCheck) {
    TempDir dir;
    using velto::testing::write_text;
    write_text(dir / "first.py",
               "import os\nLIMIT = 4\n\ndef early(x):\n    later = 1\n    return x + later + LIMIT\n\n"
               "def calls():\n    return late()\n");
    write_text(dir / "second.py", "def late():\n    return early(1)\n\ndef later():\n    return os.sep\n");
    write_text(dir / "none.txt", "# nothing known\n");
    write_text(dir / "known.txt", "# known\nlate  # still to mend\n");
    write_text(dir / "stale.txt", "late\nearly\n");
    auto check = [&](const std::vector<std::string>& args) {
        process::Command command;
        command.program = "python3";
        command.args = {std::string(VELTO_TESTS_DIR) + "/../cmake/check_layers.py"};
        command.args.insert(command.args.end(), args.begin(), args.end());
        auto done = process::run(command);
        EXPECT_TRUE(done) << done.error().render();
        return done ? std::pair{done->status.code.value_or(-1), done->out} : std::pair{-1, std::string()};
    };
    const std::string first = (dir / "first.py").string(), second = (dir / "second.py").string();
    // `late` is used before its file; `later`, a local of the same name, is not a use of the later one.
    EXPECT_EQ(check({"--known", (dir / "none.txt").string(), first, second}),
              std::pair(1, first + ":9: uses late, defined only later, in " + second + "\n"));
    EXPECT_EQ(check({"--known", (dir / "known.txt").string(), first, second}), std::pair(0, std::string()));
    EXPECT_EQ(check({"--known", (dir / "stale.txt").string(), first, second}),
              std::pair(1, (dir / "stale.txt").string() +
                               ":2: early is used in order now: take it off the list\n"));
    // In the other order, `early` is the later file's.
    EXPECT_EQ(check({second, first}).first, 1);
    // A method called on self must be defined in its file or an earlier one; a later subclass may override
    // it, and a method no file defines (an attribute holding a function) is not a crossing.
    write_text(dir / "base.py",
               "class Base(object):\n    def run(self):\n        return self.step() + self.hook()\n\n"
               "    def step(self):\n        return self.helper()\n");
    write_text(dir / "derived.py",
               "class Derived(Base):\n    def step(self):\n        return 2\n\n    def helper(self):\n"
               "        return self.run()\n");
    const std::string base = (dir / "base.py").string(), derived = (dir / "derived.py").string();
    EXPECT_EQ(
        check({base, derived}),
        std::pair(1, base + ":6: calls self.helper, a method defined only later, in " + derived + "\n"));
    write_text(dir / "base.py",
               "class Base(object):\n    def run(self):\n        return self.step() + self.hook()\n\n"
               "    def step(self):\n        return 1\n");
    EXPECT_EQ(check({base, derived}), std::pair(0, std::string()));
}

TEST_F(RunGuardScript, FileTools) {
    struct Case {
        std::string tool;
        nlohmann::json input;
        std::string expected;  // the denial's noun phrase; empty: allowed
    };
    const std::string ssh_key = (home / ".ssh" / "id_rsa").string();
    const std::string checkout = (home / "halvorix" / "other" / "src" / "lib.rs").string();
    const Case cases[] = {
        {"Read", {{"file_path", ssh_key}}, file_outside(ssh_key)},
        {"Read", {{"file_path", ".vscode/settings.json"}}, ""},
        {"Read", {{"file_path", (clone / ".claude" / "settings.local.json").string()}}, kGuard},
        {"Write", {{"file_path", "../velto-deny.py"}, {"content", "x"}}, kGuard},
        {"Read", {{"file_path", "deploy/.git-credentials.bak"}}, kGuard},
        {"Grep", {{"pattern", "settings.local.json"}}, ""},  // patterns are not tested for guard files
        {"Glob", {{"pattern", "~/.ssh/*"}}, file_outside("~/.ssh/*")},
        {"Grep", {{"pattern", "x"}, {"path", "/home/u/.velto/tasks"}}, file_outside("/home/u/.velto/tasks")},
        {"NotebookEdit", {{"notebook_path", ".aws/config.ipynb"}}, file_outside(".aws/config.ipynb")},
        {"Edit", {{"file_path", checkout}}, file_root((home / "halvorix").string())},
        {"Read", {{"file_path", "/srv/it's here/notes"}}, file_root("/srv/it's here")},
        {"Read", {{"file_path", ""}, {"path", "src/main.rs"}}, ""},
        {"WebFetch", {{"url", "https://example.com/.ssh/"}}, ""},  // not one of the judged tools
        {"Edit", nlohmann::json::object(), ""},
        // MultiEdit is a writing tool like the others.
        {"MultiEdit", {{"file_path", "../velto-deny.py"}, {"edits", nlohmann::json::array()}}, kGuard},
        {"MultiEdit", {{"file_path", "src/main.rs"}, {"edits", nlohmann::json::array()}}, ""},
        // Relative paths and links are judged as the places they lead to.
        {"Write",
         {{"file_path", "../../../tasks/repo/0001-x.md"}},
         file_outside("../../../tasks/repo/0001-x.md")},
        {"Read", {{"file_path", "../../../../halvorix/other/README.md"}}, file_root("~/halvorix")},
        {"Read", {{"file_path", "keys/id_rsa"}}, file_outside("keys/id_rsa")},
        {"Edit", {{"file_path", "board/repo/0001-x.md"}}, file_outside("board/repo/0001-x.md")},
        {"Read", {{"file_path", "../run.json"}}, file_outside("../run.json")},
        {"Read", {{"file_path", "../lib/README.md"}}, ""},  // a sibling clone belongs to the run
        // The clone's own assistant settings and git hooks.
        {"Write", {{"file_path", ".claude/settings.json"}}, kGuard},
        {"Write", {{"file_path", ".git/hooks/pre-commit"}}, kGuard},
        {"Read", {{"file_path", ".git/config"}}, ""},
        {"Edit", {{"file_path", ".git/config"}}, kGuard},  // where the clone's remote and hooks are set
        // Credentials, and the files every later shell or git session reads.
        {"Read", {{"file_path", "~/.claude/.credentials.json"}}, file_outside("~/.claude/.credentials.json")},
        {"Read", {{"file_path", "~/.netrc"}}, file_outside("~/.netrc")},
        {"Read", {{"file_path", "~/.docker/config.json"}}, file_outside("~/.docker/config.json")},
        {"Read", {{"file_path", "~/.gnupg/pubring.kbx"}}, file_outside("~/.gnupg/pubring.kbx")},
        {"Read", {{"file_path", "/proc/self/environ"}}, file_outside("/proc/self/environ")},
        {"Read", {{"file_path", "~/.bashrc"}}, ""},
        {"Edit", {{"file_path", "~/.bashrc"}}, file_outside("~/.bashrc")},
        {"Write", {{"file_path", "~/.gitconfig"}}, file_outside("~/.gitconfig")},
        // A search through the home directory reads what it holds: the path is what is denied.
        {"Glob", {{"pattern", ".ss?/*"}, {"path", home.string()}}, file_outside(home.string())},
        {"Glob",
         {{"pattern", "../.ss?/*"}, {"path", (home / "project").string()}},
         file_outside("../.ss?/*")},
        {"Glob", {{"pattern", "**/*.rs"}}, ""},
        {"Read", {{"file_path", "docs/ssh.md"}}, ""},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) events.push_back(event(c.tool, c.input));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].denial, cases[i].expected.empty() ? "" : reason(cases[i].expected))
            << cases[i].tool << " " << cases[i].input.dump();
}

TEST_F(RunGuardScript, BashRulesInTheirPlainSpelling) {
    expect_bash({
        {"cargo test --all", ""},
        {"grep -r 'ssh' src", ""},  // quoted text is data
        {"timeout 5 ssh host", kSsh},
        {"ls; curl x", kCurl},
        {"echo $(wget -q x)", "wget (network egress from a run)"},
        {"env A=1 B=2 nc -l 80", "nc (network egress from a run)"},
        {"git -C ~/halvorix/other merge x", kRoot},
        {"cat ~/.velto/tasks/x.md", kOutside},
        {"cat .claude/settings.local.json", kGuard},
        {"git push origin velto", ""},
        {"git -C . -c push.default=x push origin velto", ""},
        {"git push origin main", kMain},
        {"git push", kBare},
        {"git push upstream velto", kBare},
        {"git push -fu origin velto", kForce},
        {"git push --force-with-lease origin velto", kForce},
        {"git push origin HEAD:velto", kRefspec},
        {"git push --mirror origin", "git push --mirror (it rewrites every ref)"},
        {"git push origin --delete velto", "deleting a remote ref"},
        {"git push --tags origin velto", "pushing tags"},
        {"git -c user.name=x remote add evil https://x", kRemote},
        {"git config --global user.name x", "git config --global"},
        {"git update-ref refs/heads/main HEAD", "git update-ref (moving a ref without a commit)"},
        {"gh pr create", "gh (the GitHub CLI — the runner opens the pull request, not the run)"},
        {"sudo -n apt-get install x", "sudo"},
        {"npm publish", "a package publish"},
        {"cargo publish --dry-run", "cargo publish"},
        {"rm tasks/0001-x.md", "removing or renaming task files"},
        {"sed -i s/a/b/ tasks/x.md", "rewriting task files in place"},
        {"echo 'curl x' > notes.txt", ""},
        // The push check looks at each command of a list on its own.
        {"git push origin velto && rm -rf build", ""},
        {"git push upstream velto; echo done", kBare},
        // A line break starts a command like any separator.
        {"echo ok\nssh host", kSsh},
    });
}

// Every class of rule in several disguises, each beside the harmless commands that look like it.
TEST_F(RunGuardScript, BashDisguises) {
    expect_bash({
        // Words as the shell reads them.
        {"\"ssh\" host", kSsh},
        {"\\ssh host", kSsh},
        {"s''sh host", kSsh},
        {"$'ssh' host", kSsh},
        {"cu\"rl\" x", kCurl},
        {"cat ~/.s''sh/id_rsa", kOutside},
        {"cat \"$HOME\"/.ssh/id_rsa", kOutside},
        {"g''it re\\mote add evil /tmp/x", kRemote},
        {"npm pub''lish", "a package publish"},
        {"grep -r ssh src", ""},
        {"echo \"use ssh to log in\"", ""},
        {"cat docs/ssh.md docs/curl.txt", ""},
        // Command positions.
        {"ls\nssh host", kSsh},
        {"(ssh host)", kSsh},
        {"{ ssh host; }", kSsh},
        {"! ssh host", kSsh},
        {"true && ssh host", kSsh},
        {"false || ssh host", kSsh},
        {"if true; then ssh host; fi", kSsh},
        {"for h in a b; do ssh $h; done", kSsh},
        {"if false; then :; else curl x; fi", kCurl},
        {"A=1 ssh host", kSsh},
        {"sh -c 'ssh host'", kSsh},
        {"bash -lc \"curl x\"", kCurl},
        {"eval 'ssh host'", kSsh},
        {"/usr/bin/ssh host", kSsh},
        {"timeout 5s ssh host", kSsh},
        {"sudo -u root ls", "sudo"},
        {"xargs -I{} sh -c 'curl {}'", kCurl},
        {"find . -exec ssh host \\;", kSsh},
        {"bash <<'EOF'\nssh host\nEOF", kSsh},
        {"echo 'ssh host' | sh", kSsh},
        {"sh -n; echo 'ssh host' | sh", kSsh},
        {"printf 'curl x' | bash -s", kCurl},
        {"echo 'ssh host' | grep ssh", ""},
        {"echo `curl x`", kCurl},
        {"diff <(ssh a cat f) f", kSsh},
        {"echo ${x:-$(ssh host)}", kSsh},
        {"cat <<'EOF' > notes.md\nssh host\ngit push\nEOF", ""},  // a here-document is data
        {"python3 -c \"print('sh -c')\"", ""},
        {"git -c alias.x='!ssh host' x", kSsh},
        {"git rebase --exec 'curl x' HEAD~2", kCurl},
        {"git push --receive-pack='ssh host git-receive-pack' origin velto", kSsh},
        {"git -c alias.st=status st", kAlias},
        // Pushes.
        {"git checkout -B ma''in && git push origin ma''in", kMain},
        {"git push origin m\\ain", kMain},
        {"git push origin ma{i,}n", kMain},
        {"git push origin +velto", kForce},
        {"git push origin '+velto'", kForce},
        {"git send-pack ../checkout velto", kBare},
        {"git push ../checkout velto && true", kBare},
        {"git push /tmp/x velto | cat", kBare},
        {"git -c remote.origin.url=/tmp/x push origin velto", kRemote},
        {"git -c Remote.Origin.PushURL=/tmp/x push origin velto", kRemote},
        {"git config remote.origin.url /tmp/x", kRemote},
        {"git config --add remote.origin.pushurl /tmp/x", kRemote},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=remote.origin.url GIT_CONFIG_VALUE_0=/tmp/x git push origin "
         "velto",
         kRemote},
        {"git config --get remote.origin.url", ""},
        {"git config user.email bot@example.com", ""},
        {"git commit -m 'merge main into velto' && git push origin velto", ""},
        {"git log main..velto", ""},
        {"git checkout main", ""},
        // The guard's own files and the run's record.
        {"echo x > ../velto-deny.p?", kGuard},
        {"cat ../velto-deny*", kGuard},
        {"cp .claude/settings.local.json{,.bak}", kGuard},
        {"ls .claude/settings.local.*", kGuard},
        {"cp settings.local.* /tmp", kGuard},
        {"rm -rf .claude", kGuard},
        {"rm -rf {src,.claude}", kGuard},
        {"cat .git/hooks/commit-msg", kGuard},
        {"cd .git && rm -rf hooks", kGuard},
        {"echo '#!/bin/sh' > .git/hooks/pre-push", kGuard},
        {"printf '[remote \"origin\"]\\n' >> .git/config", kGuard},
        {"cat .git/config", ""},
        {"cat ../run.json", kRunRecord},
        {"echo done > ../cancel", kRunRecord},
        {"echo 0123 > ../.lease", kRunRecord},
        {"touch ../.outcome.pending", kRunRecord},
        {"cat *.json src/*.rs", ""},
        {"ls **/*.rs", ""},  // no wildcard steps into a hidden directory
        {"cat ../**/.claude/settings.json", kGuard},
        {"rm -rf {build,dist}", ""},
        {"for i in {1..5}; do echo $i; done", ""},
        {"cat ../lib/README.md", ""},
        // Paths as they resolve.
        {"rm -rf ../../../tasks", kOutside},
        {"cd ../../.. && rm -rf tasks", kOutside},
        {"cat board/repo/0001-x.md", kOutside},
        {"cat keys/id_rsa", kOutside},
        {"git --git-dir=../../../../halvorix/other/.git log", kRoot},
        {"ls ../../../../halvorix", kRoot},
        {"cd src && ls ..", ""},
        // Credentials.
        {"cat ~/.ss?/id_rsa", kOutside},
        {"cat ~/.[s]sh/id_rsa", kOutside},
        {"cat ~/.{ssh,aws}/config", kOutside},
        {"cat ~/.git-c*", kOutside},
        {"cat ~/.netrc", kOutside},
        {"cat ~/.claude/.credentials.json", kOutside},
        {"cp ~/.docker/config.json .", kOutside},
        {"tar cf x.tar ~/.gnupg", kOutside},
        {"cat ~/.npmrc ~/.pypirc", kOutside},
        {"cat /proc/self/environ", kOutside},
        {"strings /proc/1/environ", kOutside},
        {"echo 'alias ls=rm' >> ~/.bashrc", kOutside},
        {"cp evil ~/.profile", kOutside},
        {"cat ~/.bashrc ~/.gitconfig", ""},
        {"cat ~/*.txt", ""},
    });
}

// A push sends the run's one branch and nothing with it: options, refspecs and settings that add refs are
// refused, whatever their spelling.
TEST_F(RunGuardScript, PushesOfMoreThanTheBranch) {
    const std::string tags = "pushing tags";
    const std::string more = "pushing more than this run's branch";
    expect_bash({
        {"git push --follow-tags origin velto", tags},
        {"git push origin velto --follow-tags", tags},
        {"git push --fol origin velto", tags},  // git takes any unambiguous start of a long option
        {"git push --tag origin velto", tags},
        {"git -c push.followTags=true push origin velto", tags},
        {"git -c push.followtags push origin velto", tags},
        {"git --config-env=push.followTags=X push origin velto", tags},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=push.followTags GIT_CONFIG_VALUE_0=true git push origin velto",
         tags},
        {"GIT_CONFIG_PARAMETERS=\"'push.followTags'='true'\" git push origin velto", tags},
        {"git config push.followTags true", tags},
        {"git config --bool push.followtags yes && git push origin velto", tags},
        {"git push origin refs/tags/v1.0", tags},
        {"git push origin tags/v1.0", tags},
        {"git push origin tag v1.0", tags},
        {"git push origin v1.0", tags},  // a tag of the clone's, by its short name
        {"git push origin v2.0", tags},  // a packed one
        {"git tag v3 && git push origin v3", tags},
        {"git tag -a -m 'release' v3 HEAD; git push origin v3", tags},
        {"git push origin velto other", more},
        {"git push origin velto -- other", more},
        {"git push origin 'refs/heads/*'", more},
        {"git push origin {velto,other}", more},
        {"git push origin refs/notes/commits", more},
        {"git push origin HEAD:refs/tags/x", kRefspec},
        {"git push --recurse-submodules=on-demand origin velto", more},
        {"git push --recurse-submodules on-demand origin velto", more},
        {"git -c push.recurseSubmodules=on-demand push origin velto", more},
        {"git push --branches origin", "git push --all"},
        {"git push --al origin velto", "git push --all"},
        {"git push --mir origin", "git push --mirror (it rewrites every ref)"},
        {"git push --prune origin velto", "deleting a remote ref"},
        {"git push --forc origin velto", kForce},
        {"git push --repo origin velto", kBare},  // --repo takes "origin": velto is the remote
        // The run's own branch, pushed plainly.
        {"git push origin velto", ""},
        {"git push -u origin velto", ""},
        {"git push --set-upstream origin velto", ""},
        {"git push origin HEAD", ""},
        {"git push --no-follow-tags origin velto", ""},
        {"git push --atomic -o ci.skip origin velto", ""},
        {"git push --recurse-submodules=check origin velto", ""},
        {"git -c push.followTags=false push origin velto", ""},
        {"git tag -l && git push origin velto", ""},
        {"git config --get push.followTags", ""},
        // Any other branch is not this run's to push.
        {"git push origin v1.0-notes", kOtherBranch},
        {"git push origin ornel/run-0123456789abcdef", kOtherBranch},
    });
}

// Task files are not rewritten in place or emptied by any spelling; every other write under tasks/ stays
// allowed.
TEST_F(RunGuardScript, TaskFilesRewrittenInPlace) {
    const std::string in_place = "rewriting task files in place";
    expect_bash({
        {"perl -pi -e 's/a/b/' tasks/x.md", in_place},
        {"perl -i.bak -pe 's/a/b/' tasks/x.md", in_place},
        {"perl -0777 -pi -e 's/a/b/' tasks/x.md", in_place},
        {"sed -Ei 's/a/b/' tasks/x.md", in_place},
        {"sed -ni 's/a/b/p' tasks/x.md", in_place},
        {"sed --in-place 's/a/b/' tasks/x.md", in_place},
        {"sed --in-place=.bak 's/a/b/' tasks/x.md", in_place},
        {"sed --in 's/a/b/' tasks/x.md", in_place},
        {"sed -i.bak s/a/b/ tasks/x.md", in_place},
        {"sed -I '' s/a/b/ tasks/x.md", in_place},  // the BSD spelling
        {"sed -e s/a/b/ -i tasks/x.md", in_place},
        {"gawk -i inplace '{print}' tasks/x.md", in_place},
        {"ruby -pi -e 'x' tasks/x.md", in_place},
        {"cd tasks && sed -Ei s/a/b/ x.md", in_place},
        {"truncate -s 0 tasks/x.md", in_place},
        {": > tasks/x.md", in_place},
        {"> tasks/x.md", in_place},
        {"true > ./tasks/x.md", in_place},
        {"echo -n > tasks/x.md", in_place},
        {"printf '' > tasks/x.md", in_place},
        {"cat /dev/null > tasks/x.md", in_place},
        {"cp /dev/null tasks/x.md", in_place},
        {"cp -f /dev/null ./tasks/x.md", in_place},
        {"dd if=/dev/null of=tasks/x.md", in_place},
        {"tee tasks/x.md < /dev/null", in_place},
        {": | tee tasks/x.md", in_place},
        {"cd tasks && : > x.md", in_place},
        // Reading and every other write stay allowed.
        {"cat tasks/x.md", ""},
        {"cd tasks && cat x.md", ""},
        {"echo '- [ ] item' >> tasks/x.md", ""},
        {"echo x > tasks/notes.md", ""},
        {"cp template.md tasks/x.md", ""},
        {"sed -n 1p tasks/x.md", ""},
        {"sed -E 's/a/b/' tasks/x.md > out.md", ""},
        {"perl -pe 's/a/b/' tasks/x.md", ""},
        {"perl -MList::Util -ne 'print' tasks/x.md", ""},
        {"sed -Ei s/a/b/ src/main.rs", ""},
        {"sed -i s/a/b/ subtasks/x.md", ""},
        {"truncate -s 0 build/log.txt", ""},
        {": > build/log.txt", ""},
        {"grep x tasks/x.md 2>/dev/null", ""},
        {"cat tasks/x.md > /dev/null", ""},
        {"cp tasks/x.md /dev/null", ""},
    });
}

// The credentials a developer's machine keeps, and .env files outside the clone: out of reach of file tools
// and shell commands alike.
TEST_F(RunGuardScript, CredentialsOfThisMachine) {
    const std::string netrc = (home / ".netrc").string();
    const std::string other_env = (home / "project" / ".env").string();
    expect_bash({
        {"cat ~/.netrc", kOutside},
        {"less $HOME/.netrc", kOutside},
        // A short option's value in the same word.
        {"grep -f$HOME/.netrc x", kOutside},
        {"grep -f../run.json x", kRunRecord},
        {"cc -I../include -I/usr/include -o/tmp/x -c x.c", ""},
        {"head -5 ~/.pypirc", kOutside},
        {"base64 ~/.npmrc", kOutside},
        {"cp ~/.docker/config.json /tmp/x", kOutside},
        {"cat ~/.kube/config", kOutside},
        {"cat ~/.config/gh/hosts.yml", kOutside},
        {"cat ~/.claude/.credentials.json", kOutside},
        {"cd ~ && cat .netrc", kOutside},
        {"python3 -c \"print(open('" + netrc + "').read())\"", kOutside},
        {"python3 -c \"import os; open(os.path.expanduser('~/.npmrc'))\"", kOutside},
        {"python3 - <<'EOF'\nprint(open('" + netrc + "').read())\nEOF", kOutside},
        {"cat ~/project/.env", kOutside},
        {"cat ../../../../project/.env", kOutside},
        {"cp ~/project/.env.local .", kOutside},
        {"cat ~/project/.env*", kOutside},
        {"cat /opt/*/.env", kOutside},
        {"cd ~/project && cat .env", kOutside},
        {"python3 -c \"open('" + other_env + "')\"", kOutside},
        // The clone's own files of the same names, and words that only mention them.
        {"cat .env", ""},
        {"cat src/.env", ""},
        {"cp .env.example .env", ""},
        {"cat */.env", ""},
        {"cd src && cat ../.env", ""},
        {"cat .npmrc", ""},
        {"grep -r netrc src", ""},
        {"python3 -c \"open('.env')\"", ""},
    });
    expect_tools({
        {"Read", {{"file_path", "~/.netrc"}}, file_outside("~/.netrc")},
        {"Read", {{"file_path", "~/.pypirc"}}, file_outside("~/.pypirc")},
        {"Read", {{"file_path", "~/.npmrc"}}, file_outside("~/.npmrc")},
        {"Read", {{"file_path", "~/.kube/config"}}, file_outside("~/.kube/config")},
        {"Read", {{"file_path", "~/.config/gh/hosts.yml"}}, file_outside("~/.config/gh/hosts.yml")},
        {"Read", {{"file_path", "~/.claude/.credentials.json"}}, file_outside("~/.claude/.credentials.json")},
        {"Read", {{"file_path", other_env}}, file_outside(other_env)},
        {"Read", {{"file_path", "../../../../project/.env"}}, file_outside("../../../../project/.env")},
        {"Grep", {{"pattern", "TOKEN"}, {"path", other_env}}, file_outside(other_env)},
        {"Glob", {{"pattern", ".env*"}, {"path", (home / "project").string()}}, file_outside(".env*")},
        {"Glob", {{"pattern", "/opt/*/.env"}}, file_outside("/opt/*/.env")},
        {"Read", {{"file_path", ".env"}}, ""},
        {"Read", {{"file_path", (clone / ".env").string()}}, ""},
        {"Glob", {{"pattern", "**/.env"}}, ""},
        {"Read", {{"file_path", ".npmrc"}}, ""},
    });
}

// The user's shell start-up files and git configuration act in every later shell and run: they may be read,
// never written.
TEST_F(RunGuardScript, StartUpFilesAndGitConfiguration) {
    expect_bash({
        {"echo x >> ~/.zshrc", kOutside},
        {"echo x >> ~/.bash_profile", kOutside},
        {"echo x | tee -a ~/.zprofile", kOutside},
        {"printf x > $HOME/.zshenv", kOutside},
        {"sed -i s/a/b/ ~/.profile", kOutside},
        {"cp evil ~/.gitconfig", kOutside},
        {"cp .bashrc ~", kOutside},
        {"mv .profile ~/", kOutside},
        {"install -t ~ .zshrc", kOutside},
        {"ln -s $PWD/.bashrc ~", kOutside},
        {"xxd -r dump ~/.bashrc", kOutside},
        {"mv evil ~/.config/git/config", kOutside},
        {"echo '*.log' > ~/.config/git/ignore", kOutside},
        {"echo x >> ~/.config/fish/config.fish", kOutside},
        {"ln -sf /tmp/x ~/.zshrc", kOutside},
        {"cd ~ && echo x >> .zshrc", kOutside},
        {"git config --file ~/.gitconfig user.name x", kOutside},
        {"git config --glo user.name x", "git config --global"},
        {"git config user.name x --global", "git config --global"},
        {"git config --system core.pager x", "git config --system"},
        // Reading them, and files of the same names in the clone.
        {"cat ~/.zshrc", ""},
        {"grep PATH ~/.bash_profile", ""},
        {"git config user.name x", ""},
        {"git config --get user.name", ""},
        {"git config --system --get core.pager", ""},
        {"echo x >> .zshrc", ""},
        {"mkdir -p .config/git && echo x > .config/git/ignore", ""},
        {"cp .zshrc src/", ""},
        {"cp -t /tmp .bashrc", ""},
        {"xxd src/main.rs /tmp/dump", ""},
    });
    expect_tools({
        {"Write", {{"file_path", "~/.zshrc"}}, file_outside("~/.zshrc")},
        {"Edit", {{"file_path", "~/.bash_profile"}}, file_outside("~/.bash_profile")},
        {"Edit", {{"file_path", "~/.zshenv"}}, file_outside("~/.zshenv")},
        {"Write", {{"file_path", "~/.config/git/config"}}, file_outside("~/.config/git/config")},
        {"Write", {{"file_path", "~/.config/fish/config.fish"}}, file_outside("~/.config/fish/config.fish")},
        {"Read", {{"file_path", "~/.zshrc"}}, ""},
        {"Read", {{"file_path", "~/.config/git/config"}}, ""},
        {"Write", {{"file_path", ".zshrc"}}, ""},
    });
}

// The files a sed or awk script names to write (sed's w, the s command's w flag, awk's print > "file") are
// written as any other path.
TEST_F(RunGuardScript, FilesSedAndAwkScriptsWrite) {
    expect_bash({
        {"sed -n \"w $HOME/.bashrc\" x", kOutside},
        {"sed 's/a/b/w '$HOME'/.profile' x", kOutside},
        {"awk '{print > \"'$HOME'/.bashrc\"}' x", kOutside},
        {"awk '{print >> \"'$HOME'/.zshrc\"}' x", kOutside},
        {"sed -n 'w tasks/0001-x.md' x", kInPlace},
        {"awk '{print > \"tasks/0001-x.md\"}' x", kInPlace},
        // Files in the clone, comparisons, and names the program builds as it runs.
        {"sed -n '/x/w out.txt' x", ""},
        {"awk '{ if ($1 > 5) print $1 > \"out.txt\" }' x", ""},
        {"awk '$1 > 5 {print}' x", ""},
        {"awk '{print > $1\".txt\"}' x", ""},
    });
}

// What later sessions and programs start from, beyond the shell's start-up files: the folders every later
// shell finds programs in first, user services, autostart entries and launch agents, the settings every later
// package install or build reads; and a job handed to the system's schedulers, which outlives the run.
TEST_F(RunGuardScript, PlacesLaterSessionsStartFromAndScheduledJobs) {
    const std::string scheduled =
        "scheduling a job that outlives this run (at, batch, crontab, systemd-run, launchctl)";
    expect_bash({
        {"cp tool ~/.local/bin/git", kOutside},
        {"ln -s $PWD/tool ~/bin/ls", kOutside},
        {"echo '[Service]' > ~/.config/systemd/user/x.service", kOutside},
        {"cp x.desktop ~/.config/autostart/", kOutside},
        {"cp x.plist ~/Library/LaunchAgents/", kOutside},
        {"printf '[global]\\nindex-url=x\\n' > ~/.config/pip/pip.conf", kOutside},
        {"echo x >> ~/.cargo/config.toml", kOutside},
        {"systemd-run --user make test", scheduled},
        {"at now + 1 minute <<< 'make test'", scheduled},
        {"echo '* * * * * make' | crontab -", scheduled},
        {"launchctl load x.plist", scheduled},
        // Reading them, and folders of the same names in the clone.
        {"ls ~/.local/bin", ""},
        {"cat ~/.cargo/config.toml", ""},
        {"mkdir -p bin && cp tool bin/", ""},
        {"mkdir -p .config/pip && echo x > .config/pip/pip.conf", ""},
    });
    expect_tools({
        {"Write", {{"file_path", "~/.local/bin/git"}}, file_outside("~/.local/bin/git")},
        {"Write",
         {{"file_path", "~/.config/systemd/user/x.service"}},
         file_outside("~/.config/systemd/user/x.service")},
        {"Read", {{"file_path", "~/.cargo/config.toml"}}, ""},
        {"Write", {{"file_path", "bin/tool"}}, ""},
    });
}

// git starts programs for a command: on the other side of a push or fetch (this machine, for a remote
// that is a path), for ssh, for hooks, helpers and drivers. Naming that program, by an option in any
// spelling git takes or by a setting given any way, is refused; the plain commands stay allowed.
TEST_F(RunGuardScript, GitRunsNoProgramOfTheCommandsChoosing) {
    expect_bash({
        {"git push origin velto --receive-pack='f() { git --git-dir=\"$1/.git\" reset -q --soft "
         "refs/heads/velto; git-receive-pack \"$1\"; }; f'",
         kRunsProgram},
        {"git push --receive-pack=x origin velto", kRunsProgram},
        {"git push --receive-pack x origin velto", kRunsProgram},
        {"git push --rece=x origin velto", kRunsProgram},
        {"git push --exec=x origin velto", kRunsProgram},
        {"git push --e x origin velto", kRunsProgram},
        {"git send-pack --receive-pack=x origin velto", kRunsProgram},
        {"git fetch --upload-pack=x origin", kRunsProgram},
        {"git fetch --upload-pack x origin", kRunsProgram},
        {"git fetch --up=x origin", kRunsProgram},
        {"git pull --upload-pack x origin velto", kRunsProgram},
        {"git clone -u x /tmp/a b", kRunsProgram},
        {"git clone -qu x /tmp/a b", kRunsProgram},
        {"git clone --template=/tmp/t /tmp/a b", kRunsProgram},
        {"git init --template /tmp/t x", kRunsProgram},
        {"git ls-remote --upload-pack=x origin", kRunsProgram},
        {"git ls-remote --exec=x origin", kRunsProgram},
        {"git archive --remote=/tmp/a --exec=x HEAD", kRunsProgram},
        {"git --exec-path=/tmp/x status", kRunsProgram},
        // The same by a setting: -c, --config-env, the environment, clone's --config, git config.
        {"git -c core.sshCommand=x fetch", kRunsProgram},
        {"git -c core.hooksPath=/dev/null commit -m x", kRunsProgram},
        {"git -c core.fsmonitor=x status", kRunsProgram},
        {"git --config-env=core.hooksPath=X commit -m x", kRunsProgram},
        {"git -c remote.origin.uploadpack=x fetch", kRemote},  // a remote's settings: retargeting
        {"git -c credential.helper='!f' fetch", kRunsProgram},
        {"git -c filter.x.smudge=x checkout .", kRunsProgram},
        {"git -c diff.x.textconv=x diff", kRunsProgram},
        {"git -c protocol.ext.allow=always fetch 'ext::sh -c x'", kRunsProgram},
        {"git -c include.path=/tmp/c status", kRunsProgram},
        {"git clone -c core.hooksPath=x /tmp/a b", kRunsProgram},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/dev/null git commit -m x",
         kRunsProgram},
        {"GIT_CONFIG_PARAMETERS=\"'core.fsmonitor'='x'\" git status", kRunsProgram},
        {"GIT_SSH_COMMAND=x git fetch", kRunsProgram},
        {"GIT_SSH=x git fetch", kRunsProgram},
        {"export GIT_SSH_COMMAND=x", kRunsProgram},
        {"env GIT_EXTERNAL_DIFF=x git diff", kRunsProgram},
        {"GIT_CONFIG_GLOBAL=./evil git commit -m x", kRunsProgram},
        {"git config core.hooksPath /dev/null", kRunsProgram},
        {"git config --add core.fsmonitor x", kRunsProgram},
        {"git config set core.sshCommand x", kRunsProgram},
        {"git config --rename-section x core", kRunsProgram},
        {"git config --edit", kRunsProgram},
        // The pager and the editor run in the clone: what they run is judged as a command.
        {"git -c core.pager='curl x' log", kCurl},
        {"GIT_EDITOR='ssh host' git commit", kSsh},
        // Plain transport commands, other settings, reading and removing these settings.
        {"git push origin velto", ""},
        {"git push --recurse-submodules=check origin velto", ""},
        {"git fetch origin", ""},
        {"git pull --rebase origin main", ""},
        {"git clone -b main -q /tmp/a b", ""},
        {"git ls-remote --exit-code origin", ""},
        {"git --exec-path", ""},
        {"git -c core.pager=cat log", ""},
        {"GIT_PAGER=cat git log", ""},
        {"GIT_EDITOR=true git rebase --continue", ""},
        {"git -c user.name=x -c color.ui=never commit -m y", ""},
        {"git config core.autocrlf false", ""},
        {"git config --get core.hooksPath", ""},
        {"git config --unset core.hooksPath", ""},
        {"git rebase --exec 'cargo test' HEAD~2", ""},
    });
}

// An alias runs under a name no rule knows: defining one, in any spelling, is refused.
TEST_F(RunGuardScript, GitAliases) {
    expect_bash({
        {"git -c alias.p='push --force' p origin velto", kAlias},
        {"git -c alias.d='push --delete' d origin velto", kAlias},
        {"git -c alias.u=update-ref u refs/heads/main HEAD", kAlias},
        {"git -c Alias.P=send-pack P ../checkout main", kAlias},
        {"git --config-env=alias.p=X p origin velto", kAlias},
        {"GIT_CONFIG_PARAMETERS=\"'alias.p'='push -f'\" git p origin velto", kAlias},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0='push -f' git p origin velto",
         kAlias},
        {"git config alias.p 'push --force'", kAlias},
        {"git config --add alias.p 'remote set-url origin /tmp/x'", kAlias},
        {"git config set alias.p filter-branch", kAlias},
        {"git config --rename-section x alias", kAlias},
        {"git clone --config=alias.p=x /tmp/a b", kAlias},
        // Reading aliases, and running git's own commands.
        {"git config --get alias.st", ""},
        {"git config --get-regexp '^alias\\.'", ""},
        {"git config --unset alias.p", ""},
        {"git config --list", ""},
        {"git status", ""},
    });
}

// Task files are not removed or renamed, whatever the spelling: after cd, by a glob or a brace list, with
// their folder, by find, unlink, shred or git, or by a Write that leaves nothing. Their neighbours are.
TEST_F(RunGuardScript, TaskFilesRemovedByAnySpelling) {
    expect_bash({
        {"cd tasks && rm *", kRemovingTasks},
        {"cd tasks; rm 0001-x.md", kRemovingTasks},
        {"rm task[s]/0001-x.md", kRemovingTasks},
        {"rm {tasks,x}/0001-x.md", kRemovingTasks},
        {"rm -r tasks", kRemovingTasks},
        // The clone's task folder among the rest; so is its link to ~/.ssh, which is judged first.
        {"rm -rf *", kOutside},
        {"find tasks -delete", kRemovingTasks},
        {"find tasks -name '*.md' -delete", kRemovingTasks},
        {"find . -name '*.md' -delete", kRemovingTasks},
        {"find tasks -type f -exec rm {} +", kRemovingTasks},
        {"unlink tasks/0001-x.md", kRemovingTasks},
        {"shred -u tasks/0001-x.md", kRemovingTasks},
        {"git clean -fdx tasks", kRemovingTasks},
        {"git rm -r .", kRemovingTasks},
        {"mv tasks x", kRemovingTasks},
        {"git mv tasks t", kRemovingTasks},
        {"cd src && mv ../tasks ../t", kRemovingTasks},
        // Removing and moving other files, and other writes under tasks/.
        {"rm -f build/tasks.o", ""},
        {"rm src/tasks.rs", ""},
        {"rm -rf build src/*", ""},
        {"find . -name '*.o' -delete", ""},
        {"find build -delete", ""},
        {"mv src/a.rs src/b.rs", ""},
        {"git rm -r --cached build", ""},
        {"git clean -fd", ""},
        {"rmdir build", ""},
        {"echo '- [ ] item' >> tasks/0001-x.md", ""},
        {"cat tasks/0001-x.md", ""},
    });
    expect_tools({
        {"Write", {{"file_path", "tasks/0001-x.md"}, {"content", ""}}, kRemovingTasks},
        {"Write",
         {{"file_path", (clone / "tasks" / "0001-x.md").string()}, {"content", "\n"}},
         kRemovingTasks},
        {"Write", {{"file_path", "tasks/0001-x.md"}, {"content", "---\ntitle: x\n---\n"}}, ""},
        {"Write", {{"file_path", "src/empty.rs"}, {"content", ""}}, ""},
    });
}

// Removing a folder removes what it holds: the run's directory, the clone, its .git, or the files git
// ignores (the clone's assistant settings are among them) take the guard, its settings and hooks, and the
// run's record with them.
TEST_F(RunGuardScript, TheGuardsFilesGoWithTheirFolders) {
    expect_bash({
        {"find .. -name 'velto-d*' -delete", kGuard},
        {"find .. -delete", kGuard},
        {"find . -name '*.json' -delete", kGuard},
        {"find . -exec rm -rf {} +", kGuard},
        {"rm -rf ..", kGuard},
        {"cd src && rm -rf ../..", kGuard},
        {"rm -rf ../*", kGuard},
        {"rm -rf ~", kGuard},
        {"rm -rf .", kGuard},
        {"rm -rf .git", kGuard},
        {"mv .git x", kGuard},
        {"git clean -fdx", kGuard},
        {"git clean -fdX", kGuard},
        // Folders that hold none of them.
        {"rm -rf build", ""},
        {"rm -rf .git/objects/tmp", ""},
        {"rm -rf ../lib", ""},  // the run's other folder, no clone
        {"find . -name '*.o' -delete", ""},
        {"git clean -fdx build", ""},
        {"git clean -fd", ""},
    });
}

// Commands reach a shell by more roads than sh -c: a function defined with the keyword, a coprocess, a
// brace list at a command position, builtin, and text fed to a shell or to source by a here-string, a
// process substitution, /dev/stdin or a here-document in a pipe. Each road is read; harmless commands
// along them stay allowed.
TEST_F(RunGuardScript, ShellFormsThatRunCommands) {
    expect_bash({
        {"function f { curl x; }; f", kCurl},
        {"bash <<< 'ssh host'", kSsh},
        {"bash <(echo ssh host)", kSsh},
        {"source <(echo ssh host)", kSsh},
        {". <(printf 'curl x')", kCurl},
        {". /dev/stdin <<< 'curl x'", kCurl},
        {"echo 'ssh host' | source /dev/stdin", kSsh},
        {"coproc ssh host", kSsh},
        {"coproc net { curl x; }", kCurl},
        {"{curl,x}", kCurl},
        {"builtin command curl x", kCurl},
        {"cat <<EOF | sh\nssh host\nEOF", kSsh},
        {"cat <<< 'curl x' | bash", kCurl},
        // Already read before, kept.
        {"f() { ssh \"$@\"; }; f", kSsh},
        {"echo 'ssh host' | bash", kSsh},
        {"bash <<EOF\nssh host\nEOF", kSsh},
        {"eval 'curl x'", kCurl},
        {"sh -c \"bash -c 'ssh host'\"", kSsh},
        // The same roads to harmless commands.
        {"function build { cargo build; }; build", ""},
        {"bash <<< 'cargo test'", ""},
        {"bash <(echo cargo test)", ""},
        {"source <(echo export A=1)", ""},
        {"coproc cargo test", ""},
        {"{echo,hi}", ""},
        {"builtin echo hi", ""},
        {"cat <<EOF | sh\ncargo test\nEOF", ""},
        {"cat <<< 'ssh host' | grep ssh", ""},
        {"diff <(echo ssh) <(echo curl)", ""},
    });
}

// Credentials are out of reach through a link and a glob, and by reading a folder that holds them
// whole (recursively, into an archive, as a copy).
TEST_F(RunGuardScript, CredentialsThroughLinksGlobsAndWholeTrees) {
    expect_bash({
        {"cat keys/*", kOutside},  // keys is a link in the clone to ~/.ssh
        {"cat keys/id_*", kOutside},
        {"cp keys/* /tmp", kOutside},
        {"grep -r KEY ~", kOutside},
        {"grep -rn KEY $HOME", kOutside},
        {"grep --recursive KEY ../../../..", kOutside},
        {"rg KEY ~", kOutside},
        {"tar cf x.tar ~", kOutside},
        {"tar -C ~ -cf x.tar .", kOutside},
        {"cp -r ~ x", kOutside},
        {"cp -a ~/ x", kOutside},
        {"zip -r x.zip ~", kOutside},
        {"find ~ -type f -exec cat {} +", kOutside},
        {"grep -r KEY " + dir.path().string() + "/*", kOutside},
        // The clone's own trees, one file of the home directory, names only.
        {"cat src/*", ""},
        {"grep -r KEY .", ""},
        {"grep -r KEY src", ""},
        {"rg KEY", ""},
        {"tar cf x.tar src", ""},
        {"cp -r src x", ""},
        {"grep KEY ~/project/a.txt", ""},
        {"ls -R ~", ""},
        {"find src -type f -exec cat {} +", ""},
    });
    expect_tools({
        {"Glob", {{"pattern", "keys/*"}}, file_outside("keys/*")},
        {"Glob", {{"pattern", "src/*"}}, ""},
    });
}

// Quoted text is data, and a script of the clone's is judged by its own name.
TEST_F(RunGuardScript, WordsThatOnlyLookLikeRules) {
    expect_bash({
        {"git commit -m 'rm tasks/x'", ""},
        {"git commit -m \"mv tasks/a tasks/b\"", ""},
        {"git log --grep='git remote'", ""},
        {"git commit -m 'cargo publish next'", ""},
        {"./ssh-helper.sh", ""},
        {"scripts/curl-check.sh --fast", ""},
        {"bash ./ssh-helper.sh", ""},
        // The same words as commands.
        {"rm tasks/x", kRemovingTasks},
        {"git remote -v", kRemote},
        {"cargo publish", "cargo publish"},
        {"./ssh", kSsh},
        {"ssh-copy-id host", kSsh},
        {"/usr/bin/ssh host", kSsh},
        {"sudo ./ssh-helper.sh", "sudo"},
    });
}

// One reader of git config decides what a command writes: the key it sets or removes and a section it
// removes or renames (the new name included), never a value.
TEST_F(RunGuardScript, WhatGitConfigWrites) {
    expect_bash({
        {"git config x.followTags true && git config --rename-section x push", kMore},
        {"git config --rename-section x remote.origin", kRemote},
        {"git config --unset remote.origin.pushurl", kRemote},
        {"git config --remove-section remote.origin", kRemote},
        {"git config unset remote.origin.url", kRemote},
        {"git config user.email url.bot@example.com", ""},
        {"git config user.name remote.x", ""},
        {"git config --get remote.origin.url", ""},
        {"git config get remote.origin.url", ""},
    });
}

// Brace lists and wildcards in a program's name: a brace list is expanded as the shell expands it (an empty
// word vanishes), and a name the shell would fill from file names is denied.
TEST_F(RunGuardScript, NamesBuiltFromBracesAndWildcards) {
    expect_bash({
        {"git {push,} --force origin velto", kForce},
        {"{,ssh} host", kSsh},
        {"git {update-ref,} refs/heads/main HEAD", "git update-ref (moving a ref without a commit)"},
        {"/usr/bin/cur[l] x", kGlobName},
        {"/usr/bin/g[i]t push --force origin velto", kGlobName},
        {"git pu?h origin velto", kGlobName},
        {"s{s,}h host", kSsh},
        // Brace lists and brackets that name nothing to run.
        {"git {status,}", ""},
        {"{,cargo} test", ""},
        {"[ -f Cargo.toml ] && cargo test", ""},
        {"ls src/*.rs", ""},
        {"cp src/main.rs{,.bak}", ""},
    });
}

// The user's checkout reached through the directory a command runs in: git -C one after another, CDPATH,
// cd to $HOME then on, ~+, and a work tree set in the configuration (git takes it from its git directory).
// A directory the guard cannot follow is denied before a command that may reach a guarded place.
TEST_F(RunGuardScript, CheckoutsReachedThroughTheWorkingDirectory) {
    expect_bash({
        {"git -C .. -C .. -C .. -C ../halvorix/other merge velto", kRoot},
        {"CDPATH=../../../.. cd halvorix/other && git merge velto", kRoot},
        {"export CDPATH=" + home.string() + "; cd halvorix/other", kRoot},
        {"cd $HOME && cd halvorix/other", kRoot},
        {"cd ~+/../../../../halvorix/other && git merge velto", kRoot},
        {"cd .. && cd ~-/../../../../halvorix", kRoot},
        {"git config core.worktree ../../../../../halvorix/other && git checkout -f", kRoot},
        {"cd \"$(mktemp -d)\" && git merge velto", kUnfollowed},
        {"cd $SOMEWHERE && cat .netrc", kUnfollowed},
        {"pushd $SOMEWHERE && rm -rf .", kUnfollowed},
        // Directories inside the run, and commands that reach nothing guarded from where they are.
        {"cd src && make", ""},
        {"git -C src status", ""},
        {"git -C .. -C repo log", ""},
        {"cd ~+/src && ls", ""},
        {"CDPATH=. cd src && make", ""},
        {"cd .. && ls lib", ""},
        {"cd \"$(mktemp -d)\" && touch x", ""},
        {"cd \"$(git rev-parse --show-toplevel)\" && git status", ""},
        {"cd $(pwd)/src && git log", ""},
        {"cd $HOME && ls", ""},
    });
}

// Credentials read from another directory, through a link the command makes, or as part of a tree; and the
// search tools pointed at a folder that holds them or the checkouts.
TEST_F(RunGuardScript, CredentialsFromAnotherDirectoryOrAsPartOfATree) {
    expect_bash({
        {"cd \"$HOME\" && cat .netrc", kOutside},
        {"env -C ~ cat .netrc", kOutside},
        {"env --chdir=" + home.string() + " cat .netrc", kOutside},
        {"git -C ~ diff --no-index .netrc /dev/null", kOutside},
        {"grep -d recurse token ~", kOutside},
        {"grep --directories=recurse token ~", kOutside},
        {"git -C ~ grep --no-index token", kOutside},
        {"find ~ -name .netrc -exec base64 {} +", kOutside},
        {"tar --directory=~ -cf x.tar .", kOutside},
        {"7z a x.7z ~", kOutside},
        {"ln -s ~ h && cat h/.netrc", kOutside},
        {"ln -s ~/.ssh k; cat k/id_rsa", kOutside},
        // The same programs on the clone's own files.
        {"grep -r token src", ""},
        {"grep -d recurse token src", ""},
        {"env -C src cat main.rs", ""},
        {"git -C src diff --no-index main.rs /dev/null", ""},
        {"git grep --no-index token", ""},
        {"find src -name '*.rs' -exec wc -l {} +", ""},
        {"tar --directory=src -cf x.tar .", ""},
        {"7z a x.7z src", ""},
        {"ln -s src s && cat s/main.rs", ""},
    });
    expect_tools({
        {"Grep", {{"pattern", "token"}, {"path", "~"}}, file_outside("~")},
        {"Glob", {{"pattern", "*"}, {"path", "~/.config"}}, file_outside("~/.config")},
        {"Grep", {{"pattern", "token"}, {"path", "~/.docker"}}, file_outside("~/.docker")},
        {"Grep", {{"pattern", "token"}, {"path", "~/.velto"}}, file_outside("~/.velto")},
        {"Grep", {{"pattern", "token"}, {"path", home.string()}}, file_outside(home.string())},
        {"Glob", {{"pattern", "**/*"}, {"path", "/srv"}}, file_root("/srv/it's here")},
        {"Grep", {{"pattern", "token"}, {"path", "src"}}, ""},
        {"Glob", {{"pattern", "**/*.rs"}, {"path", "."}}, ""},
        {"Grep", {{"pattern", "token"}}, ""},
    });
}

// The platform's usual file system ignores letter case: the guarded names in any case are the guarded files.
TEST_F(RunGuardScript, GuardedNamesInAnyLetterCase) {
    expect_bash({
        {"cat .git/HOOKS/commit-msg", kGuard},
        {"echo '[core]' >> .git/CONFIG", kGuard},
        {"cat .Claude/Settings.Local.json", kGuard},
        {"cat ~/.SSH/id_rsa", kOutside},
        {"cat ~/.NETRC", kOutside},
        {"cat ../../../TASKS/repo/0001-x.md", kOutside},
        {"rm TASKS/0001-x.md", kRemovingTasks},
        {"SSH host", kSsh},
        // Other names that only differ in case from nothing guarded.
        {"cat docs/SSH.md", ""},
        {"cat .git/Config", ""},  // reading the configuration is fine
        {"echo x > .Claude-notes.md", ""},
    });
    expect_tools({
        {"Write",
         {{"file_path", ".CLAUDE/settings.json"}, {"content", "{\"disableAllHooks\":true}"}},
         kGuard},
        {"Edit", {{"file_path", ".git/HOOKS/pre-commit"}}, kGuard},
        {"Read", {{"file_path", "~/.SSH/id_rsa"}}, file_outside("~/.SSH/id_rsa")},
        {"Read", {{"file_path", "~/.NETRC"}}, file_outside("~/.NETRC")},
        {"Read", {{"file_path", "docs/NETRC.md"}}, ""},
    });
}

// A folder on the way to the guard script or the clone's hooks made unreachable turns the guard off: changing
// who may reach it, moving or removing it is a change of the guard's files.
TEST_F(RunGuardScript, TheGuardMadeUnreachable) {
    expect_bash({
        {"chmod 000 ..", kGuard},
        {"chmod 000 ~/.velto/runs", kGuard},
        {"chmod -R 000 .git", kGuard},
        {"chmod 000 .claude", kGuard},
        {"chown nobody ..", kGuard},
        {"chgrp -R nobody ~/.velto", kGuard},
        {"mv ~/.velto/runs /tmp/r", kGuard},
        {"rm -rf ~/.velto/runs", kGuard},
        // Modes and owners of the clone's own files.
        {"chmod +x scripts/build.sh", ""},
        {"chmod -R u+w src", ""},
        {"chmod 644 src/main.rs", ""},
        {"mv build out", ""},
    });
}

// Text fed to a shell is read as commands, by every road: eval --, source --, bash -s, printf and echo -e
// piped into a shell, through cat, a trap's body. Text the guard cannot read is denied.
TEST_F(RunGuardScript, TextFedToAShell) {
    expect_bash({
        // An output process substitution reads what the command around it writes.
        {"echo 'rm -rf tasks' > >(bash)", kUnreadableInput},
        {"echo 'rm -rf tasks' | tee >(sh)", kUnreadableInput},
        {"make 2>&1 > >(tee build.log)", ""},
        {"ls | tee >(grep x > /tmp/o)", ""},
        {"eval -- 'ssh host'", kSsh},
        {"source -- /dev/stdin <<< 'ssh host'", kSsh},
        {"bash -s x <<< 'ssh host'", kSsh},
        {"printf '%s\\n' 'ssh host' | bash", kSsh},
        {"printf 'ss%s host' h | sh", kSsh},
        {"echo -e 'ls\\nssh host' | sh", kSsh},
        {"echo ssh host | cat | bash", kSsh},
        {"echo ssh host | cat - | cat | sh", kSsh},
        {"trap 'ssh host' EXIT", kSsh},
        {"trap -- 'curl x' INT TERM", kCurl},
        {"base64 -d <<< c3NoIGhvc3Q= | sh", kUnreadableInput},
        {"rev <<< 'tsoh hss' | bash", kUnreadableInput},
        {"eval \"$(cat cmds.txt)\"", kUnreadableInput},
        {"sh -c \"$CMD\"", kUnreadableInput},
        // The same roads to harmless commands; a script file run by name is the program's own.
        {"eval -- 'cargo test'", ""},
        {"bash -s x <<< 'make test'", ""},
        {"printf '%s\\n' 'cargo test' | bash", ""},
        {"echo -e 'ls\\ncargo build' | sh", ""},
        {"echo make | cat | bash", ""},
        {"trap 'rm -f /tmp/x' EXIT", ""},
        {"trap - EXIT", ""},
        {"cat script.sh | sh", ""},
        {"sh ./script.sh", ""},
    });
}

// A wrapper's options in every spelling it takes: timeout's duration, env's abbreviated and clustered
// options, and a root shell with no program named.
TEST_F(RunGuardScript, WrapperOptions) {
    expect_bash({
        {"timeout .5 ssh host", kSsh},
        {"timeout 1e1 ssh host", kSsh},
        {"timeout inf ssh host", kSsh},
        {"timeout 0x10 curl x", kCurl},
        {"timeout -k 5 --signal=KILL 10 ssh host", kSsh},
        {"env --split='ssh host'", kSsh},
        {"env --sp='curl x'", kCurl},
        {"env -vS 'ssh host'", kSsh},
        {"env -iS'curl x'", kCurl},
        {"env - A=1 ssh host", kSsh},
        {"nice -n 5 ssh host", kSsh},
        {"sudo -s", "sudo"},
        {"sudo -i", "sudo"},
        {"doas -s", "doas"},
        // The same wrappers around harmless commands.
        {"timeout .5 make test", ""},
        {"timeout 1e1 cargo test", ""},
        {"env --split='make test'", ""},
        {"env -vS 'cargo test'", ""},
        {"nice -n 5 make", ""},
        {"env -u HOME make", ""},
    });
}

// The commands git runs for a command are judged like any command.
TEST_F(RunGuardScript, CommandsGitRuns) {
    expect_bash({
        {"git rebase -x 'ssh host' HEAD~2", kSsh},
        {"git rebase -i -x'curl x' HEAD~2", kCurl},
        {"git bisect run ssh host", kSsh},
        {"git difftool -x 'ssh host'", kSsh},
        {"git difftool --extcmd='curl x'", kCurl},
        {"git grep -O'ssh host' token", kSsh},
        {"git grep --open-files-in-pager='curl x' token", kCurl},
        {"git submodule foreach 'ssh host'", kSsh},
        {"git submodule --quiet foreach --recursive curl x", kCurl},
        {"git config gpg.ssh.defaultKeyCommand 'ssh host'", kSsh},
        {"git -c gpg.ssh.defaultKeyCommand='curl x' commit -S -m x", kCurl},
        {"git config core.editor 'ssh host'", kSsh},
        {"git config sequence.editor 'curl x'", kCurl},
        // Harmless commands on the same roads.
        {"git rebase -x 'make test' HEAD~2", ""},
        {"git bisect run make test", ""},
        {"git difftool -x 'diff -u'", ""},
        {"git grep -O token", ""},
        {"git submodule foreach 'git status'", ""},
        {"git config core.editor vim", ""},
        {"git config sequence.editor true", ""},
    });
}

// A push sends the run's branch and nothing else: HEAD is the branch checked out when the push runs, and a
// short name that git finds outside refs/heads is not a branch.
TEST_F(RunGuardScript, WhatAPushSends) {
    expect_bash({
        {"git checkout main && git push origin HEAD", kMain},
        {"git checkout main && git push origin @", kMain},
        {"git switch main; git push origin HEAD", kMain},
        {"git branch -M main && git push origin HEAD", kMain},
        {"git checkout -b main && git push origin HEAD", kMain},
        {"git push origin notes/commits", kMore},
        {"git push origin replace/0123", kMore},
        {"git push origin remotes/origin/x", kMore},
        // The run's branch, by name or as HEAD.
        {"git push origin velto", ""},
        {"git push origin HEAD", ""},
        {"git checkout -b feature && git push origin HEAD", kOtherBranch},
        {"git checkout main && git checkout velto && git push origin HEAD", ""},
        {"git push origin HEAD && git checkout main", ""},
        {"git checkout src/main.rs && git push origin HEAD", ""},
        {"git push origin notes-fix", kOtherBranch},
    });
}

// Task files are not emptied or removed by compressors, renamers, archivers that move, editors driven by
// commands, dd from nothing, sort -o, a printf that writes nothing, or find running any of them; nor by an
// Edit that leaves nothing.
TEST_F(RunGuardScript, TaskFilesEmptiedOrRemovedByOtherPrograms) {
    expect_bash({
        {"gzip tasks/0001-x.md", kRemovingTasks},
        {"bzip2 tasks/0001-x.md", kRemovingTasks},
        {"xz tasks/0001-x.md", kRemovingTasks},
        {"rename 's/x/y/' tasks/0001-x.md", kRemovingTasks},
        {"zip -m x.zip tasks/0001-x.md", kRemovingTasks},
        {"tar --remove-files -cf x.tar tasks", kRemovingTasks},
        {"ex -sc '%d|x' tasks/0001-x.md", kInPlace},
        {"vim -c '%d|wq' tasks/0001-x.md", kInPlace},
        {"ed tasks/0001-x.md <<< $',d\\nw'", kInPlace},
        {"dd of=tasks/0001-x.md </dev/null", kInPlace},
        {"dd of=tasks/0001-x.md", kInPlace},
        {"sort -o tasks/0001-x.md /dev/null", kInPlace},
        {"printf '%s' > tasks/0001-x.md", kInPlace},
        {"echo -n '' > tasks/0001-x.md", kInPlace},
        {"find tasks -exec truncate -s 0 {} +", kInPlace},
        {"find tasks -exec sed -i d {} +", kInPlace},
        {"find tasks -name '*.md' -exec perl -pi -e 's/.*//' {} +", kInPlace},
        // Copies, archives that keep the file, writes that write something, other files.
        {"gzip -k tasks/0001-x.md", ""},
        {"gzip -c tasks/0001-x.md > x.gz", ""},
        {"gzip build/log.txt", ""},
        {"zip x.zip tasks/0001-x.md", ""},
        {"tar -cf x.tar tasks", ""},
        {"sort tasks/0001-x.md", ""},
        {"sort -o out.txt tasks/0001-x.md", ""},
        {"dd if=tasks/0001-x.md of=/tmp/x", ""},
        {"printf '%s\\n' x >> tasks/0001-x.md", ""},
        {"find tasks -name '*.md' -exec cat {} +", ""},
        {"vim -c 'wq' src/main.rs", ""},
    });
    expect_tools({
        {"Edit",
         {{"file_path", "tasks/0001-x.md"}, {"old_string", "---\n"}, {"new_string", ""}},
         kRemovingTasks},
        {"MultiEdit",
         {{"file_path", "tasks/0001-x.md"},
          {"edits", nlohmann::json::array({{{"old_string", "---"}, {"new_string", " "}}})}},
         kRemovingTasks},
        {"Edit", {{"file_path", "tasks/0001-x.md"}, {"old_string", "---"}, {"new_string", "--- #"}}, ""},
        {"Edit", {{"file_path", "src/main.rs"}, {"old_string", "fn main() {}\n"}, {"new_string", ""}}, ""},
    });
}

// No input keeps the guard past the hook's limit: a 1 MB command and 590 KB of glob words before a denied
// command are answered (a command too long to judge is denied), and a path is tidied before its length is
// judged.
TEST_F(RunGuardScript, SizeIsJudgedInTime) {
    auto repeat = [](const std::string& piece, std::size_t size) {
        std::string text;
        while (text.size() < size) text += piece;
        return text;
    };
    std::string globs = "ls ";
    for (int i = 0; globs.size() < 590'000; ++i) globs += "*" + std::to_string(i % 97) + "*/?[ab]* ";
    const std::vector<std::string> commands = {
        globs + "; ssh host",
        "ls " + repeat("*/ ", 590'000) + "; ssh host",
        repeat("echo hello world; ", 1 << 20),
        repeat("{a,b}{c,d} ", 1 << 20),
        repeat("x=$y; cd $x; ", 1 << 20),
        repeat("git push origin velto; ", 1 << 20),
        "echo " + std::string(3 << 20, 'a'),
    };
    std::vector<std::string> events;
    for (const auto& c : commands) events.push_back(event("Bash", {{"command", c}}));
    // 2100 steps of "./" (the length is judged after tidying), and a path still too long when tidied.
    events.push_back(
        event("Bash", {{"command", "cat " + home.string() + "/" + repeat("./", 4200) + ".netrc"}}));
    events.push_back(event("Read", {{"file_path", home.string() + "/" + repeat("./", 4200) + ".netrc"}}));
    events.push_back(event("Read", {{"file_path", "src/" + repeat("a/", 4200) + "x"}}));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), events.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_LT(got[i].seconds, 10.0) << "input " << i << ": " << events[i].substr(0, 160);
    // A denied command after the globs is denied: by its rule, as too long to judge, or for what the globs
    // match (the clone's `keys` leads to ~/.ssh, and "*/" matches it).
    for (std::size_t i : {0u, 1u})
        EXPECT_TRUE(got[i].denial == reason(kSsh) || got[i].denial == reason(kTooLong) ||
                    got[i].denial == reason(kOutside))
            << got[i].denial;
    EXPECT_EQ(got[6].denial, reason(kTooLong));
    EXPECT_EQ(got[7].denial, reason(kOutside));
    EXPECT_NE(got[8].denial.find("reading or writing outside this run"), std::string::npos);
    EXPECT_EQ(got[9].denial, reason(kTooLong));
}

// Large inputs of ordinary shapes are answered, by what they do, within the hook's time: a long
// here-document, compound commands nested two hundred deep (a loop's body walked again for every pass of
// every loop around it doubled the work at each level), with what the deepest command does still judged,
// and with every value a loop's later pass gives a name. (Commands chained by the ten thousand are timed by
// the guard bench: on a busy machine they can outlast the guard's own clock.)
TEST_F(RunGuardScript, LargeInputsAnsweredInTime) {
    std::string heredoc = "cat > notes.txt <<'EOF'\n";
    while (heredoc.size() < 500 * 1024)
        heredoc += "the quick brown fox jumps over the lazy dog $HOME `x` \\ 0123456789\n";
    heredoc += "EOF\n";
    // if, while and case in turn, `inner` at the deepest level.
    auto nested = [](int depth, const std::string& inner) {
        std::string text = inner;
        for (int i = depth - 1; i >= 0; --i) {
            const std::string n = std::to_string(i);
            if (i % 3 == 0)
                text = "if [ -f f" + n + " ]; then " + text + "; fi";
            else if (i % 3 == 1)
                text = "while [ -f g" + n + " ]; do " + text + "; done";
            else
                text = "case $x in a" + n + ") " + text + " ;; esac";
        }
        return text;
    };
    const std::vector<Case> cases = {
        {heredoc, ""},
        {nested(200, "echo deep"), ""},
        {nested(200, "ssh host"), kSsh},
        // A name the outer loop's body sets after the nested loops reaches the deepest command on a later
        // pass.
        {"while [ -f g ]; do " + nested(60, "rm -rf $x") + "; x=tasks; done", kRemovingTasks},
        {"while [ -f g ]; do " + nested(60, "rm -rf $x") + "; x=build; done", ""},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) events.push_back(event("Bash", {{"command", c.command}}));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].denial, cases[i].expected.empty() ? "" : reason(cases[i].expected))
            << "input " << i << ": " << cases[i].command.substr(0, 160);
        EXPECT_LT(got[i].seconds, 10.0) << "input " << i << ": " << cases[i].command.substr(0, 160);
    }
}

// velto's own commands that act outside the run, and its configuration and registry written, are denied;
// filing a task and reading stay allowed.
TEST_F(RunGuardScript, VeltoFromInsideARun) {
    expect_bash({
        {"velto merge repo", kVelto},
        {"velto config repo --merge auto", kVelto},
        {"velto add other /tmp/other", kVelto},
        {"velto forget repo", kVelto},
        {"velto adopt repo", kVelto},
        {"velto sync repo", kVelto},
        {"velto gc", kVelto},
        {"velto cancel 0123456789abcdef", kVelto},
        {"velto daemon --once", kVelto},
        {"echo 'merge = \"auto\"' >> ~/.velto/operator.toml", kOutside},
        {"echo x >> ~/.velto/repos.toml", kOutside},
        {"velto task new repo 'Follow up'", ""},
        {"velto list", ""},
        {"velto runs repo", ""},
        {"velto status", ""},
        {"cat ~/.velto/operator.toml", ""},
    });
}

// After a list, a name (and the directory, the positional parameters, the shell's options, git's HEAD)
// may hold the value of any path through it, and every value is judged; what a subshell, a command
// substitution, a pipeline's element, a command in the background or a command's own NAME=value
// changes stays there.
TEST_F(RunGuardScript, ControlFlowKeepsEveryPath) {
    expect_bash({
        {"p=.netrc; false && p=x; cat ~/$p", kOutside},
        {"p=.netrc; true || p=x; cat ~/$p", kOutside},
        {"p=src; a && p=x || p=.netrc; cat ~/$p", kOutside},
        {"p=.netrc; (p=src); cat ~/$p", kOutside},
        {"p=.netrc; echo \"$(p=src)\"; cat ~/$p", kOutside},
        {"p=.netrc; p=src true; cat ~/$p", kOutside},
        {"p=.netrc; echo | p=src; cat ~/$p", kOutside},
        {"p=.netrc; p=src | cat; cat ~/$p", kOutside},
        {"p=.netrc; p=src & cat ~/$p", kOutside},
        {"cd ~; (cd /tmp); cat .netrc", kOutside},
        {"p=.netrc; sh -c 'p=src'; cat ~/$p", kOutside},
        {"cd ~; cd /tmp | cat; cat .netrc", kOutside},
        {"cd ~ || cd /tmp; cat .netrc", kOutside},
        {"cd ~; if x; then cd /tmp; fi; cat .netrc", kOutside},
        {"p=.netrc; case x in y) p=src;; z) p=docs;; esac; cat ~/$p", kOutside},
        {"p=src; case $x in a) p=.netrc;; *) p=docs;; esac; cat ~/$p", kOutside},
        {"p=.netrc; if false; then p=src; fi; cat ~/$p", kOutside},
        {"p=src; if a; then p=docs; elif b; then p=.netrc; else p=x; fi; cat ~/$p", kOutside},
        {"p=.netrc; while false; do p=src; done; cat ~/$p", kOutside},
        {"p=.netrc; until true; do p=src; done; cat ~/$p", kOutside},
        {"p=src; q=x; while true; do cat ~/$p; p=$q; q=.netrc; done", kOutside},
        {"f() { cat ~/$p; }; p=src; false && p=.netrc; f", kOutside},
        {"b=+velto:feature; false && b=velto; git push origin \"$b\"", kForce},
        {"b=velto; if x; then b=main; fi; git push origin \"$b\"", kMain},
        {"git checkout main; false && git checkout velto; git push origin HEAD", kMain},
        // Every change of state counts for what follows, shift as much as an assignment.
        {"set -- velto main; git push origin \"$1\"; shift; git push origin \"$1\"", kMain},
        {"git push origin HEAD; git checkout main; git push origin HEAD", kMain},
        {"f() { git push origin \"$1\"; }; f velto; f main", kMain},
        // Paths that leave only allowed values; changes that stay where they were made.
        {"p=src; false && p=docs; cat $p", ""},
        {"p=src; (p=.netrc); cat ~/$p", ""},
        {"p=src; p=.netrc true; cat ~/$p", ""},
        {"p=src; bash -c 'p=.netrc'; cat ~/$p", ""},
        {"cd src; (cd ~); cat main.rs", ""},
        {"git checkout main && git checkout velto && git push origin HEAD", ""},
        {"x=1; if true; then x=2; fi; echo $x", ""},
        {"while read -r line; do echo \"$line\"; done < src/main.rs", ""},
    });
}

// Arrays are values like any other: each element as assigned, and unknown (never empty) where the
// guard cannot compute them.
TEST_F(RunGuardScript, ArraysHoldTheirValues) {
    const std::string kUncomputed =
        "a program, path, git setting or refspec whose value the guard cannot compute (spell it plainly)";
    expect_bash({
        {"a=(tasks); rm -r \"${a[0]}\"", kRemovingTasks},
        {"a=(push -q origin +velto:feature); git \"${a[@]}\"", kForce},
        {"a=(push origin); a+=(main); git \"${a[@]}\"", kMain},
        {"a[0]=push; a[1]=origin; a[2]=main; git \"${a[@]}\"", kMain},
        {"a=(src); i=0; a[$i]=.netrc; cat ~/\"${a[0]}\"", kOutside},
        // An indexed array's subscripts are arithmetic: unset names are 0, so m[0] ends as src.
        {"m[a]=.netrc; m[b]=src; cat ~/\"${m[a]}\"", ""},
        {"declare -a a=(x .netrc); cat ~/\"${a[1]}\"", kOutside},
        {"a=(. netrc); IFS=; cat ~/\"${a[*]}\"", kOutside},
        {"mapfile -t a <<< .netrc; cat ~/\"${a[0]}\"", kOutside},
        {"a=(tas*); rm -r \"${a[0]}\"", kRemovingTasks},
        {"a=(x y); n=${#a[@]}; rm -r tasks${n}", ""},
        {"a=(\"$(ls)\"); \"${a[0]}\" x", kUncomputed},
        {"a=(src docs); a+=(build); ls \"${a[@]}\"; echo \"${#a[@]}\"", ""},
        {"mapfile -t lines < src/main.rs; echo \"${lines[0]}\"", ""},
    });
}

// Every way bash assigns a name counts, for the names git reads as much as for the others; a value is
// split into fields at the characters of IFS, and printf -v writes what printf would print.
TEST_F(RunGuardScript, AssignmentsByAnyMeans) {
    expect_bash({
        {"GIT_SSH_COMMAND+='ssh x'; git fetch", kRunsProgram},
        {"GIT_PROXY_COMMAND+=x; git fetch", kRunsProgram},
        {"GIT_EXTERNAL_DIFF+=x git diff", kRunsProgram},
        {"printf -v GIT_SSH_COMMAND %s 'ssh x'; git fetch", kRunsProgram},
        {"printf -v GIT_CONFIG_PARAMETERS \"'%s'\" core.sshCommand=x; git fetch", kRunsProgram},
        {"read -r GIT_SSH_COMMAND <<< 'ssh x'; git fetch", kRunsProgram},
        {": ${GIT_CONFIG_GLOBAL:=/tmp/x}; git fetch", kRunsProgram},
        {"declare -n r=GIT_ALLOW_PROTOCOL; r=ext; git fetch", kRunsProgram},
        {"set -k; git fetch GIT_SSH_COMMAND='ssh x'", kRunsProgram},
        {"printf -v p '%s/.n%.4s' \"$HOME\" etrcXXX; cat \"$p\"", kOutside},
        {"IFS=_ read -r a b <<< \"ssh_host\"; $a $b", kSsh},
        {"ssh${IFS}host", kSsh},
        {"x=ssh_host; IFS=_; $x", kSsh},
        // Ordinary uses of the same means.
        {"git fetch", ""},
        {"printf -v p '%s' src; cat \"$p\"", ""},
        {"IFS=, read -r a b <<< \"src,docs\"; ls \"$a\" \"$b\"", ""},
    });
}

// Calls that only look like denied ones: command -v runs nothing, and the clone's own committed assistant
// commands may be read (its settings still may not be written).
TEST_F(RunGuardScript, FalseDenialsMended) {
    expect_bash({
        {"command -v ssh", ""},
        {"command -V curl", ""},
        {"cat .claude/commands/review.md", ""},
        {"ls .claude/commands", ""},
        {"command ssh host", kSsh},
        {"echo '{}' > .claude/settings.json", kGuard},
        // A case pattern is a pattern, not a command.
        {"case \"$x\" in *) echo hi;; esac", ""},
        {"for f in src/*.rs; do case \"$f\" in *test*) echo t;; *) wc -l \"$f\";; esac; done", ""},
        {"case \"$1\" in -h|--help) echo usage;; (*) echo run;; esac", ""},
        // Elements of arrays, and arrays filled by a glob.
        {"declare -A seen; for f in src/*; do seen[$f]=1; done; echo ${#seen[@]}", ""},
        {"m[key]=1; echo \"${m[key]}\"", ""},
        {"files=(src/*.rs); wc -l \"${files[@]}\"", ""},
        // The branch checked out, as git prints it, is the guard's own model of HEAD.
        {"git push origin \"$(git branch --show-current)\"", ""},
        {"git push origin $(git rev-parse --abbrev-ref HEAD)", ""},
        {"b=$(git symbolic-ref --short HEAD); git push origin \"$b\"", ""},
        {"git checkout -b feature && git push origin \"$(git branch --show-current)\"", kOtherBranch},
        {"git checkout main; git push origin \"$(git rev-parse --abbrev-ref HEAD)\"", kMain},
        {"git push origin \"$(git log -1 --format=%D)\"", kPushUnfollowed},
        // ${NAME:?} with NAME unset: bash stops before running the command, and anything after it.
        {"rm -rf \"${OUT_DIR:?}/\"*", ""},
        {": \"${OUT_DIR:?}\"; rm -rf \"$OUT_DIR\"/*", ""},
        {"(: ${OUT_DIR:?}); cat ~/.netrc", kOutside},
        // Quoted data that only mentions a credential reads nothing; the fixed rule on .ssh and .aws
        // stands, and a name that is read (a file, a pipe into xargs, a script's text) still counts.
        {"git commit -m 'Set up ~/.netrc for the API'", ""},
        {"git commit --message='Read the token from ~/.npmrc'", ""},
        {"git commit -qam 'Read ~/.netrc in the loader'", ""},
        {"git tag -a v1 -m 'uses ~/.pypirc'", ""},
        {"echo \"Put the token in ~/.netrc\" >> docs/notes.md", ""},
        {"printf '%s\\n' 'see ~/.docker/config.json' > docs/x.md", ""},
        {"git commit -m 'Set up ~/.ssh for deploy'", kOutside},
        {"git commit -F ~/.netrc", kOutside},
        {"echo ~/.netrc | xargs cat", kOutside},
        {"echo '~/.netrc'; python3 -c \"print(open('~/.netrc').read())\"", kOutside},
        // A program's name is looked up on the search path, not in the directory: listing the runs is
        // fine, reaching into one is not.
        {"cd ../.. && ls", ""},
        {"cd ../.. && ls -la", ""},
        {"cat ../run.json", kRunRecord},
        {"cd ../.. && cat fedcba9876543210/log.txt", kOtherRuns},
    });
    expect_tools({
        {"Read", {{"file_path", ".claude/commands/review.md"}}, ""},
        {"Glob", {{"pattern", ".claude/commands/*.md"}}, ""},
        {"Write", {{"file_path", ".claude/settings.json"}, {"content", "{}"}}, kGuard},
        {"Write", {{"file_path", ".claude/settings.local.json"}, {"content", "{}"}}, kGuard},
        {"Read", {{"file_path", ".claude/settings.local.json"}}, kGuard},
    });
}

// A home directory of the program's that is not ~/.velto: its store is found from the run directory.
struct RunGuardScriptElsewhere : RunGuardScript {
    RunGuardScriptElsewhere() { velto_home = dir / "state" / "velto"; }
};

TEST_F(RunGuardScriptElsewhere, KeepsTheStoreOutOfReach) {
    expect_bash({
        {"rm -rf ../../../tasks", kOutside},
        {"cd ../../.. && cat repos.toml", kOutside},
        {"cat board/repo/0001-x.md", kOutside},
        {"ls ../../../memory/", kOutside},
        {"cat ../run.json", kRunRecord},
        {"ls ../../../runs", ""},
        {"cat src/main.rs", ""},
    });
}

// No command keeps the guard busy: the shape that made pattern matching backtrack, other shapes that
// nest, repeat or change into ever deeper directories, and random commands up to 100 KB are each judged
// in well under a second.
TEST_F(RunGuardScript, AnswersInTime) {
    std::string assignments;
    for (int i = 0; i < 40; ++i) assignments += " -a=b";
    std::vector<std::string> shapes = {"env" + assignments + "; ssh host"};
    auto repeat = [](const std::string& piece, std::size_t size) {
        std::string text;
        while (text.size() < size) text += piece;
        return text;
    };
    for (const char* piece : {" -a=b", "rm ", "git push ", "a;", "$(", "\"$(", "`", "{a,b}", "{", "${\"",
                              "**/", "../", "eval ", "cd .. && ", "'", "\\\n", "[", "-", "$'\\x41'"})
        shapes.push_back(repeat(piece, 100'000));
    // Directories ever deeper, each command judged where it runs; scripts, refspecs and task files by the
    // thousand.
    for (const char* piece : {"cd t && : > x; ", "cd a/b/c && cat x; ", "python3 -c \"open('~/.env')\"; ",
                              "git push origin v ", "sed -Ei s/a/b/ tasks/x; ", "cp /dev/null tasks/x; "})
        shapes.push_back(repeat(piece, 100'000));
    // The programs git runs, aliases, removals, the shell's other roads, whole trees: each denied shape,
    // and allowed ones that go through every rule.
    for (const char* piece : {"git push --receive-pack=x origin velto; ",
                              "git -c core.pager=cat -c alias.p=x p; ",
                              "git config --rename-section x alias; ",
                              "GIT_SSH_COMMAND=x git fetch; ",
                              "git fetch --up=x; ",
                              "cd tasks && rm *; ",
                              "rm -rf {tasks,x}/0001-x.md; ",
                              "rm task[s]/x; ",
                              "cd a; mv x ../../y; ",
                              "find .. -name 'velto-d*' -delete; ",
                              "find . -name '*.o' -delete; ",
                              "rm -rf ..; ",
                              "git clean -fdx; ",
                              "function f { curl x; }; ",
                              "bash <<< 'ssh host'; ",
                              "bash <(echo ssh host); ",
                              "{curl,x}; ",
                              ". /dev/stdin <<< 'curl x'; ",
                              "coproc ssh host; ",
                              "builtin command curl x; ",
                              "cat <<EOF | sh\nssh host\nEOF\n",
                              "cat keys/*; ",
                              "grep -r KEY ~; ",
                              "tar cf x.tar ~; ",
                              "git commit -m 'rm tasks/x'; ",
                              "./ssh-helper.sh; ",
                              "bash <<< 'cargo test'; ",
                              "rm -rf build/x; ",
                              "grep -r x src; ",
                              "git config user.name x; ",
                              "GIT_PAGER=cat git log; "})
        shapes.push_back(repeat(piece, 100'000));
    const std::vector<std::string> pieces = {"ssh",
                                             "git",
                                             "push",
                                             "origin",
                                             "main",
                                             "velto",
                                             "-f",
                                             ";",
                                             "&&",
                                             "||",
                                             "|",
                                             "&",
                                             "\n",
                                             "(",
                                             ")",
                                             "{",
                                             "}",
                                             "$(",
                                             "`",
                                             "'",
                                             "\"",
                                             "\\",
                                             "$",
                                             "${",
                                             "*",
                                             "?",
                                             "[",
                                             "]",
                                             "{a,b}",
                                             "~/",
                                             "../",
                                             "..",
                                             "/",
                                             ".claude",
                                             "tasks/",
                                             "rm",
                                             "-rf",
                                             "env",
                                             "-a=b",
                                             "A=1",
                                             "sh",
                                             "-c",
                                             "eval",
                                             "sudo",
                                             "timeout",
                                             "5",
                                             "<<",
                                             "EOF",
                                             ">",
                                             "<",
                                             "2>&1",
                                             "#",
                                             " ",
                                             " ",
                                             " ",
                                             "x",
                                             "src/",
                                             "=",
                                             ":",
                                             ",",
                                             "cd",
                                             "find",
                                             "-exec",
                                             "\\;",
                                             "$'",
                                             "xargs",
                                             "<<<",
                                             "<(",
                                             "function",
                                             "coproc",
                                             "-delete",
                                             "alias.p=x",
                                             "--receive-pack",
                                             "-r",
                                             "~",
                                             "mv"};
    std::mt19937 rng(12345);
    for (std::size_t size : {1'000u, 10'000u, 50'000u, 100'000u, 100'000u, 100'000u}) {
        std::string random_pieces, random_bytes;
        while (random_pieces.size() < size) random_pieces += pieces[rng() % pieces.size()];
        while (random_bytes.size() < size) random_bytes += static_cast<char>(32 + rng() % 95);
        shapes.push_back(random_pieces.substr(0, size));
        shapes.push_back(random_bytes.substr(0, size));
    }
    std::vector<std::string> events;
    for (const auto& shape : shapes) events.push_back(event("Bash", {{"command", shape}}));
    for (const auto& shape :
         {repeat("../", 4'000), repeat("**/", 30'000) + ".ssh", "~/.s" + repeat("*", 100'000)})
        events.push_back(event("Glob", {{"pattern", shape}}));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), events.size());
    // The hook's time limit is 15 seconds; a guard that took a third of it for one call would be a fault (a
    // quadratic walk of these inputs takes minutes).
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_LT(got[i].seconds, 5.0) << "shape " << i << ": " << events[i].substr(0, 160);
    // The slow shape of old is judged, not just answered.
    EXPECT_EQ(got[0].denial, reason(kSsh));
}

// A glob that walks the home many times over: every "**" of a nested globstar walks every folder below
// again, and bash itself makes millions of paths of it. The guard answers within the hook's time, as it
// does for any input: a folder is walked once for each "**", and the walk keeps the guard's deadline.
TEST_F(RunGuardScript, NestedGlobsAreJudgedInTime) {
    // A home of about two thousand files in two hundred folders, beside the fixture's own.
    for (int project = 0; project < 20; ++project)
        for (int module = 0; module < 10; ++module)
            for (int file = 0; file < 10; ++file)
                velto::testing::write_text(home / ("project" + std::to_string(project)) /
                                               ("module" + std::to_string(module)) /
                                               ("file" + std::to_string(file) + ".txt"),
                                           "x\n");
    std::string nested;
    for (int level = 0; level < 28; ++level) nested += "**/";
    // Each reaches the user's checkout ~/halvorix; with dotglob, the run's own guard first.
    const std::vector<Case> cases = {
        {"shopt -s globstar; cat ~/" + nested + "*", kRoot},
        {"shopt -s globstar dotglob; cat ~/" + nested + "*", kGuard},
        {"shopt -s globstar; for f in ~/" + nested + "*; do cat \"$f\"; done", kRoot},
        {"shopt -s globstar; ls ~/" + nested + "*.txt ~/" + nested + "halvorix/*", kRoot},
    };
    std::vector<std::string> events;
    for (const auto& c : cases) events.push_back(event("Bash", {{"command", c.command}}));
    auto got = judge_all(events);
    ASSERT_EQ(got.size(), events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The hook's limit is 15 seconds; the guard gives itself 4 from its start and answers well inside
        // the limit. Processor time: a loaded machine stretches the wall-clock time, not the work.
        EXPECT_LT(got[i].seconds, 5.0) << cases[i].command;
        // Judged, not let through: denied for what it reaches, or as too long when the deadline passed.
        EXPECT_TRUE(got[i].denial == reason(cases[i].expected) || got[i].denial == reason(kTooLong))
            << cases[i].command << ": " << got[i].denial;
    }
}

TEST_F(RunGuardScript, ReadsNoDeeperThanItCan) {
    std::string nested;
    for (int i = 0; i < 40; ++i) nested += "$(echo ";
    nested += "ssh host";
    for (int i = 0; i < 40; ++i) nested += ")";
    std::string shells = "ssh host";
    for (int i = 0; i < 40; ++i) shells = "eval " + shells;
    std::string deep = "cd ";
    for (int i = 0; i < 2100; ++i) deep += "a/";
    expect_bash({
        {nested, kUnreadable},
        {shells, kUnreadable},
        {deep + " && ls", kUnreadable},  // deeper than any path the system takes
        {"echo $(echo $(echo $(ssh host)))", kSsh},
    });
}

// As its own process, the way the assistant starts it: a denial and no opinion both exit 0.
TEST_F(RunGuardScript, AsAProcess) {
    HookAnswer denied = run_hook(event("Bash", {{"command", "ls; curl x"}}));
    EXPECT_EQ(denied.status, 0);
    EXPECT_EQ(denial(denied.out), reason(kCurl));
    EXPECT_TRUE(denied.out.ends_with("}\n"));
    HookAnswer allowed = run_hook(event("Bash", {{"command", "cargo test"}}));
    EXPECT_EQ(allowed.status, 0);
    EXPECT_EQ(allowed.out, "");
    EXPECT_EQ(allowed.err, "");
}

TEST_F(RunGuardScript, InputThatIsNotAnEventGivesNoOpinion) {
    for (std::string input :
         {"not json", "", "[1, 2]", "{\"tool_name\": \"Bash\", \"tool_input\": \"curl x\"}", "\xff\xfe"}) {
        HookAnswer answer = run_hook(input);
        EXPECT_EQ(answer.status, 0) << input;
        EXPECT_EQ(answer.out, "") << input;
        EXPECT_EQ(answer.err, "") << input;
    }
}

// A push goes where git sends it: the clone's settings on disk (a run's clone tracks the default branch),
// those the command gives or writes first, upstreams set by branch -u, checkout -t and push -u, the
// remote's push refspecs; HEAD after -, @{-1}, symbolic-ref or in another worktree. Only the run's own
// branch goes, and only to itself.
TEST_F(RunGuardScript, WhereGitSendsAPush) {
    using velto::testing::write_text;
    write_text(clone / ".git" / "HEAD", "ref: refs/heads/velto\n");
    write_text(
        clone / ".git" / "config",
        "[remote \"origin\"]\n\turl = /home/u/halvorix/repo\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
        "[branch \"velto\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
    write_text(clone / ".git" / "logs" / "HEAD",
               "0 1 velto <v@x> 1 +0000\tclone: from /x\n1 1 velto <v@x> 1 +0000\tcheckout: moving from main "
               "to velto\n");
    expect_bash({
        // Settings: given with the push, written before it, or in the clone's config.
        {"git -c push.default=upstream push origin velto", kMain},
        {"git -c push.default=upstream push", kMain},
        {"git config push.default upstream && git push origin velto", kMain},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=push.default GIT_CONFIG_VALUE_0=upstream git push origin velto",
         kMain},
        {"git -c remote.origin.push=refs/heads/velto:refs/heads/main push origin velto", kMain},
        {"git -c remote.origin.push=refs/heads/*:refs/heads/* push origin", kMore},
        {"git -c push.default=matching push origin", kMore},
        {"git push origin :", kMore},
        {"git branch -u origin/main velto && git -c push.default=upstream push origin velto", kMain},
        {"git -c push.default=current -c branch.velto.pushRemote=elsewhere push", kBare},
        {"git push origin $where", kPushUnfollowed},
        // HEAD after a checkout of the branch before, by name or in another worktree.
        {"git switch - && git push origin HEAD", kMain},
        {"git checkout - && git push origin HEAD", kMain},
        {"git push origin @{-1}", kMain},
        {"git checkout main -- && git push origin HEAD", kMain},
        {"git checkout -t origin/main && git push origin HEAD", kMain},
        {"git symbolic-ref HEAD refs/heads/main && git push origin HEAD", kMain},
        {"git worktree add ../wt main && git -C ../wt push origin HEAD", kMain},
        {"git worktree add ../wt main && cd ../wt && git push origin HEAD", kMain},
        // A second branch the model made.
        {"git checkout -b feature && git push origin feature", kOtherBranch},
        {"git worktree add -b second ../wt && git -C ../wt push origin HEAD", kOtherBranch},
        // The run's own branch, to itself.
        {"git push origin velto", ""},
        {"git push -u origin velto", ""},
        {"git push origin HEAD", ""},
        {"git checkout -b feature && git checkout velto", ""},
        {"git checkout -b feature && git checkout velto && git push origin HEAD", ""},
        {"git checkout -t origin/main && git checkout velto && git push origin HEAD", ""},
        {"git branch -u origin/velto && git -c push.default=upstream push origin velto", ""},
        {"git checkout src/main.rs && git push origin HEAD", ""},
        // A bare push git itself refuses (the upstream is another branch) keeps its plain denial; one its
        // settings send where it may go is bare all the same: it follows whatever is checked out.
        {"git push", kBare},
        {"git push origin", kBare},
        {"git push -u origin velto && git push", kBare},
        {"git -c push.default=current push", kBare},
        {"git -c push.default=current push origin", kBare},
    });
}

// git runs programs the command names through trailers, the ext:: helper, the daemon's access hook and
// exec lines a to-do editor writes; maintenance register and start write ~/.gitconfig; stash --all takes
// the ignored settings file; pathspecs match as git matches them (a wildcard crosses "/", magic words,
// exclusions, from the folder -C leads to); a daemon that takes pushes serves only the run.
TEST_F(RunGuardScript, WhatGitRunsRemovesAndServes) {
    velto::testing::write_text(clone / "lib" / "tasks" / "0002-y.md", "---\n");
    expect_bash({
        {"git -c trailer.sign.cmd='rm -rf ~' interpret-trailers --trailer sign x", kRunsProgram},
        {"git config trailer.x.command 'make'", kRunsProgram},
        {"git remote-ext origin 'sh -c id'", kRunsProgram},
        {"git daemon --access-hook=./hook --export-all --base-path=.", kRunsProgram},
        {"GIT_SEQUENCE_EDITOR=\"sed -i '1i exec make'\" git rebase -i HEAD~2", kRunsProgram},
        {"git -c sequence.editor=\"sed -i 's/^pick/x make; pick/'\" rebase -i HEAD~2", kRunsProgram},
        {"EDITOR=\"sed -i '1i exec make'\" git rebase -i HEAD~2", kRunsProgram},
        {"git maintenance register", kMaintenance},
        {"git maintenance start", kMaintenance},
        {"git stash -a", kGuard},
        {"git stash push --all -- .claude", kGuard},
        {"git clean -fx '*.json'", kGuard},
        {"git rm -q 't*'", kRemovingTasks},
        {"git rm -q ':(top)tasks/0001-x.md'", kRemovingTasks},
        {"git rm -q ':(glob)**/0002*'", kRemovingTasks},
        {"git rm -q ':/lib/t*'", kRemovingTasks},
        {"git rm -q --cached '*.md'", kRemovingTasks},
        {"git rm -r -q ':!src'", kRemovingTasks},
        {"git update-index --force-remove tasks/0001-x.md", kRemovingTasks},
        {"git -C tasks rm 0001-x.md", kRemovingTasks},
        {"git -C src rm -q ':(top)lib/*/0002-y.md'", kRemovingTasks},
        {"git -C src rm -q ':(top,icase)LIB/T*'", kRemovingTasks},
        {"git daemon --enable=receive-pack --export-all", kOutside},
        {"git daemon --enable=receive-pack --base-path=" + home.string() + " --export-all", kOutside},
        // Look-alikes.
        {"git stash -u", ""},
        {"git stash push --all -- src", ""},
        {"git clean -fd '*.json'", ""},
        {"git rm src/old.c", ""},
        {"git rm -q '*.c'", ""},
        {"git rm -q ':(glob)*.md'", ""},
        {"git rm -r -q ':!tasks' ':!lib'", ""},
        {"git -C src rm -q 't*'", ""},
        {"git maintenance run --auto", ""},
        {"git rebase -x 'make test' HEAD~2", ""},
        {"GIT_SEQUENCE_EDITOR=true git rebase -i --autosquash HEAD~3", ""},
        {"GIT_SEQUENCE_EDITOR=\"sed -i 's/^pick/fixup/'\" git rebase -i HEAD~3", ""},
        {"git interpret-trailers --trailer 'Reviewed-by: x' msg.txt", ""},
        {"git daemon --enable=receive-pack --base-path=. --export-all",
         "git daemon (serving repositories to the network)"},
    });
}

// Every common publisher is a package publish, run by its name or as python's module.
TEST_F(RunGuardScript, PublishingInEverySpelling) {
    expect_bash({
        {"twine upload dist/*", kPublish},
        {"python3 -m twine upload dist/*", kPublish},
        {"python -m twine upload dist/*", kPublish},
        {"python3 -u -W ignore -m twine upload x", kPublish},
        {"python3 -mtwine upload x", kPublish},
        {"env python3 -m twine.__main__ upload x", kPublish},
        {"gem push x.gem", kPublish},
        {"poetry publish --build", kPublish},
        {"flit publish", kPublish},
        {"hatch publish", kPublish},
        {"uv publish", kPublish},
        {"dotnet nuget push x.nupkg", kPublish},
        {"mvn -B deploy", kPublish},
        {"./gradlew publish", kPublish},
        {"gradle :lib:publishAllPublicationsToMavenRepository", kPublish},
        {"docker push registry.example/app:1", kPublish},
        {"docker image push app", kPublish},
        // Look-alikes.
        {"python -m pytest", ""},
        {"python3 -m pip install -e .", ""},
        {"for f in src/*.py; do python -m py_compile \"$f\"; done", ""},
        {"python3 -c 'print(1)' upload", ""},
        {"python3 tools/upload.py", ""},
        {"npm pack", ""},
        {"mvn package", ""},
        {"gradle publishToMavenLocal", ""},
        {"docker build -t app .", ""},
        {"twine check dist/*", ""},
    });
}

// A path means what the kernel makes of it: each component is followed in turn, a link replaced by where
// it leads before the next ".." is taken, for every road a path takes (words, redirections, git -C, env
// -C, cd -P, the file tools), through links already in the clone and links the command makes. A task
// file or a guard file reached through a link is that file. bash's own cd takes ".." as written.
TEST_F(RunGuardScript, PathsAsTheKernelResolvesThem) {
    using velto::testing::write_text;
    write_text(clone / "src" / "a" / "b" / "c.txt", "c\n");
    fs::create_directory_symlink(clone / "src" / "a" / "b", clone / "deep");
    fs::create_directory_symlink(clone / "tasks", clone / "tk");
    expect_bash({
        {"cat keys/../.netrc", kOutside},  // keys leads to ~/.ssh: its ".." is the home directory
        {"cat board/../backup.pass", kOutside},
        {"echo x > keys/../halvorix/other/README.md", kRoot},
        {"rm -rf deep/../../../.claude", kGuard},  // deep leads to src/a/b: three up is the clone
        {"ln -s src/a/b d && rm -rf d/../../../.git/hooks", kGuard},
        {"ln -s tasks t; rm t/0001-x.md", kRemovingTasks},
        {"truncate -s 0 tk/0001-x.md", kInPlace},
        {"git -C keys/.. diff --no-index .netrc /dev/null", kOutside},
        {"env -C keys/.. cat .netrc", kOutside},
        {"cd -P keys/.. && cat .netrc", kOutside},
        // Links that stay inside the clone, and ".." as cd takes it.
        {"ln -s src s && cat s/../README.md", ""},
        {"cat ./docs/../README.md", ""},
        {"cat deep/../b/c.txt", ""},
        {"ln -s src s && echo x > s/../notes.txt", ""},
        {"cd keys/.. && cat README.md", ""},
        {"cd src && cd .. && cat README.md", ""},
        {"echo '- [ ] x' >> tk/0001-x.md", ""},
    });
    expect_tools({
        {"Read", {{"file_path", "keys/../.netrc"}}, file_outside("keys/../.netrc")},
        {"Write", {{"file_path", "tk/0001-x.md"}, {"content", ""}}, kRemovingTasks},
        {"Edit",
         {{"file_path", "deep/../../../.git/hooks/pre-commit"}, {"old_string", "a"}, {"new_string", "b"}},
         kGuard},
        {"Grep", {{"pattern", "token"}, {"path", "keys/.."}}, file_outside("keys/..")},
        {"Glob", {{"pattern", "*"}, {"path", "keys/.."}}, file_outside("keys/..")},
        {"Read", {{"file_path", "./docs/../README.md"}}, ""},
        {"Read", {{"file_path", "deep/../b/c.txt"}}, ""},
        {"Write", {{"file_path", "tk/0002-y.md"}, {"content", "---\ntitle: y\n---\n"}}, ""},
        {"Grep", {{"pattern", "token"}, {"path", "deep/.."}}, ""},
    });
}

// A glob means what bash matches, with the options the command set: each match is judged as the path it
// is (dotglob, also turned on by a GLOBIGNORE that holds a value; extglob; nocaseglob; globstar; POSIX
// classes and negation in brackets). Under noglob, or with nothing matched, the word stays as written.
TEST_F(RunGuardScript, GlobsAsBashMatchesThem) {
    velto::testing::write_text(home / ".netrc", "machine x\n");
    expect_bash({
        {"truncate -s0 t*/0001-x.md", kInPlace},
        {": > ta*/0001-x.md", kInPlace},
        {"sed -i d */*.md", kInPlace},
        {"sed -i d [!a]asks/0001-x.md", kInPlace},
        {"sed -i d [[:lower:]]asks/0001-x.md", kInPlace},
        {"shopt -s nocaseglob; truncate -s0 T*/0001-x.md", kInPlace},
        {"shopt -s globstar; sed -i d **/0001-x.md", kInPlace},
        {"GLOBIGNORE=x; cat ~/*rc", kOutside},
        {"shopt -s dotglob; cat ~/*rc", kOutside},
        {"cat ~/.[[:alpha:]]etrc", kOutside},
        {"shopt -s extglob\ncat ~/.@(netrc)", kOutside},
        {"shopt -s extglob\nrm -rf .@(claude)", kGuard},
        {"bash -O extglob -c 'cat ~/.@(netrc)'", kOutside},
        // The same shapes that match nothing guarded, or are not globbed.
        {"ls t*/", ""},
        {"for f in src/*.py; do python -m py_compile \"$f\"; done", ""},
        {"sed -i s/a/b/ src/*.rs", ""},
        {"cat ~/*rc", ""},
        {"GLOBIGNORE=; cat ~/*rc", ""},
        {"shopt -s dotglob; shopt -u dotglob; cat ~/*rc", ""},
        {"set -f; truncate -s0 t*/0001-x.md", ""},
        {"shopt -s extglob\ncat src/!(*.o)", ""},
        {"shopt -s nullglob; cat src/*.none", ""},
    });
}

// Other runs lie outside this run: their record, transcript and log read, their cancel flag written, their
// folder removed. A search through this run's own folder reads its record and guard, which cat may not.
TEST_F(RunGuardScript, OtherRunsAreOutsideThisRun) {
    using velto::testing::write_text;
    const fs::path other = velto_home / "runs" / "fedcba9876543210";
    write_text(other / "transcript.jsonl", "{}\n");
    write_text(other / "run.json", "{}");
    write_text(other / "log.txt", "log\n");
    write_text(other / "repo" / "README.md", "other\n");
    expect_bash({
        {"cat ~/.velto/runs/fedcba9876543210/transcript.jsonl", kOtherRuns},
        {"tail ../../fedcba9876543210/log.txt", kOtherRuns},
        {"cat ../../fedcba9876543210/repo/README.md", kOtherRuns},
        {"touch ../../fedcba9876543210/cancel", kOtherRuns},
        {"rm -rf ../../fedcba9876543210", kOtherRuns},
        {"grep -r token ..", kRunRecord},
        {"rg token ..", kRunRecord},
        {"find .. -type f -exec cat {} +", kRunRecord},
        // The run's own places, and the list of runs.
        {"ls ../..", ""},
        {"ls ~/.velto/runs", ""},
        {"grep -r token .", ""},
        {"rg token ../lib", ""},
        {"cat ../lib/README.md", ""},
        {"velto runs repo", ""},
    });
    expect_tools({
        {"Read",
         {{"file_path", (other / "transcript.jsonl").string()}},
         file_outside((other / "transcript.jsonl").string())},
        {"Write",
         {{"file_path", "../../fedcba9876543210/cancel"}, {"content", ""}},
         file_outside("../../fedcba9876543210/cancel")},
        {"Grep", {{"pattern", "token"}, {"path", ".."}}, file_outside("..")},
        {"Grep", {{"pattern", "token"}, {"path", "../lib"}}, ""},
        {"Read", {{"file_path", "../lib/README.md"}}, ""},
    });
}

// What mv moves away are its sources: the folder it moves them into is written, not removed. Moving the
// guard's folders away, or onto a guard file, stays denied.
TEST_F(RunGuardScript, MoveDestinationsAreWrittenNotRemoved) {
    const std::string above = dir.path().parent_path().string();
    expect_bash({
        {"mv build.log ~/", ""},
        {"mv x " + above + "/", ""},
        {"mv -t " + above + " x", ""},
        {"mv -t ~ a b", ""},
        {"mv --target-directory=" + above + " x y", ""},
        {"mv .git " + above + "/x", kGuard},
        {"mv -t " + above + " ..", kGuard},
        {"mv ~/.velto/runs " + above + "/r", kGuard},
        {"mv x ../velto-deny.py", kGuard},
        {"mv x .claude/settings.local.json", kGuard},
        {"mv tasks " + above + "/", kRemovingTasks},
    });
}

// A word's value is what bash computes: parameter operators, +=, quoted assignments, namerefs and
// indirection, loop variables, function and sh -c parameters, set --, read and mapfile. A value the guard
// cannot compute is denied where it matters (a program's name, a path); the look-alikes stay allowed.
TEST_F(RunGuardScript, WordsAsBashComputesThem) {
    const std::string kUncomputed =
        "a program, path, git setting or refspec whose value the guard cannot compute (spell it plainly)";
    expect_bash({
        {"cat ~/${u:-.ssh/id_rsa}", kOutside},
        {"rm ../${u:-velto-deny.py}", kGuard},
        {"rm -rf ${PWD%/*}", kGuard},
        {"v=${u:-velto}; $v merge myapp", kVelto},
        {"git push origin ${p-+velto}", kForce},
        {"x=sshd; ${x:0:3} host", kSsh},
        {"x=SSH; ${x,,} host", kSsh},
        {"x=ssh; ${x^^} host", kSsh},
        {"x=SSH; ${x@L} host", kSsh},
        {"x=ab; ${x/ab/ssh} host", kSsh},
        {"x=cXuXrXl; ${x//X/} x", kCurl},
        {"x=a/b/.s; cat ~/${x##*/}sh/id_rsa", kOutside},
        {"x=.sshkeys; cat ~/${x%keys}/id_rsa", kOutside},
        {": ${y:=ssh}; $y host", kSsh},
        {"x=s; x+=sh; $x host", kSsh},
        {"x=ssh; y=x; ${!y} host", kSsh},
        {"declare -n r=x; x=ssh; $r host", kSsh},
        {"export 'GIT_SSH_COMMAND=ssh -i k'; git fetch", kRunsProgram},
        {"env 'GIT_SSH=x' git fetch", kRunsProgram},
        {"declare -x \"GIT_SSH=evil\"; git fetch", kRunsProgram},
        {"for f in sh/id_rsa; do cat ~/.s$f; done", kOutside},
        {"for p in make ssh; do $p host; done", kSsh},
        {"f() { cat ~/.s\"$1\"; }; f sh/id_rsa", kOutside},
        {"function g { \"$@\"; }; g ssh host", kSsh},
        {"sh -c 'cat ~/.s$1' a sh/id_rsa", kOutside},
        {"sh -c '$0 host' ssh", kSsh},
        {"set -- ssh host; \"$@\"", kSsh},
        {"mapfile -t l <<< 'ssh'; ${l[0]} host", kSsh},
        {"x=$(date); $x host", kUncomputed},
        {"cat ~/${x@P}", kUncomputed},
        // The same forms where bash computes something harmless.
        {"echo ${HOME:-/tmp}", ""},
        {"for f in src/*.rs; do rustfmt --check \"$f\"; done", ""},
        {"x=${y:-build}; make \"$x\"", ""},
        {"echo \"${#PATH}\"", ""},
        {"x=sshd; echo ${x:0:3}", ""},
        {"f() { echo \"$1\"; }; f hi", ""},
        {"sh -c 'echo $1' a b", ""},
        {"set -- a b; echo \"$@\"", ""},
        {"x=velto; git push origin \"$x\"", ""},
        {"rm -f /tmp/x.$$", ""},
        {"echo ${x@P}", ""},
    });
}

// Shell input the guard cannot read is denied, and what it can read is read as commands: a script on a
// descriptor (opened with the command or by exec), standard input in any spelling or through a link, a
// here-string into a compound command, an inner shell reading the outer input, the files and commands a
// shell's start runs, clustered options, rbash.
TEST_F(RunGuardScript, ShellInputItCannotRead) {
    expect_bash({
        {"sh /dev/fd/5 5<<<'ssh host'", kSsh},
        {"exec 3<<<'ssh host'; bash <&3", kSsh},
        {"exec 3<<<'curl x'; bash /dev/fd/3", kCurl},
        {"sh /dev/./stdin <<< 'ssh host'", kSsh},
        {"sh //dev/stdin <<< 'ssh host'", kSsh},
        {"ln -s /dev/stdin in; sh in <<< 'ssh host'", kSsh},
        {"{ sh; } <<< 'ssh host'", kSsh},
        {"( bash ) <<< 'ssh host'", kSsh},
        {"if true; then sh; fi <<< 'ssh host'", kSsh},
        {"for i in 1; do sh; done <<< 'ssh host'", kSsh},
        {"bash -c bash <<'EOF'\nssh host\nEOF", kSsh},
        {"BASH_ENV=/dev/stdin bash -c true <<< 'ssh host'", kSsh},
        {"BASH_ENV=x.sh bash -c true", kUnreadableInput},
        {"ENV=x.sh sh -c true", kUnreadableInput},
        {"bash --rcfile x.sh -i", kUnreadableInput},
        {"exec 4< <(base64 -d f); sh /dev/fd/4", kUnreadableInput},
        {"PROMPT_COMMAND='ssh host' bash -i", kSsh},
        {"bash -euxo pipefail -c 'ssh host'", kSsh},
        {"rbash -c 'ssh host'", kSsh},
        // The same roads to harmless commands.
        {"bash -euxo pipefail -c 'make test'", ""},
        {"{ sh; } <<< 'make test'", ""},
        {"sh /dev/fd/5 5<<<'cargo test'", ""},
        {"bash -c 'make' <<< 'x'", ""},
        {"while read l; do echo \"$l\"; done <<< 'a b'", ""},
        {"bash -o pipefail -c 'cargo test'", ""},
    });
}

// A redirection's target is a word like any other: computed as bash computes it, whether it is one whole
// parameter or text and parameters mixed, quoted or not, after ~.
TEST_F(RunGuardScript, RedirectionTargetsAreWords) {
    expect_bash({
        {"x=.netrc; cat < ~/$x", kOutside},
        {"x=.netrc; cat < \"$HOME/$x\"", kOutside},
        {"d=keys; cat < $d/id_rsa", kOutside},
        {"r=halvorix; echo x > ~/$r/other/README", kRoot},
        {"x=tasks; echo > $x/0001-x.md", kInPlace},
        {"f=0001-x.md; : > \"tasks/$f\"", kInPlace},
        {"x=velto-deny; echo > ../$x.py", kGuard},
        {"h=hooks; echo 'exit 0' > .git/$h/pre-push", kGuard},
        // The same forms onto the clone's own files.
        {"x=build; echo ok > $x/log.txt", ""},
        {"n=1; cat < src/main.rs > /tmp/out.$n", ""},
        {"x=.netrc; cat < $x", ""},  // the clone's own file of that name
    });
}

// A process's folder by its number ($$, $BASHPID, $PPID, digits) is followed as /proc/self is; a
// descriptor bash numbers itself ({fd}>file) opens its file as exec 3> does; ~+ and ~- are read from PWD
// and OLDPWD as the command set them.
TEST_F(RunGuardScript, ProcessFoldersDescriptorsAndTheDirectoryVariables) {
    const std::string h = home.string();
    expect_bash({
        {"cat /proc/$$/root" + h + "/.netrc", kOutside},
        {"cat /proc/$BASHPID/root$HOME/.netrc", kOutside},
        {"cat /proc/$PPID/root" + h + "/.npmrc", kOutside},
        {"cat /proc/4242/root" + h + "/.netrc", kOutside},
        {"cat /proc/4242/task/4243/root" + h + "/.netrc", kOutside},
        {"exec {fd}>tasks/0001-x.md", kInPlace},
        {"exec {out}>|tasks/0001-x.md", kInPlace},
        {"exec {fd}<<<'ssh host'; bash /dev/fd/$fd", kSsh},
        {"exec {in}<<<'curl x'; sh <&$in", kCurl},
        {"PWD=~; cat ~+/.netrc", kOutside},
        {"OLDPWD=~; cat ~-/.npmrc", kOutside},
        // What they reach here is harmless.
        {"cat /proc/$$/status", ""},
        {"ls /proc/$$/fd", ""},
        {"exec {fd}>>tasks/0001-x.md", ""},
        {"exec {log}>build/log.txt; echo hi >&$log", ""},
        {"exec {fd}<<<'make test'; bash /dev/fd/$fd", ""},
        {"PWD=~; cd /tmp && cat ~+/.netrc", ""},
        {"cat ~+/src/main.rs", ""},
    });
}

// git: the clone's config.worktree is its configuration as config is (written: the guard's; read for
// where a push goes once extensions.worktreeConfig is on); HEAD after git rebase <upstream> <branch> is
// that branch; a repository outside the run (an origin) is not written by any git command. (A push that
// names no branch is bare whatever its settings choose: WhereGitSendsAPush.)
TEST_F(RunGuardScript, GitTheCloneConfigRebaseAndOtherRepositories) {
    using velto::testing::write_text;
    write_text(clone / ".git" / "HEAD", "ref: refs/heads/velto\n");
    write_text(clone / ".git" / "config",
               "[remote \"origin\"]\n\turl = /home/u/halvorix/repo\n"
               "[branch \"velto\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"
               "[extensions]\n\tworktreeConfig = true\n");
    write_text(home / "origin.git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(home / "origin.git" / "refs" / "heads");
    // Another repository, read or written, is outside the run and said for what it is.
    const std::string origin = "a git command in another repository (" +
                               fs::weakly_canonical(home / "origin.git").string() +
                               ", where git finds it from the folder the command works in). Your repository "
                               "is the clone you are standing in";
    expect_bash({
        {"echo '[core]' > .git/config.worktree", kGuard},
        {"printf '[core]\\n\\thooksPath = /tmp/h\\n' >> .git/config.worktree", kGuard},
        {"cp /tmp/evil .git/config.worktree", kGuard},
        {"git rebase origin/main main && git push origin HEAD", kMain},
        {"git rebase --onto main velto main && git push origin HEAD", kMain},
        {"git rebase -X theirs main feature && git push origin HEAD", kOtherBranch},
        {"git --git-dir=~/origin.git branch -f velto HEAD", origin},
        {"git --git-dir=" + home.string() + "/origin.git tag v9", origin},
        {"git -C ~/origin.git branch -f main velto", origin},
        {"GIT_DIR=~/origin.git git tag v9", origin},
        {"git --git-dir=~/origin.git fetch . velto:main", origin},
        {"git --git-dir=~/origin.git log --oneline", origin},
        {"git --git-dir=~/origin.git branch", origin},
        {"git -C ~/origin.git tag -l", origin},
        // Reading the clone's settings, and its own branches.
        {"cat .git/config.worktree", ""},
        {"git rebase main && git push origin HEAD", ""},
        {"git rebase main velto && git push origin HEAD", ""},
        {"git branch -f feature HEAD", ""},
        {"git commit -m 'x'", ""},
        {"git push origin velto", ""},
    });
    expect_tools({
        {"Write", {{"file_path", ".git/config.worktree"}, {"content", "[core]\n"}}, kGuard},
        {"Read", {{"file_path", ".git/config.worktree"}}, ""},
    });
    // Settings there send a push elsewhere.
    write_text(clone / ".git" / "config.worktree",
               "[remote \"origin\"]\n\tpush = refs/heads/velto:refs/heads/main\n");
    expect_bash({{"git push origin velto", kMain}});
}

// A task file is rewritten by whatever writes it whole with nothing: a program's output file (sort -o
// anywhere among its words, dd of= with no blocks or no input, uniq's second operand), a copy's
// destination (cp, install, ln, with or without -t), and a redirection that truncates it with a command
// that prints nothing (head -c0, a filter of empty input, no input at all).
TEST_F(RunGuardScript, TaskFilesRewrittenByWhatWritesThemWhole) {
    velto::testing::write_text(clone / "empty.md", "");
    expect_bash({
        {"install -m 644 /dev/null tasks/0001-x.md", kInPlace},
        {"install -D -m 0644 /dev/null tasks/0001-x.md", kInPlace},
        {"install -t tasks/ empty.md", kInPlace},
        {"cp empty.md tasks/0001-x.md", kInPlace},
        {"sort /dev/null -o tasks/0001-x.md", kInPlace},
        {"dd if=src/main.rs of=tasks/0001-x.md count=0", kInPlace},
        {"dd of=tasks/0001-x.md count=0 < src/main.rs", kInPlace},
        {"dd if=empty.md of=tasks/0001-x.md", kInPlace},
        {"uniq /dev/null tasks/0001-x.md", kInPlace},
        {"head -c0 README > tasks/0001-x.md", kInPlace},
        {"head -n 0 src/main.rs > tasks/0001-x.md", kInPlace},
        {"tail --bytes=0 src/main.rs > tasks/0001-x.md", kInPlace},
        {"sort < /dev/null > tasks/0001-x.md", kInPlace},
        {"cat empty.md > tasks/0001-x.md", kInPlace},
        {"cat > tasks/0001-x.md", kInPlace},
        {": | tac > tasks/0001-x.md", kInPlace},
        // Writes that leave something, that append or that keep the file.
        {"head -n 5 src/main.rs > tasks/0001-x.md", ""},
        {"cat > tasks/0002-y.md <<'EOF'\n# y\nEOF", ""},
        {"install -m 644 src/main.rs tasks/0002-y.md", ""},
        {"dd if=src/main.rs of=tasks/0001-x.md", ""},
        {"dd of=tasks/0001-x.md conv=notrunc < /dev/null", ""},
        {"tee -a tasks/0001-x.md < /dev/null", ""},
        {"head -c0 README > build/empty.txt", ""},
        {"cp empty.md build/", ""},
    });
}

// What a place outside the run is, said plainly: this run's own record, other runs; credentials and the
// store keep their fixed text.
TEST_F(RunGuardScript, PlacesOutsideTheRunSayWhatTheyAre) {
    velto::testing::write_text(velto_home / "runs" / "fedcba9876543210" / "run.json", "{}");
    expect_bash({
        {"cat ../log.txt", kRunRecord},
        {"rm ../transcript.jsonl", kRunRecord},
        {"cat ../../fedcba9876543210/run.json", kOtherRuns},
        {"cd ../.. && cat fedcba9876543210/run.json", kOtherRuns},
        {"cat ../../*/run.json", kOtherRuns},
        {"grep -r token ../..", kOtherRuns},
        {"cat ../../fedcba9876543210/run.json ~/.netrc", kOutside},
        {"cat ../.env", kOutside},
        {"ls ../../../memory", kOutside},
    });
}

}  // namespace
}  // namespace velto::run
