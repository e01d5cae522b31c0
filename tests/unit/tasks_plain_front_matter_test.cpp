/*
 * Checks the quick front-matter reader against the full YAML document reader. Tasks are written
 * out by the emitter, or hand-written, or edited one character at a time, and each text goes to
 * both readers. The quick reader may always decline a text. When it does take one, the YAML reader
 * must accept the same text and yield the same fields and status. `fields` flattens a task so a
 * mismatch prints field by field. `front_matter_of` turns a task into the text a task file hands
 * to the readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/front_matter.h"
#include "tasks/plain_front_matter.h"
#include "tasks/task.h"
#include "tasks/task_file.h"

namespace velto::tasks {
namespace {

// Every field of the front matter, in a form that compares and prints.
std::vector<std::string> fields(const Task& t) {
    // The "after:" and "labels:" markers keep the two lists apart, so an item read into the wrong
    // list changes the output. For example, after {"a"} with no labels gives "after:", "a",
    // "labels:", while no after with labels {"a"} gives "after:", "labels:", "a".
    std::vector<std::string> out = {t.id,
                                    t.title,
                                    std::string(to_text(t.status)),
                                    t.kind,
                                    std::to_string(t.priority),
                                    t.effort,
                                    t.author,
                                    t.assignee,
                                    t.parent,
                                    t.created,
                                    t.updated,
                                    t.gate,
                                    t.model,
                                    std::to_string(t.attempts),
                                    t.run,
                                    t.branch,
                                    t.note,
                                    "after:"};
    out.insert(out.end(), t.after.begin(), t.after.end());
    out.push_back("labels:");
    out.insert(out.end(), t.labels.begin(), t.labels.end());
    return out;
}

// The YAML between the fences, as a task file hands it to the reader.
std::string front_matter_of(const Task& task) {
    // `.value()` makes the test fail outright if the emitter refuses a task that the caller
    // expected it to write.
    std::string text = task_front_matter_yaml(task).value();
    // The emitted text plus a trailing newline is split as a whole task file would be. The first
    // part of the result is the YAML between the fences.
    auto split = split_front_matter(text + "\n");
    EXPECT_TRUE(split.has_value()) << text;
    // On a failed split, the EXPECT above has already recorded the failure. An empty string lets
    // the caller carry on.
    return split ? split->first : std::string();
}

// Whenever the quick reader takes a text, the YAML document reader reads the same task from it.
void expect_same_as_document(const std::string& yaml) {
    auto quick = read_plain_front_matter(yaml);
    // Declining is always allowed, so only texts the quick reader takes are compared.
    if (!quick) return;
    auto full = deserialize_task_document(yaml);
    // An ASSERT in a void helper returns from this helper only. The calling loop goes on to its
    // next text.
    ASSERT_TRUE(full.has_value()) << "the quick reader took a text the YAML reader refuses ("
                                  << full.error().render() << "):\n"
                                  << yaml;
    EXPECT_EQ(fields(*quick), fields(full->task)) << yaml;
    // The document result also carries its own status value, so it is compared with the quick
    // reader's status in text form.
    EXPECT_EQ(to_text(quick->status), full->status) << yaml;
}

// The title holds a colon, brackets, a hash and an apostrophe. The labels and note hold non-ASCII
// text. The common shape is therefore not made of plain words only.
Task everyday_task() {
    Task task;
    task.id = "0042";
    task.title = "Make the importer tolerate a trailing comma, in row 7: it's [sic] #1";
    task.status = TaskStatus::Doing;
    task.kind = "bug";
    task.priority = 1;
    task.effort = "medium";
    task.author = "velto";
    task.parent = "0040";
    task.after = {"0038", "0039"};
    task.created = "2026-08-24T19:00:00Z";
    task.updated = "2026-08-25T08:30:00Z";
    task.labels = {"importer", "csv", "日本語"};
    task.gate = "cargo test -p importer -- --nocapture";
    task.model = "opus";
    task.attempts = 2;
    task.run = "20260825-083000-4711";
    task.branch = "velto";
    task.note = "The fixture rows end in a comma: the parser reads an empty column. Grüße";
    return task;
}

// Here the quick reader must not decline: these three shapes are the ones it exists to read.
TEST(PlainFrontMatter, ReadsWhatTheEmitterWritesForEverydayTasks) {
    Task bare;
    bare.id = "0001";
    bare.title = "Short";
    Task quoted = everyday_task();
    quoted.title = "true";  // single-quoted by the emitter
    quoted.note = "it's '42'";
    quoted.after.clear();
    quoted.labels.clear();  // `[]`
    // `bare` keeps every field but id and title at its default. `quoted` has empty lists and a
    // note with quotes in it.
    for (const Task& task : {everyday_task(), bare, quoted}) {
        std::string yaml = front_matter_of(task);
        auto quick = read_plain_front_matter(yaml);
        // ASSERT stops the whole test at the first shape that goes to the slow reader.
        ASSERT_TRUE(quick.has_value()) << "the everyday shape went to the slow reader:\n" << yaml;
        EXPECT_EQ(fields(*quick), fields(task)) << yaml;
        expect_same_as_document(yaml);
    }
}

TEST(PlainFrontMatter, AgreesWithTheDocumentReaderOnOddValues) {
    const std::vector<std::string> values = {"0123",
                                             "123",
                                             "",
                                             "~",
                                             "null",
                                             "true",
                                             "1e5",
                                             "-1.5",
                                             ".inf",
                                             "a\nb",
                                             "a\nb\n",
                                             "  indented\nlines",
                                             "trailing ",
                                             " leading",
                                             "tab\tinside",
                                             "carriage\rreturn",
                                             "it's",
                                             "'single'",
                                             "\"double\"",
                                             "key: value",
                                             "ends with colon:",
                                             "url: http://x",
                                             "a:b",
                                             "- dash",
                                             "#hash",
                                             "a #comment",
                                             "a# not",
                                             "---",
                                             "...",
                                             "[flow]",
                                             "{map}",
                                             "a, b",
                                             "&anchor",
                                             "*alias",
                                             "!tag",
                                             "%directive",
                                             "@at",
                                             "`tick",
                                             "|",
                                             ">",
                                             "? q",
                                             "?q",
                                             "back\\slash",
                                             "\x01control",
                                             "\x7f",
                                             "line\u2028separator",
                                             "next\u0085line",
                                             "bom\ufeff",
                                             "c1\u0090",
                                             "nbsp\u00a0",
                                             "héllo wörld",
                                             "emoji 🐛"};
    for (const auto& value : values) {
        Task task = everyday_task();
        // The title cannot be empty, so the empty value is replaced there but still goes into
        // every other field.
        task.title = value.empty() ? "non-empty" : value;
        task.note = value;
        task.gate = value;
        // A second dependency after the odd one means a value that spills into the next item
        // changes the list.
        task.after = {value, "0003"};
        task.labels = {value};
        auto yaml = task_front_matter_yaml(task);
        if (!yaml) continue;  // the emitter refuses it; nothing to read back
        std::string front = front_matter_of(task);
        SCOPED_TRACE("value [" + value + "]");
        expect_same_as_document(front);
        // Whichever reader takes it, the task reads back as written.
        auto read = deserialize_task(front);
        ASSERT_TRUE(read.has_value()) << read.error().render();
        // The note is compared with the raw value, not the title, because the title may have been
        // substituted.
        EXPECT_EQ(read->task.note, value);
        // The round trip goes through `deserialize_task`, so it holds whichever reader ends up
        // taking the text.
        EXPECT_EQ(read->task.labels, task.labels);
    }
}

// These texts cover comments, continuation lines, quoting, duplicate and unknown keys,
// out-of-range numbers, list forms, stray whitespace and malformed bytes. No text is required to
// be taken; each quick reading must just match the document reader's.
TEST(PlainFrontMatter, DeclinesOrAgreesOnHandWrittenTexts) {
    const std::vector<std::string> texts = {
        "id: '0042'",
        "title: x\n# a comment\nstatus: open",
        "title: x # a comment",
        "title: x\n\nstatus: open",
        "title:   spaced out",
        "title: x\n  continued on the next line",
        "title: 'quoted\n  over two lines'",
        "title: \"double\\tquoted\"",
        "title: |\n  block\n",
        "title: x\ntitle: y",
        "unknown: 1\ntitle: x",
        "priority: 3",
        "status: review",
        "status: 'paused'",
        "status: Open",
        "status: closed",
        "status:",
        "priority: 007",
        "priority: 255",
        "priority: 256",
        "priority: -1",
        "priority: +1",
        "priority: 0x10",
        "priority: '3'",
        "priority:",
        "attempts: 4294967295",
        "attempts: 4294967296",
        "labels: a",
        "labels: []",
        "labels: [a, b]",
        "labels:",
        "labels:\n- a\n-  b",
        "labels:\n- a\n- - b",
        "labels:\n  - a",
        "labels:\n- a\ntitle: t",
        "labels:\n-\n- a",
        "title:\n- a",
        "title: x\n- a",
        "title: 'it''s'",
        "title: 'unclosed",
        "title: 'closed' trailing",
        "title: ''",
        "title: x:",
        "title: x\r\nstatus: open",
        "title: x\tstatus",
        "title\t: x",
        "title : x",
        "Title: x",
        "title:x",
        "---\ntitle: x",
        "%YAML 1.1\n---\ntitle: x",
        "\xef\xbb\xbftitle: x",
        "title: \xff",
        "title: \xc3",
        "title: \xed\xa0\x80",
        "note: a\u2028b",
        "",
        "\n",
    };
    // The empty text and a lone newline are included, so a reader must handle a text with no keys.
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        expect_same_as_document(text);
    }
}

TEST(PlainFrontMatter, EveryOneCharacterEditAgreesWithTheDocumentReader) {
    // Inserting or replacing one character anywhere in an everyday front matter: the quick reader either
    // declines or reads what the YAML reader reads.
    const std::string yaml = front_matter_of(everyday_task());
    const std::vector<std::string> pieces = {" ",
                                             ":",
                                             "#",
                                             "'",
                                             "''",
                                             "\"",
                                             "-",
                                             "- ",
                                             "\n",
                                             "\n ",
                                             "\t",
                                             "\r",
                                             "[",
                                             "]",
                                             "{",
                                             "&",
                                             "*",
                                             "!",
                                             "|",
                                             ">",
                                             "?",
                                             "%",
                                             "@",
                                             "`",
                                             ",",
                                             "0",
                                             "x",
                                             "\xc2\x85",
                                             "\xe2\x80\xa8",
                                             "\xc3"};
    // `at` runs up to `yaml.size()` inclusive, so insertion after the last byte is tried too. With
    // 30 pieces and an N-byte front matter, that is 30(N+1) insertions plus 30N replacements.
    for (std::size_t at = 0; at <= yaml.size(); ++at) {
        for (const auto& piece : pieces) {
            std::string inserted = yaml;
            inserted.insert(at, piece);
            expect_same_as_document(inserted);
            // Replacement needs an existing byte, so the end position gets insertions only.
            if (at < yaml.size()) {
                std::string replaced = yaml;
                replaced.replace(at, 1, piece);
                expect_same_as_document(replaced);
            }
        }
        if (::testing::Test::HasFailure()) return;  // one report is enough to show the fault
    }
}

}  // namespace
}  // namespace velto::tasks
