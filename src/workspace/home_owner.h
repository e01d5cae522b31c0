#pragma once
// Who owns the home. A command that would write into a home another user owns refuses before it writes
// anything, as git refuses a repository another user owns: what it made there would be the running user's
// (root's, under sudo), and the owner could no longer write it. Commands that only read still work.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velto::workspace {

namespace fs = std::filesystem;

// The user that owns the home (followed through a symbolic link) when that is not `running` (the
// effective user id by default); none when the home is ours or does not exist yet.
std::optional<uid_t> foreign_home_owner(const fs::path& home, std::optional<uid_t> running = std::nullopt);

// The refusal of a command that would write into a home `owner` owns: "the velto home {} is owned by
// {name} (uid {}), not by you (uid {}) — run velto as {name}"; an owner the system has no name for is
// "uid {}", to be run as "that user".
std::string foreign_home_refusal(const fs::path& home, uid_t owner, uid_t running);

}  // namespace velto::workspace
