/*
 * Queues edits of home files behind an advisory flock on a per-file lock file under locks/.
 * open_edit_lock creates and opens that file. hold_edit_lock polls with a non-blocking flock,
 * sleeping `interval` between tries, and once `notice_after` has passed it reports the holder
 * once. The holder is found by matching the lock file's device and inode in /proc/locks and then
 * naming each pid from /proc. lock_for_edit chains both steps, and the lock lasts as long as the
 * returned descriptor. refuse_write_protected guards replace_home_file.
 */
#include "workspace/edit_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "workspace/layout.h"

namespace velto::workspace {

namespace {

// The whole text must be a number: "1a" in base 10 and the empty text give none; in base 16, "fe"
// gives 254.
std::optional<unsigned long long> parse_number(std::string_view text, int base) {
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The pids that hold a lock on the file with this device and inode, from the system's lock table
// (lines such as "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953075 0 EOF"; "->" marks a waiter, not a holder).
std::vector<long> holders_in_lock_table(const struct stat& file) {
    std::vector<long> pids;
    auto table = files::read_file("/proc/locks");
    // An unreadable lock table gives no pids, which lock_holder_text turns into none.
    if (!table) return pids;
    for (const auto& line : text::split(*table, '\n')) {
        auto words = text::split_white_space(line);
        // Lines with fewer than six words are skipped, and so are waiter lines, whose "->" shifts
        // the columns. In "1: FLOCK ADVISORY WRITE 4242 fe:00:10953075 0 EOF" the pid is word 4
        // and the place is word 5.
        if (words.size() < 6 || words[1] == "->") continue;
        auto place = text::split(words[5], ':');
        if (place.size() != 3) continue;
        auto major = parse_number(place[0], 16);
        auto minor = parse_number(place[1], 16);
        auto inode = parse_number(place[2], 10);
        auto pid = parse_number(words[4], 10);
        if (!major || !minor || !inode || !pid) continue;
        // For the example line: major 0xfe = 254, minor 0, inode 10953075, each compared with the
        // lock file's stat.
        if (*inode == file.st_ino && *major == ::major(file.st_dev) && *minor == ::minor(file.st_dev))
            pids.push_back(static_cast<long>(*pid));
    }
    return pids;
}

// Builds e.g. "process 4242 `velto` of user name". The command is added only when it is readable
// and valid UTF-8, trimmed of its line feed. When the /proc entry cannot be stat'ed, as for a
// process that has exited, the text stops there.
std::string process_text(long pid) {
    std::string out = fmt::format("process {}", pid);
    auto proc = fmt::format("/proc/{}", pid);
    if (auto comm = files::read_file(proc + "/comm"); comm && text::is_valid_utf8(*comm))
        out += fmt::format(" `{}`", text::trim(*comm));
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0) return out;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // The owner is that of the /proc/<pid> directory; a failed or empty name lookup, for instance
    // a buffer too small, falls back to the numeric uid.
    if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return out + fmt::format(" of user {}", found->pw_name);
    return out + fmt::format(" of uid {}", st.st_uid);
}

void real_sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

// Opens the lock file, creating it (and locks/, never the home itself: a home that does not exist is not
// created behind the caller's back) when missing.
Result<files::Descriptor> open_lock_file(const std::filesystem::path& path) {
    // Only locks/ is made, not its parents, so a missing home makes mkdir fail with ENOENT; EEXIST
    // is fine.
    if (::mkdir(path.parent_path().c_str(), files::private_dir_mode) != 0 && errno != EEXIST)
        return fail(os_error_text(errno));
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the flock
    // after this process drops it.
    files::Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, files::private_file_mode));
    if (!file.open()) return fail(os_error_text(errno));
    return file;
}

Status wait_for_lock(const files::Descriptor& file, const std::filesystem::path& path,
                     std::string_view file_name, const EditLockWait& wait) {
    std::chrono::milliseconds waited{0};
    bool told = false;
    for (;;) {
        // Non-blocking, so the loop can count waiting time. EINTR retries at once without
        // sleeping, and any error other than EWOULDBLOCK fails. There is no time limit: the loop
        // ends only on the lock or such an error.
        if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
        // With the defaults (100 ms, 3000 ms), waited reaches 3000 after 30 sleeps, so the notice
        // comes at the 31st failed try, and only once.
        if (!told && waited >= wait.notice_after) {
            told = true;
            auto line = edit_lock_wait_text(path, file_name, lock_holder_text(path));
            if (wait.notice)
                wait.notice(line);
            else
                log::warn(log::target::velto_cli, line);
        }
        (wait.sleep ? wait.sleep : real_sleep)(wait.interval);
        // Counts requested intervals, not elapsed time, so an injected sleep that returns at once
        // still moves toward the notice.
        waited += wait.interval;
    }
}

}  // namespace

std::filesystem::path edit_lock_path(const std::filesystem::path& home, std::string_view file_name) {
    // For "repos.toml": locks/.repos.toml.lock.
    return locks_dir(home) / fmt::format(".{}.lock", file_name);
}

std::optional<std::string> lock_holder_text(const std::filesystem::path& path) {
    struct stat st {};
    // No lock file means no holder to look up.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto pids = holders_in_lock_table(st);
    // None here makes edit_lock_wait_text use its "does not say which" wording.
    if (pids.empty()) return std::nullopt;
    std::vector<std::string> named;
    for (long pid : pids) named.push_back(process_text(pid));
    // Several holders, for a shared lock, are joined with ", ".
    return text::join(named, ", ");
}

std::string edit_lock_wait_text(const std::filesystem::path& lock, std::string_view file_name,
                                const std::optional<std::string>& holder) {
    if (holder)
        return fmt::format("waiting for the lock on {} — {} holds {}", file_name, *holder, lock.string());
    return fmt::format(
        "waiting for the lock on {} — another process holds {}, and the system does not say which", file_name,
        lock.string());
}

Result<files::Descriptor> open_edit_lock(const std::filesystem::path& home, std::string_view file_name) {
    auto path = edit_lock_path(home, file_name);
    return with_context(open_lock_file(path), fmt::format("locking {}", path.string()));
}

Status hold_edit_lock(const files::Descriptor& lock, const std::filesystem::path& home,
                      std::string_view file_name, const EditLockWait& wait) {
    auto path = edit_lock_path(home, file_name);
    return with_context(wait_for_lock(lock, path, file_name, wait), fmt::format("locking {}", path.string()));
}

Result<files::Descriptor> lock_for_edit(const std::filesystem::path& home, std::string_view file_name,
                                        const EditLockWait& wait) {
    files::Descriptor lock = TRY(open_edit_lock(home, file_name));
    // If waiting fails, `lock` is dropped here and its file closed.
    TRY(hold_edit_lock(lock, home, file_name, wait));
    return lock;
}

Status refuse_write_protected(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, and a path it cannot stat, a missing file for one, is not refused.
    if (::stat(path.c_str(), &st) != 0) return {};
    // No write bit for anyone (e.g. mode 0444) refuses outright, even for a superuser.
    bool refused = (st.st_mode & 0222) == 0;
    if (!refused && ::access(path.c_str(), W_OK) != 0)
        refused = errno == EACCES || errno == EPERM || errno == EROFS;
    if (!refused) return {};
    return fail("{} is write-protected — velto leaves it as it is; make it writable to let velto change it",
                path.string());
}

Status replace_home_file(const std::filesystem::path& path, std::string_view text) {
    // The check runs before replace_file, so a protected file is never touched.
    TRY(refuse_write_protected(path));
    return files::replace_file(path, text);
}

}  // namespace velto::workspace
