/*
 * Tests edit_repo_config and remove_repo_config, which change one [repos.<name>] stanza in the
 * operator file under a temporary home, plus the TOML document round trip and the text shown for
 * configs and strings. Each case writes a fresh file through Home, runs one call, and compares the
 * whole file with an expected text. For edits, the expected text is built from kRich by replacing
 * exact substrings with with(). Tests also check the returned change lines, the error rendered on
 * refusal, and that a refused or no-op call leaves the bytes (and sometimes the modification time)
 * unchanged.
 */
#include "workspace/stanza_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "support/support.h"
#include "workspace/layout.h"
#include "workspace/starter.h"
#include "workspace/toml_document.h"

namespace velto::workspace {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Comments (own line and after values), odd spacing, a literal string, a multi-line array with comments
// inside, a bare [repos] header, a quoted stanza name, the older key `scout`, indentation, no final newline.
const std::string kRich =
    "# velto operator settings\n"
    "[daemon]\n"
    "interval_secs   =   600    # every ten minutes\n"
    "\n"
    "[models]\n"
    "default = 'sonnet'\n"
    "\n"
    "[repos]\n"
    "# the stanzas\n"
    "\n"
    "[repos.alpha]\n"
    "loop=false   # off for now\n"
    "gate = 'cargo test --workspace'\n"
    "siblings = [\n"
    "  \"~/halvorix/one\",  # first\n"
    "  \"~/halvorix/two\",\n"
    "]\n"
    "\n"
    "# the website\n"
    "[repos.\"web.site\"]\n"
    "  merge = \"manual\"\n"
    "  scout = true";

// The text with each (from, to) replaced once; a `from` that is not there fails the test.
std::string with(std::string text, const std::vector<std::pair<std::string, std::string>>& replacements) {
    // Replacements apply in order to the text as already changed, and each touches only the first
    // occurrence, so a later `from` must match the text after earlier replacements.
    for (const auto& [from, to] : replacements) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "not in the text: " << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// Every write of kRich drops this bare header but keeps the comment and blank line that followed
// it, so each expected edit result starts with this replacement.
const std::pair<std::string, std::string> kNoBareRepos{"[repos]\n", ""};

// One temporary home with the operator file written at its usual path; text() re-reads the file
// from disk, so a test sees what the edit actually wrote.
struct Home {
    TempDir dir;
    // Declared after dir so that dir is constructed first; this initializer reads dir.path().
    fs::path file = operator_path(dir.path());
    explicit Home(const std::string& text) { write_text(file, text); }
    std::string text() const { return read_text(file); }
};

RepoConfigEdit siblings(std::vector<std::string> list) {
    RepoConfigEdit edit;
    edit.siblings = std::move(list);
    return edit;
}

// One edit of kRich: the repository to edit, the edit, the change lines it must report, and the
// replacements that turn kRich into the expected file.
struct EditCase {
    std::string what;
    std::string repo;
    RepoConfigEdit edit;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> changes;  // applied to kRich
};

TEST(WorkspaceStanzaEdit, EditsChangeOnlyTheirLinesOfTheWholeFile) {
    RepoConfigEdit loop_on;
    loop_on.loop = true;
    RepoConfigEdit triage_off;
    triage_off.triage = false;
    RepoConfigEdit unset_triage;
    unset_triage.unset = {"triage"};
    RepoConfigEdit quoted_gate;
    quoted_gate.gate = "cargo test -- --skip \"slow\"";
    RepoConfigEdit model_and_unset_gate;
    model_and_unset_gate.model = "opus";
    model_and_unset_gate.unset = {"gate"};
    RepoConfigEdit set_and_unset_model;
    set_and_unset_model.model = "opus";
    set_and_unset_model.unset = {"model"};
    RepoConfigEdit gate_with_blank;
    gate_with_blank.gate = "cargo test --workspace ";
    RepoConfigEdit only_unset;
    only_unset.unset = {"gate"};
    RepoConfigEdit pr_on;
    pr_on.pr = true;
    RepoConfigEdit string_loop;
    string_loop.loop = true;

    // The exact multi-line array under [repos.alpha], inner comment included, so a case can expect
    // the whole block to become one line.
    const std::string alpha_siblings =
        "siblings = [\n  \"~/halvorix/one\",  # first\n  \"~/halvorix/two\",\n]\n";
    // Notable expectations: a siblings change is reported as a count, as in `siblings = [1]`. The
    // older key `scout` is reported and edited as `triage` while its line keeps the name `scout`.
    // A value containing double quotes is written as a literal string, though it is reported
    // escaped. Setting and unsetting `model` together reports both but leaves only the header
    // change in the file. A gate differing by one trailing blank counts as a change and is
    // rewritten as a basic string.
    std::vector<EditCase> cases{
        {"bool replaced in place, comment kept",
         "alpha",
         loop_on,
         {"loop = true"},
         {kNoBareRepos, {"loop=false", "loop = true"}}},
        {"older key scout edited in place",
         "web.site",
         triage_off,
         {"triage = false"},
         {kNoBareRepos, {"scout = true", "scout = false"}}},
        {"older key scout unset",
         "web.site",
         unset_triage,
         {"triage unset"},
         {kNoBareRepos, {"  merge = \"manual\"\n  scout = true", "  merge = \"manual\"\n"}}},
        {"new key after the last one, indented like it, final newline added",
         "web.site",
         quoted_gate,
         {"gate = \"cargo test -- --skip \\\"slow\\\"\""},
         {kNoBareRepos, {"  scout = true", "  scout = true\n  gate = 'cargo test -- --skip \"slow\"'\n"}}},
        {"multi-line array replaced on one line",
         "alpha",
         siblings({"~/x"}),
         {"siblings = [1]"},
         {kNoBareRepos, {alpha_siblings, "siblings = [\"~/x\"]\n"}}},
        {"siblings in another order",
         "alpha",
         siblings({"~/halvorix/two", "~/halvorix/one"}),
         {"siblings = [2]"},
         {kNoBareRepos, {alpha_siblings, "siblings = [\"~/halvorix/two\", \"~/halvorix/one\"]\n"}}},
        {"set one key, unset another",
         "alpha",
         model_and_unset_gate,
         {"model = \"opus\"", "gate unset"},
         {kNoBareRepos, {"gate = 'cargo test --workspace'\n", ""}, {"]\n\n#", "]\nmodel = \"opus\"\n\n#"}}},
        {"set and unset the same key",
         "alpha",
         set_and_unset_model,
         {"model = \"opus\"", "model unset"},
         {kNoBareRepos}},
        {"a trailing blank is a change",
         "alpha",
         gate_with_blank,
         {"gate = \"cargo test --workspace \""},
         {kNoBareRepos, {"'cargo test --workspace'", "\"cargo test --workspace \""}}},
        {"new stanza after the last one",
         "beta",
         loop_on,
         {"[repos.beta] created", "loop = true"},
         {kNoBareRepos, {"  scout = true", "  scout = true\n\n[repos.beta]\nloop = true\n"}}},
        {"new stanza with nothing to set",
         "beta",
         only_unset,
         {"[repos.beta] created"},
         {kNoBareRepos, {"  scout = true", "  scout = true\n\n[repos.beta]\n"}}},
        {"a dotted name is quoted in its new header",
         "my.app",
         pr_on,
         {"[repos.my.app] created", "pr = true"},
         {kNoBareRepos, {"  scout = true", "  scout = true\n\n[repos.\"my.app\"]\npr = true\n"}}},
    };
    // Each case starts from a fresh copy of kRich, so edits never build on one another.
    for (const auto& c : cases) {
        Home home(kRich);
        auto lines = edit_repo_config(home.dir.path(), c.repo, c.edit);
        ASSERT_TRUE(lines) << c.what << ": " << lines.error().render();
        EXPECT_EQ(*lines, c.lines) << c.what;
        EXPECT_EQ(home.text(), with(kRich, c.changes)) << c.what;
        // The written file must still load as an operator config, not just match the expected
        // text.
        EXPECT_TRUE(load_operator(home.dir.path())) << c.what;
    }
}

// Edits the stock starter file and then removes the stanza again, checking that the two calls
// restore it exactly.
TEST(WorkspaceStanzaEdit, TheStarterFileGetsItsFirstStanzaAtTheEnd) {
    std::string starter(starter_operator_text());
    Home home(starter);
    RepoConfigEdit edit;
    edit.loop = true;
    edit.siblings = std::vector<std::string>{"~/halvorix/pellow"};
    auto lines = edit_repo_config(home.dir.path(), "bramlet", edit);
    ASSERT_TRUE(lines) << lines.error().render();
    EXPECT_EQ(*lines, (std::vector<std::string>{"[repos.bramlet] created", "loop = true", "siblings = [1]"}));
    // A new stanza is preceded by one blank line; if the file already ends in a blank line, no
    // extra newline is added.
    auto separator = starter.ends_with("\n\n") ? "" : "\n";
    EXPECT_EQ(home.text(),
              starter + separator + "[repos.bramlet]\nloop = true\nsiblings = [\"~/halvorix/pellow\"]\n");
    auto removed = remove_repo_config(home.dir.path(), "bramlet");
    ASSERT_TRUE(removed && *removed);
    // Removal takes out the separating blank line as well as the stanza, so the starter comes back
    // byte for byte.
    EXPECT_EQ(home.text(), starter);
}

// `loop = "true"` is a string, not the boolean true, so setting loop to true still counts as a
// change and rewrites the value.
TEST(WorkspaceStanzaEdit, AStringWhereABooleanBelongsIsReplaced) {
    Home home("[repos.a]\nloop = \"true\"\n");
    RepoConfigEdit edit;
    edit.loop = true;
    auto lines = edit_repo_config(home.dir.path(), "a", edit);
    ASSERT_TRUE(lines) << lines.error().render();
    EXPECT_EQ(*lines, std::vector<std::string>{"loop = true"});
    EXPECT_EQ(home.text(), "[repos.a]\nloop = true\n");
}

// In a file that uses CRLF, the added key, the blank separator and the new [repos.b] stanza all
// end in \r\n.
TEST(WorkspaceStanzaEdit, NewLinesFollowTheFilesLineEndings) {
    Home home("# crlf\r\n[repos.a]\r\nloop = false\r\n");
    RepoConfigEdit gate;
    gate.gate = "x";
    ASSERT_TRUE(edit_repo_config(home.dir.path(), "a", gate));
    RepoConfigEdit loop;
    loop.loop = true;
    ASSERT_TRUE(edit_repo_config(home.dir.path(), "b", loop));
    EXPECT_EQ(home.text(),
              "# crlf\r\n[repos.a]\r\nloop = false\r\ngate = \"x\"\r\n\r\n[repos.b]\r\nloop = true\r\n");
}

// Each edit asks for values the file already has: alpha's loop is false, its gate and sibling
// order match, model and remote are absent, scout is already true, and an empty sibling list
// matches web.site having none.
TEST(WorkspaceStanzaEdit, AnEditThatChangesNothingWritesNothing) {
    RepoConfigEdit loop_off;
    loop_off.loop = false;
    RepoConfigEdit same_gate;
    same_gate.gate = "cargo test --workspace";
    RepoConfigEdit unset_absent;
    unset_absent.unset = {"model", "remote"};
    RepoConfigEdit triage_on;
    triage_on.triage = true;
    std::vector<std::pair<std::string, RepoConfigEdit>> cases{
        {"alpha", loop_off},
        {"alpha", same_gate},
        {"alpha", siblings({"~/halvorix/one", "~/halvorix/two"})},
        {"alpha", unset_absent},
        {"web.site", triage_on},
        {"web.site", siblings({})},
    };
    for (const auto& [repo, edit] : cases) {
        Home home(kRich);
        // Back-date the file so that any rewrite would show in its modification time.
        auto old_time = fs::last_write_time(home.file) - std::chrono::hours(1);
        // The time is set an hour earlier, so an identical rewrite would still show as a different
        // modification time.
        fs::last_write_time(home.file, old_time);
        auto lines = edit_repo_config(home.dir.path(), repo, edit);
        ASSERT_TRUE(lines) << repo << ": " << lines.error().render();
        // The streamed front() is evaluated only when the expectation fails, that is when the
        // vector is not empty.
        EXPECT_TRUE(lines->empty()) << repo << ": " << lines->front();
        EXPECT_EQ(home.text(), kRich);
        // Equal times show that the file was never written, which the text comparison alone cannot
        // show.
        EXPECT_EQ(fs::last_write_time(home.file), old_time) << repo;
    }
}

TEST(WorkspaceStanzaEdit, RefusedEditsLeaveTheFileByteIdentical) {
    RepoConfigEdit merge_auto;
    merge_auto.merge = "Auto";
    RepoConfigEdit unknown_key;
    unknown_key.unset = {"gate_timeout_secs"};
    RepoConfigEdit bad_host;
    bad_host.host = "bitbucket";
    RepoConfigEdit loop_on;
    loop_on.loop = true;
    struct Refusal {
        std::string file;
        std::string repo;
        RepoConfigEdit edit;
        std::string message;  // {path} stands for operator.toml's path
    };
    // Prefix for edits that are applied in memory but rejected because the resulting file would
    // fail validation.
    const std::string unloadable = "this edit would leave {path} unloadable — nothing was written: ";
    // An inline table, a dotted key or an array of tables under `repos` all give the same "not a
    // table" refusal, and an inline-table stanza gives its own. The last case shows that an
    // invalid stanza elsewhere blocks an edit to a different repository.
    std::vector<Refusal> cases{
        {kRich, "alpha", merge_auto,
         unloadable + "[repos.alpha].merge must be `manual` or `auto`, not `Auto`"},
        {kRich, "alpha", unknown_key,
         "`gate_timeout_secs` is not a key of [repos.alpha] — one of: loop, triage, merge, siblings, gate, "
         "model, remote, host, pr"},
        {kRich, "alpha", bad_host,
         unloadable + "[repos.alpha].host: `bitbucket` is not a known host (github, gitlab, other)"},
        {kRich, "../x", loop_on, "`../x` is not a usable repository name"},
        {"repos = { a = { loop = true } }\n", "a", loop_on, "`repos` in {path} is not a table"},
        {"[repos]\nx = { loop = true }\n", "x", loop_on, "[repos.x] is not a table"},
        {"repos.a.loop = true\n", "a", loop_on, "`repos` in {path} is not a table"},
        {"[[repos]]\nname = \"a\"\n", "a", loop_on, "`repos` in {path} is not a table"},
        {"[repos.a]\nmerge = \"sometimes\"\n", "b", loop_on,
         unloadable + "[repos.a].merge must be `manual` or `auto`, not `sometimes`"},
    };
    for (const auto& c : cases) {
        Home home(c.file);
        auto result = edit_repo_config(home.dir.path(), c.repo, c.edit);
        ASSERT_FALSE(result) << c.repo;
        auto expected = c.message;
        // Only the first {path} is replaced; 6 is the length of "{path}".
        if (auto at = expected.find("{path}"); at != std::string::npos)
            expected.replace(at, 6, home.file.string());
        EXPECT_EQ(result.error().render(), expected);
        // A refusal, whatever its cause, leaves the file exactly as it was written.
        EXPECT_EQ(home.text(), c.file);
    }
}

// A missing file is reported with how to create one and is not created; an unparsable file is
// reported with the parser's message and left as written.
TEST(WorkspaceStanzaEdit, AMissingOrBrokenFileIsNeverCreatedOrChanged) {
    TempDir dir;
    RepoConfigEdit edit;
    edit.loop = true;
    auto path = operator_path(dir.path()).string();
    auto missing = edit_repo_config(dir.path(), "a", edit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().render(),
        "no operator config at " + path +
            " — write one with `velto daemon --init`, then configure repos here: No such file or directory");
    // The edit must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(path));

    write_text(path, "[daemon\n");
    auto broken = edit_repo_config(dir.path(), "a", edit);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().render().starts_with("parsing " + path + ": TOML parse error at line 1"))
        << broken.error().render();
    EXPECT_EQ(read_text(path), "[daemon\n");
}

TEST(WorkspaceStanzaEdit, RemovingAStanzaKeepsEveryOtherLine) {
    {
        Home home(kRich);
        // Removing alpha takes its header, every line of its multi-line array and the blank line
        // after it, but keeps the "# the website" comment that follows.
        auto removed = remove_repo_config(home.dir.path(), "alpha");
        ASSERT_TRUE(removed) << removed.error().render();
        EXPECT_TRUE(*removed);
        EXPECT_EQ(home.text(), with(kRich, {kNoBareRepos,
                                            {"[repos.alpha]\nloop=false   # off for now\n"
                                             "gate = 'cargo test --workspace'\nsiblings = [\n"
                                             "  \"~/halvorix/one\",  # first\n  \"~/halvorix/two\",\n]\n\n",
                                             ""}}));
    }
    {
        Home home(kRich);
        // web.site is the last stanza and has no final newline; the removal still leaves the
        // preceding blank line and comment.
        auto removed = remove_repo_config(home.dir.path(), "web.site");
        ASSERT_TRUE(removed && *removed);
        EXPECT_EQ(
            home.text(),
            with(kRich, {kNoBareRepos, {"[repos.\"web.site\"]\n  merge = \"manual\"\n  scout = true", ""}}));
    }
    {
        Home home(kRich);
        // A stanza that is not present gives a successful false and no write.
        auto removed = remove_repo_config(home.dir.path(), "gamma");
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed);
        EXPECT_EQ(home.text(), kRich);
    }
    {
        // Removing x would leave `y = 1` as the only key under [repos], which does not load, so
        // the removal is refused.
        Home home("[repos]\nx = { loop = true }\ny = 1\n[repos.z]\n");
        auto removed = remove_repo_config(home.dir.path(), "x");
        ASSERT_FALSE(removed);  // y is not a valid stanza, so the result would not load
        EXPECT_EQ(home.text(), "[repos]\nx = { loop = true }\ny = 1\n[repos.z]\n");
    }
    {
        // With x gone, the bare [repos] header has nothing left under it and goes too; the blank
        // line before [repos.z] is kept.
        Home home("[repos]\nx = { loop = true }\n\n[repos.z]\n");
        auto removed = remove_repo_config(home.dir.path(), "x");
        ASSERT_TRUE(removed && *removed);
        EXPECT_EQ(home.text(), "\n[repos.z]\n");
    }
    // With no operator file at all, removal reports false and does not create the file.
    TempDir none;
    auto nothing = remove_repo_config(none.path(), "alpha");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_FALSE(fs::exists(operator_path(none.path())));
}

// Parsing and rendering without edits must give back the input exactly: empty text, no final
// newline, CRLF, multi-line strings holding brackets and '#', arrays of tables, spaced dotted
// keys, dates, nested arrays with comments, quoted header keys, tabs, underscores in numbers, and
// a UTF-8 byte order mark.
TEST(WorkspaceStanzaEdit, UntouchedDocumentsRenderByteForByte) {
    std::vector<std::string> texts{
        kRich,
        "",
        "a = 1",
        "a = 1\r\n[b]\r\nc = \"x\" # y\r\n",
        "s = \"\"\"\nmulti [ line\n# not a comment\n\"\"\"\"\"\nt = '''\n'''\n",
        "[[arr]]\nname = 'a'\n\n[[arr]]\nname = 'b'\n",
        "dotted.key . x = { a = [1, 2], b = { c = \"}\" } }\n",
        "when = 1979-05-27 07:32:00Z   # a date with a space\n",
        "arr = [ # open\n  1, # one\n  [2, 3],\n] # close\n",
        "[ 'quoted' . \"key\\u00e9\" ]  # header comment\n\tindented = -1_000\n",
        "\xEF\xBB\xBF[a]\nb = 1\n",
    };
    for (const auto& text : texts) {
        auto document = toml_doc::read_document(text);
        ASSERT_TRUE(document) << text;
        EXPECT_EQ(toml_doc::render_document(*document), text);
    }
    auto document = toml_doc::read_document("[ 'quoted' . \"key\\u00e9\" ]\n");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->items[0].keys, (std::vector<std::string>{"quoted", "key\u00e9"}));
}

TEST(WorkspaceStanzaEdit, TheTableAndOneStanzaAsShown) {
    // Repo "a" has a whitespace-only gate and a model with a leading blank, to show how such
    // values are displayed.
    auto config = validate_operator(
        "[repos.website]\nmerge = \"auto\"\nsiblings = [\"~/a\", \"~/b\"]\n"
        "[repos.a]\nloop = true\ngate = \"  \"\nmodel = \" opus\"\n");
    ASSERT_TRUE(config) << config.error().render();
    // Rows are sorted by repository name, and the siblings column shows a count.
    EXPECT_EQ(repo_configs_table(*config),
              "repo     loop  triage  pr   merge    siblings\n"
              "a        on    off     off  manual   0\n"
              "website  off   off     off  auto     2\n");
    EXPECT_EQ(repo_configs_table(default_operator()),
              "no repositories configured — `velto config <repo> --loop`\n");
    // The gate of blanks is left out of the display, while the model keeps its leading blank,
    // which is why "opus" appears one column later.
    EXPECT_EQ(*repo_config_text(*config, "a"),
              "[repos.a]\n  loop         on\n  triage       off\n  pr           off\n  merge        manual\n"
              "  model         opus\n");
    EXPECT_EQ(
        *repo_config_text(*config, "website"),
        "[repos.website]\n  loop         off\n  triage       off\n  pr           off\n  merge        auto\n"
        "  siblings     ~/a, ~/b\n");
    // Asking for an unconfigured repository is an error that suggests the command to create it.
    auto missing = repo_config_text(*config, "zed");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(),
              "no [repos.zed] in operator.toml — create it with `velto config zed --loop`");
}

TEST(WorkspaceStanzaEdit, ShownStringsEscapeWhatDoesNotPrint) {
    std::vector<std::pair<std::string, std::string>> cases{
        {"", "\"\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"x\ny\rz\t", "\"x\\ny\\rz\\t\""},
        {std::string("n\0l", 3), "\"n\\0l\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"caf\u00e9 \u2192", "\"caf\u00e9 \u2192\""},
    };
    for (const auto& [input, shown] : cases) EXPECT_EQ(shown_string(input), shown);
}

}  // namespace
}  // namespace velto::workspace
