#pragma once
// The one runner of child processes: posix_spawnp with a working directory per child (never chdir), an
// explicit environment (never setenv), each standard stream piped, inherited or null, both output pipes
// drained together with poll, an optional deadline after which the child (or its process group, or
// everything under its keeper) is killed and reaped, and waitpid on that child's pid only.
//
// Writing to a child's standard input never kills the program: SIGPIPE is blocked in the writing thread,
// the pending signal is discarded and EPIPE comes back as an ordinary write failure.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::process {

enum class Stdio { Null, Inherit, Pipe };

// One change to the child's environment, applied in order over the program's own environment:
// a value sets the variable, none removes it.
struct EnvEdit {
    std::string name;
    std::optional<std::string> value;
};

struct Command {
    std::string program;            // looked up on PATH unless it holds a '/'
    std::vector<std::string> args;  // arguments after the program name
    std::filesystem::path cwd;      // empty: the program's own working directory
    std::vector<EnvEdit> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    std::string input;  // written to standard input (then closed) when `in` is Pipe
    std::optional<std::chrono::milliseconds> timeout;
    bool own_process_group = false;  // the child leads a new process group; a timeout kills the group
    // The child starts under a keeper of its own (base/keeper.h) where this program has one: nothing it
    // starts outlives it. Where there is none, it leads a new process group instead.
    bool keeper = false;
    // `run` calls it with the child's pid as soon as the child has started, before waiting for it.
    std::function<void(pid_t)> on_started;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false;  // ended by a signal that left a core dump
    bool success() const { return code && *code == 0; }
    std::string describe() const;  // "exit status 3", "signal 9"
};

// What a keeper said of the processes under it, once it had ended.
enum class Kept {
    NoKeeper,  // the child ran without one
    Whole,     // every process under it had ended when it exited
    Left,      // some were still alive when it gave up
    Lost,      // it ended without saying so: it was ended itself, and what it held may still be alive
};

// What a keeper said at its end, and when it had started.
struct KeeperEnd {
    Kept kept = Kept::NoKeeper;
    std::size_t left = 0;          // Left: how many processes it could not end
    std::uint64_t started_as = 0;  // children_started() counting the keeper itself
};

struct Output {
    ExitStatus status;
    KeeperEnd keeper;                        // once the child has ended
    std::string out;                         // raw bytes of standard output (empty unless piped)
    std::string err;                         // raw bytes of standard error (empty unless piped)
    bool timed_out = false;                  // the deadline passed and the child was killed
    std::optional<std::string> input_error;  // writing standard input failed (e.g. "Broken pipe")
};

// Runs a command to its end. Fails only when the child cannot be started; the error's root is the
// system's message ("No such file or directory"); callers add their "spawning {}" context.
Result<Output> run(const Command& command);

// A started child with the pipes that were asked for (-1 where not piped). It cleans up after itself:
// when it goes out of scope still running, it (or its whole process group) is killed and reaped, and
// its pipes are closed.
// A child under a keeper is the keeper itself: `pid` is the keeper's, `program` the started program's
// own, and ending the child asks the keeper to end everything under it.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    bool group = false;  // the child leads its own process group
    pid_t program = -1;  // the started program's own pid (the keeper's child, else `pid`)
    int report = -1;     // the keeper's report (-1: no keeper)
    KeeperEnd keeper;    // what the keeper said, once reaped (`started_as` from the start)

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// Whether a child could be started from the program as spawn looks for it with no edit to PATH: a name
// that holds a '/' is left to the start itself (true); a bare name needs an executable regular file of
// that name in a directory of the program's own PATH (of /bin:/usr/bin when PATH is unset).
bool program_on_path(const std::string& program);

// Starts a child without waiting. `command.input` and `command.timeout` are not used here.
Result<Child> spawn(const Command& command);

// How many children this program has started so far. The count moves with every child, from any thread,
// once the child exists: a caller that reads the same count twice knows nothing was started between.
std::uint64_t children_started();

// Writes all of the text to the child's standard input (SIGPIPE-safe). EPIPE and other failures are
// errors with the system's message.
Status write_input(Child& child, std::string_view text);
void close_input(Child& child);

// Sends a signal to the child, or to its whole process group when it leads one. Ignores failures. A
// keeper is asked to end its child (SIGTERM, whatever the signal), and then ends everything under it.
void kill_child(const Child& child, int signal);

// Closes every pipe still open (a child still writing then gets SIGPIPE instead of blocking), then waits
// for the child to end. Afterwards the child's pid is -1, so it is never signalled again.
ExitStatus wait_child(Child& child);

// Waits for the child itself to end, kills what is left of its process group when it leads one (so
// nothing it started outlives it), then closes the pipes and reaps it, as wait_child does.
ExitStatus end_child(Child& child);

// Whether the child itself has ended. It is not reaped: its pid (and its process group's id) stay
// reserved until wait_child.
bool child_exited(const Child& child);

// How long a child that has ended may leave its output pipes open (a process it started still holds
// them) before what is left of its process group is killed and the pipes are closed.
inline constexpr std::chrono::milliseconds kOutputGrace{2000};

// Kills, with SIGKILL, every process group of a child that this program started in its own group and
// has not reaped yet, and asks every keeper it has not reaped to end its child. Safe to call from a
// signal handler.
void kill_live_groups();

// Whether a child that asks for a keeper gets one here.
bool keepers_available();

// How much a line reader's buffer holds before it is compacted, unless the reader says otherwise: room for
// a long burst of output, so that lines given out stay where they are across many reads.
inline constexpr std::size_t kLineReaderCapacity = std::size_t{8} << 20;

// Incremental line reading from a pipe with an optional deadline.
struct LineReader {
    int fd = -1;
    std::string buffer;
    bool eof = false;
    std::size_t start = 0;                       // where the unread part of the buffer begins
    std::size_t scanned = 0;                     // no line feed lies between `start` and this offset
    std::size_t capacity = kLineReaderCapacity;  // reserved at the first read; a longer line grows it
};

enum class ReadStatus { Line, End, TimedOut };

struct ReadResult {
    ReadStatus status = ReadStatus::End;
    std::string line;  // without the line feed (Line only; a last line without a line feed is a Line)
};

// Reads the next line. Fails on an I/O error (system message).
Result<ReadResult> read_line(LineReader& reader,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The next whole line already read, as a view into the reader's buffer (without its line feed); none when
// the buffer holds no whole line. Once the input has ended, what is left is the last line. The view stays
// valid until the next `fill_line_buffer` that does not keep lines, or `read_line`.
std::optional<std::string_view> take_buffered_line(LineReader& reader);

// Whether the next `fill_line_buffer` leaves the lines given out before where they are.
bool fill_keeps_lines(const LineReader& reader);

// Whether reading more input would not wait: bytes (or the end) are there now. Never waits itself.
bool input_ready(const LineReader& reader);

// Reads more of the input into the buffer (waiting for it at most until the deadline): Line when bytes
// came, End at the end of the input, TimedOut when the deadline passed first. Lines given out before are
// no longer valid afterwards, unless `fill_keeps_lines` said so just before. Fails on an I/O error
// (system message).
Result<ReadStatus> fill_line_buffer(
    LineReader& reader, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Reads a pipe to its end into a string (used to drain standard error on another thread).
std::string read_all(int fd);

// The number of processors available to the process (1 when unknown).
unsigned available_processors();

}  // namespace velto::process
