#pragma once
// The keeper: this program started in a mode of its own to hold one child (an assistant, a gate) and
// everything that child starts. On Linux it is the child subreaper of what it starts, so no process of
// that tree can leave it: not by a new session, a new process group, a double fork, a marker it changes
// or a directory it moves to. When its child ends, the keeper ends every process still under it with
// SIGKILL, looking again until none is left, reaps them, and only then exits, with its child's status.
// When the program that started it dies (its parent-death signal), or when that program asks it with
// SIGTERM, it ends its child the same way first.
//
// It reports on descriptor kKeeperReportFd, one line at a time: "started <pid>" once its child runs (or
// "failed <errno>" when it could not be started), then "whole" once nothing of the tree is left, or
// "left <n>" when <n> processes were still alive when it gave up. A keeper that ends without its last
// line was ended itself: what it held may still be alive.

#include <string>
#include <string_view>

namespace velto::process {

// The hidden first argument that starts this program as a keeper:
// `<program> <kKeeperArgument> <pid of the starter> <child program> <child arguments...>`.
inline constexpr std::string_view kKeeperArgument = "--velto-internal-keeper";

// The descriptor on which a keeper reports.
inline constexpr int kKeeperReportFd = 3;

// Runs this process as a keeper, from the arguments after kKeeperArgument. Never returns.
[[noreturn]] void keeper_main(int argc, char** argv);

// Whether the system lets a process be the reaper of its descendants' orphans (Linux 3.4 and later): where
// it does not, no keeper is started.
bool subreapers_supported();

// The program started as a keeper (this program's own executable); empty: children that ask for a keeper
// run in a process group of their own instead. Set once at start-up, before any thread runs.
void set_keeper_program(std::string path);
const std::string& keeper_program();

}  // namespace velto::process
