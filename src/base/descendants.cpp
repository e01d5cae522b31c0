#include "base/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/start_time.h"
#include "base/started_children.h"

namespace velto::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a round waits for the processes it signalled to end before it looks again.
constexpr std::chrono::milliseconds kSettle{10};

// What the process's environment says of the set's marker.
enum class Marker { None, Same, Other, Unreadable };

struct ProcessSeen {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';                // 'Z' (zombie) and 'X' (dead) have ended
    unsigned long long started = 0;  // clock ticks since boot
    bool own = false;                // the user's own process
    Marker marker = Marker::None;
};

bool has_ended(const ProcessSeen& seen) {
    return seen.state == 'Z' || seen.state == 'X';
}

// Whether a failed look at a process says nothing of it but that it is gone or not ours to read; any
// other failure (descriptors or memory ran out) leaves what it is unknown.
bool tells_nothing(int error) {
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// Set by a look at /proc that failed for a reason other than those: the scan cannot be trusted.
thread_local int scan_failure = 0;

// The whole of a small /proc file, read without following the process anywhere; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (!tells_nothing(errno)) scan_failure = errno;
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (!tells_nothing(errno)) scan_failure = errno;
            ::close(fd);
            return std::nullopt;
        }
        break;
    }
    ::close(fd);
    return text;
}

// The state, parent and start of a process from /proc/<pid>/stat: the fields after the command's name,
// which ends at the last ')'.
[[nodiscard]] bool read_stat(pid_t pid, ProcessSeen& seen) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    auto close = text->rfind(')');
    auto started = start_ticks_from_stat(*text);
    if (close == std::string::npos || !started) return false;
    // " <state> <parent> ...".
    std::string_view rest = std::string_view(*text).substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return false;
    std::string_view parent = rest.substr(3, rest.find(' ', 3) - 3);
    pid_t parent_pid = 0;
    auto [end, ec] = std::from_chars(parent.data(), parent.data() + parent.size(), parent_pid);
    if (ec != std::errc() || end != parent.data() + parent.size()) return false;
    seen.state = rest[1];
    seen.parent = parent_pid;
    seen.started = *started;
    return true;
}

Marker read_marker(pid_t pid, const MarkedSet& set) {
    auto environ_text = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!environ_text) return Marker::Unreadable;
    const std::string prefix = set.name + "=";
    std::size_t at = 0;
    while (at < environ_text->size()) {
        std::size_t end = environ_text->find('\0', at);
        if (end == std::string::npos) end = environ_text->size();
        std::string_view entry(environ_text->data() + at, end - at);
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size()) == set.value ? Marker::Same : Marker::Other;
        at = end + 1;
    }
    return Marker::None;
}

std::optional<unsigned long long> start_of(pid_t pid) {
    ProcessSeen seen;
    if (!read_stat(pid, seen)) return std::nullopt;
    return seen.started;
}

// Every process /proc shows, with the set's marker read for the user's own (none given: not read). The
// error of a look that failed so that the list cannot be trusted (an unreadable /proc, descriptors run out),
// in place of a list that would read as "nothing there".
std::expected<std::vector<ProcessSeen>, int> scan_processes(const MarkedSet* set) {
    std::vector<ProcessSeen> seen;
    scan_failure = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::unexpected(errno != 0 ? errno : EIO);
    const uid_t me = ::geteuid();
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) scan_failure = errno;
            break;
        }
        std::string_view name = entry->d_name;
        ProcessSeen process;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), process.pid);
        if (name.empty() || ec != std::errc() || end != name.data() + name.size() || process.pid <= 0)
            continue;
        struct stat st {};
        if (::stat(("/proc/" + std::string(name)).c_str(), &st) != 0) {
            if (!tells_nothing(errno)) scan_failure = errno;
            continue;
        }
        if (!read_stat(process.pid, process)) continue;
        process.own = st.st_uid == me;
        if (set && process.own && !has_ended(process)) process.marker = read_marker(process.pid, *set);
        seen.push_back(process);
    }
    ::closedir(dir);
    if (scan_failure != 0) return std::unexpected(scan_failure);
    return seen;
}

// Whether the process works under the directory (its working directory, as the kernel names it).
bool works_under(pid_t pid, const std::string& directory) {
    if (directory.empty()) return false;
    char target[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    std::string_view cwd(target, static_cast<std::size_t>(n));
    return cwd == directory ||
           (cwd.starts_with(directory) && cwd.size() > directory.size() && cwd[directory.size()] == '/');
}

// The live processes of the set among those seen: the marked ones, the adopted orphans the set claims,
// and everything that descends from either.
std::vector<const ProcessSeen*> members(const std::vector<ProcessSeen>& seen, const MarkedSet& set,
                                        const std::string& workdir) {
    const pid_t self = ::getpid();
    auto may_signal = [self](const ProcessSeen& p) {
        return p.own && p.pid > 1 && p.pid != self && !has_ended(p);
    };
    std::multimap<pid_t, const ProcessSeen*> children;
    for (const auto& p : seen) children.emplace(p.parent, &p);

    std::vector<const ProcessSeen*> found;
    std::set<pid_t> taken;
    for (const auto& p : seen) {
        if (!may_signal(p)) continue;
        bool member = p.marker == Marker::Same;
        if (!member && p.parent == self && !started_here(p.pid))
            member = set.all_orphans ||
                     (p.marker != Marker::Other && (set.unmarked_orphans || works_under(p.pid, workdir)));
        if (member && taken.insert(p.pid).second) found.push_back(&p);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto [from, to] = children.equal_range(found[i]->pid);
        for (auto it = from; it != to; ++it)
            if (may_signal(*it->second) && taken.insert(it->second->pid).second) found.push_back(it->second);
    }
    return found;
}

// SIGKILL to the process seen, if the pid still names it: the start is read again through a descriptor
// that holds the process, so a pid used again meanwhile is never signalled.
void kill_seen(const ProcessSeen& process) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (fd < 0) {
        if (errno != ENOSYS) return;  // gone already
        if (start_of(process.pid) == process.started) ::kill(process.pid, SIGKILL);
        return;
    }
    if (start_of(process.pid) == process.started) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
}

// Reaps the ended orphans among those seen. The caller holds the spawn pause.
std::size_t reap_seen_orphans(const std::vector<ProcessSeen>& seen) {
    const pid_t self = ::getpid();
    std::size_t reaped = 0;
    for (const auto& p : seen) {
        if (p.parent != self || !has_ended(p) || started_here(p.pid)) continue;
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(p.pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == p.pid) ++reaped;
    }
    return reaped;
}

bool proc_available() {
    return ::access("/proc/self/stat", R_OK) == 0;
}

}  // namespace

bool become_child_subreaper() {
#if defined(PR_SET_CHILD_SUBREAPER)
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
#else
    return false;
#endif
}

bool adopts_orphans() {
#if defined(PR_GET_CHILD_SUBREAPER)
    int flag = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
#else
    return false;
#endif
}

EndedSet end_marked_set(const MarkedSet& set, std::chrono::milliseconds limit) {
    EndedSet result;
    result.available = proc_available();
    if (!result.available || set.name.empty() || set.value.empty()) return result;
    std::string workdir;
    if (!set.workdir.empty()) {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(set.workdir, ec);
        workdir = (ec ? set.workdir : canonical).string();
    }
    const auto deadline = Clock::now() + limit;
    // Each process signalled, by pid, with its start: it counts until it has ended, even where it can no
    // longer be told a member (a process on its way out may no longer show its environment).
    std::map<pid_t, unsigned long long> signalled;
    while (true) {
        std::vector<pid_t> alive;
        auto scanned = scan_processes(&set);
        if (!scanned) {
            result.unknown = fmt::format("the processes could not be looked at in /proc: {}",
                                         os_error_text(scanned.error()));
            break;
        }
        std::vector<ProcessSeen>& seen = *scanned;
        {
            // Taken after the scan and held while its children are told apart, signalled and reaped: a
            // spawn under way during the scan has listed its child by now, and no child is started
            // meanwhile, so every child of this program the runner did not start is an adopted orphan, and
            // no pid of one is given to a new child before it is reaped.
            SpawnPause pause = pause_spawning();
            std::set<pid_t> taken;
            for (const ProcessSeen* member : members(seen, set, workdir)) {
                taken.insert(member->pid);
                signalled[member->pid] = member->started;
            }
            for (const ProcessSeen& process : seen) {
                auto found = signalled.find(process.pid);
                bool member =
                    taken.count(process.pid) != 0 ||
                    (found != signalled.end() && found->second == process.started && !has_ended(process));
                if (!member) continue;
                kill_seen(process);
                alive.push_back(process.pid);
            }
            reap_seen_orphans(seen);
        }
        if (alive.empty()) break;
        if (Clock::now() >= deadline) {
            result.left = std::move(alive);
            break;
        }
        std::this_thread::sleep_for(kSettle);
    }
    result.ended = signalled.size();
    return result;
}

std::size_t reap_adopted_orphans() {
    if (!proc_available()) return 0;
    auto seen = scan_processes(nullptr);
    if (!seen) return 0;
    // Taken after the scan, as end_marked_set does.
    SpawnPause pause = pause_spawning();
    return reap_seen_orphans(*seen);
}

}  // namespace velto::process
