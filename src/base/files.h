#pragma once
// File helpers. Whole-file rewrites go through write_file_atomic; new task files and locks are created
// exclusively; logs, ledgers and transcripts are appended.
//
// The errors carry the system's message as their root (e.g. "No such file or directory") with the
// context line the caller needs added by the caller, except where noted.

#include <sys/types.h>
#include <sys/uio.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::files {

namespace fs = std::filesystem;

// What the program creates is its user's alone, whatever the file-creation mask: files are made 0600 and
// directories 0700 unless a caller asks for other bits (the mask can still take bits away, never add any).
inline constexpr unsigned private_file_mode = 0600;
inline constexpr unsigned private_dir_mode = 0700;

// An open file descriptor that is closed when it goes out of scope, unless closed explicitly first.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd_) : fd(fd_) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    bool open() const { return fd >= 0; }
    // Closes and reports the close's own failure (0 or an errno value).
    int close();
};

// Reads a whole file. Error: the system's message (no context).
Result<std::string> read_file(const fs::path& path);

// Reads a whole file; none when it does not exist; other failures are errors (no context).
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Reads the whole file at `relative` under the open directory `dir_fd` into `buffer`, which keeps its room
// from one file to the next (for reading many small files); gives the bytes read, or none.
std::optional<std::string_view> read_file_at(int dir_fd, const char* relative, std::string& buffer);

// A file of a tree someone else writes, read as a plain file only: the last component is not followed when
// it is a link, a FIFO or a device is never waited on (opened without blocking), and anything but a regular
// file of at most `max_bytes` is refused. None when nothing is at the path; other failures are errors naming
// what was found ("a symbolic link", "a FIFO", "larger than {} bytes") or the system's message (no context).
inline constexpr std::size_t plain_file_limit = std::size_t{16} << 20;
Result<std::optional<std::string>> read_plain_file(const fs::path& path,
                                                   std::size_t max_bytes = plain_file_limit);

// The same, for the name under the open directory `dir_fd`.
Result<std::optional<std::string>> read_plain_file_at(int dir_fd, const char* name,
                                                      std::size_t max_bytes = plain_file_limit);

// Replaces the file `name` under the open directory `dir_fd` whole: a temporary file beside it, created
// exclusively without following a link, renamed over it inside that directory. Whatever stood at the name
// (a link included) is replaced, never followed. Error: the system's message (no context).
Status replace_file_at(int dir_fd, const char* name, std::string_view content,
                       unsigned mode = private_file_mode);

// Removes the file `name` under the open directory `dir_fd`; nothing there is no failure.
Status remove_file_at(int dir_fd, const char* name);

// What kind of thing a mode says is there, in words ("a directory", "a symbolic link", "a FIFO", ...).
std::string file_kind(unsigned mode);

// The path made absolute against the working directory; the path as given when that fails.
fs::path absolute_or_same(const fs::path& path);

// Writes the text to the path ("writing {}" on failure), then makes it executable by its owner alone
// (0700; a failure to change the mode is the system's message).
Status write_executable_file(const fs::path& path, std::string_view text);

// Writes the whole file (create or truncate). Error: the system's message (no context).
Status write_file(const fs::path& path, std::string_view content, unsigned mode = private_file_mode);

// Writes the content to a uniquely named temporary file beside the target and renames it over the target,
// so a reader sees the old file or the new one, never a torn one; the last rename wins.
// Errors: "writing {target}" or "replacing {target}" over the system's message; the temporary is removed
// on failure.
Status write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = private_file_mode);

// Replaces a file that a person may have set up: like write_file_atomic, but the new file keeps the
// permission bits of the one it replaces (a private file stays private), and when the path is a symbolic
// link the link's final target is replaced, its temporary file beside that target, so the link stays.
// A file that does not exist yet is created private.
// Errors as write_file_atomic's, a link named "{path} (a link to {target})".
Status replace_file(const fs::path& path, std::string_view content);

// Creates a new file exclusively (O_CREAT|O_EXCL) with the content. Returns false when the file
// already exists; other failures are errors (no context).
Result<bool> create_exclusive(const fs::path& path, std::string_view content,
                              unsigned mode = private_file_mode);

// How an append writes (the system's writev; a test may put a failing one in its place).
using WriteV = ssize_t (*)(int fd, const iovec* pieces, int count);

// Appends the pieces, in order, to a descriptor opened for appending: whole or not at all. The append holds
// an exclusive lock of the file (flock) while it writes, so appends of one file never interleave. When a
// write fails part-way, the bytes this append wrote are cut off again, so a later append never starts on a
// fragment of this one; never bytes another process appended after them. 0 or the errno value of the
// failure.
int append_whole(int fd, std::span<const std::string_view> pieces, WriteV write = ::writev);

// Appends to a file, creating it with the mode when missing; whole or not at all (see append_whole).
// Error: the system's message.
Status append_file(const fs::path& path, std::string_view content, unsigned mode = private_file_mode);

// Appends lines to a file as append_file does, and ends a last line left without its line feed (by a
// writer killed while writing it) first, so the first of them starts a line of its own. Whether the file
// needs that line feed is decided under the append's lock, from the file as it is then: a cut-back by a
// writer this one waited behind leaves no empty line.
Status append_lines(const fs::path& path, std::string_view lines, unsigned mode = private_file_mode);

// Creates a directory with its missing parents, each one it makes with the mode; directories that exist
// are left as they are. Error: the system's message.
Status create_dirs(const fs::path& path, unsigned mode = private_dir_mode);

}  // namespace velto::files
