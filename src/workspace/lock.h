#pragma once
// Pid lock files and process liveness. A lock file holds the holder's pid in decimal and a newline; a
// lock is held only while the process it names is alive, so a crashed holder blocks nobody for good.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::workspace {

// The content of a lock file written by the process `pid`: "{pid}\n".
std::string lock_content(std::uint32_t pid);

// The pid a lock file names: the trimmed text as an unsigned 32-bit decimal number with an optional
// leading '+'; none for anything else.
std::optional<std::uint32_t> parse_lock_pid(std::string_view content);

// Reads a lock file; none when it cannot be read as text or does not name a pid.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& path);

// Whether `kill -0 <pid>` succeeds. A kill that cannot be started counts as alive, so a holder that
// cannot be tested stays in force. Pid 0, pids above 2147483647 (which kill would take for process
// groups or every process) and this process's own pid are never signalled and never count as alive.
// `kill_program` is the program run (looked up on PATH unless it holds a '/').
bool pid_alive(std::uint32_t pid, const std::string& kill_program = "kill");

struct LockHolder {
    bool alive = false;
    std::uint32_t pid = 0;  // the pid read; 0 when the file could not be read or parsed
};

// The holder of a pid lock file. The file is never changed or removed.
LockHolder lock_holder(const std::filesystem::path& path, const std::string& kill_program = "kill");

// The holder of home/locks/<repo>.lock; a name that breaks the name rule has no holder.
LockHolder run_lock_holder(const std::filesystem::path& home, std::string_view repo,
                           const std::string& kill_program = "kill");

}  // namespace velto::workspace
