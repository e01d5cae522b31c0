// The report and housekeeping commands of the built binary over one fixture home: `runs`, `log`,
// `watch`, `transcript`, `usage`, `metrics`, `gc` and `cancel`.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "e2e/report_fixture.h"
#include "records/run_list.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// The whole of gc's output when it finds nothing to reap, strip, clear or sweep. Tests compare a
// second gc against it to show that the first pass left nothing behind for a second pass to
// report.
const std::string kGcNothing =
    "0 stale run(s) reaped, 0 finished run(s) stripped to their records (run.json, log.txt and "
    "transcript.jsonl "
    "are kept permanently)\n"
    "no merged run branches to sweep\n";

// VELTO_HOME names a directory that is never created. Every command must cope with a missing home:
// listing commands print a "nothing yet" line and exit 0, while commands that need a run or a
// repository exit 1 and write only to stderr.
TEST(ReportsEndToEnd, EmptyHome) {
    TempDir dir;
    std::map<std::string, std::optional<std::string>> env{{"VELTO_HOME", (dir / "home").string()}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A well-formed cancel id reports "no such run" rather than "not a run id", so id validation
    // and the existence check are told apart even on an empty home.
    const Case cases[] = {
        {{"runs"}, 0, "no runs yet\n", ""},
        {{"log"}, 1, "", "error: no runs yet\n"},
        {{"watch"}, 1, "", "error: no runs yet\n"},
        {{"transcript"}, 1, "", "error: no runs yet\n"},
        {{"usage"}, 0, "no usage recorded yet\n", ""},
        {{"metrics"}, 0, "no task runs recorded yet\n", ""},
        {{"gc"}, 0, kGcNothing, ""},
        {{"usage", "alpha"}, 1, "", "error: no such repository `alpha`\n"},
        {{"cancel", "0123456789abcdef"}, 1, "", "error: no such run\n"},
    };
    // Failures are tagged with args[0] only, so the two `usage` cases look alike in a failure
    // message; the expected text tells them apart.
    for (const Case& c : cases) {
        auto r = run_velto(c.args, env);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// What a start or a filing killed midway left, and nothing else, goes with one line each; what a process
// that still runs may be writing stays.
TEST(ReportsEndToEnd, GcClearsWhatAKilledStartOrFilingLeft) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path runs = home / "runs";
    const fs::path tasks = home / "tasks" / "project";
    // Temp-record names carry the writer's pid after "run.json.tmp." (the test writes
    // "run.json.tmp.<pid>.0"), and claims hold it as their content. This is how gc decides whether
    // a writer or filer is still alive.
    const std::string dead = std::to_string(dead_pid());
    // Two hours is past the one-hour quiet period named in gc's message for claims that name no
    // process.
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Runs that never wrote their first record: the writer is gone; the writer (pid 1) still runs.
    write_text(runs / "00000000000000d1" / ("run.json.tmp." + dead + ".0"), "{\"id\":\"00000000000000");
    write_text(runs / "00000000000000d2" / "run.json.tmp.1.0", "{\"id\":");
    // ... and one whose writer is gone but that holds something else too.
    write_text(runs / "00000000000000d3" / ("run.json.tmp." + dead + ".0"), "{");
    write_text(runs / "00000000000000d3" / "notes.txt", "mine\n");
    // Claims on task ids: a gone filer; a running one; one being written; one that named nobody for hours.
    write_text(tasks / "0003-filing", dead + "\n");
    write_text(tasks / "0004-filing", "1\n");
    // An empty claim that is fresh may still be in the middle of being written, so it stays. The
    // same empty claim, backdated two hours on the next line, is removed.
    write_text(tasks / "0005-filing", "");
    write_text(tasks / "0006-filing", "");
    fs::last_write_time(tasks / "0006-filing", two_hours_ago);

    // Removal lines appear between the summary line and the branch line, in the order d1, 0003,
    // 0006. They print the full paths built from `home`.
    auto r = run_velto({"gc"}, {{"VELTO_HOME", home.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "0 stale run(s) reaped, 0 finished run(s) stripped to their records (run.json, log.txt and "
        "transcript.jsonl are kept permanently)\n"
        "removed " +
            (runs / "00000000000000d1").string() +
            ": a run that never wrote its first record\n"
            "removed " +
            (tasks / "0003-filing").string() +
            ": a claim on a task id left by a filing that is over (process " + dead +
            " that filed it is gone)\n"
            "removed " +
            (tasks / "0006-filing").string() +
            ": a claim on a task id left by a filing that is over (it names no process and has not changed "
            "for an hour)\n"
            "no merged run branches to sweep\n");
    EXPECT_FALSE(fs::exists(runs / "00000000000000d1"));
    EXPECT_TRUE(fs::exists(runs / "00000000000000d2" / "run.json.tmp.1.0"));
    EXPECT_TRUE(fs::exists(runs / "00000000000000d3" / "notes.txt"));
    EXPECT_TRUE(fs::exists(runs / "00000000000000d3" / ("run.json.tmp." + dead + ".0")));
    for (const char* kept : {"0004-filing", "0005-filing"}) EXPECT_TRUE(fs::exists(tasks / kept)) << kept;
    EXPECT_FALSE(fs::exists(tasks / "0003-filing"));
    EXPECT_FALSE(fs::exists(tasks / "0006-filing"));
    // A second gc finds only kept entries, so it prints exactly the empty report.
    EXPECT_EQ(run_velto({"gc"}, {{"VELTO_HOME", home.string()}}).out, kGcNothing);
}

using ReportsFixture = ReportHome;

// Newest first by creation age: 90m, 150m, 3h30, 25h, 60h, 73h, 97h gives a1, b2, c3, d4, e5, f06,
// f07. The model column collapses repeats in turn order: c3's sonnet, sonnet, opus shows "sonnet →
// opus". b2 has no turns and shows its record's model. A name longer than the column, like
// gamma-service, is not cut; it pushes the rest of its row right.
TEST_F(ReportsFixture, RunsListsNewestFirstWithModelsAndLabels) {
    const std::string all =
        "00000000000000a1  running    alpha        it2 sonnet               #0003 Fix the parser's handling "
        "of neste…\n"
        "00000000000000b2  running    beta         it1 haiku                Tidy the changelog\n"
        "00000000000000c3  passed     alpha        it3 sonnet → opus        #0001 Make the date parser "
        "accept ISO we…\n"
        "00000000000000d4  failed     beta         it3 haiku → sonnet       Réécris la documentation du "
        "module de pa…\n"
        "00000000000000e5  exhausted  gamma-service it1 sonnet               \n"
        "0000000000000f06  exhausted  alpha        it12 sonnet → opus        #0002 Speed up the importer\n"
        "0000000000000f07  passed     alpha        it1 haiku                #0004 Add a --quiet flag\n";
    auto r = velto({"runs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, all);
    auto two = velto({"runs", "--limit", "2"});
    // --limit 2 keeps exactly the rows before c3's line.
    EXPECT_EQ(two.out, all.substr(0, all.find("00000000000000c3")));
    // A limit of zero prints the same message as a home with no runs.
    EXPECT_EQ(velto({"runs", "--limit", "0"}).out, "no runs yet\n");
}

TEST_F(ReportsFixture, LogPrintsTheChosenRunsLog) {
    // Overwrites the fixture's log with accented text and a dash, to show log prints the bytes as
    // they are.
    write_text(run(kTriage) / "log.txt", "[09:00:00] triage\n[09:00:05] café — done\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // With no id, the newest run (a1) is chosen. Ids must be 16 lowercase hex digits, so uppercase
    // and short ids are refused before any lookup. A well-formed id with no directory prints
    // nothing and still exits 0.
    const Case cases[] = {
        {{"log"}, 0, "[10:00:00] starting run 00000000000000a1\n", ""},  // the newest run
        {{"log", kTriage}, 0, "[09:00:00] triage\n[09:00:05] café — done\n", ""},
        {{"log", "1234567890abcdef"}, 0, "", ""},  // a run id without a run prints nothing
        {{"log", "00000000000000A1"}, 1, "", "error: not a run id\n"},
        {{"log", "a1"}, 1, "", "error: not a run id\n"},
        {{"watch", "00000000000000A1"}, 1, "", "error: not a run id\n"},
        // A finished run: the whole log once, then the command ends without waiting.
        {{"watch", kMulti}, 0, "[10:00:00] starting run 00000000000000c3\n", ""},
        // A well-formed id without a run counts as finished.
        {{"watch", "1234567890abcdef"}, 0, "", ""},
        // Still marked running, but its driver is gone: it will never finish on its own.
        {{"watch", kDead}, 0, "[10:00:00] starting run 00000000000000b2\n", ""},
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = velto(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        // Guards against a watch that never ends; a loaded machine can take seconds to start the program.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.args.back();
    }
}

// The expected output reflects how multi_transcript renders. Each "result" line closes a turn
// whose header shows its total_cost_usd to four decimals. User text is marked "›". Tool calls show
// as "⏺ Name" plus their input JSON. A failed tool result shows only its first line after "✗". The
// successful Read result does not appear. Result text is marked "⇒" and followed by a blank line.
const std::string kMultiRendered =
    "── turn 1 · $0.3000\n"
    "› Make the date parser accept ISO week dates.\n"
    "\n"
    "The gate is `make test`.\n"
    "I'll start with the parser.\n"
    "  ⏺ Read {\"file_path\":\"src/date.rs\"}\n"
    "  ⏺ Bash {\"command\":\"make test\",\"timeout\":600}\n"
    "    ✗ error[E0425]: cannot find value `week`\n"
    "⇒ Not done yet: the week parser does not build.\n"
    "\n"
    "── turn 2 · $0.9500\n"
    "Fixed the missing binding; the tests pass now.\n"
    "⇒ Week dates parse.\n"
    "NEXT: accept ordinal dates\n"
    "\n";

TEST_F(ReportsFixture, TranscriptByRunIdAndByCommitTrailer) {
    auto by_id = velto({"transcript", kMulti});
    EXPECT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(by_id.out, std::string("run 00000000000000c3\n\n") + kMultiRendered);

    // The newest run has no transcript.
    auto newest = velto({"transcript"});
    EXPECT_EQ(newest.status, 1);
    EXPECT_EQ(newest.out, "");
    EXPECT_EQ(newest.err,
              "error: run 00000000000000a1 has no transcript (gone, or from before transcripts)\n");

    const fs::path& repo = checkouts.at("alpha");
    // `plain` is the checkout's commit before the traced one, and it carries no Velto-Run trailer.
    std::string plain = git.rev(repo, "HEAD");
    write_text(repo / "week.rs", "fn week() {}\n");
    git.git(repo, {"add", "week.rs"});
    git.git(repo,
            {"commit", "-q", "-m", "Parse week dates\n\nVelto-Run: 00000000000000c3\nVelto-Task: 0001\n"});
    std::string traced = git.rev(repo, "HEAD");

    // Run with the checkout as the working directory, so a 10-character abbreviation of the commit
    // resolves. The trailer then leads back to run c3.
    auto by_commit = velto_in(repo, {"transcript", traced.substr(0, 10)});
    EXPECT_EQ(by_commit.status, 0) << by_commit.err;
    EXPECT_EQ(by_commit.out, std::string("run 00000000000000c3\n\n") + kMultiRendered);
    // Any revision git accepts works, and "HEAD" now names the traced commit.
    EXPECT_EQ(velto_in(repo, {"transcript", "HEAD"}).out, by_commit.out);

    auto untraced = velto_in(repo, {"transcript", plain});
    EXPECT_EQ(untraced.status, 1);
    EXPECT_EQ(untraced.err,
              fmt::format("error: commit `{}` has no Velto-Run trailer — it was not made by a run\n", plain));

    // An argument that looks like one of git's options is still only a revision.
    fs::path written = git.path("written-by-git.txt");
    // If "--output=..." reached git log as an option, git would write the file. The test checks
    // that the file never appears and that the argument comes back in the error as a revision.
    auto option = velto_in(repo, {"transcript", "--", "--output=" + written.string()});
    EXPECT_EQ(option.status, 1);
    EXPECT_TRUE(option.err.starts_with("error: `--output=")) << option.err;
    EXPECT_FALSE(fs::exists(written));

    // Outside any repository: the argument is neither; a run id whose run is gone is taken for a commit.
    TempDir elsewhere;
    // 1234567890abcdef is a well-formed id whose run does not exist, so it falls through to commit
    // lookup. Outside a repository, git log fails for both arguments.
    for (const std::string arg : {"HEAD", "1234567890abcdef"}) {
        auto outside = velto_in(elsewhere.path(), {"transcript", arg});
        EXPECT_EQ(outside.status, 1);
        EXPECT_EQ(outside.out, "");
        EXPECT_TRUE(outside.err.starts_with(
            fmt::format("error: `{}` is neither a run nor a commit here: git log failed: ", arg)))
            << outside.err;
    }
}

TEST_F(ReportsFixture, UsageAndMetrics) {
    // Only the five finished runs are in the ledger, so a1 and b2 are absent. Rows are sorted by
    // cost: 2.00, 1.25, 0.50, 0.41, 0.30. Beta's row comes from its transcript: $0.41,
    // 800+5200=6000 output tokens, and 40000 cache reads shown as 40k. Alpha is
    // 2.00+1.25+0.30=3.55, and the total is 3.55+0.41+0.50=4.46. Output tokens are
    // 30000+15000+4200+6000+2000=57200, shown as 57k.
    const std::string usage =
        "repo           task      runs    list $    out tok    cache read  models\n"
        "alpha          0002         1      2.00        30k          900k  sonnet→opus\n"
        "alpha          0001         1      1.25        15k          2.5M  sonnet→opus\n"
        "gamma-service  (triage)     1      0.50       4200           64k  sonnet\n"
        "beta           (prompt)     1      0.41       6000           40k  haiku→sonnet\n"
        "alpha          0004         1      0.30       2000           10k  haiku\n"
        "\n"
        "alpha: $3.55\n"
        "beta: $0.41\n"
        "gamma-service: $0.50\n"
        "total: $4.46 at list price (57k output tokens) — notional on Max billing; the honest proxy for "
        "subscription-window use\n";
    auto all = velto({"usage"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, usage);
    // Naming a repository limits the rows to it, and the total line is recomputed from those rows
    // alone.
    auto beta = velto({"usage", "beta"});
    EXPECT_EQ(
        beta.out,
        "repo           task      runs    list $    out tok    cache read  models\n"
        "beta           (prompt)     1      0.41       6000           40k  haiku→sonnet\n"
        "\n"
        "beta: $0.41\n"
        "total: $0.41 at list price (6000 output tokens) — notional on Max billing; the honest proxy for "
        "subscription-window use\n");

    // Three bug/small task runs, all alpha's: c3 passed, f06 exhausted, f07 passed, so success is
    // 2/3=67%. c3 and f06 escalated, so the escalation rate is also 67%, which is at least 50% and
    // earns the ⚠. Cost is 1.25+2.00+0.30=3.55. The model counts match each run's last turn: opus
    // twice, haiku once.
    const std::string metrics =
        "kind       effort   runs  success  escal.    list $  models\n"
        "bug        small       3      67%     67%      3.55  haiku×1 opus×2 ⚠\n"
        "\n"
        "⚠ bug/small escalates the ladder in at least 50% of its runs — a candidate for a higher starting "
        "rung "
        "([models] start, or the task's own effort/model).\n";
    EXPECT_EQ(velto({"metrics"}).out, metrics);
    EXPECT_EQ(velto({"metrics", "alpha"}).out, metrics);
    // Beta's only run is a prompt run, and triage and prompt runs do not count as task runs.
    EXPECT_EQ(velto({"metrics", "beta"}).out, "no task runs recorded yet\n");

    for (const char* command : {"usage", "metrics"}) {
        for (const char* name : {"nope", "ghost"}) {  // unregistered; registered without a checkout
            auto r = velto({command, name});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fmt::format("error: no such repository `{}`\n", name));
        }
    }
}

TEST_F(ReportsFixture, CancelWritesTheFlagAndNothingElse) {
    struct Case {
        std::string id;
        std::string err;
    };
    // Uppercase, a 15-character id and a path with "../" are all refused by id validation before
    // the runs directory is touched. Only the well-formed id reaches the "no such run" check.
    const Case refused[] = {
        {"00000000000000C3", "error: not a run id\n"},
        {"0000000000000c3", "error: not a run id\n"},
        {"../00000000000c3", "error: not a run id\n"},
        {"1234567890abcdef", "error: no such run\n"},
    };
    for (const Case& c : refused) {
        auto r = velto({"cancel", c.id});
        EXPECT_EQ(r.status, 1) << c.id;
        EXPECT_EQ(r.out, "") << c.id;
        EXPECT_EQ(r.err, c.err) << c.id;
    }

    // A finished run gets the flag too, and twice is fine: the flag is rewritten empty.
    write_text(run(kTriage) / "cancel", "stale text");
    for (int i = 0; i < 2; ++i) {
        auto r = velto({"cancel", kTriage});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "cancel requested — 00000000000000e5 stops after its current turn\n");
        EXPECT_EQ(read_text(run(kTriage) / "cancel"), "");
    }

    // A link in the flag's place is replaced, not followed.
    fs::path outside = git.path("precious.txt");
    write_text(outside, "keep me\n");
    // The flag's place holds a link to a file outside the run. Cancel must put a regular file
    // there and leave the target's contents alone.
    fs::create_symlink(outside, run(kLive) / "cancel");
    auto r = velto({"cancel", kLive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(outside), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(run(kLive) / "cancel"));
    EXPECT_TRUE(fs::is_regular_file(run(kLive) / "cancel"));
    // The running run's record is untouched: cancelling is only the flag.
    EXPECT_EQ(records::read_run_record(run(kLive))->status, records::RunStatus::Running);
}

// Sorted names of a directory's direct children, so comparisons do not depend on directory
// iteration order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ReportsFixture, GcReapsStripsAndSweepsOnlyWhatItMay) {
    const fs::path& repo = checkouts.at("alpha");
    // The three ornel/ branches and "velto" all point at main's commit. Only the two ornel/merged
    // branches are expected to be swept: ornel/in-worktree is checked out in a worktree,
    // ornel/unmerged carries an extra commit, and "velto" lacks the prefix.
    git.git(repo, {"branch", "ornel/merged-1"});
    git.git(repo, {"branch", "ornel/merged-2"});
    git.git(repo, {"branch", "ornel/in-worktree"});
    git.git(repo, {"branch", "velto"});
    git.git(repo, {"worktree", "add", "-q", git.path("wt").string(), "ornel/in-worktree"});
    git.git(repo, {"checkout", "-q", "-b", "ornel/unmerged"});
    git.commit_file(repo, "x.txt", "x\n", "not merged");
    git.git(repo, {"checkout", "-q", "main"});
    git.git(checkouts.at("beta"), {"branch", "ornel/done"});

    // A snapshot of the ledger, to show gc leaves it byte for byte as it was.
    const std::string alpha_ledger = read_text(home / "reports" / "alpha.jsonl");
    // --keep 2 spares the two newest runs, a1 and b2, which are both running. All five finished
    // runs are therefore stripped, and b2 is reaped because its driver is dead.
    auto r = velto({"gc", "--keep", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 stale run(s) reaped, 5 finished run(s) stripped to their records (run.json, log.txt and "
              "transcript.jsonl are kept permanently)\n"
              "alpha: deleted 2 merged run branch(es)\n"
              "beta: deleted 1 merged run branch(es)\n");

    // The dead driver's run is failed; the live one and the newest two stay whole.
    auto dead = records::read_run_record(run(kDead));
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->status, records::RunStatus::Failed);
    EXPECT_EQ(dead->detail, records::kStaleDetail);
    EXPECT_EQ(records::read_run_record(run(kLive))->status, records::RunStatus::Running);
    const std::vector<std::string> whole{"alpha", "log.txt", "run.json", "velto-deny.py"};
    EXPECT_EQ(entries(run(kLive)), whole);
    EXPECT_EQ(entries(run(kDead)), whole);
    const std::vector<std::string> stripped{"log.txt", "run.json"};
    for (const char* id : {kTriage, kEscalated, kOldest}) EXPECT_EQ(entries(run(id)), stripped) << id;
    const std::vector<std::string> with_transcript{"log.txt", "run.json", "transcript.jsonl"};
    EXPECT_EQ(entries(run(kMulti)), with_transcript);  // the cancel flag went too
    EXPECT_EQ(entries(run(kLong)), with_transcript);
    // Uppercase hex is not a run id, so this directory is left alone, even though it holds a
    // run.json.
    EXPECT_TRUE(fs::exists(home / "runs" / "ABCDEF0123456789" / "run.json"));
    EXPECT_EQ(read_text(home / "reports" / "alpha.jsonl"), alpha_ledger);  // the ledger is never touched

    std::string branches = git.git(repo, {"branch", "--format=%(refname:short)"});
    EXPECT_EQ(branches, "main\nornel/in-worktree\nornel/unmerged\nvelto\n");

    EXPECT_EQ(velto({"gc"}).out, kGcNothing);
}

// With nothing kept, six runs are stripped: the five finished ones plus b2, which was just reaped
// to failed. The live run keeps every file.
TEST_F(ReportsFixture, GcWithKeepZeroNeverTouchesARunningRun) {
    auto r = velto({"gc", "--keep", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("1 stale run(s) reaped, 6 finished run(s) stripped")) << r.out;
    EXPECT_EQ(entries(run(kLive)),
              (std::vector<std::string>{"alpha", "log.txt", "run.json", "velto-deny.py"}));
}

// Appends the text to the run's log in pieces cut inside multi-byte characters, pausing between them
// longer than watch's poll; `finish` then ends the run.
template <class Finish>
std::thread writer(fs::path log, std::string text, Finish finish) {
    // The cut offsets index into `text`. Each piece is appended separately, so watch sees partial
    // characters at the end of a read.
    return std::thread([log = std::move(log), text = std::move(text), finish] {
        const std::size_t cuts[] = {15, 18, 19, 37, 44, 60};  // inside "é", "☕" (twice), "日" and "😀"
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            // Each pause is longer than watch's poll interval, so watch prints between pieces
            // instead of reading the whole text at once.
            std::this_thread::sleep_for(450ms);
            files::append_file(log, text.substr(from, cut - from)).value();
            from = cut;
        }
        std::this_thread::sleep_for(450ms);
        // The last words come just before the run ends: watch's final read must still catch them.
        files::append_file(log, text.substr(from)).value();
        finish();
    });
}

// Its multi-byte characters sit at the offsets the writer cuts.
const std::string kGrowing = "[10:00:01] café ☕ ok\n[10:00:02] 日本 😀 and more\n[10:00:03] last words\n";

TEST_F(ReportsFixture, WatchFollowsAGrowingLogUntilTheRunEnds) {
    // Marking the record Passed is what ends the run here. The driver stays alive, so watch must
    // stop on the recorded status.
    std::thread w = writer(run(kLive) / "log.txt", kGrowing, [this] {
        auto record = records::read_run_record(run(kLive)).value();
        record.status = records::RunStatus::Passed;
        records::write_run_record(record, run(kLive)).value();
    });
    // With no id, watch follows the newest run, a1. The call blocks until watch exits, while the
    // writer thread appends.
    auto r = velto({"watch"});
    w.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[10:00:00] starting run 00000000000000a1\n" + kGrowing);
}

TEST_F(ReportsFixture, WatchEndsWhenTheDriverDies) {
    // Here the record stays Running, and only the driver's death can end watch. end() kills and
    // reaps the driver, so its pid no longer answers.
    std::thread w = writer(run(kLive) / "log.txt", kGrowing, [this] { driver.end(); });
    auto start = std::chrono::steady_clock::now();
    auto r = velto({"watch", kLive});
    w.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[10:00:00] starting run 00000000000000a1\n" + kGrowing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(records::read_run_record(run(kLive))->status, records::RunStatus::Running);  // watch only reads
}

}  // namespace
}  // namespace velto::testing
