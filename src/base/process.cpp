#include "base/process.h"
#include "base/keeper.h"
#include "base/started_children.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

extern char** environ;

namespace velto::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit status {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown status";
}

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Blocks SIGPIPE in the calling thread for its lifetime. On the way out a SIGPIPE that a failed write
// left pending is taken off the thread (unless one was already pending before), then the old mask
// comes back, so the signal is never delivered.
struct SigpipeBlock {
    sigset_t old_mask;
    bool was_pending = false;

    SigpipeBlock() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0) was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_set;
                sigemptyset(&pipe_set);
                sigaddset(&pipe_set, SIGPIPE);
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
};

std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The program's own environment with the edits applied in order.
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& edit : edits) {
        std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == edit.name; });
        if (edit.value) env.push_back(edit.name + "=" + *edit.value);
    }
    return env;
}

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (env_name(entry) == name) return entry.substr(name.size() + 1);
    return std::nullopt;
}

bool touches_path(const std::vector<EnvEdit>& edits) {
    return std::any_of(edits.begin(), edits.end(), [](const EnvEdit& e) { return e.name == "PATH"; });
}

// Looks a program up on the PATH the child will see (used when the edits change PATH, since
// posix_spawnp searches the program's own PATH). Returns the path or an errno value.
std::variant<std::string, int> lookup_on_path(const std::string& program, const std::string& path_value) {
    int failure = ENOENT;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path_value.find(':', start);
        std::string dir =
            path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
        std::error_code ec;
        candidate = fs::absolute(candidate, ec);
        struct stat st {};
        if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            failure = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return failure;
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnResources(const SpawnResources&) = delete;
    SpawnResources& operator=(const SpawnResources&) = delete;
};

struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes() {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
};

ExitStatus status_from_wait(int status) {
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.core_dumped = WCOREDUMP(status);
    }
    return result;
}

// Every child `spawn` started, counted once it exists.
std::atomic<std::uint64_t> started_count{0};

// The children `spawn` started and `wait_child` has not reaped yet. A spawn holds the pause lock shared
// from its start until its child is listed here, so while someone holds it exclusively the list is every
// child of the runner's.
std::shared_mutex spawn_pause;
std::mutex started_mutex;
// A pid is listed as often as it was started and taken off once per reap: a child reaped on one thread
// while another starts a new one that the kernel gives the same pid leaves the new one listed.
std::multiset<pid_t> started_children;

void list_started(pid_t pid) {
    std::lock_guard lock(started_mutex);
    started_children.insert(pid);
}

void unlist_started(pid_t pid) {
    std::lock_guard lock(started_mutex);
    if (auto it = started_children.find(pid); it != started_children.end()) started_children.erase(it);
}

ExitStatus reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            unlist_started(pid);
            return {};
        }
    }
    unlist_started(pid);
    return status_from_wait(status);
}

// Process groups of children started in their own group and not yet reaped, for kill_live_groups. Plain
// atomics, so a signal handler may read them.
constexpr std::size_t kGroupSlots = 256;
std::atomic<pid_t> live_groups[kGroupSlots];

void remember_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return;
    }
}

void forget_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// Keepers started and not yet reaped, for kill_live_groups: asked to end their children, never killed,
// so that they end everything under them first.
std::atomic<pid_t> live_keepers[kGroupSlots];

void remember_keeper(pid_t keeper) {
    for (auto& slot : live_keepers) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, keeper)) return;
    }
}

void forget_keeper(pid_t keeper) {
    for (auto& slot : live_keepers) {
        pid_t expected = keeper;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// How long one poll waits at most, so a child that has ended is noticed while a process it started
// still holds its output.
constexpr int kPollSliceMs = 100;

int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto now = Clock::now();
    if (now >= *deadline) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Waits until the child has ended (without reaping it) or the deadline has passed, whichever comes first.
// The child's end is an event to wait for where the system offers one; elsewhere it is looked for in short
// slices.
void wait_for_exit(const Child& child, Clock::time_point deadline) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(deadline), 20)));
        return;
    }
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, remaining_ms(deadline)) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

// How long a keeper may take to start its child before it is taken for lost.
constexpr int kKeeperStartMs = 60'000;

// One line of a keeper's report, read within `limit_ms` (-1: whatever is there now); none at its end, on a
// failed read, or when no whole line came in time.
std::optional<std::string> read_report_line(int fd, int limit_ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limit_ms, 0));
    while (true) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && limit_ms >= 0) {
            pollfd p{fd, POLLIN, 0};
            int wait = remaining_ms(deadline);
            if (wait == 0) return std::nullopt;
            ::poll(&p, 1, wait);
            continue;
        }
        return std::nullopt;
    }
}

// What a keeper that has been reaped said at its end.
void read_keeper_end(Child& child) {
    if (child.report < 0) return;
    child.keeper.kept = Kept::Lost;
    while (auto line = read_report_line(child.report, -1)) {
        if (*line == "whole") {
            child.keeper.kept = Kept::Whole;
            child.keeper.left = 0;
        } else if (line->starts_with("left ")) {
            child.keeper.kept = Kept::Left;
            child.keeper.left = static_cast<std::size_t>(std::strtoull(line->c_str() + 5, nullptr, 10));
        }
    }
    ::close(child.report);
    child.report = -1;
}

}  // namespace

SpawnPause pause_spawning() {
    return SpawnPause{std::unique_lock(spawn_pause)};
}

bool started_here(pid_t pid) {
    std::lock_guard lock(started_mutex);
    return started_children.count(pid) != 0;
}

bool program_on_path(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return true;
    const char* path = std::getenv("PATH");
    return std::holds_alternative<std::string>(lookup_on_path(program, path ? path : "/bin:/usr/bin"));
}

Result<Child> spawn(const Command& command) {
    if (command.program.empty()) return fail_os(ENOENT);

    std::vector<std::string> env = child_environment(command.env);
    std::string program = command.program;
    bool search = program.find('/') == std::string::npos;
    if (search && touches_path(command.env)) {
        auto found = lookup_on_path(program, find_env(env, "PATH").value_or("/bin:/usr/bin"));
        if (auto* error = std::get_if<int>(&found)) return fail_os(*error);
        program = std::get<std::string>(found);
        search = false;
    }

    Pipes pipes;
    SpawnResources res;
    auto wire = [&](Stdio mode, int(&p)[2], int target, bool child_reads) -> int {
        if (mode == Stdio::Inherit) return 0;
        if (mode == Stdio::Null)
            return posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null",
                                                    child_reads ? O_RDONLY : O_WRONLY, 0);
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        return posix_spawn_file_actions_adddup2(&res.actions, child_reads ? p[0] : p[1], target);
    };
    int rc = wire(command.in, pipes.in, STDIN_FILENO, true);
    if (rc == 0) rc = wire(command.out, pipes.out, STDOUT_FILENO, false);
    if (rc == 0) rc = wire(command.err, pipes.err, STDERR_FILENO, false);
    if (rc == 0 && !command.cwd.empty())
        rc = posix_spawn_file_actions_addchdir_np(&res.actions, command.cwd.c_str());
    // A keeper's report comes last, over whatever the standard streams were duplicated from; its write end
    // is never the report's own number, which a duplication onto itself would leave closed at exec.
    const bool kept = command.keeper && keepers_available();
    int report[2] = {-1, -1};
    if (rc == 0 && kept) {
        if (::pipe2(report, O_CLOEXEC) != 0) return fail_os(errno);
        if (report[1] == kKeeperReportFd) {
            int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, kKeeperReportFd + 1);
            ::close(report[1]);
            report[1] = moved;
        }
        rc = report[1] < 0 ? errno
                           : posix_spawn_file_actions_adddup2(&res.actions, report[1], kKeeperReportFd);
    }
    auto close_report = [&report] {
        for (int& fd : report) close_fd(fd);
    };
    if (rc != 0) {
        close_report();
        return fail_os(rc);
    }

    // The child starts with no blocked signals and SIGPIPE and SIGXFSZ at their default actions, whatever
    // the spawning thread had (the program itself ignores SIGXFSZ, and an ignored signal stays ignored
    // across exec).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&res.attr, &empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    // A keeper leads a group of its own too, out of reach of a terminal's Ctrl-C, as its child does.
    if (command.own_process_group || kept) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&res.attr, 0);
    }
    posix_spawnattr_setflags(&res.attr, flags);

    std::vector<std::string> args_storage;
    args_storage.reserve(command.args.size() + 5);
    if (kept) {
        // The keeper finds the program as this program would have: by the same name on the same PATH.
        args_storage.insert(args_storage.end(), {keeper_program(), std::string(kKeeperArgument),
                                                 std::to_string(::getpid()), program});
        program = keeper_program();
        search = false;
    }
    args_storage.push_back(command.program);
    args_storage.insert(args_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    std::shared_lock pause(spawn_pause);
    rc = search ? posix_spawnp(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data())
                : posix_spawn(&pid, program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
    if (rc != 0) {
        close_report();
        return fail_os(rc);
    }
    list_started(pid);
    const std::uint64_t count = started_count.fetch_add(1) + 1;
    pause.unlock();

    Child child;
    child.pid = pid;
    child.program = pid;
    child.keeper.started_as = count;
    if (kept) {
        remember_keeper(pid);
        close_fd(report[1]);
        child.report = std::exchange(report[0], -1);
        ::fcntl(child.report, F_SETFL, ::fcntl(child.report, F_GETFL) | O_NONBLOCK);
        // The keeper says whether its child runs; until then nothing is fed or read.
        // A keeper that started nothing holds nothing: it is killed outright.
        std::optional<std::string> line = read_report_line(child.report, kKeeperStartMs);
        if (line && line->starts_with("started "))
            child.program = static_cast<pid_t>(std::strtol(line->c_str() + 8, nullptr, 10));
        if (child.program <= 0 || child.program == pid) {
            int error = line && line->starts_with("failed ") ? std::atoi(line->c_str() + 7) : 0;
            ::kill(pid, SIGKILL);
            wait_child(child);
            return fail_os(error > 0 ? error : ECHILD);
        }
    } else {
        child.group = command.own_process_group;
        if (child.group) remember_group(pid);
    }
    // Keep the parent's ends; the Pipes destructor closes the child's ends.
    std::swap(child.in, pipes.in[1]);
    std::swap(child.out, pipes.out[0]);
    std::swap(child.err, pipes.err[0]);
    return child;
}

Status write_input(Child& child, std::string_view text) {
    if (child.in < 0) return fail(os_error_text(EBADF));
    SigpipeBlock block;
    while (!text.empty()) {
        ssize_t n = ::write(child.in, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{child.in, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return fail(os_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void close_input(Child& child) {
    close_fd(child.in);
}

void kill_child(const Child& child, int signal) {
    // Never a pid that would address more than this one child (0 and -1 mean whole groups).
    if (child.pid <= 0) return;
    if (child.report >= 0)
        ::kill(child.pid, SIGTERM);
    else if (child.group)
        ::kill(-child.pid, signal);
    else
        ::kill(child.pid, signal);
}

ExitStatus wait_child(Child& child) {
    close_fd(child.in);
    close_fd(child.out);
    close_fd(child.err);
    if (child.pid <= 0) {
        close_fd(child.report);
        return {};
    }
    if (child.group) forget_group(child.pid);
    ExitStatus status = reap(child.pid);
    if (child.report >= 0) {
        forget_keeper(child.pid);
        read_keeper_end(child);
    }
    child.pid = -1;
    return status;
}

ExitStatus end_child(Child& child) {
    if (child.pid > 0 && child.group) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        kill_child(child, SIGKILL);
    }
    return wait_child(child);
}

bool child_exited(const Child& child) {
    if (child.pid <= 0) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid == child.pid;
}

void kill_live_groups() {
    for (auto& slot : live_groups) {
        pid_t group = slot.load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
    for (auto& slot : live_keepers) {
        pid_t keeper = slot.load();
        if (keeper > 0) ::kill(keeper, SIGTERM);
    }
}

bool keepers_available() {
#if defined(__linux__)
    return !keeper_program().empty();
#else
    return false;
#endif
}

Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      group(other.group),
      program(std::exchange(other.program, -1)),
      report(std::exchange(other.report, -1)),
      keeper(other.keeper) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid > 0) kill_child(*this, SIGKILL);
        wait_child(*this);
        pid = std::exchange(other.pid, -1);
        in = std::exchange(other.in, -1);
        out = std::exchange(other.out, -1);
        err = std::exchange(other.err, -1);
        group = other.group;
        program = std::exchange(other.program, -1);
        report = std::exchange(other.report, -1);
        keeper = other.keeper;
    }
    return *this;
}

Child::~Child() {
    if (pid > 0) kill_child(*this, SIGKILL);
    wait_child(*this);
}

std::uint64_t children_started() {
    return started_count.load();
}

Result<Output> run(const Command& command) {
    Child child = TRY(spawn(command));
    if (command.on_started && child.program > 0) command.on_started(child.program);
    Output output;
    std::optional<Clock::time_point> deadline;
    // A limit beyond any real run means none (and keeps the arithmetic from overflowing).
    if (command.timeout && *command.timeout < std::chrono::hours(24 * 365 * 100))
        deadline = Clock::now() + *command.timeout;

    std::string_view input = command.input;
    if (child.in >= 0) {
        if (input.empty())
            close_fd(child.in);
        else
            ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
    }

    SigpipeBlock block;
    std::string chunk(chunk_size, '\0');
    auto kill_for_deadline = [&] {
        output.timed_out = true;
        kill_child(child, SIGKILL);
    };

    // Set once the child itself has ended: how long its output may still stay open.
    std::optional<Clock::time_point> grace_end;
    while (true) {
        if (deadline && remaining_ms(deadline) == 0) {
            kill_for_deadline();
            break;
        }
        std::vector<pollfd> fds;
        if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
        if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
        if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});

        if (fds.empty()) {
            if (!deadline) break;
            // Every pipe is done but the child may still be running: wait for it until the deadline.
            if (child_exited(child)) break;
            wait_for_exit(child, *deadline);
            continue;
        }

        if (!grace_end && child_exited(child)) grace_end = Clock::now() + kOutputGrace;
        if (grace_end && Clock::now() >= *grace_end) {
            // The child has ended, but something it started still holds the pipes: end what is left of
            // its group and keep the child's own exit status.
            kill_child(child, SIGKILL);
            break;
        }
        int wait_ms = remaining_ms(deadline);
        if (wait_ms < 0 || wait_ms > kPollSliceMs) wait_ms = kPollSliceMs;

        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == child.in) {
                ssize_t n = ::write(child.in, input.data(), std::min(input.size(), chunk_size));
                if (n >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                    if (input.empty()) close_fd(child.in);
                } else if (errno != EINTR && errno != EAGAIN) {
                    output.input_error = os_error_text(errno);
                    close_fd(child.in);
                }
                continue;
            }
            int& fd = p.fd == child.out ? child.out : child.err;
            std::string& sink = p.fd == child.out ? output.out : output.err;
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0)
                sink.append(chunk.data(), static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(fd);
        }
    }

    // Stop reading: after a kill for the deadline a grandchild may still hold the pipes open.
    close_fd(child.in);
    close_fd(child.out);
    close_fd(child.err);
    output.status = end_child(child);
    output.keeper = child.keeper;
    return output;
}

std::optional<std::string_view> take_buffered_line(LineReader& reader) {
    const std::size_t held = reader.buffer.size();
    if (reader.start >= held) return std::nullopt;
    std::string_view rest(reader.buffer.data() + reader.start, held - reader.start);
    const std::size_t from = reader.scanned > reader.start ? reader.scanned - reader.start : 0;
    std::size_t nl = rest.find('\n', from);
    if (nl == std::string_view::npos) {
        reader.scanned = held;
        if (!reader.eof) return std::nullopt;
        reader.start = reader.scanned = held;  // the last line, without a line feed
        return rest;
    }
    reader.start = reader.scanned = reader.start + nl + 1;
    return rest.substr(0, nl);
}

namespace {

// Whether a read fits behind what the buffer holds without moving it.
bool has_room_for_read(const LineReader& reader) {
    return reader.buffer.capacity() - reader.buffer.size() >= chunk_size;
}

}  // namespace

bool fill_keeps_lines(const LineReader& reader) {
    return reader.buffer.capacity() >= reader.capacity && has_room_for_read(reader);
}

bool input_ready(const LineReader& reader) {
    if (reader.eof || reader.fd < 0) return true;
    pollfd p{reader.fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;  // readable, at its end, or failed: a read returns at once
}

Result<ReadStatus> fill_line_buffer(LineReader& reader, std::optional<Clock::time_point> deadline) {
    if (reader.eof || reader.fd < 0) {
        reader.eof = true;
        return ReadStatus::End;
    }
    // What was given out goes once the free end has no room left for a read; a line still being read
    // moves to the front. Until then lines given out stay where they are.
    if (reader.buffer.capacity() < reader.capacity) reader.buffer.reserve(reader.capacity);
    if (reader.start > 0 && !has_room_for_read(reader)) {
        reader.buffer.erase(0, reader.start);
        reader.scanned -= std::min(reader.scanned, reader.start);
        reader.start = 0;
    }
    bool wait_first = deadline.has_value();  // without a deadline the read itself may wait
    while (true) {
        if (wait_first) {
            pollfd p{reader.fd, POLLIN, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(os_error_text(errno));
            }
            if (ready == 0) {
                if (remaining_ms(deadline) == 0) return ReadStatus::TimedOut;
                continue;
            }
        }
        // Straight into the buffer's free end: no zero-filled scratch block, no second copy.
        const std::size_t held = reader.buffer.size();
        ssize_t n = 0;
        int error = 0;
        reader.buffer.resize_and_overwrite(held + chunk_size, [&](char* data, std::size_t) {
            n = ::read(reader.fd, data + held, chunk_size);
            error = errno;
            return held + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (error == EINTR) continue;
            if (error == EAGAIN) {
                wait_first = true;  // a descriptor that does not block: wait with poll from now on
                continue;
            }
            return fail(os_error_text(error));
        }
        if (n == 0) {
            reader.eof = true;
            return ReadStatus::End;
        }
        return ReadStatus::Line;
    }
}

Result<ReadResult> read_line(LineReader& reader, std::optional<Clock::time_point> deadline) {
    while (true) {
        if (auto line = take_buffered_line(reader)) return ReadResult{ReadStatus::Line, std::string(*line)};
        if (reader.eof) {
            reader.buffer.clear();
            reader.start = reader.scanned = 0;
            return ReadResult{ReadStatus::End, {}};
        }
        auto filled = TRY(fill_line_buffer(reader, deadline));
        if (filled == ReadStatus::TimedOut) return ReadResult{ReadStatus::TimedOut, {}};
    }
}

std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    std::string chunk(chunk_size, '\0');
    while (true) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        break;
    }
    return text;
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

}  // namespace velto::process
