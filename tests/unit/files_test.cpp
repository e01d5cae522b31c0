/*
 * Exercises the file helpers against real temporary directories: whole-file reads, plain, atomic
 * and exclusive writes, locked appends, directory creation, and the permission bits each leaves.
 * Failures are checked by their rendered message. For most helpers that message is the bare system
 * error text; for atomic writes it is prefixed with the file being written or replaced.
 * Concurrency tests race threads on one path and count torn reads, extra winners or broken lines.
 * The append cut-back test injects a write function through a global pointer that must be set
 * before append_whole runs and cleared afterwards.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::files {
namespace {

using velto::testing::MaskScope;
using velto::testing::read_text;
using velto::testing::TempDir;
using velto::testing::write_text;

// The process's file-creation mask, read without changing it.
unsigned current_umask() {
    // Reading the mask from /proc avoids calling umask, which can only read the mask by setting
    // it, process-wide, while other threads may be creating files.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:")) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    // Used when no Umask line is found, e.g. where /proc is unavailable.
    return 022;
}

unsigned permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are compared; the file-type bits of st_mode are masked off.
    return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so the names are sorted before they are compared
    // with expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FilesRead, WholeFileAndTheSystemMessageOnFailure) {
    TempDir dir;
    // The explicit length keeps the embedded NUL, so the read must return raw bytes rather than
    // stop at a terminator.
    write_text(dir / "a.txt", std::string("one\ntwo\0three", 13));
    EXPECT_EQ(read_file(dir / "a.txt").value(), std::string("one\ntwo\0three", 13));
    write_text(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "empty").value(), "");

    // A 300000-byte file with one differing byte in the middle catches a large read that drops,
    // repeats or reorders data.
    std::string big(300000, 'x');
    big[123456] = 'y';
    write_text(dir / "big", big);
    EXPECT_EQ(read_file(dir / "big").value(), big);

    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    // Errors render as the bare system message with no path; any context is left to the caller.
    EXPECT_EQ(missing.error().render(), "No such file or directory");
    auto directory = read_file(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().render(), "Is a directory");
}

TEST(FilesRead, IfExistsTellsMissingFromBroken) {
    TempDir dir;
    write_text(dir / "here", "text");
    EXPECT_EQ(read_file_if_exists(dir / "here").value(), std::optional<std::string>("text"));
    EXPECT_EQ(read_file_if_exists(dir / "gone").value(), std::nullopt);
    // A missing parent directory also counts as absent, so ENOENT from any component gives nullopt
    // rather than an error.
    EXPECT_EQ(read_file_if_exists(dir / "no-dir" / "gone").value(), std::nullopt);

    auto directory = read_file_if_exists(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().render(), "Is a directory");
    // A regular file used as a directory gives "Not a directory", which is reported as a failure,
    // not as absence.
    auto under_file = read_file_if_exists(dir / "here" / "x");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().render(), "Not a directory");
}

TEST(FilesWrite, CreatesAndTruncatesWithTheGivenMode) {
    TempDir dir;
    fs::path path = dir / "f";
    ASSERT_TRUE(write_file(path, "a long first content"));
    // The shorter second write must truncate; otherwise the tail of the longer first content would
    // remain.
    ASSERT_TRUE(write_file(path, "short"));
    EXPECT_EQ(read_text(path), "short");
    // With no mode given the file comes out 0600, narrowed by the umask.
    EXPECT_EQ(permissions(path), 0600u & ~current_umask());

    ASSERT_TRUE(write_file(dir / "private", "x", 0600));
    EXPECT_EQ(permissions(dir / "private"), 0600u & ~current_umask());

    auto failed = write_file(dir / "no-dir" / "f", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "No such file or directory");
}

TEST(FilesAtomic, ReplacesTheTargetAndLeavesNoTemporary) {
    TempDir dir;
    fs::path path = dir / "run.json";
    ASSERT_TRUE(write_file_atomic(path, "first"));
    EXPECT_EQ(read_text(path), "first");
    EXPECT_EQ(permissions(path), 0600u & ~current_umask());
    ASSERT_TRUE(write_file_atomic(path, "second, longer than the first"));
    ASSERT_TRUE(write_file_atomic(path, ""));
    EXPECT_EQ(read_text(path), "");
    // Only the target remains after three replacements, so no temporary was left beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run.json"});

    ASSERT_TRUE(write_file_atomic(dir / "key", "k", 0600));
    EXPECT_EQ(permissions(dir / "key"), 0600u & ~current_umask());

    // A name near the file system's limit still gets a temporary beside it.
    std::string long_name(250, 'n');
    ASSERT_TRUE(write_file_atomic(dir / long_name, "long"));
    EXPECT_EQ(read_text(dir / long_name), "long");
}

TEST(FilesAtomic, WriteFailureNamesTheFileTheCallerKnowsNotTheTemporary) {
    TempDir dir;
    fs::path missing = dir / "missing-dir" / "state.json";
    fs::path link = dir / "linked.toml";
    fs::path linked_to = dir / "gone" / "linked.toml";
    // The link dangles into a directory that does not exist, so replacing through it fails at the
    // link's target.
    fs::create_symlink(linked_to, link);
    struct Case {
        std::string what;
        Status written;
        std::string error;
    };
    // Each write runs while the vector is being built; the loop below only inspects the stored
    // results.
    std::vector<Case> cases{
        {"an atomic write", write_file_atomic(missing, "x"),
         "writing " + missing.string() + ": No such file or directory"},
        {"a replacement", replace_file(missing, "x"),
         "writing " + missing.string() + ": No such file or directory"},
        {"a replacement through a link", replace_file(link, "x"),
         fmt::format("writing {} (a link to {}): No such file or directory", link.string(),
                     linked_to.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.written);
        EXPECT_EQ(c.written.error().render(), c.error);
    }
    // No failed write left a temporary, and the dangling link itself is untouched.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"linked.toml"});
}

TEST(FilesAtomic, RenameFailureNamesTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    fs::path path = dir / "taken";
    // A non-empty directory at the target lets the temporary be written but makes the rename over
    // it fail, which exercises the cleanup of the temporary.
    fs::create_directory(path);
    write_text(path / "inside", "keep");
    auto failed = write_file_atomic(path, "x");
    ASSERT_FALSE(failed);
    // A failed rename uses the verb "replacing" and names the target, unlike the "writing" prefix
    // of a failed write.
    EXPECT_EQ(failed.error().render(), "replacing " + path.string() + ": Is a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(read_text(path / "inside"), "keep");
}

TEST(FilesAtomic, ConcurrentWritersNeverTearTheFile) {
    TempDir dir;
    fs::path path = dir / "shared";
    const int writers = 4;
    const int rounds = 150;
    // Contents differ in both length and byte, so a mix of two writers or a cut-off file matches
    // none of them; e.g. writer 2 writes 22000 'c' bytes.
    auto content_of = [](int writer) {
        return std::string(20000 + writer * 1000, static_cast<char>('a' + writer));
    };
    // The file exists before the reader starts, so any failed read counts as torn rather than as
    // not yet created.
    ASSERT_TRUE(write_file_atomic(path, content_of(0)));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i)
                if (!write_file_atomic(path, content_of(w))) ++failures;
        });
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(path);
            if (!text) {
                ++torn;
                continue;
            }
            bool whole = false;
            // A read counts as whole only if it exactly equals one writer's full content.
            for (int w = 0; w < writers; ++w) whole = whole || *text == content_of(w);
            if (!whole) ++torn;
        }
    });
    for (auto& t : threads) t.join();
    // Set only after every writer has joined, so the reader samples for the whole run of writes.
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // Temporaries from concurrent writers neither collided nor lingered.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

TEST(FilesExclusive, CreatesOnceAndNeverOverwrites) {
    TempDir dir;
    fs::path path = dir / "0001.md";
    EXPECT_EQ(create_exclusive(path, "first").value(), true);
    // A taken name yields false, not an error, and the first content is kept.
    EXPECT_EQ(create_exclusive(path, "second").value(), false);
    EXPECT_EQ(read_text(path), "first");
    EXPECT_EQ(permissions(path), 0600u & ~current_umask());

    // A dangling symbolic link counts as taken; nothing is created through it.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(create_exclusive(dir / "link", "x").value(), false);
    EXPECT_FALSE(fs::exists(dir / "target"));

    auto failed = create_exclusive(dir / "no-dir" / "f", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "No such file or directory");
}

TEST(FilesExclusive, OneWinnerAmongRacers) {
    TempDir dir;
    fs::path path = dir / "lock";
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // value_or(false) counts an error as a loss, so exactly one of the eight threads must
            // see true.
            if (create_exclusive(path, std::to_string(i)).value_or(false)) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(FilesAppend, CreatesThenAppends) {
    TempDir dir;
    fs::path path = dir / "ledger.jsonl";
    ASSERT_TRUE(append_file(path, "{\"a\":1}\n"));
    ASSERT_TRUE(append_file(path, "{\"b\":2}\n"));
    ASSERT_TRUE(append_file(path, ""));
    EXPECT_EQ(read_text(path), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(permissions(path), 0600u & ~current_umask());

    auto failed = append_file(dir / "no-dir" / "log", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "No such file or directory");
}

TEST(FilesAppend, AnAppendCutShortIsTakenBackWhole) {
    TempDir dir;
    fs::path path = dir / "ledger.jsonl";
    const std::string first = "{\"a\":1}\n";
    ASSERT_TRUE(append_file(path, first));
    struct Case {
        std::string name;
        std::uint64_t room;  // bytes the file may still grow by
    };
    const Case cases[] = {{"no room at all", 0}, {"room for part of the line", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status cut;
        {
            // The limit is the current size plus c.room, e.g. 8 + 5 = 13 bytes, so the 36-byte
            // line fits at most partly before the write fails.
            velto::testing::FileSizeLimit limit(first.size() + c.room);
            cut = append_file(path, "{\"b\":\"a line longer than the room\"}\n");
        }
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().render(), "File too large");
        // Any part of the line that got written was removed, leaving only the first line.
        EXPECT_EQ(read_text(path), first);
    }
    // Once there is room again, the next line starts a line of its own.
    ASSERT_TRUE(append_file(path, "{\"c\":3}\n"));
    EXPECT_EQ(read_text(path), first + "{\"c\":3}\n");
}

// What the injected write below does: the first call writes only a few bytes, then lets another writer
// append a line of its own (`meanwhile`); the second call fails as a full disk would.
struct ShortWrite {
    int calls = 0;
    std::function<void()> meanwhile;
};
// write_short_then_fail receives no state of its own, so it reaches the current case's ShortWrite
// through this pointer.
ShortWrite* short_write = nullptr;

ssize_t write_short_then_fail(int fd, const iovec* pieces, int) {
    if (++short_write->calls == 1) {
        // Writes at most 5 bytes of the first piece only, leaving a fragment that append_whole
        // must deal with.
        ssize_t written = ::write(fd, pieces[0].iov_base, std::min<std::size_t>(pieces[0].iov_len, 5));
        short_write->meanwhile();
        return written;
    }
    // EFBIG on the second call is the errno append_whole is expected to return.
    errno = EFBIG;
    return -1;
}

// An append cut short takes back only its own bytes: a line another writer appended while it was being
// written survives it, whole, whether that writer appends as velto does (it waits for the append to end)
// or writes without a lock (its bytes follow the fragment, which then stays).
TEST(FilesAppend, ACutBackLeavesAnotherWritersLine) {
    TempDir dir;
    const std::string first = "{\"a\":1}\n";
    const std::string mine = "{\"b\":\"a line cut short\"}\n";
    const std::string theirs = "{\"c\":\"another writer\"}\n";

    // Another velto process (a thread appending through a descriptor of its own).
    {
        fs::path path = dir / "ledger.jsonl";
        ASSERT_TRUE(append_file(path, first));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::atomic<bool> done{false};
        std::thread other;
        ShortWrite injected;
        // Runs between the partial write and its return, so the other writer's append overlaps the
        // one being cut short.
        injected.meanwhile = [&] {
            other = std::thread([&] {
                EXPECT_TRUE(append_file(path, theirs));
                done = true;
            });
            // It either appends at once or waits for the append in progress to end.
            while (!done && !velto::testing::someone_waits_for_lock(st.st_ino))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        short_write = &injected;
        // append_whole is called directly on an O_APPEND descriptor so that the injected write
        // function can replace the real one.
        Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.open());
        const std::string_view pieces[] = {mine};
        EXPECT_EQ(append_whole(fd.fd, pieces, write_short_then_fail), EFBIG);
        other.join();
        // The fragment was taken back, and the other writer's line follows the first line intact.
        EXPECT_EQ(read_text(path), first + theirs);
    }
    // A writer that takes no lock.
    {
        fs::path path = dir / "log.txt";
        ASSERT_TRUE(append_file(path, first));
        ShortWrite injected;
        // An unlocked append lands right after the 5-byte fragment, so removing the fragment would
        // cut into it; the expected text keeps the fragment.
        injected.meanwhile = [&] { std::ofstream(path, std::ios::app | std::ios::binary) << theirs; };
        short_write = &injected;
        Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.open());
        const std::string_view pieces[] = {mine};
        EXPECT_EQ(append_whole(fd.fd, pieces, write_short_then_fail), EFBIG);
        EXPECT_EQ(read_text(path), first + mine.substr(0, 5) + theirs);
    }
    // Cleared so that no later use sees a pointer to the ShortWrite destroyed with its block.
    short_write = nullptr;
}

// Lines appended after a last line without its line feed start a line of their own; after a whole line,
// an empty file or none, nothing is added.
TEST(FilesAppend, AppendedLinesStartALineOfTheirOwn) {
    TempDir dir;
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Only "cut sho" gains a line feed before the new lines; no file, an empty file, and files
    // ending in "\n" get none.
    const Case cases[] = {
        {std::nullopt, "new\nlines\n"},       {"", "new\nlines\n"},     {"whole\n", "whole\nnew\nlines\n"},
        {"cut sho", "cut sho\nnew\nlines\n"}, {"\n", "\nnew\nlines\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own, so no case appends to the previous case's file.
        fs::path path = dir / fmt::format("file{}", n++);
        if (c.before) velto::testing::write_text(path, *c.before);
        ASSERT_TRUE(append_lines(path, "new\nlines\n"));
        EXPECT_EQ(read_text(path), c.after) << c.before.value_or("(no file)");
    }
}

TEST(FilesAppend, ConcurrentAppendsKeepWholeLines) {
    TempDir dir;
    fs::path path = dir / "log.txt";
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i)
                ASSERT_TRUE(append_file(path, fmt::format("writer {} line {}\n", w, i)));
        });
    for (auto& t : threads) t.join();
    std::string text = read_text(path);
    std::size_t lines = 0;
    // Walks the text one line at a time; a text that does not end in a line feed fails the ASSERT,
    // marking a torn or cut line.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(text.substr(start, end - start).starts_with("writer "))
            << text.substr(start, end - start);
        ++lines;
        start = end + 1;
    }
    // 4 writers times 200 lines is 800, so no append was lost.
    EXPECT_EQ(lines, 800u);
}

TEST(FilesDirs, CreatesParentsAndAcceptsExisting) {
    TempDir dir;
    fs::path deep = dir / "a" / "b" / "c";
    ASSERT_TRUE(create_dirs(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // A second call on a tree that already exists succeeds.
    ASSERT_TRUE(create_dirs(deep));

    write_text(dir / "file", "x");
    auto failed = create_dirs(dir / "file" / "sub");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "Not a directory");
}

TEST(FilesModes, WhatIsCreatedIsPrivateUnderAnOpenMask) {
    // From a common mask to a fully open one, files must come out 0600 and directories 0700, so
    // the helpers' own modes decide and not the mask.
    for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
        SCOPED_TRACE(fmt::format("umask {:03o}", mask));
        TempDir dir;
        MaskScope scope(mask);
        ASSERT_TRUE(write_file(dir / "written", "x"));
        ASSERT_TRUE(write_file_atomic(dir / "replaced", "x"));
        ASSERT_TRUE(replace_file(dir / "edited", "x"));
        ASSERT_TRUE(create_exclusive(dir / "exclusive", "x").value_or(false));
        ASSERT_TRUE(append_file(dir / "appended", "x"));
        for (const char* name : {"written", "replaced", "edited", "exclusive", "appended"})
            EXPECT_EQ(permissions(dir / name), 0600u) << name;

        ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
        for (const char* name : {"a", "a/b", "a/b/c"}) EXPECT_EQ(permissions(dir / name), 0700u) << name;
        // Bits a caller asks for still pass through the mask.
        ASSERT_TRUE(create_dirs(dir / "shared", 0777));
        // Here the mask applies: 022 gives 0755, 002 gives 0775, and 0 gives 0777.
        EXPECT_EQ(permissions(dir / "shared"), 0777u & ~mask);
    }
}

TEST(FilesModes, WhatExistsKeepsItsBits) {
    TempDir dir;
    MaskScope scope(022);
    fs::path open_dir = dir / "open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
    ASSERT_TRUE(create_dirs(open_dir / "inner"));
    // The existing directory keeps its 0755; only the newly made inner one is 0700.
    EXPECT_EQ(permissions(open_dir), 0755u);
    EXPECT_EQ(permissions(open_dir / "inner"), 0700u);

    // An existing file appended to or rewritten in place keeps the bits its owner gave it.
    write_text(dir / "log", "a\n");
    fs::permissions(dir / "log", static_cast<fs::perms>(0644), fs::perm_options::replace);
    ASSERT_TRUE(append_file(dir / "log", "b\n"));
    ASSERT_TRUE(write_file(dir / "log", "c\n"));
    // Both the append and the in-place write keep the owner's 0644 rather than resetting it to
    // 0600.
    EXPECT_EQ(permissions(dir / "log"), 0644u);
}

TEST(FilesDirs, PathsThroughDotDotAndATrailingSlash) {
    TempDir dir;
    // "x" is created as the path is walked, so the ".." that follows steps back out of it to reach
    // "y".
    ASSERT_TRUE(create_dirs(dir / "x" / ".." / "y" / "z"));
    EXPECT_TRUE(fs::is_directory(dir / "x"));
    EXPECT_TRUE(fs::is_directory(dir / "y" / "z"));
    ASSERT_TRUE(create_dirs(dir / "trailing" / ""));
    EXPECT_TRUE(fs::is_directory(dir / "trailing"));
    // An empty path is accepted as nothing to create.
    ASSERT_TRUE(create_dirs(""));
}

}  // namespace
}  // namespace velto::files
