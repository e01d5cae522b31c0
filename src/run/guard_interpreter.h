#pragma once
// The interpreter the run's guard runs under and the guard's program kept for it: found and compiled once
// per velto home and interpreter, then reused by every run while both stay as they were.

#include <sys/file.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velto::run {

// The folder of the velto home where the guard's program is kept, compiled once per interpreter, with the
// interpreter the hooks run (kGuardInterpreterName).
inline constexpr std::string_view kGuardCacheName = "guard";
inline constexpr std::string_view kGuardInterpreterName = "interpreter";

// A file as the system knows it: which one it is and whether it changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The interpreter the hook runs: the program itself, past any version manager's shim that `python3`
// leads to, and the kind of compiled code it runs ("<cache tag> <magic number>").
struct GuardInterpreter {
    std::filesystem::path path;
    FileIdentity identity;
    std::string kind;
};

// The guard's program kept in the velto home for an interpreter: its source and its compiled form, with
// the digests the loader checks them by.
struct PreparedGuard {
    GuardInterpreter interpreter;
    std::filesystem::path program;
    std::string source_digest;
    std::filesystem::path code;
    std::string code_digest;
    bool reused = false;  // found in the home as an earlier run left it
};

// Finds the interpreter and compiles the guard's `program` for it, once per velto home and interpreter:
// a later run reuses both when the interpreter's file is the one resolved (same path, device, inode,
// size and modification time) and a compiled form of the same program is there. Otherwise `python`
// (looked up on PATH, as a user's `python3` is) is started once, isolated from the environment and site
// files, to name its own executable and compile the program; runs that find nothing to reuse at the same
// time wait for that one. Everything is kept under home/kGuardCacheName, private (0700 and 0600).
// Error when no interpreter could be resolved: a run without its guard does not start.
Result<PreparedGuard> prepare_guard(const std::filesystem::path& home, std::string_view program,
                                    std::string_view python = "python3");

// Holds an exclusive lock on the guard's folder `cache` (its `.lock` file) while the descriptor lives,
// taken with `lock` (the system's flock; a seam for tests): the one run that resolves and compiles while the
// others wait for its result. A lock that could not be taken is an error ("locking {}: {}"), never a
// descriptor handed back without it.
Result<files::Descriptor> lock_guard_cache(const std::filesystem::path& cache,
                                           int (*lock)(int, int) = ::flock);

}  // namespace velto::run
