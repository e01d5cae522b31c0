#include "loop/pass.h"

#include <stdlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/descendants.h"
#include "base/log.h"
#include "base/process.h"
#include "loop/queue.h"
#include "loop/round.h"
#include "records/run_list.h"
#include "run/reap.h"
#include "workspace/layout.h"

namespace velto::loop {

namespace {

// A finished worker: its outcome, or why it did not finish cleanly.
struct Completion {
    std::size_t worker = 0;
    std::optional<RepoPassOutcome> outcome;
    std::string failure;
};

// Workers post here when they end; the pass waits on it.
struct CompletionQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Completion> done;
};

void post(CompletionQueue& queue, Completion completion) {
    {
        std::lock_guard lock(queue.mutex);
        queue.done.push_back(std::move(completion));
    }
    queue.posted.notify_one();
}

Completion wait_next(CompletionQueue& queue) {
    std::unique_lock lock(queue.mutex);
    queue.posted.wait(lock, [&] { return !queue.done.empty(); });
    Completion next = std::move(queue.done.front());
    queue.done.pop_front();
    return next;
}

Result<std::optional<records::RunRecord>> call_round(const PassHooks& hooks, const RunHooks& run,
                                                     const PassShare& share, const std::string& repo) {
    if (hooks.round) return hooks.round(*share.workspace, *share.config, repo, share.gate_slots);
    return work_next_task(*share.workspace, *share.config, repo, share.gate_slots, run);
}

Result<std::optional<records::RunRecord>> call_triage(const PassHooks& hooks, const RunHooks& run,
                                                      const PassShare& share, const std::string& repo) {
    if (hooks.triage) return hooks.triage(*share.workspace, *share.config, repo, share.gate_slots);
    return run_repo_triage(*share.workspace, *share.config, repo, "", "", share.gate_slots, run);
}

// Nothing was runnable: triage the repository when the caller and the configuration allow it and the
// proposals cap is not reached. True when that made a run.
bool idle_step(const std::string& repo, const PassShare& share, const PassHooks& hooks, const RunHooks& run) {
    const auto& config = *share.config;
    if (!share.triage_allowed || !config.loop.triage_when_idle) return false;
    if (config.proposals.max_open != 0) {
        auto list = load_task_list(*share.workspace, repo);
        std::uint32_t open = 0;
        for (const auto& task : list.tasks)
            if (is_open_proposal(task)) open += 1;
        if (open >= config.proposals.max_open) {
            log::info(
                log::target::queue,
                fmt::format("{}: {} proposals await review — at the [proposals] cap of {}, not triaging",
                            repo, open, config.proposals.max_open));
            return false;
        }
    }
    if (auto held = triage_hold_reason(*share.workspace, repo, hooks.run.git_env); !held.empty()) {
        log::info(log::target::queue, fmt::format("{}: {}, not triaging", repo, held));
        return false;
    }
    auto triaged = call_triage(hooks, run, share, repo);
    if (!triaged) {
        log::warn(log::target::queue, fmt::format("loop {}: {}", repo, triaged.error().render()));
        return false;
    }
    return triaged->has_value();
}

bool stopping(const PassHooks& hooks) {
    return hooks.stop_requested && hooks.stop_requested();
}

}  // namespace

RepoPassOutcome run_repo_pass(const std::string& repo, const PassShare& share, const PassHooks& hooks) {
    RepoPassOutcome outcome;
    const std::uint32_t rounds = std::max<std::uint32_t>(1, share.config->loop.max_tasks_per_pass);
    for (std::uint32_t round = 0; round < rounds; ++round) {
        if (stopping(hooks)) break;
        std::optional<BudgetPermit> permit;
        if (share.budget) {
            permit = try_take_permit(*share.budget);
            if (!permit) {
                log::info(log::target::queue, "loop: the day's run cap is reached — stopping this pass");
                outcome.budget_exhausted = true;
                break;
            }
        }

        // Only the first round follows the pass's own look at the checkout closely enough to rely on it.
        RunHooks run = hooks.run;
        run.checkout_seen = round == 0 && share.checkout_seen;
        bool ran = false;
        auto result = call_round(hooks, run, share, repo);
        if (!result)
            log::warn(log::target::queue, fmt::format("loop {}: {}", repo, result.error().render()));
        else if (result->has_value())
            ran = true;
        else
            ran = idle_step(repo, share, hooks, run);

        if (permit) {
            if (ran)
                consume_permit(*permit);
            else
                return_permit(*permit);
        }
        if (!ran) break;
        outcome.runs += 1;
    }
    return outcome;
}

std::uint32_t run_loop_pass(const workspace::Workspace& workspace, const workspace::Operator& config,
                            const std::vector<std::string>& names, std::optional<std::uint32_t> budget,
                            bool triage_allowed, const PassHooks& hooks) {
    auto runs_dir = workspace::runs_dir(workspace.home);
    auto reaped =
        hooks.sweep ? hooks.sweep(runs_dir) : run::reap_stale_runs(workspace.home, hooks.run.git_env);
    if (!reaped.empty()) {
        log::info(log::target::queue,
                  fmt::format("loop: checked for stale runs, found {} to reap", reaped.size()));
        for (const auto& id : reaped)
            log::info(log::target::queue, fmt::format("loop: reaped stale run {}", id));
    }

    const std::size_t parallel = config.loop.parallel;
    const double high_water = config.loop.cpu_high_water;

    PassShare share;
    if (budget) share.budget = std::make_shared<RunBudget>(*budget);
    share.gate_slots = run::make_gate_slots(std::max<std::size_t>(1, config.loop.gate_slots));
    share.workspace = std::make_shared<const workspace::Workspace>(workspace);
    share.config = std::make_shared<const workspace::Operator>(config);
    share.triage_allowed = triage_allowed;

    std::deque<std::string> pending;
    for (auto& name : loop_repos(*share.workspace, *share.config, names)) pending.push_back(std::move(name));

    CompletionQueue queue;
    std::map<std::size_t, std::thread> workers;
    std::size_t next_worker = 0;
    std::uint32_t total = 0;
    bool budget_spent = false;
    // Until the first worker ends, the workers admitted are those of the pass's opening: their checkouts
    // were seen just now.
    bool opening = true;

    while (true) {
        // Admission.
        while (!budget_spent && !pending.empty()) {
            if (stopping(hooks)) {
                log::info(
                    log::target::queue,
                    fmt::format("loop: stopping — {} repo(s) not started; the runs in flight finish first",
                                pending.size()));
                pending.clear();
                break;
            }
            double load = hooks.load ? hooks.load() : load_per_cpu();
            if (!workers.empty() && (workers.size() >= parallel || !(load <= high_water))) break;
            std::string repo = std::move(pending.front());
            pending.pop_front();
            std::size_t id = next_worker++;
            PassShare worker_share = share;
            worker_share.checkout_seen = opening;
            try {
                workers.emplace(id, std::thread([&queue, &hooks, share = std::move(worker_share), repo, id] {
                                    Completion completion;
                                    completion.worker = id;
                                    try {
                                        completion.outcome = run_repo_pass(repo, share, hooks);
                                    } catch (const std::exception& e) {
                                        completion.failure =
                                            fmt::format("the worker for {} failed: {}", repo, e.what());
                                    } catch (...) {
                                        completion.failure = fmt::format("the worker for {} failed", repo);
                                    }
                                    post(queue, std::move(completion));
                                }));
            } catch (const std::exception& e) {
                log::warn(
                    log::target::queue,
                    fmt::format("loop: a repo worker did not finish cleanly: the worker for {} could not "
                                "start: {}",
                                repo, e.what()));
            }
        }

        // Wait for the next worker to end.
        if (workers.empty()) break;
        Completion completion = wait_next(queue);
        opening = false;
        auto it = workers.find(completion.worker);
        if (it != workers.end()) {
            it->second.join();
            workers.erase(it);
        }
        if (!completion.outcome) {
            log::warn(log::target::queue,
                      fmt::format("loop: a repo worker did not finish cleanly: {}", completion.failure));
            continue;
        }
        total += completion.outcome->runs;
        if (completion.outcome->budget_exhausted) budget_spent = true;
    }
    // An orphan a run left that ended by itself after its run was adopted by this program (its runs'
    // reaper): it is reaped here, so a loop or daemon does not gather them.
    process::reap_adopted_orphans();
    // The runs' memory is free now, but the allocator keeps what its threads' arenas held: give it back,
    // so a loop or daemon that runs for months stays at its size between passes.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    return total;
}

std::vector<std::string> loop_repos(const workspace::Workspace& workspace, const workspace::Operator& config,
                                    const std::vector<std::string>& names) {
    // Each name once, in the order given (or the looping stanzas in name order).
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> seen;
    if (!names.empty()) {
        for (const auto& name : names)
            if (seen.insert(name).second) candidates.push_back(name);
    } else {
        for (const auto& [name, stanza] : config.repos)
            if (stanza.loop) candidates.push_back(name);
    }
    // Whether each has a checkout is asked of git; the questions go side by side (as many at once as there
    // are processors), so a pass over many repositories does not wait for them one after another before its
    // first run starts.
    std::vector<char> has_checkout(candidates.size(), 0);
    std::atomic<std::size_t> next{0};
    auto ask = [&] {
        for (std::size_t i = next.fetch_add(1); i < candidates.size(); i = next.fetch_add(1))
            has_checkout[i] = workspace::repo_has_checkout(workspace, candidates[i]) ? 1 : 0;
    };
    std::vector<std::thread> askers;
    const std::size_t at_once = std::min<std::size_t>(candidates.size(), process::available_processors());
    for (std::size_t n = 1; n < at_once; ++n) {
        try {
            askers.emplace_back(ask);
        } catch (const std::exception&) {
            break;  // no thread to spare: the rest is asked here
        }
    }
    ask();
    for (auto& asker : askers) asker.join();

    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (has_checkout[i]) chosen.push_back(std::move(candidates[i]));
    return chosen;
}

double load_per_cpu_from(std::optional<double> one_minute_load, long processors) {
    if (!one_minute_load) return 0.0;
    return *one_minute_load / static_cast<double>(processors > 0 ? processors : 1);
}

double load_per_cpu() {
    double samples[3];
    std::optional<double> one_minute;
    if (::getloadavg(samples, 3) > 0) one_minute = samples[0];
    return load_per_cpu_from(one_minute, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace velto::loop
