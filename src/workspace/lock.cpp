#include "workspace/lock.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "workspace/layout.h"

namespace velto::workspace {

std::string lock_content(std::uint32_t pid) {
    return fmt::format("{}\n", pid);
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
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return parse_lock_pid(*content);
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
    return output->status.success();
}

LockHolder lock_holder(const std::filesystem::path& path, const std::string& kill_program) {
    auto pid = read_lock_pid(path);
    if (!pid) return {};
    return LockHolder{pid_alive(*pid, kill_program), *pid};
}

LockHolder run_lock_holder(const std::filesystem::path& home, std::string_view repo,
                           const std::string& kill_program) {
    auto path = repo_lock_path(home, repo);
    if (!path) return {};
    return lock_holder(*path, kill_program);
}

}  // namespace velto::workspace
