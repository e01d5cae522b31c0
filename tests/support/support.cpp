#include "support/support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace velto::testing {

namespace {

// python3 on the PATH may be a version manager's shim that starts a dozen shells to find the interpreter
// each time the fake assistant or the guard runs, which is most of what an end-to-end test costs. The
// tests start the interpreter the build found instead: a link to it goes first on this process's PATH
// (before main, while no thread runs), and every child inherits it.
//
// The link sits in a virtual environment of its own (a pyvenv.cfg beside its bin/ directory, which shuts
// out the interpreter's site-packages): the stand-ins and the guard need only the standard library, and an
// installation's .pth start-up hooks can cost more than a stand-in's whole work.
struct DirectPython {
    // The virtual-environment directory. It stays empty when there is no interpreter or mkdtemp
    // failed, and the destructor then has nothing to remove.
    fs::path dir;
    DirectPython() {
        const fs::path interpreter = VELTO_TEST_PYTHON;
        // Without an interpreter from the build, PATH is left as it is and the tests use whatever
        // python3 it finds.
        if (interpreter.empty() || !fs::exists(interpreter)) return;
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            ((base && *base ? fs::path(base) : fs::path("/tmp")) / "velto-python-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the name of the directory
        // it made.
        if (!mkdtemp(pattern.data())) return;
        dir = pattern;
        std::error_code ec;
        fs::create_directory(dir / "bin", ec);
        if (!ec) fs::create_symlink(interpreter, dir / "bin" / "python3", ec);
        // A failed bin directory or link leaves PATH untouched. `dir` is already set, so the
        // destructor still removes what was made.
        if (ec) return;
        if (std::FILE* cfg = std::fopen((dir / "pyvenv.cfg").c_str(), "w")) {
            // The `home` key points the venv at the interpreter's own directory, and the second
            // key shuts out the installation's site-packages.
            std::fprintf(cfg, "home = %s\ninclude-system-site-packages = false\n",
                         interpreter.parent_path().c_str());
            std::fclose(cfg);
        }
        const char* path = std::getenv("PATH");
        // The link's bin directory goes first. With no PATH, or an empty one, the value is that
        // directory alone. This avoids a trailing colon, whose empty entry would put the current
        // directory on the search path.
        std::string value =
            (dir / "bin").string() + (path && *path ? ":" + std::string(path) : std::string());
        // setenv edits this process's environ, which build_env copies, so the spawned binary and
        // its children inherit the new PATH.
        setenv("PATH", value.c_str(), 1);
    }
    ~DirectPython() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
} direct_python;

}  // namespace

// Delegates with TMPDIR when it is set and non-empty, else with /tmp.
TempDir::TempDir()
    : TempDir([] {
          const char* base = std::getenv("TMPDIR");
          return base && *base ? fs::path(base) : fs::path("/tmp");
      }()) {}

TempDir::TempDir(const fs::path& root) {
    std::string pattern = (root / "velto-test-XXXXXX").string();
    // mkdtemp makes a uniquely named directory with owner-only access. A failure throws, so a test
    // never runs in a directory that does not exist.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable first (git marks objects read-only).
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Symlinks are skipped because fs::permissions follows them, which would change targets
        // that may lie outside the directory.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Errors are swallowed rather than thrown from a destructor, so a tree that cannot be removed
    // is simply left behind.
    fs::remove_all(dir, ec);
}

namespace {

// Runs of the binary never touch the user's own home: unless a test names VELTO_HOME itself, it points at a
// directory of this test process that is removed at exit.
const fs::path& default_home() {
    // A function-local static: it is made on the first run that needs a default home, and removed
    // at exit together with every run's state.
    static TempDir home;
    return home.path();
}

std::vector<std::string> build_env(std::map<std::string, std::optional<std::string>> edits) {
    // `edits` is taken by value so this default can be added without touching the caller's map.
    // Only the path is chosen here; the home subdirectory is not created.
    if (!edits.count("VELTO_HOME")) edits.emplace("VELTO_HOME", (default_home() / "home").string());
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Any inherited variable named in `edits` is dropped, whether the edit sets it or removes
        // it. A set value is appended again below.
        if (edits.count(name)) continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : edits)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

}  // namespace

RunResult run_velto(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& stdin_text) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three dup2'd onto 0, 1 and 2,
    // since dup2 does not copy the flag to the new descriptor.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // argv[0] is the binary's full path, as a shell would pass it.
    std::vector<std::string> argv_s{VELTO_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn reports failure in its return value, not in errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, VELTO_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends at once. The read ends then see end-of-file as soon as
    // the child, and anything that inherited its output, has exited.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawning velto: ") + std::strerror(rc));

    // Feed standard input without dying of SIGPIPE if velto does not read it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // SIGPIPE is blocked in this thread only. A write to a stdin the child closed then fails with
    // EPIPE instead of killing the test process.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    size_t written = 0;
    // Non-blocking writes mean a large stdin_text cannot block while the child, itself blocked,
    // waits for its stdout to be drained; poll decides when to write.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    bool out_open = true, err_open = true, in_open = true;
    // With no input, the child's standard input is closed at once and its first read sees
    // end-of-file.
    if (stdin_text.empty()) {
        close(in_pipe[1]);
        in_open = false;
    }
    char buffer[65536];
    // Loops until both outputs reach end-of-file. Unfinished input does not keep the loop alive,
    // and it is written between reads.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (in_open) {
            fds[n] = {in_pipe[1], POLLOUT, 0};
            in_i = n++;
        }
        // There is no timeout: the loop waits as long as the child keeps either output open.
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int i, int fd, std::string& into, bool& open) {
            // POLLHUP and POLLERR are read too. The read then returns 0 and marks the stream
            // closed, instead of polling a hung-up pipe forever.
            if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;
        };
        drain(out_i, out_pipe[0], result.out, out_open);
        drain(err_i, err_pipe[0], result.err, err_open);
        // Any event on stdin, including POLLERR from a reader that closed, triggers a write. That
        // write then fails with EPIPE, which ends the input.
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t put = write(in_pipe[1], stdin_text.data() + written, stdin_text.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // A hard error such as EPIPE counts all the input as written, so the pipe is closed
            // and not polled again.
            if (put < 0 && errno != EAGAIN && errno != EINTR) written = stdin_text.size();
            if (written >= stdin_text.size()) {
                close(in_pipe[1]);
                in_open = false;
            }
        }
    }
    if (in_open) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    siginfo_t info;
    struct timespec zero = {0, 0};
    // A SIGPIPE raised while blocked stays pending. Draining it with a zero timeout before the old
    // mask returns keeps it from being delivered afterwards.
    while (sigtimedwait(&block, &info, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code. A signal gives 128 plus its number, so SIGKILL (9) gives 137,
    // the figure shells report.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

fs::path FakeBin::add(const std::string& name, const std::string& script) {
    fs::path path = dir.path() / name;
    // rfind at position 0 tests only for a leading "#!". For example, "echo hi" becomes
    // "#!/bin/sh" followed by "echo hi" on the next line.
    std::string text = script.rfind("#!", 0) == 0 ? script : "#!/bin/sh\n" + script;
    write_text(path, text);
    // Mode 0755: the owner may write, and everyone may read and run.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

bool someone_waits_for_lock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // In /proc/locks the inode ends a major:minor:inode field. The leading colon and trailing
    // space keep inode 12 from matching 123 or 512.
    const std::string needle = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
    return false;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. The hard limit is kept, so the destructor may raise the soft
    // limit back without privilege.
    saved_soft = limit.rlim_cur;
    // Ignoring SIGXFSZ turns a write past the limit into a short or failed write, instead of a
    // signal that would end the process.
    saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(saved_soft);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, saved_handler);
}

std::string real_git_path() {
    const char* path = std::getenv("PATH");
    // With no PATH, the search falls back to /usr/bin:/bin.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).string();
    }
    return {};
}

std::string older_git_script(const std::string& version) {
    // The script answers --version itself. It refuses any call carrying --write-tree with a usage
    // line and exit 129. Everything else goes to the real git with its arguments unchanged.
    return "[ \"$1\" = --version ] && { echo 'git version " + version +
           "'; exit 0; }\n"
           "for a in \"$@\"; do [ \"$a\" = --write-tree ] && { echo 'usage: git merge-tree <base-tree> "
           "<branch1> <branch2>' >&2; exit 129; }; done\n"
           "exec '" +
           real_git_path() + "' \"$@\"\n";
}

std::string pre_path_format_git_script(const std::string& version) {
    // Intercepts only `rev-parse --path-format=absolute ...`: it prints the option back as a line,
    // drops it, and runs the real rev-parse on the rest. Any other call falls through to
    // older_git_script's text.
    return "if [ \"$1\" = rev-parse ] && [ \"$2\" = --path-format=absolute ]; then\n"
           "  echo --path-format=absolute; shift 2; exec '" +
           real_git_path() + "' rev-parse \"$@\"\nfi\n" + older_git_script(version);
}

std::string FakeBin::path_value() const {
    const char* path = std::getenv("PATH");
    return dir.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

// umask returns the previous mask, which the destructor puts back. The mask is process-wide, so
// every thread and child started meanwhile sees it.
MaskScope::MaskScope(mode_t mask) : old(::umask(mask)) {}
MaskScope::~MaskScope() {
    ::umask(old);
}

void write_text(const fs::path& path, const std::string& text) {
    // Directories are created only for a path with a parent part; a bare file name is written in
    // the current directory.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream is checked after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("writing " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("reading " + path.string());
    std::ostringstream buffer;
    // Copies the whole file unchanged through the stream buffer; binary mode keeps every byte.
    buffer << in.rdbuf();
    return buffer.str();
}

fs::path tests_dir() {
    return VELTO_TESTS_DIR;
}

std::optional<pid_t> written_pid(const fs::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error other than reaching the end gives none.
    if (!in.good() && !in.eof()) return std::nullopt;
    // Only a line ended by a newline counts, so a file that echo is still writing is not read too
    // early.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.pop_back();
    // Digits only, at most nine, so stol cannot overflow and the value fits in pid_t. "123\n"
    // gives 123; "12a\n" and "\n" give none.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

std::optional<pid_t> wait_for_written_pid(const fs::path& file, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (auto pid = written_pid(file)) return pid;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        // Polls every 10 ms. The file is read before the deadline check, so even a zero-second
        // wait reads it once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string test_run_id(unsigned n) {
    // Both numbers become eight hex digits each: pid 4660 with n 1 gives 0000123400000001. Ids of
    // different processes therefore differ in their first half.
    return fmt::format("{:08x}{:08x}", static_cast<std::uint32_t>(::getpid()), n);
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return false;
    // The command name in parentheses may itself contain ')' or spaces. The last ')' ends it, and
    // the state letter follows one space later.
    auto close = line.rfind(')');
    // State Z, a zombie, counts as not running, as does a missing or unreadable stat file.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::optional<std::string> as_another_user_than_pid_1(const std::function<std::string()>& body) {
    // When not root, body runs here, and only if pid 1 belongs to some other user, since this
    // process already is one.
    if (::getuid() != 0) {
        struct stat init {};
        if (::stat("/proc/1", &init) != 0 || init.st_uid == ::getuid()) return std::nullopt;
        return body();
    }
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    // As root, the privileges are dropped in a forked child, so this process keeps them for the
    // remaining tests.
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        constexpr uid_t kNobody = 65534;
        // Supplementary groups and the gid go first and the uid last, because after setresuid the
        // process could no longer change its groups. Exit 2 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);
        std::string said = body();
        const char* at = said.data();
        std::size_t left = said.size();
        // The whole result goes through the pipe, with short writes resumed where they stopped.
        while (left > 0) {
            ssize_t wrote = ::write(fds[1], at, left);
            // _exit, here and below, skips static destructors, so the forked copies of
            // DirectPython and the default home never remove directories the parent still uses.
            if (wrote <= 0) ::_exit(3);
            at += wrote;
            left -= static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End-of-file arrives once the child exits and its write end closes. It can only come
        // because the parent closed its own copy above.
        if (got <= 0) break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed child (a signal, or any nonzero status such as 2 or 3 above) gives none, even if
    // some text arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return said;
}

Result<process::Child> spawn_sleeper(int seconds) {
    process::Command command;
    command.program = "sleep";
    command.args = {std::to_string(seconds)};
    // Output goes to the null device so the sleeper adds nothing to the test's output.
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    return process::spawn(command);
}

std::uint32_t dead_pid() {
    process::Command command;
    command.program = "true";
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto child = process::spawn(command);
    if (!child) throw std::runtime_error("starting `true`: " + child.error().render());
    // The pid is taken before the wait. Once the child is reaped, the pid names no process until
    // the system reuses it.
    auto pid = static_cast<std::uint32_t>(child->pid);
    process::wait_child(*child);
    return pid;
}

}  // namespace velto::testing
