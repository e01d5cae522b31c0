/*
 * Compares the home's owner with the running user and words the refusal, naming the owner by login
 * name when the password database has one.
 */
#include "workspace/home_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace velto::workspace {

std::optional<uid_t> foreign_home_owner(const fs::path& home, std::optional<uid_t> running) {
    struct stat info {};
    // A home that cannot be stat'ed, including one not yet made, is never treated as foreign.
    if (::stat(home.c_str(), &info) != 0) return std::nullopt;
    if (info.st_uid == running.value_or(::geteuid())) return std::nullopt;
    return info.st_uid;
}

std::string foreign_home_refusal(const fs::path& home, uid_t owner, uid_t running) {
    // sysconf gives -1 when the system sets no limit, so a fixed 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can succeed with no entry found, or with an empty name; both fall to the message
    // with the bare uid.
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return fmt::format("the velto home {} is owned by {} (uid {}), not by you (uid {}) — run velto as {}",
                           home.string(), found->pw_name, owner, running, found->pw_name);
    return fmt::format("the velto home {} is owned by uid {}, not by you (uid {}) — run velto as that user",
                       home.string(), owner, running);
}

}  // namespace velto::workspace
