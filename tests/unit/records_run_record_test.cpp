/*
 * Tests the run record's text forms and file handling: render_run_record and render_ledger_line
 * against stored fixtures, and write_run_record and read_run_record round trips with their error
 * chains. It also covers parse_run_record's rejections and lenient forms, status names and kept
 * unknown statuses, saturating sums, and new_run_record and process_start_time checked against the
 * running process. full_record and empty_record are the two fixture records, and with_members
 * builds minimal texts for the parser cases. GoldenFileForms compares byte for byte, so any change
 * to the written layout shows up as a mismatch with the fixtures.
 */
#include "records/run_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "records/ledger.h"
#include "records/run_list.h"
#include "support/hostile_text.h"
#include "support/support.h"

namespace velto::records {
namespace {

using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::tests_dir;
using velto::testing::write_text;

// Builds a Usage from positional values: the four counts in, out, read and created, then the
// dollar figure, in the order Usage's aggregate initialisation takes them.
Usage usage_of(std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t created, double usd) {
    return Usage{in, out, read, created, usd};
}

// Every field set, with floats of every written layout, control characters and non-ASCII text.
RunRecord full_record() {
    RunRecord r;
    r.id = "0123456789abcdef";
    r.repo = "bramlet";
    r.mode = "task";
    // A raw 0x01 and 0x7f sit among the escapes, so the fixture records exactly how the writer
    // emits control bytes.
    r.prompt = "Fix \"login\" in C:\\src/app\n\tnow\x01 \u2014 \u00e9 \u2713 \x7f";
    r.gate = "cargo test";
    r.branch = "velto";
    r.model = "opus";
    r.status = RunStatus::Passed;
    r.iteration = 3;
    r.cost_usd = 5.0;
    r.commits = 2;
    r.pushed = true;
    r.detail = "gate passed";
    r.created_at = "2026-03-04T05:06:07.250+00:00";
    r.ended_at = "2026-03-04T05:36:07+00:00";
    r.pid = 4242;
    r.pid_started = "Wed Mar  4 05:06:07 2026";
    r.remote_pushed = true;
    r.pr_url = "https://github.com/h/bramlet/pull/7";
    r.task = "0042";
    r.task_kind = "bug";
    r.task_effort = "small";
    r.escalations = 1;
    r.context_pressure_turns = 1;
    r.verdict = "needs";
    r.final_text = "Done.\r\nNEXT: more\b\f\x1f \u65e5\u672c";
    r.next_filed = {"0043", "0044"};
    r.subtasks_filed = {"0045"};
    // The read count is the uint64 maximum, so the fixture and the round trip both hold a 20-digit
    // integer.
    r.usage = usage_of(1200, 340, std::numeric_limits<std::uint64_t>::max(), 7, 12.5);
    // Turn and usage costs are chosen to need different float layouts: small decimals, a sum that
    // is not a short decimal, 1e-7, 1e15, 1e16 and 1.5e300. Turn 4 has an empty model name.
    r.turns = {
        Turn{1, "sonnet", 0.0001, true, "fail", 0, usage_of(1, 2, 3, 4, 1e-7), false},
        Turn{2, "opus", 0.1 + 0.2, false, "pass", 2, usage_of(0, 0, 0, 0, 1.5e300), true},
        Turn{3, "sonnet", 0.00001, true, "pass", 2, usage_of(0, 0, 0, 0, 1e16), false},
        Turn{4, "", 1e15, true, "pass", 2, usage_of(0, 0, 0, 0, 2.5e-7), false},
    };
    r.claude_pid = 4300;
    r.claude_pid_started = "Wed Mar  4 05:30:00 2026";
    r.pid_start_mark = "5f0c3a1e-8d2b-4c6a-9e1f-2b7d4a6c8e90/8812";
    r.claude_pid_start_mark = "5f0c3a1e-8d2b-4c6a-9e1f-2b7d4a6c8e90/9031";
    r.gate_pid = 4310;
    r.gate_pid_started = "Wed Mar  4 05:31:00 2026";
    r.gate_pid_start_mark = "5f0c3a1e-8d2b-4c6a-9e1f-2b7d4a6c8e90/15031";
    return r;
}

// Nothing optional set, no turns, and a cost that is not a number.
RunRecord empty_record() {
    RunRecord r;
    r.id = "fedcba9876543210";
    r.repo = "korvid";
    r.mode = "prompt";
    r.gate = "make check";
    r.branch = "velto";
    r.model = "haiku";
    r.status = RunStatus::Running;
    // NaN cannot be written as a JSON number. NotFiniteCostIsWrittenNullAndDoesNotReadBack shows
    // it is written as null and refused when read back.
    r.cost_usd = std::numeric_limits<double>::quiet_NaN();
    r.created_at = "2026-03-04T05:06:07+00:00";
    return r;
}

std::string fixture(const std::string& name) {
    return read_text(tests_dir() / "fixtures" / "records" / name);
}

TEST(RecordsRunRecord, GoldenFileForms) {
    EXPECT_EQ(render_run_record(full_record()), fixture("run_full.json"));
    EXPECT_EQ(render_run_record(empty_record()), fixture("run_empty.json"));
    // The ledger fixture holds one line per record, each ended by a newline, with the full record
    // first.
    EXPECT_EQ(render_ledger_line(full_record()) + "\n" + render_ledger_line(empty_record()) + "\n",
              fixture("ledger.jsonl"));
}

TEST(RecordsRunRecord, WriteAndReadBackEqual) {
    TempDir dir;
    RunRecord record = full_record();
    ASSERT_TRUE(write_run_record(record, dir.path()));
    // The file on disk equals the fixture, so write_run_record writes exactly what
    // render_run_record produces.
    EXPECT_EQ(read_text(dir / "run.json"), fixture("run_full.json"));
    auto back = read_run_record(dir.path());
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, record);

    // Rewriting replaces the file whole and leaves no temporary file behind.
    record.status = RunStatus::Failed;
    record.turns.clear();
    ASSERT_TRUE(write_run_record(record, dir.path()));
    auto again = read_run_record(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, record);
    // An emptied turns list is still written, as an empty array, rather than left out.
    EXPECT_NE(read_text(dir / "run.json").find("\"turns\": [],"), std::string::npos);
    std::vector<std::string> names;
    // Only run.json may remain. A leftover run.json.tmp from the write, which goes through a
    // temporary file and a rename, would show up here.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"run.json"});
}

TEST(RecordsRunRecord, NotFiniteCostIsWrittenNullAndDoesNotReadBack) {
    TempDir dir;
    ASSERT_TRUE(write_run_record(empty_record(), dir.path()));
    auto back = read_run_record(dir.path());
    ASSERT_FALSE(back);
    // The error names the refused field, cost_usd, so the cause of the refusal is visible.
    EXPECT_NE(back.error().render().find("cost_usd"), std::string::npos) << back.error().render();
}

TEST(RecordsRunRecord, WriteErrors) {
    TempDir dir;
    // Writing into a directory that does not exist fails at the temporary file, so the outermost
    // message names run.json.tmp inside that path.
    auto missing = write_run_record(full_record(), dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().chain.front().starts_with("writing " + (dir / "absent").string() + "/run.json.tmp"))
        << missing.error().render();

    // run.json is a directory with something in it: the rename fails and the old entry is untouched.
    write_text(dir / "run.json" / "keep", "x");
    auto blocked = write_run_record(full_record(), dir.path());
    ASSERT_FALSE(blocked);
    const std::string& outer = blocked.error().chain.front();
    EXPECT_TRUE(outer.starts_with("renaming " + dir.path().string() + "/run.json.tmp")) << outer;
    EXPECT_TRUE(outer.ends_with(" to " + (dir / "run.json").string())) << outer;
    // The rename's failure leaves the existing directory and its contents as they were.
    EXPECT_EQ(read_text(dir / "run.json" / "keep"), "x");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);  // the temporary file was removed
}

TEST(RecordsRunRecord, ReadErrors) {
    TempDir dir;
    auto missing = read_run_record(dir.path());
    ASSERT_FALSE(missing);
    // A missing file gives just the outer reading message, naming run.json in the directory.
    EXPECT_EQ(missing.error().chain.front(), "reading " + (dir / "run.json").string());

    // A byte that is not valid UTF-8 inside a string is refused on read, and its outermost message
    // is the same reading line as for a missing file.
    write_text(dir / "run.json", "{\"id\": \"\xff\"}");
    auto not_utf8 = read_run_record(dir.path());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().chain.front(), "reading " + (dir / "run.json").string());
}

// A minimal valid record with the given extra members (text placed after the required ones).
std::string with_members(const std::string& extra, bool created = true) {
    std::string text =
        R"({"id":"0123456789abcdef","repo":"r","mode":"task","prompt":"","gate":"g","branch":"velto",)"
        R"("model":"m","status":"running")";
    // created=false leaves out created_at, the required member that ParseRejects reports as
    // missing.
    if (created) text += R"(,"created_at":"2026-01-01T00:00:00+00:00")";
    // The extra members are joined with a comma, so callers pass them without one.
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

// A \u escape of a surrogate without its pair is valid JSON: the record reads with U+FFFD in its place and
// is listed like any other. (Bytes that are not UTF-8 stay an error: the program writes run.json as UTF-8.)
TEST(RecordsRunRecord, LoneSurrogateEscapesReadAsReplacementCharacters) {
    for (const velto::testing::HostileText& hostile : velto::testing::kHostileTexts) {
        // Hostile texts flagged as raw bytes are skipped. The rest are JSON escape spellings, each
        // with its expected decoded string.
        if (hostile.bytes) continue;
        SCOPED_TRACE(hostile.json);
        const std::string quoted = "\"" + hostile.json + "\"";
        TempDir runs;
        const fs::path dir = runs / "0123456789abcdef";
        fs::create_directories(dir);
        // The same escape goes into a plain string field, a string list and the model of a nested
        // turn, so every string path in the reader decodes it.
        write_text(dir / "run.json", with_members(R"("final_text":)" + quoted + R"(,"next_filed":[)" +
                                                  quoted + R"(],"turns":[{"n":1,"model":)" + quoted + "}]"));
        auto record = read_run_record(dir);
        ASSERT_TRUE(record) << record.error().render();
        EXPECT_EQ(record->final_text, hostile.decoded);
        EXPECT_EQ(record->next_filed, std::vector<std::string>{hostile.decoded});
        ASSERT_EQ(record->turns.size(), 1u);
        EXPECT_EQ(record->turns[0].model, hostile.decoded);
        // list_run_records reads the record again from the parent directory, so a lone surrogate
        // does not drop the run from the listing.
        auto listed = list_run_records(runs.path());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].final_text, hostile.decoded);
    }
}

// Sums saturate at the largest value their type holds, so a record of them always reads back.
TEST(RecordsRunRecord, SumsSaturateAndTheRecordReadsBack) {
    constexpr double kMax = std::numeric_limits<double>::max();
    EXPECT_EQ(saturating_add(1e308, 1e308), kMax);
    EXPECT_EQ(saturating_add(kMax, kMax), kMax);
    EXPECT_EQ(saturating_add(-1e308, -1e308), std::numeric_limits<double>::lowest());
    EXPECT_EQ(saturating_add(0.5, 0.25), 0.75);
    // ~0ull - 1 plus 5 would wrap to 3 in plain unsigned arithmetic, and saturation stops it at
    // ~0ull instead.
    EXPECT_EQ(saturating_add(std::uint64_t{~0ull - 1}, std::uint64_t{5}), ~0ull);
    EXPECT_EQ(saturating_add(std::uint64_t{2}, std::uint64_t{3}), 5u);

    TempDir dir;
    RunRecord record = full_record();
    // 1e308 + 1e308 is infinity in plain addition, which is not finite and would not read back.
    // Saturation keeps the cost at the largest finite double.
    record.cost_usd = saturating_add(1e308, 1e308);
    record.usage.list_usd = saturating_add(record.cost_usd, 1e308);
    ASSERT_TRUE(write_run_record(record, dir.path()));
    auto back = read_run_record(dir.path());
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(back->cost_usd, kMax);
    EXPECT_EQ(back->usage.list_usd, kMax);
}

TEST(RecordsRunRecord, ParseRejects) {
    struct Case {
        std::string text;
        std::string message;  // expected to be contained in the error
    };
    // forge_pushed is read as remote_pushed, so giving both names, or forge_pushed twice, is a
    // duplicate of remote_pushed. The array form fills fields in order, so its length errors name
    // the struct and the element count expected.
    const Case cases[] = {
        {with_members("", false), "missing field `created_at`"},
        {with_members(R"("forge_pushed":true,"remote_pushed":false)"), "duplicate field `remote_pushed`"},
        {with_members(R"("iteration":1,"iteration":2)"), "duplicate field `iteration`"},
        {with_members(R"("forge_pushed":true,"forge_pushed":true)"), "duplicate field `remote_pushed`"},
        {with_members(R"("usage":{"list_usd":1,"list_usd":2})"), "duplicate field `list_usd`"},
        {with_members(R"("turns":[{"n":1,"model":"m","n":2}])"), "duplicate field `n`"},
        {with_members(R"("turns":[[1,"m",0.0,true,"pass",0,{"output_tokens":1,"output_tokens":1}]])"),
         "duplicate field `output_tokens`"},
        {with_members(R"("iteration":-1)"), "iteration"},
        {with_members(R"("iteration":1.5)"), "iteration"},
        {with_members(R"("iteration":"1")"), "iteration"},
        {with_members(R"("pid":4294967296)"), "pid"},
        {with_members(R"("ended_at":5)"), "ended_at"},
        {with_members(R"("turns":[{"n":1}])"), "missing field `model`"},
        {with_members(R"("turns":[[1]])"), "invalid length 1, expected struct Turn with 8 elements"},
        {with_members(R"("usage":{"list_usd":"x"})"), "list_usd"},
        {with_members(R"("next_filed":[1])"), "next_filed"},
        {with_members("") + " x", ""},
        {with_members("") + " {}", ""},
        {R"(["0123456789abcdef","r","task","","g","velto","m","running",0,0.0])",
         "invalid length 13, expected struct RunRecord with 37 elements"},
        {"\"text\"", "expected struct RunRecord"},
    };
    // Messages are matched as substrings, so an empty message only requires the parse to fail.
    for (const Case& c : cases) {
        auto parsed = parse_run_record(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().render().find(c.message), std::string::npos)
            << c.text << " gave " << parsed.error().render();
    }
    // A text that is not JSON gives the reader's message, which names the line and column.
    auto broken = parse_run_record("{\n  \"id\": }");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().render().starts_with("parse error at line 2, column "))
        << broken.error().render();

    // The record's own usage in the array form.
    std::string array_usage =
        R"(["0123456789abcdef","r","task","","g","velto","m","running",0,0.0,0,false,"","2026-01-01T00:00:00+00:00",)"
        R"(null,null,null,false,null,"","","",0,0,"","",[],[],{"input_tokens":1,"input_tokens":1}])";
    // The final value is the record's usage object with a repeated key, and the rendered error is
    // exactly the duplicate message, with no outer context added.
    auto duplicated = parse_run_record(array_usage);
    ASSERT_FALSE(duplicated);
    EXPECT_EQ(duplicated.error().render(), "duplicate field `input_tokens`");
    // More values than fields.
    std::string long_array = "[";
    for (int i = 0; i < 33; ++i) long_array += std::string(i ? "," : "") + "\"x\"";
    EXPECT_FALSE(parse_run_record(long_array + "]"));
}

TEST(RecordsRunRecord, ParseLenientForms) {
    // Unknown members with nested values, null for the optional pid, the old forge_pushed name,
    // and a turn with members out of order and an unknown key are all accepted. Members that are
    // not given take their defaults.
    auto plain = parse_run_record(with_members(
        R"("forge_pushed":true,"pid":null,"extra":{"deep":[1,{"x":null}]},"turns":[{"model":"m","n":2,"junk":1}])"));
    ASSERT_TRUE(plain) << plain.error().render();
    EXPECT_TRUE(plain->remote_pushed);
    EXPECT_FALSE(plain->pid);
    EXPECT_EQ(plain->detail, "");
    EXPECT_EQ(plain->iteration, 0u);
    ASSERT_EQ(plain->turns.size(), 1u);
    EXPECT_EQ(plain->turns[0].n, 2u);
    EXPECT_EQ(plain->turns[0].gate, "");
    // An older record read under forge_pushed is written back under remote_pushed.
    std::string rewritten = render_run_record(*plain);
    // Rendering only ever uses the current name, so reading and writing a record moves it from
    // forge_pushed to remote_pushed.
    EXPECT_EQ(rewritten.find("forge_pushed"), std::string::npos);
    EXPECT_NE(rewritten.find("\"remote_pushed\": true"), std::string::npos);

    // Members that are no field may repeat, and so may anything inside a value that is skipped.
    auto repeated = parse_run_record(with_members(
        R"("extra":1,"extra":{"a":1,"a":[{"b":2,"b":3}]},"usage":{"note":{"list_usd":1,"list_usd":2},"note":0},)"
        R"("turns":[{"n":1,"model":"m","x":{"n":1,"n":2},"x":null}])"));
    ASSERT_TRUE(repeated) << repeated.error().render();
    ASSERT_EQ(repeated->turns.size(), 1u);
    EXPECT_EQ(repeated->turns[0].model, "m");
    // The usage object holds only unknown members, so it keeps every default despite the
    // duplicates nested inside them.
    EXPECT_EQ(repeated->usage, Usage{});

    // The array form: values in field order, trailing defaults filled in, nested arrays too.
    auto array = parse_run_record(
        R"(["0123456789abcdef","r","task","p","g","velto","m","passed",2,1,1,true,"d","2026-01-01T00:00:00+00:00",)"
        R"(null,7,null,false,null,"0001","bug","small",0,0,"","",[],[],[1,2],[[1,"haiku",0.5]]])");
    // The array form takes fewer values than fields. The turn gives only n, model and cost, and
    // the record ends after its turns, leaving the later fields, such as claude_pid, unset.
    ASSERT_TRUE(array) << array.error().render();
    EXPECT_EQ(array->status, RunStatus::Passed);
    // An integer written where a double is expected reads as that whole number.
    EXPECT_EQ(array->cost_usd, 1.0);  // an integer is a valid float
    EXPECT_EQ(array->pid, 7u);
    EXPECT_EQ(array->usage.input_tokens, 1u);
    EXPECT_EQ(array->usage.output_tokens, 2u);
    ASSERT_EQ(array->turns.size(), 1u);
    EXPECT_EQ(array->turns[0].model, "haiku");
    EXPECT_EQ(array->turns[0].cost_usd, 0.5);
    EXPECT_FALSE(array->claude_pid);
}

TEST(RecordsRunRecord, StatusNames) {
    const std::pair<RunStatus, std::string_view> names[] = {
        {RunStatus::Running, "running"},     {RunStatus::Passed, "passed"},
        {RunStatus::Exhausted, "exhausted"}, {RunStatus::Failed, "failed"},
        {RunStatus::Cancelled, "cancelled"}, {RunStatus::Misconfigured, "misconfigured"},
    };
    for (const auto& [status, name] : names) {
        EXPECT_EQ(to_text(status), name);
        EXPECT_EQ(parse_run_status(name), status);
    }
    // Names are case-sensitive, so a capitalised Running is not a known status.
    EXPECT_FALSE(parse_run_status("Running"));
}

TEST(RecordsRunRecord, AStatusTextThatNamesNoStatusIsKept) {
    // A capitalised name, an arbitrary word and an empty string are each kept as text rather than
    // mapped to a status or refused.
    for (std::string_view text : {"Running", "halted", ""}) {
        RecordedStatus status = recorded_status(text);
        EXPECT_FALSE(status.known) << text;
        EXPECT_EQ(to_text(status), text);
        // Unknown text never compares equal to a known status, even when it differs from the
        // status's name only in case.
        EXPECT_NE(status, RunStatus::Running) << text;
        EXPECT_EQ(fmt::format("[{}]", status), fmt::format("[{}]", text));
    }
    // A known name gives a status that compares equal to the matching enum value.
    EXPECT_EQ(recorded_status("failed"), RunStatus::Failed);
    EXPECT_NE(recorded_status("failed"), recorded_status("halted"));

    // A record holding such a text reads, and is written back exactly as it was.
    std::string text = fixture("run_full.json");
    const std::string passed = "\"status\": \"passed\"";
    ASSERT_NE(text.find(passed), std::string::npos);
    // Only the status value changes, so the edited text stays in the fixture's written layout.
    text.replace(text.find(passed), passed.size(), "\"status\": \"halted by hand\"");
    auto read = parse_run_record(text);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(to_text(read->status), "halted by hand");
    EXPECT_NE(read->status, RunStatus::Passed);
    // The unknown text is written back verbatim, so the whole rendering matches the edited fixture
    // byte for byte.
    EXPECT_EQ(render_run_record(*read), text);
    // The ledger line carries the same kept text, in its compact form with no space after the
    // colon.
    EXPECT_NE(render_ledger_line(*read).find("\"status\":\"halted by hand\""), std::string::npos);
}

TEST(RecordsRunRecord, NewRecordNamesThisProcess) {
    // new_run_record sets the branch, the running status, the process identity and the creation
    // time itself. Only the six arguments come from the caller.
    RunRecord r = new_run_record("0123456789abcdef", "bramlet", "task", "do it", "make test", "sonnet");
    EXPECT_EQ(r.id, "0123456789abcdef");
    EXPECT_EQ(r.repo, "bramlet");
    EXPECT_EQ(r.mode, "task");
    EXPECT_EQ(r.prompt, "do it");
    EXPECT_EQ(r.gate, "make test");
    EXPECT_EQ(r.model, "sonnet");
    EXPECT_EQ(r.branch, "velto");
    EXPECT_EQ(r.status, RunStatus::Running);
    // pid is stored as uint32, so the comparison casts getpid's result in the same way.
    EXPECT_EQ(r.pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(r.pid_started);
    EXPECT_EQ(r.pid_started, process_start_time(static_cast<std::uint32_t>(::getpid())));
    EXPECT_EQ(r.pid_start_mark, process_start_mark(static_cast<std::uint32_t>(::getpid())));
    // A start mark is only required where /proc/self/stat can be read. Elsewhere it only has to
    // match process_start_mark.
    if (::access("/proc/self/stat", R_OK) == 0) {
        EXPECT_TRUE(r.pid_start_mark);
    }
    // The creation time is written in UTC with an explicit +00:00 offset, and the next check
    // allows up to a minute of skew against now for a slow run.
    EXPECT_TRUE(r.created_at.ends_with("+00:00")) << r.created_at;
    auto created = time::parse_rfc3339(r.created_at);
    ASSERT_TRUE(created);
    EXPECT_LT(std::chrono::abs(time::now() - *created), std::chrono::minutes(1));
    // A fresh record has no end time, PR link or child processes yet.
    EXPECT_FALSE(r.ended_at || r.pr_url || r.claude_pid || r.claude_pid_started || r.gate_pid);
    EXPECT_TRUE(r.turns.empty() && r.next_filed.empty() && r.detail.empty() && r.task.empty());
    EXPECT_EQ(r.usage, Usage{});
}

TEST(RecordsRunRecord, ProcessStartTime) {
    auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->empty());
    // The start text is non-empty and carries no surrounding white space.
    EXPECT_EQ(*own, std::string(text::trim(*own)));

    // A process that has ended and been reaped has no start text.
    EXPECT_FALSE(process_start_time(velto::testing::dead_pid()));
}

}  // namespace
}  // namespace velto::records
