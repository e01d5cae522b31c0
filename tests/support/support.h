#pragma once
// Test support: temporary directories, running the built binary, and fake programs first on PATH.

#include <sys/types.h>

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace velto::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed with everything in it at destruction.
struct TempDir {
    TempDir();
    explicit TempDir(const fs::path& root);  // a new directory inside `root`
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return dir; }
    fs::path operator/(const std::string& name) const { return dir / name; }
    fs::path dir;
};

struct RunResult {
    int status = -1;  // exit status; 128 + signal when ended by a signal
    std::string out;
    std::string err;
};

// Runs the built velto binary with the arguments. `env` edits the environment (a value sets, none
// removes) over the test's own environment; `stdin_text` is written to its standard input. Unless `env`
// names VELTO_HOME, the binary gets a throwaway home of this test process.
RunResult run_velto(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    const std::string& stdin_text = "");

// A directory of fake programs (executable scripts) to put first on PATH.
struct FakeBin {
    TempDir dir;
    // Writes an executable script named `name` with the given text (a "#!/bin/sh" line is added when
    // the text has no "#!" line).
    fs::path add(const std::string& name, const std::string& script);
    // The PATH value with this directory first.
    std::string path_value() const;
};

// The real git on this process's PATH (the first executable `git`); empty when there is none.
std::string real_git_path();

// A stand-in `git` (script text for FakeBin::add) that says it is `version` ("2.30.2") and runs the real
// git for everything else, except `merge-tree --write-tree`, which it refuses with a usage error as gits
// before 2.38 do.
std::string older_git_script(const std::string& version);

// A stand-in `git` that answers as gits before 2.31 do (older_git_script's, saying `version`): not knowing
// `rev-parse --path-format=absolute`, it echoes the option back and names the path as it would without it.
std::string pre_path_format_git_script(const std::string& version);

// While it lives, no file of this process can grow past `bytes` (the file-size resource limit, with its
// signal ignored): a write that crosses the limit is cut short there and the next one fails with EFBIG,
// the way writes fail on a full disk. Nothing else may write to a file meanwhile (report failures after).
struct FileSizeLimit {
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    std::uint64_t saved_soft = 0;
    void (*saved_handler)(int) = nullptr;
};

// Whether a process waits for a lock on the file with this inode (Linux lists the waiters in /proc/locks
// with "->").
bool someone_waits_for_lock(ino_t inode);

// Sets the process's file-creation mask for its life, then puts the old one back; a program started
// meanwhile inherits it.
struct MaskScope {
    mode_t old;
    explicit MaskScope(mode_t mask);
    ~MaskScope();
    MaskScope(const MaskScope&) = delete;
    MaskScope& operator=(const MaskScope&) = delete;
};

// Writes a file, creating parent directories.
void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// The pid a shell wrote into `file` with `echo`, once its whole line is there: none while the file is
// missing, or made and not yet written.
std::optional<pid_t> written_pid(const fs::path& file);

// Waits up to `seconds` for `file` to hold a whole pid line, and gives the pid.
std::optional<pid_t> wait_for_written_pid(const fs::path& file, int seconds = 30);

// A run id of this test process alone (`n` tells its runs apart). A run's processes are found by the id
// they carry, so test processes running side by side must never share one: ending one's processes would
// end the other's.
std::string test_run_id(unsigned n = 0);

// A process that still runs (a zombie waiting for its reaper runs nothing and holds nothing).
bool process_running(pid_t pid);

// Runs `body` as a user other than the owner of pid 1 when this process can be one, and gives what it
// returned: in a child process that has dropped to user and group 65534 when this one is root, here
// otherwise. None when no such user can be had (not root, and pid 1 is this user's own) or the child
// failed; the test then has nothing to show.
std::optional<std::string> as_another_user_than_pid_1(const std::function<std::string()>& body);

// Starts `sleep <seconds>` as a child with its output discarded: a live process of a pid not the test's.
Result<process::Child> spawn_sleeper(int seconds);

// The pid of a process that has ended and been reaped: a pid that named a process a moment ago and names
// none now.
std::uint32_t dead_pid();

// The least processor time this thread spent on any of `runs` calls of `work`, in seconds. Processor
// time, not the clock: on a busy machine a call that waits for a core is not charged for the wait, so a
// figure compared with another stays the cost of the work itself.
template <typename Work>
double least_cpu_seconds(Work work, int runs = 3) {
    auto now = [] {
        timespec at{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    };
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        double start = now();
        work();
        double seconds = now() - start;
        if (i == 0 || seconds < best) best = seconds;
    }
    return best;
}

// The tests/ directory of the source tree (for fakes and fixtures).
fs::path tests_dir();

}  // namespace velto::testing
