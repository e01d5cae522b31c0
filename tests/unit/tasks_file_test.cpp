/*
 * Tests reading and writing task files. render_task_file writes a YAML front matter between ---
 * fences in a fixed field order, quoting only where a plain scalar would read back as another
 * type, then a blank line and the body. parse_task_file turns such text back into a Task, filling
 * defaults and preferring the id in a NNNN-slug.md file name. split_front_matter and
 * deserialize_task_document are also tested on their own. The round-trip case requires that
 * rendering a parsed file gives the same bytes back, so any change to quoting in the writer must
 * still read back as the same values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/front_matter.h"
#include "tasks/task.h"
#include "tasks/task_file.h"

namespace velto::tasks {
namespace {

// Sets every field the first golden needs and leaves parent, after and labels empty, so their
// empty renderings can be checked.
Task sample_task() {
    Task task;
    task.id = "0012";
    task.title = "Fix the login crash";
    task.status = TaskStatus::Open;
    task.kind = "bug";
    task.priority = 2;
    task.effort = "medium";
    task.created = "2026-08-24T19:00:00Z";
    task.updated = "2026-08-24T19:05:00Z";
    task.body = "## Context\n\nIt crashes.";
    return task;
}

// Turns a render failure into a test failure that shows the error text. It returns an empty string
// so the caller's own checks still run and fail.
std::string render(const Task& task) {
    auto text = render_task_file(task);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().render());
    return text.value_or("");
}

TEST(TasksFile, RendersFieldsInOrderWithTheirStyles) {
    Task task = sample_task();
    // Field order is fixed. The id is single-quoted because 0012 would otherwise read as a number,
    // empty texts are written as '' and empty labels as []. Author and assignee appear as human
    // and velto although sample_task sets neither, and parent and after are absent while empty.
    EXPECT_EQ(render(task),
              "---\n"
              "id: '0012'\n"
              "title: Fix the login crash\n"
              "status: open\n"
              "kind: bug\n"
              "priority: 2\n"
              "effort: medium\n"
              "author: human\n"
              "assignee: velto\n"
              "created: 2026-08-24T19:00:00Z\n"
              "updated: 2026-08-24T19:05:00Z\n"
              "labels: []\n"
              "gate: ''\n"
              "model: ''\n"
              "attempts: 0\n"
              "run: ''\n"
              "branch: ''\n"
              "note: ''\n"
              "---\n"
              "\n"
              "## Context\n\nIt crashes.\n");

    task.parent = "0003";
    task.after = {"0003", "0004"};
    task.labels = {"retry", "runtime"};
    std::string text = render(task);
    // Once set, parent and after are written right after assignee with each id quoted, and a
    // non-empty list takes block form with one item per line.
    EXPECT_NE(text.find("assignee: velto\nparent: '0003'\nafter:\n- '0003'\n- '0004'\ncreated: "),
              std::string::npos)
        << text;
    // Non-empty labels switch from [] to block form, and plain words like retry need no quotes.
    EXPECT_NE(text.find("labels:\n- retry\n- runtime\ngate: ''\n"), std::string::npos) << text;
}

TEST(TasksFile, BodyIsTrimmedOfLineBreaksOnly) {
    Task task = sample_task();
    task.body = "\n\nDo it.\n\n";
    // Traced: the two leading and two trailing line feeds go, and one line feed is put back after
    // the text.
    EXPECT_TRUE(render(task).ends_with("note: ''\n---\n\nDo it.\n"));
    task.body = "\n\n\n";
    // A body of only line breaks, like an empty one, leaves just the blank line after the closing
    // fence.
    EXPECT_TRUE(render(task).ends_with("note: ''\n---\n\n"));
    task.body = "";
    EXPECT_TRUE(render(task).ends_with("note: ''\n---\n\n"));
    task.body = " \r\nkeep\r\n ";
    // Spaces stop the trimming: this body begins and ends with a space, so its CR LF pairs stay
    // and only the final line feed is added.
    EXPECT_TRUE(render(task).ends_with("---\n\n \r\nkeep\r\n \n"));
    // The body of a CRLF file, as read after its closing fence.
    task.body = "\r\nDo it.\r\nNow.\r\n\r\n";
    // Leading and trailing CR LF pairs are trimmed as well, while the CR LF inside the text is
    // kept.
    EXPECT_TRUE(render(task).ends_with("note: ''\n---\n\nDo it.\r\nNow.\n"));
}

// Emitting, reading back and emitting again gives the same bytes and the same values, whatever the
// value: texts that look like other YAML types, block texts, quotes, colons, non-ASCII.
TEST(TasksFile, RoundTripsAwkwardValues) {
    // The values look like numbers, booleans, nulls or YAML indicators, span several lines, are
    // non-ASCII, or carry carriage returns and the Unicode line and paragraph separators.
    const std::vector<std::string> values = {
        "0123", "123", "007", "12a", "true", "True", "FALSE", "~", "null", "NULL", "", "1e5", "-1.5", ".5",
        "+7", "0x1F", "0o17", "0b101", ".inf", "-.Inf", ".NaN", "yes", "no", "2026-08-24T19:00:00Z", "a\nb",
        "a\nb\n", "a\n\nb\n\n", "\nleading line feed", "  indented\nlines", "trailing  \nspaces",
        "héllo wörld", "Grüße an alle", "emoji 🐛 in a title", "日本語のタイトル", "it's", "\"double\"",
        "'single'", "key: value", "ends with colon:", "- dash", "#hash", "a #comment", "trailing ",
        " leading", "tab\tinside", "carriage\rreturn", "a\r\nb", "---", "...", "[flow]", "{map}", "&anchor",
        "*alias", "!tag", "%directive", "@at", "`tick", "|", ">", "? q", "back\\slash", "\x01control",
        "line\u2028separator",
        // Every line and paragraph separator, also where a block text
        // would end with it.
        "multi\nline note\u2028", "multi\nline note\u2029", "multi\nline note\u0085", "\u2028", "\u2029",
        "\u0085", "ends\u2029", "a\u2029\nb\u2028\n"};
    for (const auto& value : values) {
        Task task = sample_task();
        // An empty title is replaced, so the empty string is only checked in the other fields.
        task.title = value.empty() ? "non-empty" : value;
        task.note = value;
        task.gate = value;
        task.model = value;
        task.author = value;
        task.parent = value.empty() ? "" : value;
        task.after = {value, "0003"};
        task.labels = {value};
        // A body line of --- must not be taken as a closing fence when the file is read back.
        task.body = "Body line\n---\nnot a fence";
        std::string first = render(task);
        auto parsed = parse_task_file(first, "tasks/repo/0012-x.md");
        ASSERT_TRUE(parsed.has_value()) << "value [" << value << "]: " << parsed.error() << "\n" << first;
        EXPECT_EQ(parsed->note, value) << first;
        EXPECT_EQ(parsed->gate, value) << first;
        EXPECT_EQ(parsed->model, value) << first;
        EXPECT_EQ(parsed->author, value) << first;
        EXPECT_EQ(parsed->after, task.after) << first;
        EXPECT_EQ(parsed->labels, task.labels) << first;
        // The body read back starts with the blank line the writer puts after the fence and ends
        // with the line feed it adds.
        EXPECT_EQ(parsed->body, "\nBody line\n---\nnot a fence\n") << first;
        // Rendering the parsed task must give the first bytes again, so the writer's output is a
        // fixed point of reading then writing.
        EXPECT_EQ(render(*parsed), first) << "value [" << value << "]";
    }
}

TEST(TasksFile, QuotesTextsThatWouldReadAsOtherTypes) {
    struct Case {
        std::string value;
        std::string line;
    };
    // 12a and yes stay plain because they read back as text, so only spellings that would resolve
    // to null, a boolean or a number are quoted. Text with a line feed uses a literal block: |-
    // without a trailing line feed, | with one.
    const std::vector<Case> cases = {
        {"0123", "note: '0123'\n"},
        {"123", "note: '123'\n"},
        {"12a", "note: 12a\n"},
        {"true", "note: 'true'\n"},
        {"~", "note: '~'\n"},
        {"1e5", "note: '1e5'\n"},
        {"", "note: ''\n"},
        {"yes", "note: yes\n"},
        {"a: b", "note: 'a: b'\n"},
        {"- x", "note: '- x'\n"},
        {"Grüße", "note: Grüße\n"},
        {"-.inf", "note: '-.inf'\n"},
        {"0x1F", "note: '0x1F'\n"},
        {"a\nb", "note: |-\n  a\n  b\n"},
        {"a\nb\n", "note: |\n  a\n  b\n"},
    };
    for (const auto& c : cases) {
        Task task = sample_task();
        task.note = c.value;
        std::string text = render(task);
        EXPECT_NE(text.find(c.line), std::string::npos) << "value [" << c.value << "]\n" << text;
    }
}

TEST(TasksFile, UnwritableFrontMatterIsAnError) {
    Task task = sample_task();
    // The byte 0xff never occurs in UTF-8, so the title cannot be written and rendering returns an
    // error that names the field.
    task.title = "bad \xff byte";
    auto text = render_task_file(task);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().render().find("`title` is not valid UTF-8"), std::string::npos)
        << text.error().render();
}

TEST(TasksFile, SplitsFrontMatter) {
    struct Case {
        std::string text;
        bool found;
        std::string yaml;
        std::string body;
    };
    // When found, yaml is the text between the fences without the line feed before the closing
    // fence, so a CRLF file keeps its last \r, and the body is what follows the closing fence
    // line. A closing fence needs no line feed at the end of the text, and anything other than
    // blanks after its dashes goes to the body. Two adjacent fences do not split, but a blank line
    // between them does. Byte order marks before the opening fence are skipped, even two of them.
    // Leading spaces, a missing closing fence or a word after the opening dashes mean no front
    // matter.
    const std::vector<Case> cases = {
        {"---\nid: x\n---\nbody\n", true, "id: x", "body\n"},
        {"---\r\nid: x\r\n---\r\nbody\r\n", true, "id: x\r", "body\r\n"},
        {"---\nid: x\n---", true, "id: x", ""},
        {"---\nid: x\n----more\nbody", true, "id: x", "-more\nbody"},
        {"---\n\n---\n", true, "", ""},
        {"---\n---\n", false, "", ""},
        {"id: x\n---\n", false, "", ""},
        {" ---\nid: x\n---\n", false, "", ""},
        {"---\nid: x\n", false, "", ""},
        // A byte order mark before the opening fence, and blanks after either fence's dashes, belong to
        // the fence lines.
        {"\xEF\xBB\xBF---\nid: x\n---\nbody\n", true, "id: x", "body\n"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\nid: x\n---\nbody\n", true, "id: x", "body\n"},
        {"--- \t\nid: x\n---\nbody\n", true, "id: x", "body\n"},
        {"\xEF\xBB\xBF---  \r\nid: x\r\n--- \r\nbody\r\n", true, "id: x\r", "body\r\n"},
        {"---\nid: x\n---   \nbody\n", true, "id: x", "body\n"},
        {"---\nid: x\n--- \t", true, "id: x", ""},
        {"---\nid: x\n---  more\nbody", true, "id: x", "  more\nbody"},
        {"--- x\nid: x\n---\n", false, "", ""},
        {"\xEF\xBB\xBF \n---\nid: x\n---\n", false, "", ""},
    };
    for (const auto& c : cases) {
        auto split = split_front_matter(c.text);
        ASSERT_EQ(split.has_value(), c.found) << c.text;
        if (!split) continue;
        EXPECT_EQ(split->first, c.yaml) << c.text;
        EXPECT_EQ(split->second, c.body) << c.text;
    }
}

TEST(TasksFile, ReadsTaskFilesAndNamesTheirProblems) {
    const std::string path = "/h/tasks/r/0007-x.md";
    auto read = [&](const std::string& text, const std::string& p = "/h/tasks/r/0007-x.md") {
        return parse_task_file(text, p);
    };

    // The id in the file name wins over the one in the front matter, and each field the front
    // matter omits takes the default checked below.
    auto task = read("---\nid: '0042'\n---\n\nBody.\n");
    ASSERT_TRUE(task.has_value()) << task.error();
    EXPECT_EQ(task->id, "0007");
    EXPECT_EQ(task->title, "task 0007");
    EXPECT_EQ(task->status, TaskStatus::Open);
    EXPECT_EQ(task->kind, "chore");
    EXPECT_EQ(task->priority, 3);
    EXPECT_EQ(task->effort, "unknown");
    EXPECT_EQ(task->author, "human");
    EXPECT_EQ(task->assignee, "velto");
    EXPECT_EQ(task->body, "\nBody.\n");
    EXPECT_EQ(task->path, path);

    // A path that does not match NNNN-slug.md leaves the front matter's id in place, and CRLF line
    // ends are accepted.
    auto crlf = read("---\r\nid: x\r\ntitle: T\r\n---\r\nbody\r\n", "elsewhere/notes.md");
    ASSERT_TRUE(crlf.has_value()) << crlf.error();
    EXPECT_EQ(crlf->id, "x");
    EXPECT_EQ(crlf->title, "T");
    EXPECT_EQ(crlf->body, "body\r\n");

    // Plain 12 is read as the text "12", and ~ stays the text "~" rather than null. Empty gate and
    // labels give empty values, and an unknown key is ignored whatever it holds.
    auto plain = read("---\ntitle: 12\nnote: ~\ngate:\nlabels:\nwhatever: {a: [1, 2]}\n---\n");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->title, "12");
    EXPECT_EQ(plain->note, "~");
    EXPECT_EQ(plain->gate, "");
    EXPECT_TRUE(plain->labels.empty());

    // Three fence lines read as a task with defaults and the file name's id, while a front matter
    // holding just a blank line, below, is refused as invalid YAML.
    auto empty_doc = read("---\n---\n---\n");
    ASSERT_TRUE(empty_doc.has_value()) << empty_doc.error();
    EXPECT_EQ(empty_doc->id, "0007");

    struct Bad {
        std::string text;
        std::string path;
        std::string starts;
    };
    const std::string invalid = path + ": front matter is not valid YAML: ";
    // A word and the number 300 are both refused as priority, and a negative attempts count is
    // refused. Duplicate keys are reported by line and column within the front matter. Status must
    // match one of the lowercase names exactly. An empty path gives no file-name id, so with none
    // in the text the missing id is reported, even ahead of the unknown status closed in the last
    // case.
    const std::vector<Bad> bad = {
        {"no fence\n", path, path + ": no YAML front matter (a `---` block on line 1)"},
        {"---\n---\nbody\n", path, path + ": no YAML front matter (a `---` block on line 1)"},
        {"---\n\n---\n", path, invalid},
        {"---\npriority: high\n---\n", path, invalid + "priority: invalid value `high`"},
        {"---\npriority: 300\n---\n", path, invalid + "priority: invalid value `300`"},
        {"---\nattempts: -1\n---\n", path, invalid + "attempts: invalid value `-1`"},
        {"---\ntitle: a\ntitle: b\n---\n", path, invalid + "duplicate field `title` at line 2 column 1"},
        {"---\n- a\n---\n", path, invalid + "invalid type: sequence"},
        {"---\ntitle: [a\n---\n", path, invalid},
        {"---\ntitle: a\n---\n", "", "task: no id (name the file `NNNN-slug.md`)"},
        {"---\nstatus: Open\n---\n", path,
         path + ": status `Open` is not one of open, doing, review, done, blocked, wontfix, paused"},
        {"---\nstatus:\n---\n", path, path + ": status `` is not one of open, doing"},
        {"---\nstatus: [open]\n---\n", path, invalid + "status: invalid type: sequence"},
        {"---\nstatus: closed\n---\n", "", "task: no id (name the file `NNNN-slug.md`)"},
    };
    for (const auto& b : bad) {
        auto result = read(b.text, b.path);
        ASSERT_FALSE(result.has_value()) << b.text;
        EXPECT_TRUE(result.error().starts_with(b.starts)) << result.error();
    }
    // A problem from the YAML reader carries its position.
    auto syntax = read("---\ntitle: [a\n---\n");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_NE(syntax.error().find(" at line "), std::string::npos) << syntax.error();
}

// A front matter whose collections nest past 64 levels is refused, however it goes on: unclosed, or
// closed far later.
TEST(TasksFile, NestingDeeperThan64LevelsIsRefused) {
    struct Case {
        std::string name;
        std::string yaml;
        bool refused;
    };
    // The task's own mapping is the first level, each "[" one more (a key the task does not know takes
    // any value).
    auto nested = [](int brackets, bool closed) {
        // Builds one line whose flow sequences nest the given number of brackets inside the task's
        // mapping, optionally never closed.
        return "other: " + std::string(brackets, '[') + (closed ? std::string(brackets, ']') : "") + "\n";
    };
    auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    std::string block_mappings;
    // Seventy block mappings, each indented two spaces more than the one before.
    for (int i = 0; i < 70; ++i) block_mappings += std::string(i * 2, ' ') + "other:\n";
    // With the task's mapping as the first level, 63 brackets reach 64 levels and pass, while 64
    // reach 65 and are refused. The unclosed cases must report the depth limit rather than any
    // other error.
    const std::vector<Case> cases = {
        {"63 closed brackets", nested(63, true), false},
        {"64 closed brackets", nested(64, true), true},
        {"unclosed brackets", nested(100000, false), true},
        {"unclosed mappings", "title: " + repeated("{a: ", 30000) + "\n", true},
        {"block mappings", block_mappings, true},
    };
    for (const auto& c : cases) {
        auto read = deserialize_task_document(c.yaml);
        if (!c.refused) {
            EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().render();
            continue;
        }
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_TRUE(read.error().render().starts_with("collections nest deeper than 64 levels at line "))
            << c.name << ": " << read.error().render();
    }
    // Through parse_task_file the depth error gains the path and YAML prefixes, and its line
    // counts from the first front matter line, not from the opening fence.
    auto file = parse_task_file("---\n" + nested(200, false) + "---\n", "d/0001-deep.md");
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().starts_with(
        "d/0001-deep.md: front matter is not valid YAML: collections nest deeper than 64 levels at line 1 "))
        << file.error();
}

TEST(TasksFile, StatusTexts) {
    const std::pair<TaskStatus, std::string_view> names[] = {
        {TaskStatus::Open, "open"},     {TaskStatus::Doing, "doing"},     {TaskStatus::Review, "review"},
        {TaskStatus::Done, "done"},     {TaskStatus::Blocked, "blocked"}, {TaskStatus::Wontfix, "wontfix"},
        {TaskStatus::Paused, "paused"},
    };
    // The enum's text, its parser, its fmt formatter, and the file reader and writer must all
    // agree on each of the seven names.
    for (const auto& [status, name] : names) {
        EXPECT_EQ(to_text(status), name);
        EXPECT_EQ(parse_task_status(name), status);
        EXPECT_EQ(fmt::format("{}", status), name);
        auto read = parse_task_file(fmt::format("---\nstatus: {}\n---\n", name), "/h/tasks/r/0001-a.md");
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->status, status);
        auto text = render_task_file(*read);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find(fmt::format("\nstatus: {}\n", name)), std::string::npos) << *text;
    }
    // Parsing is exact, with no case folding and no trimming, and an unknown name gives no value.
    for (std::string_view text : {"Open", "", "open ", "closed"})
        EXPECT_FALSE(parse_task_status(text)) << text;
}

// Kinds and efforts written by hand in another letter case read as the values they spell, in both front
// matter readers (the everyday shape and a file with a comment in it); texts that spell no value stay.
TEST(TasksFile, KindsAndEffortsInAnotherCaseAreFolded) {
    struct Case {
        std::string kind, effort;
        std::string want_kind, want_effort;
    };
    // The quoted values show that surrounding blanks are trimmed before folding. A plural, a
    // misspelling, a blank inside the word or full-width letters keep the text as written.
    const std::vector<Case> cases = {
        {"Bug", "LARGE", "bug", "large"},
        {"FEATURE", "Small", "feature", "small"},
        {"'  Docs '", "' mEdIuM'", "docs", "medium"},
        {"InCiDeNt", "Unknown", "incident", "unknown"},
        {"bug", "large", "bug", "large"},
        {"Bugs", "HUGE", "Bugs", "HUGE"},
        {"'b ug'", "'larg'", "b ug", "larg"},
        {"Ｂug", "ＬARGE", "Ｂug", "ＬARGE"},  // full-width letters spell no value
    };
    for (const auto& c : cases) {
        // Each case is read twice, once with a comment line added, and both reads must fold alike.
        for (std::string_view extra : {"", "# edited by hand\n"}) {
            std::string text =
                fmt::format("---\n{}title: T\nkind: {}\neffort: {}\n---\n\nBody.\n", extra, c.kind, c.effort);
            auto read = parse_task_file(text, "/h/tasks/r/0003-t.md");
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->kind, c.want_kind) << text;
            EXPECT_EQ(read->effort, c.want_effort) << text;
        }
    }
    // A folded task is written back with the value itself.
    auto read = parse_task_file("---\nkind: Bug\neffort: LARGE\n---\n", "/h/tasks/r/0003-t.md");
    ASSERT_TRUE(read.has_value()) << read.error();
    auto text = render(*read);
    EXPECT_NE(text.find("\nkind: bug\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\neffort: large\n"), std::string::npos) << text;
}

TEST(TasksFile, IdFromFileName) {
    // A name is four digits, a hyphen and a slug of lowercase letters, digits and hyphens, ending
    // in lowercase .md. A trailing hyphen in the slug is allowed; a leading one or an empty slug
    // is not.
    EXPECT_EQ(task_id_from_file_name("0007-fix-login.md"), "0007");
    EXPECT_EQ(task_id_from_file_name("0000-0.md"), "0000");
    EXPECT_EQ(task_id_from_file_name("0007-fix-.md"), "0007");
    for (std::string name :
         {"7-fix.md", "00007-fix.md", "0007-.md", "0007-Fix.md", "0007-fix_login.md", "0007-fix.MD",
          "README.md", "0007fix.md", "0007--fix.md", "00a7-fix.md", "0007-fix"})
        EXPECT_EQ(task_id_from_file_name(name), std::nullopt) << name;
}

TEST(TasksFile, SlugsAndFileNames) {
    // Runs of anything but ASCII letters and digits become one hyphen, hyphens are trimmed from
    // both ends, and an empty result becomes task. In Grüße the bytes of ü and ß form one run,
    // giving gr-e.
    EXPECT_EQ(title_slug("Fix the login crash!"), "fix-the-login-crash");
    EXPECT_EQ(title_slug("  Grüße an alle  "), "gr-e-an-alle");
    EXPECT_EQ(title_slug("!!!"), "task");
    EXPECT_EQ(title_slug(""), "task");
    EXPECT_EQ(title_slug("--a--b--"), "a-b");
    // Slugs are cut to 48 bytes. The long title is cut exactly at 48, and 47 letters plus " b" cut
    // to a trailing hyphen that is then trimmed.
    EXPECT_EQ(title_slug(std::string(60, 'a')), std::string(48, 'a'));
    EXPECT_EQ(title_slug("Ship v2.0: faster clones, fewer retries and a much better progress bar"),
              "ship-v2-0-faster-clones-fewer-retries-and-a-much");
    EXPECT_EQ(title_slug(std::string(47, 'a') + " b"), std::string(47, 'a'));
    Task task;
    task.id = "0012";
    task.title = "Fix the login crash";
    // The file name is the id, a hyphen, the title's slug and .md.
    EXPECT_EQ(task_file_name(task), "0012-fix-the-login-crash.md");
}

TEST(TasksFile, PlainScalarResolution) {
    // Null and the booleans resolve only in all-lowercase, capitalised and all-uppercase
    // spellings. Numbers include signs, hex, octal and binary prefixes, exponents, and the
    // infinity and not-a-number words after a dot.
    for (std::string text :
         {"",      "~",     "null", "Null",  "NULL",  "true", "True", "TRUE", "false", "False",
          "FALSE", "0",     "-12",  "+3",    "0x1f",  "0o17", "0b11", "1.5",  "1.",    ".5",
          "1e5",   "-1E-5", ".inf", "-.inf", "+.INF", ".nan", ".NaN", ".NAN"})
        EXPECT_TRUE(plain_reads_as_non_text(text)) << text;
    // These stay text: yes, no and on, mixed-case words, prefixes without digits or with bad
    // digits, a lone dot, dates, underscores in numbers, and inf or nan without a dot. -.nan is
    // text although -.inf is not.
    for (std::string text : {"yes", "no", "on", "tRUE", "nULL", "0x", "0b2", "1e", ".", "1.2.3", "-.nan",
                             "12a", "1_000", "2026-08-24", "inf", "nan"})
        EXPECT_FALSE(plain_reads_as_non_text(text)) << text;
}

}  // namespace
}  // namespace velto::tasks
