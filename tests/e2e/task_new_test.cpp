/*
 * End-to-end checks of `velto task new`: most tests file a task through the fixture's `task`
 * helper and read back what lands in the project's task directory. They cover the defaults and
 * field order of a new file, and how option values are normalized, clamped or refused. They also
 * cover track templates and spec warnings, parents and dependencies, blank titles and a full id
 * space, and bodies from files and standard input. The rest test a file-size limit, d2 fence
 * checks through a fake `d2`, and the intake preview. Each refusal must exit 1 and leave the store
 * equal to a snapshot taken before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "e2e/task_fixture.h"
#include "tasks/tracks.h"

namespace velto::testing {
namespace {

// Adds a log path for the fake d2 and two readers of what a filing produced.
struct TaskNew : TaskEndToEnd {
    fs::path d2_log = git.path("d2.log");

    // Throws unless the directory holds exactly one file, so a test fails when a filing leaves
    // none or several instead of reading the wrong one.
    std::string only_file() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
        if (files.size() != 1) throw std::runtime_error("expected one task file");
        return read_text(files[0]);
    }
    // The two-line report of a successful filing; for id 0001, title `Fix the login` and slug
    // `fix-the-login` it is `filed 0001 — Fix the login` and then the indented path ending in
    // `0001-fix-the-login.md`.
    std::string filed(const std::string& id, const std::string& title, const std::string& slug) const {
        return "filed " + id + " — " + title + "\n  " + (dir / (id + "-" + slug + ".md")).string() + "\n";
    }
};

TEST_F(TaskNew, DefaultsAndTheFileWritten) {
    // Runs of spaces and tabs in the title collapse to one space and are trimmed. The body loses
    // its leading blank lines and keeps a single final newline.
    auto r = task({"new", "project", "  Fix   the\tlogin  ", "--body", "\n\nThe brief.\n\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, filed("0001", "Fix the login", "fix-the-login"));
    std::string text = only_file();
    // The value after `created: ` is the time of the run, so only the fields around it are
    // compared exactly.
    EXPECT_TRUE(
        text.starts_with("---\nid: '0001'\ntitle: Fix the login\nstatus: open\nkind: chore\npriority: 3\n"
                         "effort: unknown\nauthor: human\nassignee: velto\ncreated: "))
        << text;
    EXPECT_TRUE(text.ends_with(
        "\nlabels: []\ngate: ''\nmodel: ''\nattempts: 0\nrun: ''\nbranch: ''\nnote: ''\n---\n\n"
        "The brief.\n"))
        << text;
    // A first filing also writes a README at the root of the tasks directory.
    EXPECT_TRUE(fs::exists(home / "tasks" / "README.md"));
}

TEST_F(TaskNew, OptionValuesAreCheckedOrClamped) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    };
    // A priority below 1 clamps to 1 and one above 4 clamps to 4. Kinds and efforts are trimmed
    // and lowercased. Labels keep the order given.
    const std::vector<Case> cases = {
        {{"--kind", " docs ", "--effort", "small", "--priority", "0"},
         {"kind: docs\n", "effort: small\n", "priority: 1\n"}},
        {{"--kind", "bug", "--effort", "large", "--priority", "9"},
         {"kind: bug\n", "effort: large\n", "priority: 4\n"}},
        // Letter case aside, a kind or an effort is filed as the value it names.
        {{"--kind", "Bug", "--effort", "Large"}, {"kind: bug\n", "effort: large\n"}},
        {{"--kind", " INCIDENT ", "--effort", "MeDiUm"}, {"kind: incident\n", "effort: medium\n"}},
        {{"--author", "ci", "--assignee", "human", "--gate", "make test", "--model", "opus", "--label", "b",
          "--label", "a"},
         {"author: ci\n", "assignee: human\n", "gate: make test\n", "model: opus\n", "labels:\n- b\n- a\n"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty store, so the new task is always 0001 and only_file sees
        // just it.
        fs::remove_all(dir);
        std::vector<std::string> args{"new", "project", "T"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, filed("0001", "T", "t"));
        std::string text = only_file();
        for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// A kind or an effort the user gave is never swapped for the default: one that is not a value is refused,
// listing the values, and nothing is filed.
TEST_F(TaskNew, UnknownKindOrEffortIsRefused) {
    const std::string kinds =
        "error: kind must be one of: bug, feature, chore, refactor, docs, test, incident\n";
    const std::string efforts = "error: effort must be one of: small, medium, large, unknown\n";
    // A value passes only when, trimmed and case-folded, it is a listed name; plurals, prefixes,
    // suffixes, punctuation and a non-ASCII letter fail. With a valid kind, the bad effort's
    // message is the one printed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--kind", "Bugs"}, kinds},       {{"--kind", "bugfix"}, kinds},
        {{"--kind", ""}, kinds},           {{"--effort", "huge"}, efforts},
        {{"--effort", "Larg"}, efforts},   {{"--kind", "Bug", "--effort", "huge", "--track"}, efforts},
        {{"--kind", "b\xC3\xBCg"}, kinds}, {{"--kind", "DOCS.", "--effort", "small"}, kinds},
    };
    for (const auto& [options, err] : cases) {
        std::vector<std::string> args{"new", "project", "T"};
        args.insert(args.end(), options.begin(), options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 1) << options[1];
        EXPECT_EQ(r.err, err) << options[1];
        EXPECT_EQ(r.out, "") << options[1];
        // A refused filing must not even create the project's task directory.
        EXPECT_FALSE(fs::exists(dir)) << options[1];
    }
}

TEST_F(TaskNew, Tracks) {
    const std::string lacks_all =
        "⚠ a track's body is its spec, and this one lacks: Goal, Acceptance, Out of scope, Design — every "
        "child's "
        "run is handed it verbatim, so fill them in (`velto task edit`)\n";
    // No body: the template, which lacks nothing; its d2 fence cannot be checked without d2.
    auto templated = task({"new", "project", "Track one", "--track", "--label", "ui", "--body", "  "});
    // The fence warning is printed before the filing report. The line number counts from the top
    // of the templated body.
    EXPECT_EQ(templated.out,
              "⚠ a d2 fence at line 19 was not checked: no `d2` on PATH (`cargo install --path "
              "~/halvorix/d2`)\n" +
                  filed("0001", "Track one", "track-one"));
    std::string text = read_text(dir / "0001-track-one.md");
    // `--track` appends a `track` label after the labels given.
    EXPECT_NE(text.find("labels:\n- ui\n- track\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("---\n\n" + std::string(tasks::track_template())));
    EXPECT_EQ(tasks::track_template().size(), 825U);

    auto plain = task({"new", "project", "Track two", "--track", "--label", "track", "--label", "ui",
                       "--body", "Just words."});
    EXPECT_EQ(plain.out, lacks_all + filed("0002", "Track two", "track-two"));
    // A `track` label given explicitly stays in its place and is not added twice.
    EXPECT_NE(read_text(dir / "0002-track-two.md").find("labels:\n- track\n- ui\n"), std::string::npos);

    // A body read from a file is used even when empty.
    write_text(git.path("empty.md"), "");
    auto empty =
        task({"new", "project", "Track three", "--track", "--body-file", git.path("empty.md").string()});
    // An empty body read from a file is not replaced by the template, so the spec lacks every
    // section.
    EXPECT_EQ(empty.out, lacks_all + filed("0003", "Track three", "track-three"));
    EXPECT_TRUE(read_text(dir / "0003-track-three.md").ends_with("note: ''\n---\n\n"));

    // A child of a root that lacks sections is warned about, and filed.
    auto child = task({"new", "project", "Child", "--parent", "2"});
    // The parent id `2` is padded to 0002. A parent track with missing sections gets a warning,
    // but the child is still filed.
    EXPECT_EQ(child.out,
              "⚠ parent 0002 is a track whose spec lacks: Goal, Acceptance, Out of scope, Design — this "
              "child's run will be handed that body as the spec; consider `velto task edit project 0002`\n" +
                  filed("0004", "Child", "child"));
    EXPECT_NE(read_text(dir / "0004-child.md").find("parent: '0002'\n"), std::string::npos);
}

TEST_F(TaskNew, ParentsDependenciesAndTheirRefusals) {
    // Seeds the parent chain 0003 → 0002 → 0001, which puts 0003 at depth 3, plus an unrelated
    // 0007 to depend on.
    put_task("0001-root.md", "title: Root\nbody: x\n",
             "## Goal\n## Acceptance\n## Out of scope\n## Design\n");
    put_task("0002-mid.md", "title: Mid\nparent: '0001'\n");
    put_task("0003-leaf.md", "title: Leaf\nparent: '0002'\n");
    put_task("0007-dep.md", "title: Dep\n");

    // `7` and `0007` name the same task, so it is stored once; `after` keeps first-seen order,
    // 0007 then 0003.
    auto ok =
        task({"new", "project", "Deep", "--parent", "2", "--after", "7", "--after", "0007", "--after", "3"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, filed("0008", "Deep", "deep"));
    std::string text = read_text(dir / "0008-deep.md");
    EXPECT_NE(text.find("parent: '0002'\nafter:\n- '0007'\n- '0003'\n"), std::string::npos) << text;
    // Removing the new file puts the store back to its seeded state before the snapshot the
    // refusals are compared with.
    fs::remove(dir / "0008-deep.md");

    auto before = snapshot();
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    // A child of 0003 would sit at depth 4. An id wider than four digits is reported as given,
    // unpadded.
    const std::vector<Case> cases = {
        {{"--parent", "3"}, "error: task 0003 is already at depth 3 — the hierarchy is capped\n"},
        {{"--parent", "9"}, "error: no task `0009` in project\n"},
        {{"--after", "7", "--after", "12345"}, "error: no task `12345` in project\n"},
        {{"--body-file", "/nowhere/brief.md"},
         "error: reading /nowhere/brief.md: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"new", "project", "Refused"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // The fence warnings are printed before a refusal, and nothing is filed.
    auto warned = task({"new", "project", "Refused", "--after", "99", "--body", "```d2\nx\n```\n"});
    EXPECT_EQ(warned.status, 1);
    EXPECT_EQ(warned.out,
              "⚠ a d2 fence at line 1 was not checked: no `d2` on PATH (`cargo install --path "
              "~/halvorix/d2`)\n");
    EXPECT_EQ(task({"new", "nowhere", "T"}).err, "error: no such repository `nowhere`\n");
    EXPECT_EQ(snapshot(), before);
}

// A blank title and a store with no id left are refused with a plain error, and nothing is filed.
TEST_F(TaskNew, BlankTitleAndFullStoreAreRefused) {
    struct Case {
        std::string title;
        std::string last_file;  // the store's only task file, or none
        std::string err;
    };
    // A non-breaking space counts as blank. With 9999 taken there is no next id, because ids never
    // grow past four digits.
    const std::vector<Case> cases = {
        {"", "", "error: the title is blank — a task needs one\n"},
        {" \t\u00a0 ", "", "error: the title is blank — a task needs one\n"},
        {"Too many", "9999-last.md",
         "error: filing a new task: no task id left for `project`: ids have four digits and 9999 is taken\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        if (!c.last_file.empty()) put_task(c.last_file, "title: Last\n");
        auto before = snapshot();
        auto r = task({"new", "project", c.title});
        EXPECT_EQ(r.status, 1) << c.title;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(), before) << c.title;
    }
}

TEST_F(TaskNew, BodyFromStandardInput) {
    // `--body-file -` reads the body from standard input; empty input gives an empty body rather
    // than an error.
    auto r =
        task({"new", "project", "From CI", "--body-file", "-", "--author", "ci"}, {}, "line one\nline two\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(only_file().ends_with("---\n\nline one\nline two\n"));
    auto empty = task({"new", "project", "Empty", "--body-file", "-"}, {}, "");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(read_text(dir / "0002-empty.md").ends_with("note: ''\n---\n\n"));
}

// Under a file-size limit the write that crosses it fails (it does not end the program): the filing
// reports the failure and leaves no torn task file behind.
TEST_F(TaskNew, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
    // The limit of 2 blocks is 2 × 512 = 1024 bytes, below the 5000-byte body alone, so writing
    // the task file must cross it.
    process::Command command =
        velto_command({"task", "new", "project", "A long brief", "--body", std::string(5000, 'x')});
    // The shell sets the limit (in 512-byte blocks) with SIGXFSZ at its default action, as a user's
    // `ulimit -f` would, and becomes velto.
    command.args.insert(command.args.begin(), {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", command.program});
    // The shell runs with `$0` set to the velto program and the original arguments after it, so
    // `exec` replaces the shell with the same velto command under the limit.
    command.program = "/bin/sh";
    auto ran = process::run(command);
    ASSERT_TRUE(ran) << ran.error().render();
    // No exit code means a signal ended velto, which is the outcome the write failure must avoid.
    ASSERT_TRUE(ran->status.code.has_value()) << "ended by signal " << ran->status.signal.value_or(0);
    EXPECT_EQ(*ran->status.code, 1);
    std::string err = text::decode_lossy(ran->err);
    EXPECT_TRUE(
        err.starts_with("error: filing task 0001: creating " + (dir / "0001-a-long-brief.md").string()))
        << err;
    EXPECT_TRUE(err.ends_with(": File too large\n")) << err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    // The failed write may leave neither the task file nor an entry named `0001-filing`.
    EXPECT_TRUE(std::find(left.begin(), left.end(), "0001-a-long-brief.md") == left.end());
    EXPECT_TRUE(std::find(left.begin(), left.end(), "0001-filing") == left.end());
}

TEST_F(TaskNew, D2FencesAreChecked) {
    // The fake's log records each call's arguments, its standard input and a `--` separator.
    add_fake("d2");
    const std::string body = "```mermaid\ngraph\n```\n\n```d2\na -> broken\n```\n\n```D2\n  b -> c\n```\n";
    auto r = task({"new", "project", "Drawn", "--body", body}, {{"FAKE_D2_LOG", d2_log.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "⚠ the d2 fence at line 5 does not parse: err: 1:1: unexpected \"broken\"\n" +
                         filed("0001", "Drawn", "drawn"));
    // Each d2 fence went to `d2 --check` on its standard input, the second after the first failed.
    EXPECT_EQ(read_text(d2_log), "--check\na -> broken\n--\n--check\n  b -> c\n--\n");

    // Only mermaid fences: d2 is not asked.
    fs::remove(d2_log);
    auto mermaid = task({"new", "project", "Mermaid only", "--body", "```mermaid\ngraph\n```\n"},
                        {{"FAKE_D2_LOG", d2_log.string()}});
    EXPECT_EQ(mermaid.out, filed("0002", "Mermaid only", "mermaid-only"));
    // No log file means d2 was never started.
    EXPECT_FALSE(fs::exists(d2_log));

    // A d2 that exits before reading a large diagram does not take velto down with it.
    std::string big = "```d2\n" + std::string(1 << 20, 'x') + "\n```\n";
    write_text(git.path("big.md"), big);
    auto big_run =
        task({"new", "project", "Big", "--body-file", git.path("big.md").string()}, {{"FAKE_D2_EARLY", "1"}});
    EXPECT_EQ(big_run.status, 0) << big_run.err;
    EXPECT_TRUE(
        big_run.out.starts_with("⚠ the d2 fence at line 1 does not parse: d2: gave up early\nfiled 0003"))
        << big_run.out.substr(0, 200);
}

TEST_F(TaskNew, IntakePreview) {
    // Declares `/docs` as content of the project repository, which the first case's preview
    // reports as a nested checkout.
    write_text(home / "operator.toml", "[repos.project]\ncontent = [\"/docs\"]\n");
    struct Case {
        std::string title;
        std::vector<std::string> options;
        std::string notice;
    };
    // The `TRUSTED` label keeps the deploy case from drawing a notice.
    const std::vector<Case> cases = {
        {"Fix typo in docs",
         {},
         "  ⚠ intake would hand this to a person (nested-content): the work is in `/docs/`, a nested "
         "checkout"},
        {"Move it",
         {"--body", "This belongs in other."},
         "  ⚠ intake would hand this to a person (foreign-repo): the work is in `other`, not `project`"},
        {"Ship",
         {"--body", "Deploy to production and restart the service."},
         "  ⚠ intake would hand this to a person (human-power): needs a deploy, service control"},
        {"Ship trusted", {"--body", "Deploy to production.", "--label", "TRUSTED"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"new", "project", c.title};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = task(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = text::split(r.out, '\n');
        // Splitting the two-line report on newlines gives three pieces, the last empty. A notice
        // appears as the third piece, and without one there are exactly three.
        ASSERT_GE(lines.size(), 3U) << r.out;
        if (c.notice.empty())
            EXPECT_EQ(lines.size(), 3U) << r.out;
        else
            EXPECT_TRUE(lines[2].starts_with(c.notice)) << lines[2];
    }
    // The preview changes nothing: the task stays the runner's.
    EXPECT_NE(read_text(dir / "0003-ship.md").find("assignee: velto\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::testing
