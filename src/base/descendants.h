#pragma once
// Processes that outlive the child that started them: a marked set of them found and ended, and orphans
// this program adopted reaped.
//
// On Linux this program can be the reaper of its descendants' orphans: a process that leaves its parent
// (a double fork, `setsid` and exit) is then re-parented to this program rather than to init. A set of
// processes is told by a marker in their environment (NAME=value, inherited by whatever they start), read
// from /proc/<pid>/environ, and by descent: whatever descends from a marked process belongs to the set,
// whatever its environment says. Only the user's own processes are ever signalled, never this program.
// Where /proc is missing (macOS) nothing is found here: process groups are what is ended there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::process {

// Makes this program the reaper of its descendants' orphans. False where the system does not offer it.
[[nodiscard]] bool become_child_subreaper();

// Whether this program is now the reaper of its descendants' orphans.
bool adopts_orphans();

// Which processes make up a set.
struct MarkedSet {
    std::string name;   // the environment variable that marks the set's processes
    std::string value;  // its value for this set
    // An orphan this program adopted that carries no marker at all (it dropped it on its way out) belongs
    // to the set when its working directory lies under this directory...
    std::filesystem::path workdir;
    // ...or always, when nothing else of this program could have left it (no other set is going).
    bool unmarked_orphans = false;
    // Every orphan this program adopted belongs to the set, whatever its marker says: where every child
    // that starts others runs under a keeper, an orphan here is what a keeper that died early held.
    bool all_orphans = false;
};

struct [[nodiscard]] EndedSet {
    bool available = false;   // the system lets processes be found by their environment and parent
    std::size_t ended = 0;    // processes signalled
    std::vector<pid_t> left;  // processes of the set still alive when the time was up
    // Set when the processes could not be looked at (/proc could not be read, descriptors ran out): what
    // is alive is unknown, never "nothing".
    std::optional<std::string> unknown;
};

// Kills every process of the set with SIGKILL, looking again until none is left alive or `limit` has
// passed, and reaps those this program adopted. Safe beside the process runner on other threads: it
// never waits for a child the runner started.
EndedSet end_marked_set(const MarkedSet& set, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Reaps the orphans this program adopted that have ended (never a child the runner started and waits
// for); how many.
std::size_t reap_adopted_orphans();

}  // namespace velto::process
