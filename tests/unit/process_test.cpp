#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace velto::process {
namespace {

using namespace std::chrono_literals;
using velto::testing::TempDir;
namespace fs = std::filesystem;

Command shell(std::string script) {
    Command c;
    c.program = "sh";
    c.args = {"-c", std::move(script)};
    return c;
}

Output run_ok(const Command& c) {
    auto result = run(c);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().render());
    return result ? *result : Output{};
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Live (not zombie) processes whose process group is `group`.
std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with plain calls: a process can end between the listing and the read, and the stream
        // library reports that (ESRCH) by throwing.
        int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        std::string stat(buffer, static_cast<std::size_t>(got));
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
}

TEST(ProcessRun, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
        std::string described;
    };
    std::vector<Case> cases = {
        {"exit 0", 0, std::nullopt, "exit status 0"},
        {"exit 3", 3, std::nullopt, "exit status 3"},
        {"exit 255", 255, std::nullopt, "exit status 255"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal 15"},
        {"kill -KILL $$", std::nullopt, SIGKILL, "signal 9"},
    };
    for (const auto& c : cases) {
        Output out = run_ok(shell(c.script));
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.status.describe(), c.described) << c.script;
        EXPECT_EQ(out.status.success(), c.code == 0) << c.script;
        EXPECT_FALSE(out.timed_out);
    }
}

TEST(ProcessRun, SeparatesOutputStreamsAndPassesArguments) {
    Command c = shell("printf '%s|' \"$@\"; printf 'to err' >&2");
    c.args.push_back("argv0");
    c.args.insert(c.args.end(), {"one two", "", "three'quote"});
    Output out = run_ok(c);
    EXPECT_EQ(out.out, "one two||three'quote|");
    EXPECT_EQ(out.err, "to err");
}

TEST(ProcessRun, EnvironmentEditsApplyInOrder) {
    Command c = shell(
        "printf '%s|%s|%s|%s' \"${VELTO_T_SET-unset}\" \"${HOME-unset}\" "
        "\"${VELTO_T_BACK-unset}\" \"${VELTO_T_GONE-unset}\"");
    c.env = {{"VELTO_T_SET", "a value = with equals"},
             {"HOME", std::nullopt},
             {"VELTO_T_BACK", std::nullopt},
             {"VELTO_T_BACK", "second"},
             {"VELTO_T_GONE", "first"},
             {"VELTO_T_GONE", std::nullopt}};
    Output out = run_ok(c);
    EXPECT_EQ(out.out, "a value = with equals|unset|second|unset");
    // The program's own environment is untouched.
    EXPECT_EQ(std::getenv("VELTO_T_SET"), nullptr);
}

TEST(ProcessRun, ProgramIsLookedUpOnTheChildsPath) {
    velto::testing::FakeBin bin;
    bin.add("velto-fake-tool", "echo fake \"$1\"\n");
    Command c;
    c.program = "velto-fake-tool";
    c.args = {"ran"};
    c.env = {{"PATH", bin.path_value()}};
    EXPECT_EQ(run_ok(c).out, "fake ran\n");

    // A program with a '/' is used as it is.
    c.program = (bin.dir.path() / "velto-fake-tool").string();
    c.env = {};
    EXPECT_EQ(run_ok(c).out, "fake ran\n");
}

TEST(ProcessRun, WorkingDirectoryIsPerChild) {
    TempDir dir;
    fs::path before = fs::current_path();
    Command c = shell("pwd -P; ls");
    c.cwd = dir.path();
    velto::testing::write_text(dir / "marker.txt", "x");
    Output out = run_ok(c);
    EXPECT_EQ(out.out, fs::canonical(dir.path()).string() + "\nmarker.txt\n");
    EXPECT_EQ(fs::current_path(), before);

    // A relative program path is taken from the child's working directory.
    velto::testing::write_text(dir / "tool.sh", "#!/bin/sh\necho from tool\n");
    fs::permissions(dir / "tool.sh", fs::perms::owner_all);
    Command local;
    local.program = "./tool.sh";
    local.cwd = dir.path();
    EXPECT_EQ(run_ok(local).out, "from tool\n");
}

TEST(ProcessRun, NullAndInheritedStreams) {
    // The child reports where its descriptors 0 and 2 point.
    Command c = shell("readlink /proc/$$/fd/0; readlink /proc/$$/fd/2");
    c.in = Stdio::Null;
    c.err = Stdio::Null;
    EXPECT_EQ(run_ok(c).out, "/dev/null\n/dev/null\n");

    Command inherit = shell("readlink /proc/$$/fd/2");
    inherit.err = Stdio::Inherit;
    Output out = run_ok(inherit);
    EXPECT_EQ(out.out, fs::read_symlink("/proc/self/fd/2").string() + "\n");
    EXPECT_EQ(out.err, "");

    Command quiet = shell("echo hidden; echo hidden >&2");
    quiet.out = Stdio::Null;
    quiet.err = Stdio::Null;
    Output none = run_ok(quiet);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
    EXPECT_TRUE(none.status.success());
}

TEST(ProcessRun, LargeInputAndBothOutputsAtOnceDoNotDeadlock) {
    // tee copies standard input to both outputs while it reads, so all three pipes are full at once.
    std::string input;
    input.reserve(6 << 20);
    for (int i = 0; input.size() < (6u << 20); ++i) input += fmt::format("line {}\n", i);
    Command c = shell("tee /dev/stderr");
    c.in = Stdio::Pipe;
    c.input = input;
    Output out = run_ok(c);
    EXPECT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_EQ(out.out.size(), input.size());
    EXPECT_TRUE(out.out == input);
    EXPECT_TRUE(out.err == input);
    EXPECT_FALSE(out.input_error);

    Command both =
        shell("head -c 5000000 /dev/zero | tr '\\0' a & head -c 4000000 /dev/zero | tr '\\0' b >&2; wait");
    Output big = run_ok(both);
    EXPECT_EQ(big.out, std::string(5000000, 'a'));
    EXPECT_EQ(big.err, std::string(4000000, 'b'));
}

TEST(ProcessRun, EmptyInputIsClosedAtOnce) {
    Command c;
    c.program = "cat";
    c.in = Stdio::Pipe;
    c.timeout = 10s;
    Output out = run_ok(c);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out, "");
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillUs) {
    std::size_t fds_before = open_fd_count();
    Command c = shell("echo done; exit 4");
    c.in = Stdio::Pipe;
    c.input = std::string(4 << 20, 'x');
    Output out = run_ok(c);
    EXPECT_EQ(out.status.code, 4);
    EXPECT_EQ(out.out, "done\n");
    ASSERT_TRUE(out.input_error.has_value());
    EXPECT_EQ(*out.input_error, "Broken pipe");
    // No SIGPIPE is left pending for this thread.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ProcessRun, DeadlineKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    Command c = shell("echo started; exec sleep 30");
    c.timeout = 300ms;
    Output out = run_ok(c);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
    EXPECT_EQ(out.out, "started\n");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 15s);  // half the child's sleep: the deadline ended it, not the sleep

    // A child that closed its pipes but keeps running is still ended at the deadline.
    Command closed = shell("exec >/dev/null 2>&1; exec sleep 30");
    closed.timeout = 300ms;
    start = std::chrono::steady_clock::now();
    Output quiet = run_ok(closed);
    EXPECT_TRUE(quiet.timed_out);
    EXPECT_EQ(quiet.status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    // A child that ends in time is not marked.
    Command fast = shell("exit 0");
    fast.timeout = 10s;
    EXPECT_FALSE(run_ok(fast).timed_out);
}

// A child with a time limit that has closed its output but still runs is waited for as one wait, not
// looked at again and again: the thread that runs it hardly wakes while it runs on.
TEST(ProcessRun, AChildThatClosedItsOutputIsWaitedForWithoutPolling) {
    auto wakeups = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    Command c = shell("exec >/dev/null 2>&1; sleep 0.6; exit 3");
    c.timeout = 60s;
    long before = wakeups();
    Output out = run_ok(c);
    long woke = wakeups() - before;
    EXPECT_EQ(out.status.code, 3);
    EXPECT_FALSE(out.timed_out);
    // Starting the child, its output closing and its end take a few; a look every few milliseconds
    // through 0.6 seconds takes dozens.
    EXPECT_LT(woke, 12);
}

TEST(ProcessRun, DeadlineReturnsEvenWhenAGrandchildHoldsThePipes) {
    // Only the shell is killed; its background sleep keeps standard output open.
    Command c = shell("sleep 30 & echo $!; wait");
    c.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    Output out = run_ok(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(out.timed_out);
    pid_t grandchild = std::stoi(out.out);
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
    Command c = shell("echo $$; sleep 30 & sleep 30");
    c.own_process_group = true;
    c.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    Output out = run_ok(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
    pid_t group = std::stoi(out.out);
    ASSERT_GT(group, 1);
    EXPECT_NE(group, ::getpgrp());
    // The background sleep is gone too (it may linger briefly as a zombie until it is reaped).
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!live_members(group).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(live_members(group).empty());
}

TEST(ProcessRun, AChildThatEndedIsNotHeldUpByWhatItLeftRunning) {
    // The shell exits at once; its background sleep keeps the output open. Within a short grace the
    // run goes on with the shell's own status, not a timeout, and in a group of its own the sleep is
    // killed with it.
    for (bool group : {true, false}) {
        Command c = shell("sleep 30 & echo $$ $!; exit 4");
        c.own_process_group = group;
        if (group) c.timeout = 60s;
        auto start = std::chrono::steady_clock::now();
        Output out = run_ok(c);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << group;
        EXPECT_FALSE(out.timed_out) << group;
        EXPECT_EQ(out.status.code, 4) << group;
        std::istringstream pids(out.out);
        pid_t leader = 0, background = 0;
        pids >> leader >> background;
        ASSERT_GT(leader, 1);
        ASSERT_GT(background, 1);
        if (group) {
            auto until = std::chrono::steady_clock::now() + 3s;
            while (!live_members(leader).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(live_members(leader).empty());
        } else {
            ::kill(background, SIGKILL);
        }
    }
}

TEST(ProcessSpawn, AChildLeftInScopeIsKilledAndReaped) {
    Command c = shell("echo $$; sleep 30 & sleep 30");
    c.own_process_group = true;
    pid_t group = -1;
    {
        auto child = spawn(c);
        ASSERT_TRUE(child) << child.error().render();
        LineReader reader{child->out, {}, false};
        auto line = read_line(reader, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(line && line->status == ReadStatus::Line);
        group = std::stoi(line->line);
        EXPECT_FALSE(live_members(group).empty());
    }
    // The rest of its group ends as the kill reaches it.
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!live_members(group).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(live_members(group).empty());
    // Reaped as well: no zombie of ours is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(group)));
}

TEST(ProcessRun, StartFailuresCarryTheSystemMessage) {
    Command missing;
    missing.program = "velto-no-such-program-here";
    auto r = run(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "No such file or directory");

    missing.env = {{"PATH", "/nonexistent-dir"}};
    r = run(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "No such file or directory");

    Command absolute;
    absolute.program = "/nonexistent-dir/tool";
    r = run(absolute);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "No such file or directory");

    TempDir dir;
    Command bad_cwd = shell("true");
    bad_cwd.cwd = dir / "missing";
    r = run(bad_cwd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "No such file or directory");

    velto::testing::write_text(dir / "not-executable", "echo hi\n");
    Command denied;
    denied.program = (dir / "not-executable").string();
    r = run(denied);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().root(), "Permission denied");
}

TEST(ProcessRun, ChildStartsWithNoBlockedSignals) {
    // Even from a thread that blocks signals, the child gets an empty mask and default SIGPIPE.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    Output out = run_ok(shell("grep -E '^Sig(Blk)' /proc/self/status"));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(out.out, "SigBlk:\t0000000000000000\n");
}

TEST(ProcessRun, ChildStartsWithSignalsTheProgramIgnoresAtTheirDefaults) {
    // The program ignores SIGXFSZ (and may ignore SIGPIPE); an ignored signal would stay ignored across
    // exec, so the child gets both back at their default actions.
    auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    Output out = run_ok(shell("grep -E '^SigIgn' /proc/self/status"));
    ::signal(SIGXFSZ, old_xfsz);
    ::signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(out.out.starts_with("SigIgn:\t")) << out.out;
    unsigned long long ignored = std::stoull(out.out.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0U) << out.out;
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << out.out;
}

TEST(ProcessSpawn, ReadsLinesAsTheyCome) {
    Command c = shell("printf 'a\\nb\\n\\nlast'");
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value()) << child.error().render();
    LineReader reader;
    reader.fd = child->out;
    std::vector<std::string> lines;
    while (true) {
        auto r = read_line(reader);
        ASSERT_TRUE(r.has_value());
        if (r->status == ReadStatus::End) break;
        ASSERT_EQ(r->status, ReadStatus::Line);
        lines.push_back(r->line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
    // At the end it stays at the end.
    EXPECT_EQ(read_line(reader)->status, ReadStatus::End);
    EXPECT_TRUE(wait_child(*child).success());
    EXPECT_EQ(child->out, -1);
}

TEST(ProcessSpawn, ReadsManyLinesAndAVeryLongOne) {
    Command c = shell("seq 1 100000; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo tail");
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    LineReader reader;
    reader.fd = child->out;
    for (int i = 1; i <= 100000; ++i) {
        auto r = read_line(reader);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, ReadStatus::Line);
        ASSERT_EQ(r->line, std::to_string(i));
    }
    auto long_line = read_line(reader);
    ASSERT_TRUE(long_line.has_value());
    EXPECT_TRUE(long_line->line == std::string(3000000, 'x')) << long_line->line.size();
    EXPECT_EQ(read_line(reader)->line, "tail");
    EXPECT_EQ(read_line(reader)->status, ReadStatus::End);
    EXPECT_TRUE(wait_child(*child).success());
}

// Lines given out stay where they are across a read that says it keeps them; the buffer does not grow
// with the length of the input, only with its longest line.
TEST(ProcessLineReader, KeepsLinesAcrossReadsAndStaysSmall) {
    Command c = shell("seq -w 1 400000");  // 2.8 MB of lines of six digits
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    LineReader reader{child->out, {}, false};
    reader.capacity = std::size_t{1} << 20;  // smaller than the input, so that the buffer moves
    std::vector<std::string_view> kept;      // lines taken since the buffer last moved
    std::size_t largest = 0;
    int next = 1;
    int kept_reads = 0;
    for (;;) {
        while (auto line = take_buffered_line(reader)) {
            ASSERT_EQ(*line, fmt::format("{:06}", next)) << next;
            kept.push_back(*line);
            ++next;
        }
        const bool keeps = fill_keeps_lines(reader);
        auto filled = fill_line_buffer(reader);
        ASSERT_TRUE(filled);
        if (keeps) {
            ++kept_reads;
            int number = next - static_cast<int>(kept.size());
            for (std::string_view line : kept) ASSERT_EQ(line, fmt::format("{:06}", number++));
        } else {
            kept.clear();
        }
        largest = std::max(largest, reader.buffer.capacity());
        if (*filled == ReadStatus::End && reader.start >= reader.buffer.size()) break;
    }
    EXPECT_EQ(next, 400001);
    EXPECT_GT(kept_reads, 10);
    EXPECT_LE(largest, std::size_t{2} << 20);
    EXPECT_TRUE(wait_child(*child).success());
}

TEST(ProcessSpawn, ReadLineHonoursTheDeadline) {
    Command c = shell("echo first; sleep 30; echo never");
    c.own_process_group = true;
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    LineReader reader;
    reader.fd = child->out;
    auto first = read_line(reader, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, ReadStatus::Line);
    EXPECT_EQ(first->line, "first");

    auto start = std::chrono::steady_clock::now();
    auto second = read_line(reader, start + 200ms);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, ReadStatus::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    kill_child(*child, SIGKILL);
    ExitStatus status = wait_child(*child);
    EXPECT_EQ(status.signal, SIGKILL);
    // Once reaped, the child is no longer signalled.
    EXPECT_EQ(child->pid, -1);
}

TEST(ProcessSpawn, StreamsInputAndDrainsStderrOnAnotherThread) {
    Command c = shell("while read -r line; do echo \"got $line\"; echo \"err $line\" >&2; done");
    c.in = Stdio::Pipe;
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    std::string err_text;
    std::thread drain([&] { err_text = read_all(child->err); });
    LineReader reader;
    reader.fd = child->out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(write_input(*child, fmt::format("{}\n", i)).has_value());
        auto r = read_line(reader, std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->line, fmt::format("got {}", i));
    }
    close_input(*child);
    EXPECT_EQ(read_line(reader)->status, ReadStatus::End);
    drain.join();
    EXPECT_EQ(err_text, "err 0\nerr 1\nerr 2\n");
    EXPECT_TRUE(wait_child(*child).success());
}

TEST(ProcessSpawn, WritingToAChildThatLeftIsAnError) {
    Command c = shell("exit 0");
    c.in = Stdio::Pipe;
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    // Larger than a pipe buffer, so the write cannot succeed without a reader.
    auto written = write_input(*child, std::string(1 << 20, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().root(), "Broken pipe");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_TRUE(wait_child(*child).success());
}

TEST(ProcessMisc, AvailableProcessorsMatchesNproc) {
    Command c;
    c.program = "nproc";
    Output out = run_ok(c);
    EXPECT_EQ(fmt::format("{}\n", available_processors()), out.out);
}

}  // namespace
}  // namespace velto::process
