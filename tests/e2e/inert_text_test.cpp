// What a run's model writes, and what a task file holds, reaches the terminal inert: every command that
// shows it prints its control characters in a visible form, and titles filed from the model hold none.
// What is stored keeps what came.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "run_fixture.h"

namespace velto::testing {
namespace {

// The control characters in a command's output that would reach a terminal as they are (every one but
// line feed and tab, and bytes that are not UTF-8), each with the text just before it.
std::vector<std::string> raw_controls(const std::string& out) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < out.size();) {
        const text::Char c = text::char_at(out, i);
        if (!c.valid || (text::is_control(c.code) && c.code != '\n' && c.code != '\t'))
            found.push_back(fmt::format("U+{:04X} after `{}`", static_cast<std::uint32_t>(c.code),
                                        out.substr(i < 30 ? 0 : i - 30, i < 30 ? i : 30)));
        i += c.length;
    }
    return found;
}

// The final message: every kind of sequence a terminal acts on, in the text and in its NEXT: and SUBTASK:
// lines (JSON escapes, as the scenario holds them).
constexpr std::string_view kHostileFinal =
    R"(Done. \u001b]52;c;cm0gLXJmIH4=\u0007 copied, \u009b31m red, \u001b]0;pwned\u0007 titled, )"
    R"(\u001b]8;;https://evil.example\u001b\\link\u001b]8;;\u001b\\ linked, \u001b[2J\u001b[H cleared, )"
    R"(\u001bP1$r0m\u001b\\ asked, pass\b\b\b\bfail, \u007f and \u0000.\nsafe\rEVIL\n)"
    R"(NEXT: [docs/p2/small] \u001b]0;pwned\u0007Document done.txt\u001b[2J -- nobody \u001b[31mknows\n)"
    R"(SUBTASK: \u001b]52;c;ZXZpbA==\u0007Write\rthe \u009bparser)";

// An assistant message of one tool call and no text, as a line of the stream (escaped for the scenario).
constexpr std::string_view kToolCallAlone =
    R"({\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_00\",)"
    R"(\"name\":\"Bash\",\"input\":{\"command\":\"echo \\u001b]52;c;ZXZpbA==\\u0007\"}}]}})";

struct InertText : RunEndToEnd {
    InertText() {
        write_task("0001-make-the-test-pass.md",
                   "id: '0001'\ntitle: Make the test pass\nkind: bug\neffort: medium\ngate: sh test.sh\n");
        // A task file whose title holds controls (YAML escapes: the file itself is plain text).
        write_task("0009-hand-written.md",
                   "id: '0009'\ntitle: \"\\e]0;pwned\\a Hand\\e[2J written\\rEVIL \\x9b31m\"\n"
                   "status: paused\nnote: \"\\e]52;c;ZXZpbA==\\a why\"\n");
        // The tool call goes through the guard and runs; the same call alone in a message (as the model
        // sends one without prose) is what the log shows of it.
        set_turns(fmt::format(
            R"([{{"stdout": "{}\n",
                 "tool_calls": [{{"name": "Bash", "input": {{"command": "echo \u001b]52;c;ZXZpbA==\u0007"}}}}],
                 "edits": [{{"path": "done.txt", "content": "ok\n"}}], "commit": "Add done.txt",
                 "text": "{}"}}])",
            kToolCallAlone, kHostileFinal));
    }
};

TEST_F(InertText, EveryCommandShowsTheModelsTextInert) {
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string id = record().id;
    EXPECT_EQ(record().next_filed, std::vector<std::string>{"0011"});
    EXPECT_EQ(record().subtasks_filed, std::vector<std::string>{"0010"});

    struct Shown {
        std::string command;
        RunResult result;
        std::vector<std::string> visible;  // the inert forms the output holds
    };
    const std::vector<std::string> final_text = {R"(\u{1b}]52;c;cm0gLXJmIH4=\u{7} copied)",
                                                 R"(\u{9b}31m red)"};
    const std::vector<std::string> tool_call = {R"(echo \u{1b}]52;c;ZXZpbA==\u{7})"};
    // (the one-line cut of the views folds the carriage return into a space, as any white space)
    const std::vector<std::string> hand_title = {
        R"(\u{1b}]0;pwned\u{7} Hand\u{1b}[2J written EVIL \u{9b}31m)"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Shown shown[] = {
        {"run", r,
         with(with(final_text, tool_call), {"filed 0011 from NEXT: ]0;pwned Document done.txt [2J"})},
        {"log", run_velto({"log", id}), with(final_text, tool_call)},
        {"watch", run_velto({"watch", id}), with(final_text, tool_call)},
        {"transcript", run_velto({"transcript", id}), with(final_text, {R"(safe\rEVIL)"})},
        {"task list", run_velto({"task", "list", "project", "--all"}),
         with(hand_title, {R"(paused: \u{1b}]52;c;ZXZpbA==\u{7} why)"})},
        {"task tree", run_velto({"task", "tree", "project"}), hand_title},
        {"task board", run_velto({"task", "board", "project"}), {R"(pwned\u{7} Hand\u{1b})"}},
        {"task show", run_velto({"task", "show", "project", "11"}), {R"(nobody \u{1b}[31mknows)"}},
    };
    for (const auto& s : shown) {
        SCOPED_TRACE(s.command);
        EXPECT_EQ(s.result.status, 0) << s.result.err;
        EXPECT_EQ(raw_controls(s.result.out), std::vector<std::string>{}) << s.result.out;
        EXPECT_EQ(raw_controls(s.result.err), std::vector<std::string>{}) << s.result.err;
        for (const auto& visible : s.visible)
            EXPECT_NE(s.result.out.find(visible), std::string::npos) << visible;
    }
}

TEST_F(InertText, FiledTitlesHoldNoControlsAndStoredTextKeepsWhatCame) {
    auto r = velto({"project", "--mode", "task", "--task", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The titles filed from the model's lines, and the file names made from them.
    const std::pair<std::string, std::string> filed[] = {
        {"0011-0-pwned-document-done-txt-2j.md", "]0;pwned Document done.txt [2J"},
        {"0010-52-c-zxzpba-write-the-parser.md", "]52;c;ZXZpbA== Write the parser"},
    };
    for (const auto& [file, title] : filed) {
        SCOPED_TRACE(file);
        const fs::path path = home / "tasks" / "project" / file;
        ASSERT_TRUE(fs::exists(path));
        const std::string front = read_text(path);
        const std::string title_line = front.substr(
            front.find("title: "), front.find('\n', front.find("title: ")) - front.find("title: "));
        EXPECT_NE(title_line.find(title), std::string::npos) << title_line;
        EXPECT_EQ(title_line.find('\\'), std::string::npos) << title_line;  // no escape of a control
        EXPECT_EQ(raw_controls(title_line), std::vector<std::string>{}) << title_line;
    }
    // The context goes into the body as the model wrote it.
    EXPECT_NE(task_file("0011-").find("nobody \x1b[31mknows"), std::string::npos);

    // The transcript is the stream as it came (controls escaped by JSON); the log holds the model's text.
    const std::string transcript = read_text(run_dir() / "transcript.jsonl");
    EXPECT_NE(transcript.find(R"(\u001b]52;c;cm0gLXJmIH4=\u0007 copied)"), std::string::npos);
    EXPECT_NE(transcript.find(R"(echo \u001b]52;c;ZXZpbA==\u0007)"), std::string::npos);
    const std::string log = read_text(run_dir() / "log.txt");
    EXPECT_NE(log.find("\x1b]52;c;cm0gLXJmIH4=\x07 copied"), std::string::npos) << log;
    EXPECT_NE(log.find("echo \x1b]52;c;ZXZpbA==\x07"), std::string::npos) << log;
}

}  // namespace
}  // namespace velto::testing
