#include "base/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velto::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long the keeper goes on ending what is left under it before it says how many it could not end.
constexpr std::chrono::seconds kGiveUpAfter{10};
// How long it waits for one of them to end before it looks again.
constexpr long kSliceNs = 10'000'000;

// The signals that ask the keeper to end its child: the starter's SIGTERM, its parent-death signal, and
// the usual ways to end a program.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

std::string& program_slot() {
    static std::string program;
    return program;
}

void report(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(kKeeperReportFd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the starter is gone: nobody reads
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fail_to_start(int error) {
    report("failed " + std::to_string(error) + "\n");
    ::_exit(127);
}

std::optional<pid_t> parse_pid(std::string_view text) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The whole of a small file; none when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return text;
}

// The processes whose parent is this one: the kernel's own list where it keeps one, else every process
// /proc shows with this one as its parent. Empty when neither can be read; the caller still knows from
// waitpid that some are left.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    if (auto listed = read_small_file("/proc/self/task/" + std::to_string(self) + "/children")) {
        std::string_view rest = *listed;
        while (!rest.empty()) {
            auto space = rest.find(' ');
            if (auto pid = parse_pid(rest.substr(0, space))) found.push_back(*pid);
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        return found;
    }
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        auto stat = read_small_file("/proc/" + std::to_string(*pid) + "/stat");
        if (!stat) continue;
        // "<pid> (<name>) <state> <parent> ...": the name ends at the last ')'.
        auto close = stat->rfind(')');
        if (close == std::string::npos || close + 4 >= stat->size()) continue;
        std::string_view after = std::string_view(*stat).substr(close + 4);
        if (parse_pid(after.substr(0, after.find(' '))) == self) found.push_back(*pid);
    }
    ::closedir(dir);
    return found;
}

// Waits for the child to end, ending it when asked, and reaps whatever else ends meanwhile. The child's
// process group is ended the moment the child has, while the child is not yet reaped, so its id names
// nothing else. The child's wait status.
int wait_for_child(pid_t child, const sigset_t& waited) {
    for (;;) {
        siginfo_t info{};
        int signal_number = ::sigwaitinfo(&waited, &info);
        if (signal_number < 0) continue;
        if (signal_number != SIGCHLD) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            continue;
        }
        for (;;) {
            siginfo_t ended{};
            if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
            if (ended.si_pid == child) {
                ::kill(-child, SIGKILL);
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                return status;
            }
            while (::waitpid(ended.si_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Ends every process still under the keeper: its own children are killed, which hands their children to
// it, until waitpid says it has none left. How many were still there when it gave up (0: none is left).
std::size_t end_everything() {
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    const auto deadline = Clock::now() + kGiveUpAfter;
    for (;;) {
        pid_t got = 0;
        do {
            got = ::waitpid(-1, nullptr, WNOHANG);
        } while (got > 0 || (got < 0 && errno == EINTR));
        if (got < 0 && errno == ECHILD) return 0;
        // Children of its own are not reaped yet, so none of their ids can name another process.
        std::vector<pid_t> left = own_children();
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        if (Clock::now() >= deadline) return std::max<std::size_t>(left.size(), 1);
        timespec slice{0, kSliceNs};
        ::sigtimedwait(&child_signal, nullptr, &slice);
    }
}

// Ends the keeper as its child ended: the same exit code, or the same signal (without a core dump).
[[noreturn]] void exit_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(signal_number, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal_number);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal_number);
        ::_exit(128 + signal_number);
    }
    ::_exit(127);
}

}  // namespace

bool subreapers_supported() {
#if defined(__linux__) && defined(PR_GET_CHILD_SUBREAPER)
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0;
#else
    return false;
#endif
}

void set_keeper_program(std::string path) {
    program_slot() = std::move(path);
}

const std::string& keeper_program() {
    return program_slot();
}

void keeper_main(int argc, char** argv) {
    // <program> <keeper argument> <starter pid> <child program> <child argv[0]> <arguments...>
    if (argc < 5) ::_exit(127);
    // The report is the keeper's alone: the child never holds it.
    ::fcntl(kKeeperReportFd, F_SETFD, FD_CLOEXEC);
    // A closed report (its reader died) is a failed write, never the keeper's end.
    ::signal(SIGPIPE, SIG_IGN);

    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    for (int signal_number : kEndSignals) sigaddset(&waited, signal_number);
    ::sigprocmask(SIG_BLOCK, &waited, nullptr);

#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    // No other process of the user opens its descriptors (its report) or reads its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail_to_start(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) fail_to_start(errno);
#else
    fail_to_start(ENOSYS);
#endif
    // The starter died before the parent-death signal was set: nothing is started for nobody.
    auto starter = parse_pid(argv[2]);
    if (!starter || ::getppid() != *starter) fail_to_start(ESRCH);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    sigset_t defaults = waited;
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char* program = argv[3];
    pid_t child = -1;
    int rc = std::strchr(program, '/') ? ::posix_spawn(&child, program, nullptr, &attr, argv + 4, environ)
                                       : ::posix_spawnp(&child, program, nullptr, &attr, argv + 4, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail_to_start(rc);
    report("started " + std::to_string(child) + "\n");

    // The keeper's own copies of the standard streams go: their readers see the end once the child and
    // what it started have closed theirs, and a writer to a child gone gets its EPIPE.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }

    const int status = wait_for_child(child, waited);
    const std::size_t left = end_everything();
    report(left == 0 ? std::string("whole\n") : "left " + std::to_string(left) + "\n");
    exit_as(status);
}

}  // namespace velto::process
