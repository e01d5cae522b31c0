/*
 * These tests cover the operator config reader. `validate_operator` turns TOML text into an
 * `Operator` or an error, and `load_operator` reads the file that `operator_path` names under a
 * home directory. The helpers `error_of` and `loaded` wrap `validate_operator` so that each case
 * is a single call. The cases cover defaults, older key names, sections written as arrays, stanza
 * ordering, where reader messages point in the file, the fixed order of the program's own checks,
 * effort ranking, and loading from disk. A failed load must leave the directory exactly as it
 * found it.
 */
#include "workspace/operator.h"

#include <gtest/gtest.h>

#include "support/support.h"
#include "workspace/layout.h"

namespace velto::workspace {
namespace {

using testing::TempDir;
using testing::write_text;

// Returns the fixed text "(loaded)" on success, so passing and failing inputs can both be checked
// with one `EXPECT_EQ` against a string.
std::string error_of(std::string_view text) {
    auto result = validate_operator(text);
    if (result) return "(loaded)";
    return result.error().render();
}

// `find` gives npos when there is no newline, and `substr(0, npos)` keeps everything, so a
// one-line message is its own first line.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}
// `rfind` gives npos when there is no newline, and npos + 1 wraps to 0, so the whole text comes
// back. With "a\nb", `rfind` is 1 and `substr(2)` is "b".
std::string last_line(const std::string& text) {
    return text.substr(text.rfind('\n') + 1);
}

// On failure this records the text and the rendered error but does not stop the test. It returns a
// default `Operator`, so later checks compare against defaults instead of reading from an empty
// result.
Operator loaded(std::string_view text) {
    auto result = validate_operator(text);
    EXPECT_TRUE(result) << text << "\n" << (result ? "" : result.error().render());
    return result ? *result : Operator{};
}

// Pins every default field. The optional fields `max_runs_per_day` and `triage_hour_utc` start
// unset, and the last check ties `default_proposals_section` to a value-initialised `Proposals`.
TEST(WorkspaceOperator, DefaultsMatchTheDocumentedValues) {
    Operator d = default_operator();
    EXPECT_EQ(d.daemon.interval_secs, 600u);
    EXPECT_FALSE(d.daemon.max_runs_per_day);
    EXPECT_EQ(d.daemon.turn_timeout_secs, 3600u);
    EXPECT_FALSE(d.daemon.triage_hour_utc);
    EXPECT_EQ(d.daemon.gc_days, 30);
    EXPECT_TRUE(d.remote.push);
    EXPECT_TRUE(d.remote.sync);
    EXPECT_EQ(d.models.ladder, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    EXPECT_EQ(d.models.default_model, "sonnet");
    EXPECT_EQ(d.models.triage, "haiku");
    EXPECT_EQ(d.models.plan, "fable");
    EXPECT_EQ(d.models.prompt, "");
    EXPECT_EQ(d.models.ceiling, "");
    EXPECT_EQ(d.models.patience, 2u);
    EXPECT_FALSE(d.loop.enabled);
    EXPECT_EQ(d.loop.interval_secs, 900u);
    EXPECT_EQ(d.loop.max_tasks_per_pass, 1u);
    EXPECT_EQ(d.loop.max_attempts, 3u);
    EXPECT_EQ(d.loop.retry_after_secs, 3600u);
    EXPECT_TRUE(d.loop.triage_when_idle);
    EXPECT_EQ(d.loop.parallel, 1u);
    EXPECT_DOUBLE_EQ(d.loop.cpu_high_water, 0.75);
    EXPECT_EQ(d.loop.gate_slots, 2u);
    EXPECT_EQ(d.notify.review_debt_hours, 24u);
    EXPECT_TRUE(d.proposals.auto_promote_kinds.empty());
    EXPECT_EQ(d.proposals.auto_promote_max_effort, "small");
    EXPECT_EQ(d.proposals.stale_days, 0u);
    EXPECT_EQ(d.proposals.max_open, 0u);
    EXPECT_TRUE(d.repos.empty());
    // These five sections hold values only when the file names them.
    EXPECT_FALSE(d.sensor || d.ci || d.logs || d.api || d.plan);
    EXPECT_EQ(default_proposals_section(), Proposals{});
}

// Each input must equal `default_operator`: empty text, a comment only, empty table headers, and
// empty inline tables. A section that is present but empty therefore still takes every default
// field.
TEST(WorkspaceOperator, EmptyAndAbsentTablesReadAsTheDefaults) {
    for (std::string_view text :
         {"", "# nothing but a comment\n\n", "[daemon]\n[remote]\n[models]\n[loop]\n[notify]\n[proposals]\n",
          "daemon = {}\nloop = {}\nrepos = {}\n"}) {
        EXPECT_EQ(loaded(text), default_operator()) << text;
    }
    // An empty stanza equals `Repo{}`, whose merge mode is "manual" and whose gate timeout is
    // unset.
    Repo stanza = loaded("[repos.a]\n").repos.at("a");
    EXPECT_EQ(stanza, Repo{});
    EXPECT_EQ(stanza.merge, "manual");
    EXPECT_FALSE(stanza.gate_timeout_secs);
}

// Each older name writes into the field of its current name: `forge` into `remote`, and `scout`
// into the triage fields.
TEST(WorkspaceOperator, OlderNamesFillTheCurrentFields) {
    EXPECT_FALSE(loaded("[forge]\npush = false\n").remote.push);
    EXPECT_EQ(loaded("[daemon]\nscout_hour_utc = 3\n").daemon.triage_hour_utc, 3u);
    EXPECT_EQ(loaded("[models]\nscout = \"opus\"\n").models.triage, "opus");
    EXPECT_TRUE(loaded("[repos.a]\nscout = true\n").repos.at("a").triage);
}

// The reader checks only type and integer range, not meaning. An hour of 99, `gc_days` of -1, zero
// intervals, an integer `cpu_high_water`, duplicate content entries and a padded host string all
// load as given.
TEST(WorkspaceOperator, ValuesAreReadAsTheirTypes) {
    auto c = loaded(
        "[daemon]\nmax_runs_per_day = 5\ngc_days = -1\ninterval_secs = 0\ntriage_hour_utc = 99\n"
        "[loop]\ncpu_high_water = 1\ninterval_secs = 0\nparallel = 4\n"
        "[repos.a]\ngate_timeout_secs = 60\ncontent = [\"x\", \"x\"]\nhost = \" GitHub \"\nmerge = \"auto\"\n"
        "merge_kinds = [\"docs\"]\n");
    EXPECT_EQ(c.daemon.max_runs_per_day, 5u);
    EXPECT_EQ(c.daemon.gc_days, -1);
    EXPECT_EQ(c.daemon.interval_secs, 0u);
    EXPECT_EQ(c.daemon.triage_hour_utc, 99u);
    EXPECT_DOUBLE_EQ(c.loop.cpu_high_water, 1.0);
    EXPECT_EQ(c.loop.interval_secs, 0u);
    EXPECT_EQ(c.loop.parallel, 4u);
    EXPECT_EQ(c.repos.at("a").gate_timeout_secs, 60u);
    EXPECT_EQ(c.repos.at("a").content, (std::vector<std::string>{"x", "x"}));
    // 4294967295 is the largest u32 and loads. One more, 4294967296, is rejected in
    // `ReaderMessagesArePlacedInTheFile`.
    EXPECT_EQ(loaded("[daemon]\nmax_runs_per_day = 4294967295\n").daemon.max_runs_per_day, 4294967295u);
    // No range check applies to `cpu_high_water`, so a negative value is kept as is.
    EXPECT_DOUBLE_EQ(loaded("[loop]\ncpu_high_water = -5.0\n").loop.cpu_high_water, -5.0);
}

// Keys the program does not interpret are stored as raw values of any TOML type, including
// datetimes, nested arrays and inline tables. Clearing them and the stanzas must give the
// defaults, which shows they change no other field.
TEST(WorkspaceOperator, UninterpretedValuesAreKeptAndChangeNothingElse) {
    auto c = loaded(
        "[sensor]\nanything = [1, { a = 2 }]\n[ci]\nx = 1979-05-27T07:32:00Z\n[api]\n[logs]\n[plan]\nk = "
        "'v'\n"
        "[daemon]\nconfig_diff_hour_utc = \"soon\"\n[remote]\nurl = 5\nreport = [true]\n"
        "[repos.a]\napp = 1\nssh = 'x'\nlogs_cmd = []\nfix = {}\ndeploy = 1.5\ncheckout = true\n"
        "build_cmd = 'b'\ndeploy_cmd = 'd'\nclean = 0\nci = 'c'\nci_template = 't'\n");
    EXPECT_TRUE(c.sensor && c.ci && c.logs && c.api && c.plan);
    EXPECT_TRUE(c.daemon.config_diff_hour_utc && c.remote.url && c.remote.report);
    const Repo& a = c.repos.at("a");
    EXPECT_TRUE(a.app && a.ssh && a.logs_cmd && a.fix && a.deploy && a.checkout && a.build_cmd &&
                a.deploy_cmd && a.clean && a.ci && a.ci_template);
    // Works on a copy, because `a` refers into `c.repos` and clearing `c` itself would leave `a`
    // dangling before the merge check below.
    Operator rest = c;
    rest.sensor = rest.ci = rest.logs = rest.api = rest.plan = std::nullopt;
    rest.daemon.config_diff_hour_utc = rest.remote.url = rest.remote.report = std::nullopt;
    rest.repos.clear();
    EXPECT_EQ(rest, default_operator());
    EXPECT_EQ(a.merge, "manual");
}

// A section given as an array fills fields by position in declared order. Values past the last
// field are ignored, so [48, 1, 2] only sets `review_debt_hours`.
TEST(WorkspaceOperator, SectionsMayBeWrittenAsArrays) {
    EXPECT_EQ(loaded("notify = [48]\n").notify.review_debt_hours, 48u);
    EXPECT_EQ(loaded("notify = [48, 1, 2]\n").notify.review_debt_hours, 48u);
    // A one-element array sets just the first field, `interval_secs`; every other field keeps its
    // default.
    auto d = loaded("daemon = [300]\n").daemon;
    Daemon expected = default_daemon_section();
    expected.interval_secs = 300;
    EXPECT_EQ(d, expected);
    // Aliases take no place of their own: the fourth value is triage_hour_utc, the fifth gc_days.
    auto d2 = loaded("daemon = [1, 2, 3, 4, -5]\n").daemon;
    // The declared order is `interval_secs`, `max_runs_per_day`, `turn_timeout_secs`,
    // `triage_hour_utc`, `gc_days`, so positions 4 and 5 land on the last two.
    EXPECT_EQ(d2.triage_hour_utc, 4u);
    EXPECT_EQ(d2.gc_days, -5);
    // An empty array for a stanza gives the same result as an empty table.
    EXPECT_EQ(loaded("repos = { a = [] }\n").repos.at("a"), Repo{});
    // The stanza's positional order starts with `content`, `gate_timeout_secs`, `loop`, the same
    // order its unknown-field message lists.
    auto r = loaded("[repos]\nb = [[\"src\"], 5, true]\n").repos.at("b");
    EXPECT_EQ(r.content, std::vector<std::string>{"src"});
    EXPECT_EQ(r.gate_timeout_secs, 5u);
    EXPECT_TRUE(r.loop);
}

// Stanzas sort by byte value. Uppercase "B" (0x42) comes before "a" (0x61), so the file order b,
// a, B is held as B, a, b.
TEST(WorkspaceOperator, StanzasAreHeldInNameOrder) {
    auto c = loaded("[repos.b]\n[repos.a]\n[repos.B]\n");
    std::vector<std::string> names;
    for (const auto& [name, repo] : c.repos) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

// The top-level field list as the unknown-field message spells it, including the older name
// `forge`.
constexpr const char* top_names =
    "`daemon`, `forge`, `remote`, `models`, `loop`, `notify`, `proposals`, `repos`, `sensor`, `ci`, `logs`, "
    "`api`, "
    "`plan`";

// One reader case. The middle lines of the message, which echo the source line, are checked in
// full in `PlacedMessageShowsTheLineAndMarksTheKey`.
struct ReaderCase {
    const char* text;
    std::string first;    // first line of the placed message
    std::string message;  // its last line
};

// Columns are 1-based and point at what failed. An unknown key points at the key (column 1), a
// header at the name after "[" (column 2), and a bad value at its first character. For example, in
// `interval_secs = "5"` the quote is at column 17. Giving both an older name and its current name
// is reported as a duplicate of the current name. A section with a single field says "expected"
// rather than "expected one of".
TEST(WorkspaceOperator, ReaderMessagesArePlacedInTheFile) {
    const std::vector<ReaderCase> cases{
        {"[notify]\nfoo = 1\n", "TOML parse error at line 2, column 1",
         "unknown field `foo`, expected `review_debt_hours`"},
        {"[bogus]\n", "TOML parse error at line 1, column 2",
         std::string("unknown field `bogus`, expected one of ") + top_names},
        {"[remote]\nx = 1\n", "TOML parse error at line 2, column 1",
         "unknown field `x`, expected one of `push`, `sync`, `url`, `report`"},
        {"[daemon]\ninterval = 1\n", "TOML parse error at line 2, column 1",
         "unknown field `interval`, expected one of `interval_secs`, `max_runs_per_day`, "
         "`turn_timeout_secs`, "
         "`scout_hour_utc`, `triage_hour_utc`, `gc_days`, `config_diff_hour_utc`"},
        {"[models]\nmodel = 'x'\n", "TOML parse error at line 2, column 1",
         "unknown field `model`, expected one of `ladder`, `default`, `prompt`, `task`, `todo`, `fix`, "
         "`incident`, "
         "`scout`, `triage`, `plan`, `ceiling`, `patience`"},
        {"[loop]\nparalel = 2\n", "TOML parse error at line 2, column 1",
         "unknown field `paralel`, expected one of `enabled`, `interval_secs`, `max_tasks_per_pass`, "
         "`max_attempts`, "
         "`retry_after_secs`, `triage_when_idle`, `parallel`, `cpu_high_water`, `gate_slots`"},
        {"[proposals]\nmax = 1\n", "TOML parse error at line 2, column 1",
         "unknown field `max`, expected one of `auto_promote_kinds`, `auto_promote_max_effort`, "
         "`stale_days`, "
         "`max_open`"},
        {"[repos.a]\nlooop = true\n", "TOML parse error at line 2, column 1",
         "unknown field `looop`, expected one of `content`, `gate_timeout_secs`, `loop`, `scout`, `triage`, "
         "`merge`, "
         "`merge_kinds`, `siblings`, `gate`, `model`, `remote`, `host`, `pr`, `app`, `ssh`, `logs_cmd`, "
         "`fix`, "
         "`deploy`, `checkout`, `build_cmd`, `deploy_cmd`, `clean`, `ci`, `ci_template`"},
        {"[forge]\n[remote]\n", "TOML parse error at line 2, column 2", "duplicate field `remote`"},
        {"[remote]\npush = true\n[forge]\n", "TOML parse error at line 3, column 2",
         "duplicate field `remote`"},
        {"[daemon]\ntriage_hour_utc = 1\nscout_hour_utc = 2\n", "TOML parse error at line 3, column 1",
         "duplicate field `triage_hour_utc`"},
        {"[models]\nscout = 'a'\ntriage = 'b'\n", "TOML parse error at line 3, column 1",
         "duplicate field `triage`"},
        {"[repos.a]\ntriage = true\nscout = true\n", "TOML parse error at line 3, column 1",
         "duplicate field `triage`"},
        {"[daemon]\ninterval_secs = \"5\"\n", "TOML parse error at line 2, column 17",
         "invalid type: string \"5\", expected u64"},
        {"[daemon]\nmax_runs_per_day = -1\n", "TOML parse error at line 2, column 20",
         "invalid value: integer `-1`, expected u32"},
        {"[daemon]\ntriage_hour_utc = 4294967296\n", "TOML parse error at line 2, column 19",
         "invalid value: integer `4294967296`, expected u32"},
        {"[daemon]\ngc_days = 'x'\n", "TOML parse error at line 2, column 11",
         "invalid type: string \"x\", expected i64"},
        {"[loop]\nparallel = -1\n", "TOML parse error at line 2, column 12",
         "invalid value: integer `-1`, expected usize"},
        {"[loop]\ngate_slots = 1.5\n", "TOML parse error at line 2, column 14",
         "invalid type: floating point `1.5`, expected usize"},
        {"[loop]\ncpu_high_water = 'x'\n", "TOML parse error at line 2, column 18",
         "invalid type: string \"x\", expected f64"},
        {"[loop]\nenabled = 1\n", "TOML parse error at line 2, column 11",
         "invalid type: integer `1`, expected a boolean"},
        {"[notify]\nreview_debt_hours = -3\n", "TOML parse error at line 2, column 21",
         "invalid value: integer `-3`, expected u64"},
        {"[models]\ndefault = true\n", "TOML parse error at line 2, column 11",
         "invalid type: boolean `true`, expected a string"},
        {"[models]\nladder = \"haiku\"\n", "TOML parse error at line 2, column 10",
         "invalid type: string \"haiku\", expected a sequence"},
        {"[models]\nladder = [\"a\", 1]\n", "TOML parse error at line 2, column 16",
         "invalid type: integer `1`, expected a string"},
        {"[models]\npatience = 2.0\n", "TOML parse error at line 2, column 12",
         "invalid type: floating point `2.0`, expected u32"},
        {"daemon = 5\n", "TOML parse error at line 1, column 10",
         "invalid type: integer `5`, expected struct Daemon"},
        {"remote = 'x'\n", "TOML parse error at line 1, column 10",
         "invalid type: string \"x\", expected struct Remote"},
        {"models = true\n", "TOML parse error at line 1, column 10",
         "invalid type: boolean `true`, expected struct Models"},
        {"loop = 1\n", "TOML parse error at line 1, column 8",
         "invalid type: integer `1`, expected struct Loop"},
        {"notify = 1\n", "TOML parse error at line 1, column 10",
         "invalid type: integer `1`, expected struct Notify"},
        {"proposals = 1\n", "TOML parse error at line 1, column 13",
         "invalid type: integer `1`, expected struct Proposals"},
        {"repos = 5\n", "TOML parse error at line 1, column 9", "invalid type: integer `5`, expected a map"},
        {"[[repos]]\n", "TOML parse error at line 1, column 1", "invalid type: sequence, expected a map"},
        {"[repos]\na = 'x'\n", "TOML parse error at line 2, column 5",
         "invalid type: string \"x\", expected struct Repo"},
        {"daemon = [\"x\"]\n", "TOML parse error at line 1, column 11",
         "invalid type: string \"x\", expected u64"},
        {"[proposals]\nauto_promote_kinds = 'docs'\n", "TOML parse error at line 2, column 22",
         "invalid type: string \"docs\", expected a sequence"},
        {"[repos.a]\ngate_timeout_secs = -1\n", "TOML parse error at line 2, column 21",
         "invalid value: integer `-1`, expected u64"},
        {"[repos.a]\npr = 'yes'\n", "TOML parse error at line 2, column 6",
         "invalid type: string \"yes\", expected a boolean"},
    };
    // Each failure prints the input text and the full error, so a mismatch shows which case broke.
    for (const auto& c : cases) {
        std::string error = error_of(c.text);
        EXPECT_EQ(first_line(error), c.first) << c.text << "\n" << error;
        EXPECT_EQ(last_line(error), c.message) << c.text << "\n" << error;
    }
}

// The full placed form has five parts: a location line, an empty gutter line, the numbered source
// line, carets under exactly the key's seven characters, and the message.
TEST(WorkspaceOperator, PlacedMessageShowsTheLineAndMarksTheKey) {
    EXPECT_EQ(
        error_of("[loop]\nenabled = true\nparalel = 2\n"),
        "TOML parse error at line 3, column 1\n"
        "  |\n"
        "3 | paralel = 2\n"
        "  | ^^^^^^^\n"
        "unknown field `paralel`, expected one of `enabled`, `interval_secs`, `max_tasks_per_pass`, "
        "`max_attempts`, `retry_after_secs`, `triage_when_idle`, `parallel`, `cpu_high_water`, `gate_slots`");
}

TEST(WorkspaceOperator, ReaderProblemsAreReportedInFileOrder) {
    // The tables are stored sorted by name; the report must follow the file.
    EXPECT_EQ(first_line(error_of("[loop]\nbad = 1\n[daemon]\nbad = 2\n")),
              "TOML parse error at line 2, column 1");
    // Keys in one table are reported in file order too. `zzz` comes before `aaa` in the file, so
    // `zzz` is named. The prefix cut drops the list of expected fields.
    EXPECT_EQ(last_line(error_of("[daemon]\nzzz = 1\naaa = 2\n")).substr(0, 21), "unknown field `zzz`, ");
    EXPECT_EQ(first_line(error_of("[repos.zeta]\nx = 1\n[repos.alpha]\ny = 1\n")),
              "TOML parse error at line 2, column 1");
    // Undeclared key before the program's own checks.
    EXPECT_EQ(last_line(error_of("[repos.a]\nmerge = 'Auto'\n[extra]\n")).substr(0, 23),
              "unknown field `extra`, ");
}

// Errors from the TOML parser itself use the same placed form. Here a repeated key is a "duplicate
// key", while the reader's own clash between an older and a current name is a "duplicate field".
TEST(WorkspaceOperator, SyntaxErrorsArePlacedToo) {
    // Only the prefix is checked, so the column of this unclosed header is not pinned.
    EXPECT_EQ(first_line(error_of("[daemon\n")).substr(0, 30), "TOML parse error at line 1, co");
    EXPECT_EQ(error_of("[daemon]\ninterval_secs = 1\ninterval_secs = 2\n"),
              "TOML parse error at line 3, column 1\n"
              "  |\n"
              "3 | interval_secs = 2\n"
              "  | ^^^^^^^^^^^^^\n"
              "duplicate key `interval_secs`");
    // A table followed by an array of tables with the same name is a duplicate key.
    EXPECT_EQ(last_line(error_of("[daemon]\n[[daemon]]\n")), "duplicate key `daemon`");
    std::string table = error_of("[loop]\n[daemon]\n[loop]\n");
    EXPECT_EQ(first_line(table), "TOML parse error at line 3, column 2");
    EXPECT_EQ(last_line(table), "duplicate key `loop`");
    // A double-quoted and a single-quoted key with the same contents are the same key. The message
    // quotes the key as written on the failing line, quotes included.
    std::string quoted = error_of("[repos.a]\nloop = true\n\"lo op\" = 1\n'lo op' = 2\n");
    EXPECT_EQ(first_line(quoted), "TOML parse error at line 4, column 1");
    EXPECT_EQ(last_line(quoted), "duplicate key `'lo op'`");
    // Spaces around the dot and a trailing comment still name the same table. Column 3 is the
    // first character after "[ ", and the message keeps the spaced key text.
    std::string header = error_of("[repos.\"x y\"]\n[ repos . \"x y\" ] # again\n");
    EXPECT_EQ(first_line(header), "TOML parse error at line 2, column 3");
    EXPECT_EQ(last_line(header), "duplicate key `repos . \"x y\"`");
    // Inside an inline table the column points at the repeated key: "notify = { " is 11 characters
    // and "review_debt_hours = 1, " is 23, so it starts at 35.
    std::string inline_table = error_of("notify = { review_debt_hours = 1, review_debt_hours = 2 }\n");
    EXPECT_EQ(first_line(inline_table), "TOML parse error at line 1, column 35");
    EXPECT_EQ(last_line(inline_table), "duplicate key `review_debt_hours`");
}

// Once the text reads cleanly, the program's own checks run and only the first failure is
// reported. Proposals come first (kinds, then effort), then stanzas in name order, each checking
// its name, then merge, merge kinds, then host. Kinds and merge are matched exactly, so "Docs", "
// small" and "auto " fail. Host is trimmed and lowercased before it is checked and echoed.
// Repository names with a leading dot, a space, or 65 characters are rejected.
TEST(WorkspaceOperator, ProgramChecksComeInOrder) {
    const std::string kinds = "bug, feature, chore, refactor, docs, test, incident";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[proposals]\nauto_promote_kinds = ['docs', 'Docs']\n",
         "[proposals].auto_promote_kinds: `Docs` is not a task kind (" + kinds + ")"},
        {"[proposals]\nauto_promote_kinds = ['x', 'y']\nauto_promote_max_effort = 'huge'\n",
         "[proposals].auto_promote_kinds: `x` is not a task kind (" + kinds + ")"},
        {"[proposals]\nauto_promote_max_effort = ' small'\n",
         "[proposals].auto_promote_max_effort must be one of small, medium, large, unknown, not ` small`"},
        {"[proposals]\nauto_promote_max_effort = 'Small'\n[repos.a]\nmerge = 'x'\n",
         "[proposals].auto_promote_max_effort must be one of small, medium, large, unknown, not `Small`"},
        {"[repos.zeta]\nmerge = 'x'\n[repos.alpha]\nhost = 'nope'\n",
         "[repos.alpha].host: `nope` is not a known host (github, gitlab, other)"},
        {"[repos.\".alpha\"]\nmerge = 'x'\n", "[repos..alpha]: not a usable repository name"},
        {"[repos.\".\"]\n", "[repos..]: not a usable repository name"},
        {"[repos.\"" + std::string(65, 'a') + "\"]\n",
         "[repos." + std::string(65, 'a') + "]: not a usable repository name"},
        {"[repos.\"a b\"]\n", "[repos.a b]: not a usable repository name"},
        {"[repos.a]\nmerge = 'Auto'\nmerge_kinds = ['x']\n",
         "[repos.a].merge must be `manual` or `auto`, not `Auto`"},
        {"[repos.a]\nmerge = 'auto '\n", "[repos.a].merge must be `manual` or `auto`, not `auto `"},
        {"[repos.a]\nmerge_kinds = ['docs', 'bugs']\nhost = 'x'\n",
         "[repos.a].merge_kinds: `bugs` is not a task kind (" + kinds + ")"},
        {"[repos.a]\nhost = 'bitbucket'\n",
         "[repos.a].host: `bitbucket` is not a known host (github, gitlab, other)"},
        {"[repos.a]\nhost = ' BitBucket '\n",
         "[repos.a].host: `bitbucket` is not a known host (github, gitlab, other)"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;

    // All of these must load. "unknown" is an accepted effort and "incident" an accepted kind. The
    // host values "NONE" and all-blank pass. `model` and `gate` are not checked. A 64-character
    // stanza name is accepted, one below the rejected 65.
    for (const std::string& text : std::vector<std::string>{
             "[proposals]\nauto_promote_max_effort = 'unknown'\nauto_promote_kinds = ['incident']\n",
             "[repos.a]\nhost = ' GitHub '\n", "[repos.a]\nhost = 'NONE'\n", "[repos.a]\nhost = '  '\n",
             "[repos.a]\nhost = 'other'\n", "[repos.x]\nmodel = 'made-up'\ngate = 'x y'\n",
             "[repos.\"" + std::string(64, 'a') + "\"]\n"})
        EXPECT_EQ(error_of(text), "(loaded)") << text;
}

// `effort_rank` trims whitespace, so " medium\t" ranks 1, but it is case-sensitive. Any text other
// than small, medium or large, including "Medium" and the empty string, ranks 3, the same as
// "unknown".
TEST(WorkspaceOperator, EffortRank) {
    const std::vector<std::pair<std::string_view, int>> cases{{"small", 0}, {"medium", 1}, {" medium\t", 1},
                                                              {"large", 2}, {"Medium", 3}, {"unknown", 3},
                                                              {"", 3},      {"huge", 3}};
    for (const auto& [effort, rank] : cases) EXPECT_EQ(effort_rank(effort), rank) << effort;
}

// The fixture uses a fresh temporary directory as the home. `listing` returns the sorted file
// names so tests can prove that a load created or left nothing extra.
struct WorkspaceOperatorHome : ::testing::Test {
    TempDir dir;
    fs::path path() const { return operator_path(dir.path()); }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A missing file gives a two-entry chain: context naming the path and the init command, then the
// system's error text. The empty listing shows that loading does not create the file.
TEST_F(WorkspaceOperatorHome, MissingFileNamesTheInitCommand) {
    auto result = load_operator(dir.path());
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().chain.size(), 2u);
    EXPECT_EQ(result.error().chain[0], "no operator config at " + path().string() +
                                           " — write one with `velto daemon --init` and edit it");
    EXPECT_EQ(result.error().chain[1], "No such file or directory");
    EXPECT_TRUE(listing().empty());
}

// Bytes that are not UTF-8, even inside a comment, fail at the read step with the same context as
// a missing file, not at parsing.
TEST_F(WorkspaceOperatorHome, TextThatIsNotUtf8IsAReadFailure) {
    write_text(path(), "[daemon]\n# \xff\xfe\n");
    auto result = load_operator(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain[0], "no operator config at " + path().string() +
                                           " — write one with `velto daemon --init` and edit it");
    EXPECT_EQ(result.error().chain.size(), 2u);
}

// Every failure is wrapped in "parsing <path>". A merge error is a single entry, while a host
// error splits into the field and the reason. The last checks show a failed load leaves the file's
// bytes alone and adds no file beside it.
TEST_F(WorkspaceOperatorHome, FailuresAreWrappedAndNothingIsWritten) {
    const std::string text = "[repos.x]\nmerge = \"Auto\"\n";
    write_text(path(), text);
    auto result = load_operator(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain,
              (std::vector<std::string>{"parsing " + path().string(),
                                        "[repos.x].merge must be `manual` or `auto`, not `Auto`"}));

    write_text(path(), "[repos.x]\nhost = 'gitea'\n");
    result = load_operator(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain,
              (std::vector<std::string>{"parsing " + path().string(), "[repos.x].host",
                                        "`gitea` is not a known host (github, gitlab, other)"}));

    write_text(path(), "[daemon]\nnope = 1\n");
    result = load_operator(dir.path());
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().chain.size(), 2u);
    EXPECT_EQ(result.error().chain[0], "parsing " + path().string());
    EXPECT_EQ(first_line(result.error().chain[1]), "TOML parse error at line 2, column 1");
    EXPECT_EQ(testing::read_text(path()), "[daemon]\nnope = 1\n");
    EXPECT_EQ(listing(), std::vector<std::string>{"operator.toml"});
}

// A valid file loads, with both a section flag and a stanza flag set as written.
TEST_F(WorkspaceOperatorHome, LoadsAValidFile) {
    write_text(path(), "[loop]\nenabled = true\n[repos.web]\nloop = true\n");
    auto result = load_operator(dir.path());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(result->loop.enabled);
    EXPECT_TRUE(result->repos.at("web").loop);
}

}  // namespace
}  // namespace velto::workspace
