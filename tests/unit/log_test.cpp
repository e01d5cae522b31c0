/*
 * Tests the logging module. format_line renders a level, a target, a message and key=value fields
 * as one line, either plain or with colour sequences, and escapes control characters so outside
 * text cannot break the line. parse_filter turns comma-separated directives into a Filter, or into
 * nothing when any part is malformed, and allows picks the directive that decides for a given
 * level and target. filter_from_variable and colour_from_variable map an optional value to those
 * settings. The LogEmit fixture points init at a temporary file, emits through the level functions
 * and reads the file back.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::log {
namespace {

using velto::testing::TempDir;

// Gives "none" for a failed parse, otherwise each directive in order, either as a bare level
// number or as target=level. For example, "warn,velto_cli::queue=trace" gives
// "[2,velto_cli::queue=5]", which shows the numbering off=0, error=1, warn=2, info=3, debug=4,
// trace=5.
std::string show(const std::optional<Filter>& filter) {
    if (!filter) return "none";
    std::string text;
    for (const auto& d : filter->directives) {
        if (!text.empty()) text += ",";
        text += (d.target.empty() ? "" : d.target + "=") + std::to_string(static_cast<int>(d.level));
    }
    return "[" + text + "]";
}

// The level name is right-aligned to five characters, followed by "target:", the message, and each
// field as key=value separated by spaces. Values with spaces are written as they are. An empty
// message still leaves the space before the newline.
TEST(LogFormat, PlainLines) {
    EXPECT_EQ(format_line(Level::Info, "velto_cli::queue", "pass started", {{"repos", "3"}, {"dry", "false"}},
                          false),
              " INFO velto_cli::queue: pass started repos=3 dry=false\n");
    EXPECT_EQ(format_line(Level::Warn, "velto", "careful", {}, false), " WARN velto: careful\n");
    EXPECT_EQ(format_line(Level::Error, "velto", "bad", {}, false), "ERROR velto: bad\n");
    EXPECT_EQ(format_line(Level::Debug, "velto_cli", "détail", {{"k", "v w"}}, false),
              "DEBUG velto_cli: détail k=v w\n");
    EXPECT_EQ(format_line(Level::Trace, "velto", "", {}, false), "TRACE velto: \n");
}

// Colour wraps only the level name and the dimmed "target:". The message and fields stay
// uncoloured, and each level has its own sequence.
TEST(LogFormat, ColouredLines) {
    EXPECT_EQ(format_line(Level::Info, "velto_cli::queue", "m", {{"a", "1"}}, true),
              "\x1b[32m INFO\x1b[0m \x1b[2mvelto_cli::queue:\x1b[0m m a=1\n");
    EXPECT_EQ(format_line(Level::Error, "velto", "m", {}, true),
              "\x1b[31mERROR\x1b[0m \x1b[2mvelto:\x1b[0m m\n");
    EXPECT_EQ(format_line(Level::Warn, "velto", "m", {}, true),
              "\x1b[33m WARN\x1b[0m \x1b[2mvelto:\x1b[0m m\n");
    EXPECT_NE(format_line(Level::Debug, "velto", "m", {}, true).find("\x1b[34mDEBUG"), std::string::npos);
}

TEST(LogFormat, OutsideTextIsShownInertOnOneLine) {
    // Only the colours are the logger's own sequences; what the message and values carry is shown.
    EXPECT_EQ(format_line(Level::Info, "velto", "filed 0001 from NEXT: \x1b]0;pwned\x07 title\nnext line",
                          {{"subject", "safe\rEVIL\xc2\x9b"}}, true),
              "\x1b[32m INFO\x1b[0m \x1b[2mvelto:\x1b[0m filed 0001 from NEXT: \\u{1b}]0;pwned\\u{7} "
              "title\\nnext line subject=safe\\rEVIL\\u{9b}\n");
}

// Level names are case-insensitive, and spaces around directives and '=' are trimmed. Empty
// entries are skipped, so "" and " , " give an empty filter rather than none. An unknown level, an
// empty target or level, a doubled '=' or a space inside a target rejects the whole value.
TEST(LogFilter, Parsing) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"info", "[3]"},
        {"DEBUG", "[4]"},
        {"off", "[0]"},
        {"", "[]"},
        {" , ", "[]"},
        {"warn,velto_cli::queue=trace", "[2,velto_cli::queue=5]"},
        {" error , velto = Debug ,", "[1,velto=4]"},
        {"verbose", "none"},
        {"info,velto=loud", "none"},
        {"=info", "none"},
        {"velto==info", "none"},
        {"a b=info", "none"},
        {"velto=", "none"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(show(parse_filter(value)), expected) << value;
}

// Worked case: with "warn,velto_cli=debug", a Debug event for velto_cli::queue matches both
// directives. velto_cli is the longer one, so debug decides and the event is allowed. For the
// target velto only warn matches, so Info is refused.
TEST(LogFilter, Allows) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool allowed;
    };
    std::vector<Case> cases = {
        {"info", Level::Info, "velto", true},
        {"info", Level::Warn, "velto_cli::queue", true},
        {"info", Level::Debug, "velto", false},
        {"debug", Level::Debug, "velto", true},
        {"debug", Level::Trace, "velto", false},
        {"off", Level::Error, "velto", false},
        // Target directives match the module and modules below it, at "::" boundaries only.
        {"warn,velto_cli=debug", Level::Debug, "velto_cli", true},
        {"warn,velto_cli=debug", Level::Debug, "velto_cli::queue", true},
        {"warn,velto_cli=debug", Level::Debug, "velto_clix", false},
        {"warn,velto_cli=debug", Level::Info, "velto", false},
        {"warn,velto_cli=debug", Level::Warn, "velto", true},
        // The most specific directive wins, whatever the order.
        {"velto_cli::queue=off,velto_cli=trace", Level::Error, "velto_cli::queue", false},
        {"velto_cli::queue=off,velto_cli=trace", Level::Trace, "velto_cli::daemon", true},
        {"velto_cli=trace,velto_cli::queue=off", Level::Error, "velto_cli::queue", false},
        // Only target directives: other targets are off.
        {"velto_cli=info", Level::Info, "velto_cli", true},
        {"velto_cli=info", Level::Error, "velto", false},
        // A filter without directives lets errors through only.
        {"", Level::Error, "velto", true},
        {"", Level::Warn, "velto", false},
        // Among equally specific directives the last wins.
        {"info,debug", Level::Debug, "velto", true},
        {"debug,info", Level::Debug, "velto", false},
    };
    for (const auto& c : cases) {
        auto filter = parse_filter(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(allows(*filter, c.level, c.target), c.allowed)
            << c.filter << " level " << static_cast<int>(c.level) << " " << c.target;
    }
}

// An absent or unparseable value falls back to info ("[3]"), while "" is a valid filter with no
// directives. Colour stays on only when the value is absent or empty; any content, "0" included,
// turns it off.
TEST(LogFilter, FromVariables) {
    EXPECT_EQ(show(filter_from_variable(std::nullopt)), "[3]");
    EXPECT_EQ(show(filter_from_variable("not a filter")), "[3]");
    EXPECT_EQ(show(filter_from_variable("debug")), "[4]");
    EXPECT_EQ(show(filter_from_variable("")), "[]");

    EXPECT_TRUE(colour_from_variable(std::nullopt));
    EXPECT_TRUE(colour_from_variable(""));
    EXPECT_FALSE(colour_from_variable("1"));
    EXPECT_FALSE(colour_from_variable("0"));
}

// Each test gets a fresh append-only file in its own temporary directory.
struct LogEmit : ::testing::Test {
    TempDir dir;
    int fd = -1;
    void SetUp() override {
        fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // Re-initialising to info on stdout before closing fd means the logger does not keep
        // writing to a descriptor that later tests no longer own.
        init(*parse_filter("info"), false, STDOUT_FILENO);
        ::close(fd);
    }
    std::string written() const { return velto::testing::read_text(dir / "log"); }
};

// "dropped" falls under the default info level. The velto_cli::queue=debug directive admits
// "kept". The file holds the survivors in call order.
TEST_F(LogEmit, WritesWhatTheFilterAllows) {
    init(*parse_filter("info,velto_cli::queue=debug"), false, fd);
    debug("velto", "dropped");
    debug("velto_cli::queue", "kept", {{"n", "1"}});
    info("velto", "shown");
    warn("velto_cli", "warned");
    error("velto", "failed", {{"why", "disk"}});
    EXPECT_EQ(written(),
              "DEBUG velto_cli::queue: kept n=1\n"
              " INFO velto: shown\n"
              " WARN velto_cli: warned\n"
              "ERROR velto: failed why=disk\n");
}

// 8 threads each write 300 events whose message is 200 copies of the thread's own letter. A line
// torn by another thread's write would break either the prefix or the single-letter run. The total
// of 2400 shows that no event was lost or merged.
TEST_F(LogEmit, ConcurrentEventsStayWholeLines) {
    init(*parse_filter("info"), true, fd);
    constexpr int threads = 8, per_thread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                info("velto_cli::queue", std::string(200, static_cast<char>('a' + t)),
                     {{"i", std::to_string(i)}});
        });
    for (auto& w : workers) w.join();
    std::string text = written();
    std::size_t count = 0, start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Every line, the last included, must end in '\n'.
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++count;
        const std::string prefix = "\x1b[32m INFO\x1b[0m \x1b[2mvelto_cli::queue:\x1b[0m ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        std::string message = line.substr(prefix.size(), 200);
        // message[0] is whichever thread's letter began this line.
        EXPECT_EQ(message, std::string(200, message[0]));
    }
    EXPECT_EQ(count, static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace velto::log
