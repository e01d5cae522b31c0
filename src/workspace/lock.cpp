#include "workspace/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/start_time.h"
#include "base/text.h"
#include "workspace/layout.h"

namespace velto::workspace {

std::string lock_content(std::uint32_t pid, const std::optional<std::string>& started,
                         const std::optional<std::string>& mark) {
    if (started && mark) return fmt::format("{}\n{}\n{}\n", pid, *started, *mark);
    if (started) return fmt::format("{}\n{}\n", pid, *started);
    return fmt::format("{}\n", pid);
}

std::optional<LockInfo> parse_lock(std::string_view content) {
    if (!text::is_valid_utf8(content)) return std::nullopt;
    std::size_t end = content.find('\n');
    auto pid = parse_lock_pid(content.substr(0, end));
    if (!pid) return std::nullopt;
    LockInfo info{*pid, std::nullopt, std::nullopt};
    if (end != std::string_view::npos) {
        std::string_view rest = content.substr(end + 1);
        std::size_t second_end = rest.find('\n');
        std::string_view started = text::trim(rest.substr(0, second_end));
        if (!started.empty()) info.started = std::string(started);
        if (info.started && second_end != std::string_view::npos) {
            std::string_view third = rest.substr(second_end + 1);
            std::string_view mark = text::trim(third.substr(0, third.find('\n')));
            if (!mark.empty()) info.mark = std::string(mark);
        }
    }
    return info;
}

std::optional<std::string> process_start_text(std::uint32_t pid) {
    return process::start_text(pid);
}

std::optional<long long> parse_start_text(std::string_view text) {
    // "Mon Dec 14 19:40:45 2026": the C locale's weekday, month, day, time and year, in UTC.
    std::tm parts{};
    std::string owned(text::trim(text));
    const char* end = ::strptime(owned.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<long long>(::timegm(&parts));
}

namespace {

std::optional<std::string> start_text_of(
    std::uint32_t pid, const std::function<std::optional<std::string>(std::uint32_t)>& started_now) {
    return started_now ? started_now(pid) : process_start_text(pid);
}

// Whether the holder is the process that wrote its lock, by the one same-process rule; none when its
// start cannot be compared.
std::optional<bool> same_holder(const LockInfo& holder,
                                const std::function<std::optional<std::string>(std::uint32_t)>& started_now) {
    return process::matches_recorded_start(
        holder.pid, holder.started, holder.mark, {},
        [&](std::uint32_t pid) { return start_text_of(pid, started_now); });
}

}  // namespace

bool holder_alive(const LockInfo& holder, const std::string& kill_program,
                  const std::function<std::optional<std::string>(std::uint32_t)>& started_now) {
    if (!pid_alive(holder.pid, kill_program)) return false;
    // A holder whose start cannot be compared keeps its lock.
    return same_holder(holder, started_now).value_or(true);
}

bool lock_writer_running(const std::filesystem::path& path, const LockInfo& holder,
                         const std::string& kill_program,
                         const std::function<std::optional<std::string>(std::uint32_t)>& started_now) {
    if (!pid_alive(holder.pid, kill_program)) return false;
    if (auto same = same_holder(holder, started_now)) return *same;
    if (holder.started) return false;
    // The older form: the writer had started by the time it wrote the lock; a process that reused the
    // pid later started after that. The start text counts whole seconds.
    auto now = start_text_of(holder.pid, started_now);
    if (!now) return false;
    struct stat info {};
    auto started = parse_start_text(*now);
    if (!started || ::stat(path.c_str(), &info) != 0) return false;
    return *started <= static_cast<long long>(info.st_mtime);
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view content) {
    auto digits = text::trim(content);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& path) {
    auto content = files::read_file(path);
    if (!content) return std::nullopt;
    auto info = parse_lock(*content);
    if (!info) return std::nullopt;
    return info->pid;
}

bool pid_alive(std::uint32_t pid, const std::string& kill_program) {
    if (pid == 0 || pid > 2147483647u) return false;
    if (static_cast<pid_t>(pid) == ::getpid()) return false;
    process::Command command;
    command.program = kill_program;
    command.args = {"-0", fmt::format("{}", pid)};
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    auto output = process::run(command);
    if (!output) return true;
    if (output->status.success()) return true;
    // kill refuses a process of another user just as one that is gone: that one is alive all the same.
    return owned_by_another_user(pid);
}

bool owned_by_another_user(std::uint32_t pid) {
    if (pid == 0 || pid > 2147483647u) return false;
    // Signal 0 is never delivered: it only asks whether the process could be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM;
}

LockHolder lock_holder(const std::filesystem::path& path, const std::string& kill_program) {
    auto content = files::read_file(path);
    if (!content) return {};
    auto info = parse_lock(*content);
    if (!info) return {};
    return LockHolder{holder_alive(*info, kill_program), info->pid};
}

LockHolder run_lock_holder(const std::filesystem::path& home, std::string_view repo,
                           const std::string& kill_program) {
    auto path = repo_lock_path(home, repo);
    if (!path) return {};
    return lock_holder(*path, kill_program);
}

}  // namespace velto::workspace

namespace velto::workspace {

namespace {

namespace fs = std::filesystem;

// The paths this process holds, so a second taker in this process is refused like one in another
// process (a lock naming our own pid never counts as alive).
std::mutex held_mutex;
std::set<fs::path> held_paths;
std::atomic<unsigned> temp_counter{0};

// An exclusive flock on a directory, taken for as long as the descriptor stays open; none when the
// directory cannot be opened or locked (errno says why).
files::Descriptor lock_directory(const fs::path& dir) {
    files::Descriptor held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.open()) return held;
    while (::flock(held.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            held.close();
            errno = error;
            break;
        }
    }
    return held;
}

}  // namespace

PidLock& PidLock::operator=(PidLock&& other) noexcept {
    if (this != &other) {
        release_pid_lock(*this);
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

PidLock::~PidLock() {
    release_pid_lock(*this);
}

void release_pid_lock(PidLock& lock) {
    if (lock.path.empty()) return;
    std::lock_guard guard(held_mutex);
    auto own = static_cast<std::uint32_t>(::getpid());
    if (read_lock_pid(lock.path) == own) {
        std::error_code ec;
        fs::remove(lock.path, ec);
    }
    held_paths.erase(lock.path);
    lock.path.clear();
}

Result<PidLockAttempt> acquire_pid_lock(const fs::path& path, std::string_view context,
                                        const std::string& kill_program) {
    TRY_CTX(files::create_dirs(path.parent_path()), fmt::format("creating {}", path.parent_path().string()));
    auto own = static_cast<std::uint32_t>(::getpid());
    auto failed = [&](int error_number) {
        return fail(Error::msg(os_error_text(error_number)).context(std::string(context)));
    };

    std::lock_guard guard(held_mutex);
    if (held_paths.contains(path)) return PidLockAttempt{std::nullopt, own};

    files::Descriptor directory = lock_directory(path.parent_path());
    if (!directory.open()) return failed(errno);

    bool existed = false;
    if (auto existing = files::read_file(path)) {
        existed = true;
        auto holder = parse_lock(*existing);
        if (holder && holder_alive(*holder, kill_program)) return PidLockAttempt{std::nullopt, holder->pid};
    }

    // The whole content goes under a name of our own first; then it takes the lock's name in one step.
    fs::path temp = path.parent_path() /
                    fmt::format(".{}.{}.{}.tmp", path.filename().string(), own, temp_counter.fetch_add(1));
    auto created = files::create_exclusive(temp, "");
    if (!created) return fail(created.error().context(std::string(context)));
    if (!*created) return failed(EEXIST);
    std::error_code ec;
    if (auto filled =
            files::write_file(temp, lock_content(own, process_start_text(own), process::start_mark(own)));
        !filled) {
        fs::remove(temp, ec);
        return fail(std::move(filled.error()).context(fmt::format("writing {}", path.string())));
    }
    // A stale file is replaced by the rename; a missing one is linked, which fails rather than replace a
    // lock that someone outside this scheme made in the meantime.
    int placed = existed ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
    int place_errno = errno;
    fs::remove(temp, ec);
    if (placed != 0) return failed(place_errno);

    held_paths.insert(path);
    return PidLockAttempt{PidLock(path), 0};
}

bool remove_stale_pid_lock(const fs::path& path, const std::string& kill_program,
                           const std::function<std::optional<std::string>(std::uint32_t)>& started_now) {
    std::lock_guard guard(held_mutex);
    files::Descriptor directory = lock_directory(path.parent_path());
    if (!directory.open()) return false;
    auto content = files::read_file(path);
    if (!content) return false;
    auto holder = parse_lock(*content);
    if (holder && lock_writer_running(path, *holder, kill_program, started_now)) return false;
    std::error_code ec;
    return fs::remove(path, ec);
}

}  // namespace velto::workspace
