#pragma once
// `velto sync [<repo>]`, which brings the default branch of every registered checkout (or one) up to date
// with its remote, and `velto merge <repo> [<branch>]`, which lands a reviewed run branch on the default
// branch and closes the tasks that waited for it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "git/runner.h"
#include "workspace/registry.h"

namespace velto::commands {

Status sync_command(const workspace::Workspace& workspace, const cli::SyncArgs& args,
                    const git::GitEnv& git_env = {});

// How `sync` works through its repositories. One at a time while git works the processors: running such
// work side by side only makes it contend for them, and costs more processor time for little gain. When a
// repository's git mostly waited (a remote across the network: its children used less than a quarter of
// the time it took), and no repository has started for `patience`, one more starts beside those under
// way, up to `most` at once; one that joined leaves again after a repository that did not wait so.
struct Overlap {
    std::chrono::milliseconds patience{50};
    std::size_t most = 8;
    // The processor time of the finished children so far (getrusage RUSAGE_CHILDREN); empty: the real one.
    std::function<std::chrono::microseconds()> children_time;
};

// Runs work(i) for every index of the chains and calls deliver(i) for i = 0 … count - 1 in that order,
// each as soon as it and every index before it are done; `deliver` runs on the calling thread. The
// indices of one chain run one after the other, in their order, on one thread. Every index below `count`
// must be in exactly one chain. Returns the most that ever ran at once.
std::size_t in_order_with_overlap(std::size_t count, const std::vector<std::vector<std::size_t>>& chains,
                                  const std::function<void(std::size_t)>& work,
                                  const std::function<void(std::size_t)>& deliver, Overlap overlap = {});

Status merge_command(const workspace::Workspace& workspace, const cli::MergeArgs& args,
                     const git::GitEnv& git_env = {});

}  // namespace velto::commands
