#include "base/files.h"

#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace velto::files {

Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

int Descriptor::close() {
    if (fd < 0) return 0;
    int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
}

namespace {

std::unexpected<Error> os_failure(int error_number) {
    return fail(os_error_text(error_number));
}

int open_retrying(const fs::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes every byte; 0 or the errno value of the failure.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Writes the content to a file opened with the given flags, closing it; 0 or an errno value.
// `opened` tells whether the file was opened (so a failure after that point can be cleaned up).
int write_new(const fs::path& path, std::string_view content, int flags, unsigned mode, bool& opened) {
    opened = false;
    int fd = open_retrying(path, flags, mode);
    if (fd < 0) return errno;
    opened = true;
    Descriptor file(fd);
    if (int error = write_all(file.fd, content)) return error;
    return file.close();
}

fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned long long> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    // A long target name is shortened so the temporary name stays within the file system's name limit.
    std::string base = target.filename().string().substr(0, 180);
    std::string name = fmt::format(".{}.tmp.{}.{}.{:016x}", base, ::getpid(), counter.fetch_add(1), random());
    return target.parent_path() / name;
}

}  // namespace

namespace {

// Reads the whole file; on failure the errno value is left in `error`.
std::optional<std::string> read_whole(const fs::path& path, int& error) {
    error = 0;
    int fd = open_retrying(path, O_RDONLY, 0);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    Descriptor file(fd);
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    int error = 0;
    auto content = read_whole(path, error);
    if (!content) return os_failure(error);
    return std::move(*content);
}

std::optional<std::string_view> read_file_at(int dir_fd, const char* relative, std::string& buffer) {
    int fd;
    do {
        fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    Descriptor file(fd);
    std::size_t used = 0;
    for (;;) {
        if (buffer.size() - used < 4096) buffer.resize(std::max<std::size_t>(buffer.size() * 2, 16384));
        ssize_t got = ::read(file.fd, buffer.data() + used, buffer.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    return std::string_view(buffer.data(), used);
}

namespace {

// Reads an opened descriptor as a plain file of at most `max_bytes`.
Result<std::optional<std::string>> read_plain_descriptor(int fd, std::size_t max_bytes) {
    Descriptor file(fd);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return os_failure(errno);
    if (!S_ISREG(info.st_mode)) return fail("{}, not a plain file", file_kind(info.st_mode));
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail("larger than {} bytes", max_bytes);
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > max_bytes) return fail("larger than {} bytes", max_bytes);
    }
    return std::optional<std::string>(std::move(content));
}

// After an open without following a link failed: what stands at the name, when that is the reason.
std::unexpected<Error> open_failure(int dir_fd, const char* name, int error) {
    struct stat info {};
    if ((error == ELOOP || error == ENXIO || error == EWOULDBLOCK) &&
        ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return fail("{}, not a plain file", file_kind(info.st_mode));
    return os_failure(error);
}

constexpr int kPlainOpen = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

}  // namespace

Result<std::optional<std::string>> read_plain_file_at(int dir_fd, const char* name, std::size_t max_bytes) {
    int fd;
    do {
        fd = ::openat(dir_fd, name, kPlainOpen);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return open_failure(dir_fd, name, errno);
    }
    return read_plain_descriptor(fd, max_bytes);
}

Result<std::optional<std::string>> read_plain_file(const fs::path& path, std::size_t max_bytes) {
    return read_plain_file_at(AT_FDCWD, path.c_str(), max_bytes);
}

Status replace_file_at(int dir_fd, const char* name, std::string_view content, unsigned mode) {
    static std::atomic<unsigned long long> counter{0};
    const std::string temporary =
        fmt::format(".{}.tmp.{}.{}", std::string_view(name).substr(0, 180), ::getpid(), counter.fetch_add(1));
    int fd;
    do {
        fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    Descriptor file(fd);
    int error = write_all(file.fd, content);
    if (int closed = file.close(); error == 0) error = closed;
    if (error == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, name) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return os_failure(error);
    }
    return {};
}

Status remove_file_at(int dir_fd, const char* name) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return os_failure(errno);
    return {};
}

std::string file_kind(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a plain file";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return "a file of an unknown kind";
    }
}

fs::path absolute_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full;
}

Status write_executable_file(const fs::path& path, std::string_view text) {
    TRY_CTX(write_file(path, text, 0700), fmt::format("writing {}", path.string()));
    std::error_code ec;
    fs::permissions(path, fs::perms(0700), fs::perm_options::replace, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
    int error = 0;
    auto content = read_whole(path, error);
    if (!content && error != ENOENT) return os_failure(error);
    return content;
}

Status write_file(const fs::path& path, std::string_view content, unsigned mode) {
    bool opened = false;
    if (int error = write_new(path, content, O_WRONLY | O_CREAT | O_TRUNC, mode, opened))
        return os_failure(error);
    return {};
}

namespace {

// write_file_atomic, its errors naming the file as `shown` (the file the caller knows: the temporary one
// is removed on failure and was never the user's).
Status write_atomic_shown(const fs::path& path, std::string_view content, unsigned mode,
                          const std::string& shown) {
    fs::path temporary = temporary_beside(path);
    bool opened = false;
    if (int error = write_new(temporary, content, O_WRONLY | O_CREAT | O_EXCL, mode, opened)) {
        if (opened) ::unlink(temporary.c_str());
        return std::unexpected(Error::msg(os_error_text(error)).context(fmt::format("writing {}", shown)));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(Error::msg(os_error_text(error)).context(fmt::format("replacing {}", shown)));
    }
    return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
    return write_atomic_shown(path, content, mode, path.string());
}

namespace {

// The file a write to the path lands in: the path itself, or the final target of the chain of symbolic
// links it names (a relative link read from the directory holding it).
Result<fs::path> final_target(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) return target;
            return os_failure(errno);
        }
        if (!S_ISLNK(st.st_mode)) return target;
        if (hops == 40) return os_failure(ELOOP);
        std::error_code error;
        auto link = fs::read_symlink(target, error);
        if (error) return os_failure(error.value());
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view content) {
    auto target = final_target(path);
    if (!target)
        return std::unexpected(std::move(target.error()).context(fmt::format("replacing {}", path.string())));
    // A link is named with the file it leads to, where the write went.
    std::string shown =
        *target == path ? path.string() : fmt::format("{} (a link to {})", path.string(), target->string());
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0)
        return write_atomic_shown(*target, content, private_file_mode, shown);

    fs::path temporary = temporary_beside(*target);
    auto failed = [&](int error, const std::string& context) {
        ::unlink(temporary.c_str());
        return std::unexpected(Error::msg(os_error_text(error)).context(context));
    };
    auto writing = fmt::format("writing {}", shown);
    // Created private, then given the old file's bits: the creation mask never widens or narrows them.
    int fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return std::unexpected(Error::msg(os_error_text(errno)).context(writing));
    Descriptor file(fd);
    if (::fchmod(file.fd, st.st_mode & 07777) != 0) return failed(errno, writing);
    if (int error = write_all(file.fd, content)) return failed(error, writing);
    if (int error = file.close()) return failed(error, writing);
    if (::rename(temporary.c_str(), target->c_str()) != 0)
        return failed(errno, fmt::format("replacing {}", shown));
    return {};
}

Result<bool> create_exclusive(const fs::path& path, std::string_view content, unsigned mode) {
    bool opened = false;
    if (int error = write_new(path, content, O_WRONLY | O_CREAT | O_EXCL, mode, opened)) {
        if (!opened && error == EEXIST) return false;
        // A file we created but could not fill is removed, so no half-written file is left to be read.
        if (opened) ::unlink(path.c_str());
        return os_failure(error);
    }
    return true;
}

namespace {

// An exclusive lock on an open file for the length of one append: appends of one file by any number of
// processes (each takes it, whatever descriptor it writes through) follow one another whole, and none
// lands between another's first byte and its cut-back. A file that cannot be locked is appended to all
// the same.
struct AppendLock {
    int fd;
    bool held = false;
    explicit AppendLock(int fd_) : fd(fd_) {
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        held = rc == 0;
    }
    ~AppendLock() {
        if (held) ::flock(fd, LOCK_UN);
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;
};

// Takes back the bytes [start, end) that an append wrote before it failed, only while they are still the
// file's last: bytes after them came from a writer that does not lock, and are never cut off.
int cut_back(int fd, off_t start, off_t end) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_size != end) return 0;
    if (::ftruncate(fd, start) != 0) return errno;
    return 0;
}

// Whether the file is empty or ends with a line feed. A file that cannot be read counts as ended.
bool ends_with_line_feed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = '\n';
    ssize_t got;
    while ((got = ::pread(fd, &last, 1, st.st_size - 1)) < 0 && errno == EINTR) {
    }
    return got != 1 || last == '\n';
}

constexpr std::string_view line_feed = "\n";

// append_whole, and with `own_line` a line feed first when the file's last line, read under the lock,
// has none.
int append_pieces(int fd, std::span<const std::string_view> pieces, WriteV write, bool own_line) {
    std::vector<iovec> left;
    left.reserve(pieces.size() + 1);
    for (std::string_view piece : pieces)
        if (!piece.empty()) left.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    if (left.empty()) return 0;
    AppendLock lock(fd);
    if (own_line && !ends_with_line_feed(fd))
        left.insert(left.begin(), iovec{const_cast<char*>(line_feed.data()), line_feed.size()});
    std::optional<off_t> start;  // where this append's first byte landed
    off_t end = 0;               // and where its last one so far ended
    std::size_t first = 0;
    while (first < left.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
        ssize_t written = write(fd, left.data() + first, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            // Bytes already written would glue the next append onto a fragment: cut them off again.
            if (start)
                if (int cut = cut_back(fd, *start, end)) return cut;
            return error;
        }
        if (!start) {
            end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= written) start = end - static_cast<off_t>(written);
        } else {
            end += static_cast<off_t>(written);
        }
        auto done = static_cast<std::size_t>(written);
        while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return 0;
}

}  // namespace

int append_whole(int fd, std::span<const std::string_view> pieces, WriteV write) {
    return append_pieces(fd, pieces, write, false);
}

Status append_file(const fs::path& path, std::string_view content, unsigned mode) {
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_APPEND, mode);
    if (fd < 0) return os_failure(errno);
    Descriptor file(fd);
    const std::string_view pieces[] = {content};
    if (int error = append_whole(file.fd, pieces)) return os_failure(error);
    if (int error = file.close()) return os_failure(error);
    return {};
}

Status append_lines(const fs::path& path, std::string_view lines, unsigned mode) {
    // Read as well as written, for its last byte; a file this user may only write is appended to as is.
    int fd = open_retrying(path, O_RDWR | O_CREAT | O_APPEND, mode);
    if (fd < 0 && errno == EACCES) fd = open_retrying(path, O_WRONLY | O_CREAT | O_APPEND, mode);
    if (fd < 0) return os_failure(errno);
    Descriptor file(fd);
    const std::string_view pieces[] = {lines};
    if (int error = append_pieces(file.fd, pieces, ::writev, true)) return os_failure(error);
    if (int error = file.close()) return os_failure(error);
    return {};
}

Status create_dirs(const fs::path& path, unsigned mode) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return os_failure(EEXIST);
    }
    if (errno != ENOENT) return os_failure(errno);
    // The parents first (a relative path's first component has the empty path as its parent).
    if (path.has_relative_path() && path.parent_path() != path)
        if (auto made = create_dirs(path.parent_path(), mode); !made) return made;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int error = errno;
        // Made meanwhile by someone else: what counts is that it is a directory now.
        if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return os_failure(error);
    }
    return {};
}

}  // namespace velto::files
