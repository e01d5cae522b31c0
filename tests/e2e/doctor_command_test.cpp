/*
 * Drives the doctor subcommand over repositories registered in a temporary workspace and compares
 * its report line for line. Findings appear under their repository or under the home, and a
 * closing "N thing(s) to fix" counts those that need fixing; a report with none ends without that
 * line. The fixture prepares checkouts through `add` and writes task files straight into the
 * workspace, and some tests check that doctor changes nothing on disk.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/repo_fixture.h"
#include "tasks/store.h"

namespace velto::testing {
namespace {

struct DoctorCommand : RepoCommands {
    // A checkout prepared by `velto add`: pinned, protected, no gc on receive.
    fs::path added(const std::string& name) {
        auto checkout = git.make_checkout(name);
        auto r = velto({"add", name, "--path", checkout.string()});
        // A failed add throws, so a test never goes on to check a repository that was not
        // registered.
        if (r.status != 0) throw std::runtime_error(r.err);
        return checkout;
    }

    void file_task(const std::string& repo, const std::string& id, const std::string& title,
                   const std::string& status) const {
        auto task = tasks::new_task(id, title, "");
        // The task file is written directly, not through the CLI; parse_task_status must accept
        // `status`, or .value() throws.
        task.status = tasks::parse_task_status(status).value();
        if (auto written = tasks::write_task_file(home, repo, task); !written)
            throw std::runtime_error(written.error().render());
    }
};

TEST_F(DoctorCommand, AnEmptyRegistry) {
    auto r = velto({"doctor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no repositories registered\n");
}

TEST_F(DoctorCommand, AHomeOthersCanReadIsReportedWithTheCommandThatMakesItPrivate) {
    // A home with a space in its path: the command to paste quotes it.
    auto open_home = git.path("Mes documents") / "velto";
    fs::create_directories(open_home);
    fs::permissions(open_home, static_cast<fs::perms>(0755), fs::perm_options::replace);
    auto r = run_velto({"doctor"}, {{"VELTO_HOME", open_home.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("velto: {}\n"
                          "  ⚠ other users can read this home (mode 0755) — its transcripts, run records and "
                          "operator.toml may hold secrets: `chmod 700 {}` makes it private\n"
                          "no repositories registered\n",
                          open_home.string(), text::shell_quote(open_home.string())));
    // Said, not done: velto leaves the bits of a home it did not create alone.
    struct stat st {};
    ASSERT_EQ(::stat(open_home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Pasted into a shell, the hint does what it says.
    auto hint = r.out.substr(r.out.find("`chmod") + 1);
    hint = hint.substr(0, hint.find('`'));
    process::Command shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", hint};
    auto ran = process::run(shell);
    ASSERT_TRUE(ran && ran->status.success()) << hint;
    ASSERT_EQ(::stat(open_home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Once the home is 0700 the warning is gone, and only the empty-registry line is left.
    EXPECT_EQ(run_velto({"doctor"}, {{"VELTO_HOME", open_home.string()}}).out,
              "no repositories registered\n");
}

TEST_F(DoctorCommand, WithoutGitItSaysSoOnceInsteadOfBlamingEachCheckout) {
    added("proj");
    added("web");
    // Two repositories, yet the missing git is one finding under the home and no checkout is
    // reported, so the count is 1.
    auto r = run_velto({"doctor"}, {{"PATH", fakes.dir.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("velto: {}\n"
                                 "  ⚠ git is not on PATH — no repository can be checked or run without git\n"
                                 "\n1 thing(s) to fix\n",
                                 home.string()));
}

TEST_F(DoctorCommand, AnOlderGitIsNamedWithWhatItCannotDoAndTheRepositoriesAreStillChecked) {
    auto checkout = added("proj");
    struct Case {
        std::string version;
        std::string finding;
    };
    // 2.34 is too old for a merge without a working tree but enough for runs; 2.30 is too old for
    // runs as well. Either way proj is still checked and shown ok, and the git finding is the only
    // thing to fix.
    const std::vector<Case> cases = {
        {"2.34.1",
         "git 2.34 is older than 2.38, which a merge without a working tree needs — `velto merge` and "
         "auto-merge "
         "fail where a branch needs a true merge and no worktree has its target checked out; the rest works"},
        {"2.30.2",
         "git 2.30 is older than 2.31, which a run needs — `velto add`, `adopt`, `run` and `triage`, the "
         "loop "
         "and the daemon refuse it, and a merge without a working tree needs 2.38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Replaces git in `fakes` for each case; proj was added before, with the git found then.
        fakes.add("git", older_git_script(c.version));
        auto r = velto({"doctor"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("velto: {}\n"
                                     "  ⚠ {}\n"
                                     "proj: ok  ({})\n"
                                     "\n1 thing(s) to fix\n",
                                     home.string(), c.finding, checkout.string()));
    }
}

// A repository named like a file every run's folder holds cannot run; one named like velto's other files
// there (which take dotted names) can, and is ok.
TEST_F(DoctorCommand, ARepositoryNamedLikeAFileOfEveryRunFolderIsNamed) {
    // `cancel` is added under another name and renamed by register_repos, so the checkout is
    // prepared yet its name collides with the run folder's own file; lease and base pass, leaving
    // one thing to fix.
    auto lease = added("lease");
    auto base = added("base");
    auto cancel = git.make_checkout("cancel");
    ASSERT_EQ(velto({"add", "later", "--path", cancel.string()}).status, 0);
    register_repos({{"lease", lease}, {"base", base}, {"cancel", cancel}});
    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("base: ok  ({})\n"
                          "cancel: {}\n"
                          "  ⚠ `cancel` cannot name a repository: every run's folder holds a file of its "
                          "own named `cancel`, where the run's clone of the repository would go, so every "
                          "run of it fails — `velto forget cancel`, then add the checkout under another "
                          "name\n"
                          "lease: ok  ({})\n"
                          "\n1 thing(s) to fix\n",
                          base.string(), cancel.string(), lease.string()));
}

TEST_F(DoctorCommand, ACleanRepositoryShowsItsBlockedTasksAndIntakeHoldsWithoutCountingThem) {
    auto checkout = added("proj");
    file_task("proj", "0001", "Stuck on something", "blocked");
    file_task("proj", "0002", "Restart the service on the server", "open");
    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto expected_start = fmt::format(
        "proj: ok  ({})\n"
        "  ⚠ 1 blocked task(s) (0001) — their recorded causes may be stale; reopen with `velto task close "
        "proj <id> "
        "--status open`\n"
        "  ℹ task 0002 would be handed to a person by intake (human-power): ",
        checkout.string());
    EXPECT_TRUE(r.out.starts_with(expected_start)) << r.out;
    EXPECT_EQ(r.out.find("thing(s) to fix"), std::string::npos) << r.out;
    // The blocked task and the intake hold are both shown, yet no count follows; three newlines
    // mean the report ends on the intake line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

TEST_F(DoctorCommand, AnUnpreparedCheckoutAndAPlainDirectory) {
    // bare-setup was never added, so it lacks a pinned branch, the hook and receive.autogc=false:
    // three findings. foreign was added, then its hook was replaced and made non-executable: two.
    // plain is no repository: one. Six in all, and plain's blocked task is not listed.
    auto bare = git.make_checkout("bare-setup");
    auto plain = git.path("plain");
    fs::create_directories(plain);
    auto foreign = added("foreign");
    write_text(foreign / ".git" / "hooks" / "pre-receive", "#!/bin/sh\nexit 0\n");
    fs::permissions(foreign / ".git" / "hooks" / "pre-receive",
                    fs::perms::owner_read | fs::perms::owner_write);
    register_repos({{"bare-setup", bare}, {"foreign", foreign}, {"plain", plain}});
    file_task("plain", "0001", "Blocked", "blocked");

    // Snapshots of the home and of bare-setup taken before the run must match afterwards, so
    // doctor writes nothing, not even the settings it reports missing.
    auto before = picture_of(home);
    auto checkouts_before = picture_of(bare);
    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto hook = [](const fs::path& checkout) {
        return (checkout / ".git" / "hooks" / "pre-receive").string();
    };
    EXPECT_EQ(r.out,
              fmt::format(
                  "bare-setup: {0}\n"
                  "  ⚠ velto.defaultBranch is unset — `main` was discovered, not recorded;              `git "
                  "-C {5} config --local velto.defaultBranch main` to pin it\n"
                  "  ⚠ no pre-receive hook at {1} — the default branch is UNPROTECTED\n"
                  "  ⚠ receive.autogc is not false — a run's push can start a gc inside this checkout\n"
                  "foreign: {2}\n"
                  "  ⚠ {3} was not written by velto — left alone, and the default branch is                 "
                  "     UNPROTECTED\n"
                  "  ⚠ {3} is not executable — it never runs\n"
                  "plain: {4}\n"
                  "  ⚠ {4} is not a git repository\n"
                  "\n6 thing(s) to fix\n",
                  bare.string(), hook(bare), foreign.string(), hook(foreign), plain.string(), bare.string()));
    EXPECT_EQ(changes_between(before, picture_of(home)), "");
    EXPECT_EQ(changes_between(checkouts_before, picture_of(bare)), "");
}

TEST_F(DoctorCommand, TaskFilesTheLoopCannotRead) {
    auto checkout = added("proj");
    file_task("proj", "0001", "Fine", "open");
    // A file with no front matter is one `task repair --write` can fix; a malformed front matter
    // needs a person. Both count, two in all.
    write_text(home / "tasks" / "proj" / "0002-plain.md", "no front matter here\n");
    write_text(home / "tasks" / "proj" / "0003-broken.md", "---\nid: [unclosed\n---\nbody\n");
    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = text::split(r.out, '\n');
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], fmt::format("proj: {}", checkout.string()));
    EXPECT_TRUE(lines[1].starts_with("  ⚠ 0002-plain.md: ")) << lines[1];
    EXPECT_TRUE(
        lines[1].ends_with(" — the loop cannot see this task (`velto task repair proj --write` can fix it)"))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  ⚠ 0003-broken.md: ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" — the loop cannot see this task (needs a person)")) << lines[2];
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "2 thing(s) to fix");
}

TEST_F(DoctorCommand, AHookForAnotherBranchAndALoopWithoutAGate) {
    auto checkout = added("proj");
    // Pinning trunk after add leaves a hook that protects another branch; loop = true with no gate
    // and no manifest at trunk's root gives the second finding.
    git.git(checkout, {"config", "--local", "velto.defaultBranch", "trunk"});
    write_operator("[repos.proj]\nloop = true\n");
    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        fmt::format("proj: {}\n"
                    "  ⚠ the pre-receive hook protects a different branch than `trunk` —                  "
                    "        reinstall it\n"
                    "  ⚠ no gate, and none can be inferred — no manifest at the root of `trunk`, so every "
                    "unattended run is refused: pin one with `velto config proj --gate '<command>'`\n"
                    "\n2 thing(s) to fix\n",
                    checkout.string()));
}

TEST_F(DoctorCommand, ARustProjectWithPathDependenciesCommittedTasksAndFeatureGatedTests) {
    auto checkout = git.make_checkout("app");
    // fast is on by default, while slow and extra are off. ../shared lies outside the checkout,
    // crates/local has a manifest and crates/missing has none.
    git.commit_file(checkout, "Cargo.toml",
                    "[package]\nname = \"app\"\n\n[features]\ndefault = [\"fast\"]\nfast = []\nslow = []\n"
                    "extra = []\n\n[dependencies]\nshared = { path = \"../shared\" }\n"
                    "local = { path = \"crates/local\" }\nmissing = { path = \"crates/missing\" }\n");
    git.commit_file(checkout, "crates/local/Cargo.toml", "[package]\nname = \"local\"\n");
    git.commit_file(
        checkout, "src/lib.rs",
        "#[cfg(feature = \"slow\")]\nmod slow_tests;\n#[cfg(feature = \"fast\")]\nmod fast_tests;\n"
        "#[cfg(feature = \"extra\")]\npub mod inline {\n    #[cfg(test)]\n    mod t {}\n}\n");
    git.commit_file(checkout, "src/slow_tests.rs", "#[cfg(test)]\nmod t {}\n");
    git.commit_file(checkout, "src/fast_tests.rs", "#[cfg(test)]\nmod t {}\n");
    // Two committed files under tasks/, yet the report says 1 file(s), so README.md is not counted
    // as a task.
    git.commit_file(checkout, "tasks/0001-old.md", "old\n");
    git.commit_file(checkout, "tasks/README.md", "readme\n");
    auto r0 = velto({"add", "app", "--path", checkout.string()});
    ASSERT_EQ(r0.status, 0) << r0.err;
    // The declared sibling is not the one ../shared reaches, so the hint lists both. The gate
    // enables slow and fast is on by default, so extra alone is never enabled.
    write_operator("[repos.app]\nsiblings = [\"~/halvorix/other\"]\ngate = \"cargo test --features slow\"\n");

    auto r = velto({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        fmt::format(
            "app: {0}\n"
            "  ⚠ a committed tasks/ tree (1 file(s)) but no workspace tasks — the loop reads "
            "~/.velto/tasks; run `velto task import app`\n"
            "  ⚠ path deps reach 1 sibling checkout(s) [repos.app] does not declare — a run's gate cannot "
            "resolve them: `velto config app --sibling ~/halvorix/other --sibling ~/halvorix/shared`\n"
            "  ⚠ Cargo.toml: path dep `crates/missing` resolves to {0}/crates/missing — no Cargo.toml "
            "there, so every cargo command in this repo fails at manifest load\n"
            "  ⚠ the gate never enables `extra` — the modules behind those features hold tests, and they "
            "are not compiled rather than skipped, so they report nothing at all: no count, no `filtered "
            "out`, no warning. Add them to whichever cargo command in the gate covers their crate\n"
            "\n4 thing(s) to fix\n",
            checkout.string()));

    // The same gate with every feature on, and a gate that runs no tests.
    write_operator(
        "[repos.app]\nsiblings = [\"~/halvorix/shared\"]\ngate = \"cargo build --all-features\"\n");
    // With shared declared, every feature on and a workspace task filed, three findings go away;
    // the missing crate stays, and a gate that only builds adds its own finding.
    file_task("app", "0001", "Old", "open");
    auto built = velto({"doctor"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(
        built.out,
        fmt::format(
            "app: {0}\n"
            "  ⚠ Cargo.toml: path dep `crates/missing` resolves to {0}/crates/missing — no Cargo.toml "
            "there, so every cargo command in this repo fails at manifest load\n"
            "  ⚠ the gate runs no tests (`cargo build --all-features`) — a run reports `passed` on code "
            "the project's own suite rejects\n"
            "\n2 thing(s) to fix\n",
            checkout.string()));
}

}  // namespace
}  // namespace velto::testing
