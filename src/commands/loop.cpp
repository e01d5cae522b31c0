/*
 * Runs the `loop` and `triage` commands. `loop_command` checks the named repositories, then either
 * prints a dry-run report or repeats passes with a wait between them: each pass gets what is left
 * of the run cap from `pass_budget`, `loop_wait` sets the wait's length, `wait_ctrl_c_or_tick`
 * ends it early on SIGINT, and operator.toml is read again before the next pass. Any hook left
 * empty in `LoopCommandHooks` falls back to the real pass, wait, reload or print. `triage_command`
 * refuses while a hold reason stands, and otherwise runs one triage and prints its summary.
 */
#include "commands/loop.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/signals.h"
#include "base/text.h"
#include "commands/output.h"
#include "loop/loop_settings.h"
#include "loop/pass.h"
#include "loop/queue.h"
#include "records/ledger.h"
#include "run/ladder.h"
#include "tasks/memory.h"

namespace velto::commands {

// SIGINT is caught only between `start` and `stop`, so the catch covers this one wait and nothing
// else.
bool wait_ctrl_c_or_tick(std::chrono::seconds interval, const std::function<void()>& listening) {
    signals::SignalWatch watch;
    if (!signals::start(watch, {SIGINT})) {
        // Nobody can listen: wait out the interval; an interrupt keeps its default action.
        std::this_thread::sleep_for(interval);
        return false;
    }
    log::debug(log::target::velto, fmt::format("loop: waiting {} s for the next pass", interval.count()));
    if (listening) listening();
    // `wait_for` yields a value only when the signal arrives before the interval runs out; a full
    // wait with no signal yields none and gives false.
    bool interrupted = signals::wait_for(watch, interval).has_value();
    signals::stop(watch);
    return interrupted;
}

std::chrono::seconds loop_wait(const workspace::Operator& config) {
    // Far beyond any real interval, and small enough for the nanosecond clock the wait ends on: a longer
    // one would wrap around to no wait at all.
    constexpr std::uint64_t ceiling_secs = 100ull * 365 * 86400;
    // For example, an `interval_secs` of 10 becomes 60 and 300 stays 300. The ceiling of
    // 3,153,600,000 s is about 3.15e18 ns, below the int64 limit of about 9.22e18.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::clamp(config.loop.interval_secs, kLoopWaitFloorSecs, ceiling_secs)));
}

std::optional<std::uint32_t> pass_budget(std::uint32_t max, std::uint32_t runs_so_far) {
    // A cap of 0 means no cap, so the pass is given no budget at all.
    if (max == 0) return std::nullopt;
    // With max 5 and 3 runs the budget is 2. A pass can overshoot the cap, and 7 runs gives 0
    // rather than wrapping the unsigned value around.
    return runs_so_far >= max ? 0 : max - runs_so_far;
}

// Takes the same steps a pass would for each repository: load its tasks and state, pick the next
// task, and settle that task's run settings. It only gathers text and shows each outcome.
std::string dry_run_report(const workspace::Workspace& workspace, const workspace::Operator& config,
                           const std::vector<std::string>& repos, bool no_triage,
                           const git::GitEnv& git_env) {
    std::string out;
    for (const auto& repo : repos) {
        out += fmt::format("{}:\n", repo);
        auto list = loop::load_task_list(workspace, repo);
        for (const auto& problem : list.problems) out += fmt::format("  warning: {}\n", problem);
        auto state = tasks::load_task_state(workspace.home, repo);
        auto pick = loop::pick_next_task(workspace, repo, list.tasks, state, config, git_env);
        for (const auto& line : pick.held) out += fmt::format("  skip {}\n", line);
        if (!pick.task) {
            // Triage is shown only when the command allows it and the configuration turns on
            // `triage_when_idle`; otherwise the repository is idle.
            out += !no_triage && config.loop.triage_when_idle ? "  triage (proposing new tasks)\n"
                                                              : "  nothing to do\n";
        } else {
            const tasks::Task& task = *pick.task;
            auto ladder = run::new_ladder(run::configured_ladder(config, repo, run::RunMode::Task),
                                          task.effort, task.model);
            out += fmt::format("  work #{} — {} (model: {})\n", task.id,
                               text::inert(task.title, text::Breaks::Show), run::current_model(ladder));
            // Settling here catches a task that could not start, shown as a warning, and an empty
            // gate, shown as the no-gate warning.
            auto settings =
                loop::loop_run_settings(task, workspace, config, repo, "", "", run::RunMode::Task, git_env);
            if (!settings)
                out += fmt::format("    ⚠ {}\n", settings.error().render());
            else if (text::is_blank(settings->gate))
                out += fmt::format("    ⚠ {}\n", loop::kNoGateWarning);
        }
        out += "\n";
    }
    return out;
}

Status loop_command(workspace::Workspace& workspace, const cli::LoopArgs& args,
                    const LoopCommandHooks& hooks) {
    auto print = [&](std::string_view text) {
        if (hooks.print)
            hooks.print(text);
        else
            print_out(text);
    };

    // Unlike `triage`, the loop will not start without a configuration that loads.
    workspace::Operator config = TRY(workspace::load_operator(workspace.home));

    // Every named repository must have a checkout, and the first one missing stops the command
    // before any pass runs.
    for (const auto& name : args.repos)
        if (!workspace::repo_has_checkout(workspace, name)) return fail("no such repository `{}`", name);
    // With no names given, the configuration must mark at least one repository with `loop = true`.
    if (args.repos.empty() && loop::loop_repos(workspace, config, {}).empty())
        return fail(
            "no repository has `loop = true` in operator.toml — name one on the command line, or turn it on "
            "there");

    if (args.dry_run) {
        print(dry_run_report(workspace, config, loop::loop_repos(workspace, config, args.repos),
                             args.no_triage, hooks.git_env));
        return {};
    }

    std::uint32_t runs = 0;
    while (true) {
        auto budget = pass_budget(args.max, runs);
        // The runs each pass reports are added up, because the cap counts runs, not passes.
        runs += hooks.pass ? hooks.pass(workspace, config, args.repos, budget, !args.no_triage)
                           : loop::run_loop_pass(workspace, config, args.repos, budget, !args.no_triage);
        // The stop is checked after the pass, so `--once` still makes one full pass. With max 3, a
        // pass of 2 runs leaves a budget of 1, and a second pass of 1 run reaches 3 and stops.
        if (args.once || (args.max != 0 && runs >= args.max)) {
            print(fmt::format("{} run(s)\n", runs));
            return {};
        }

        // The interval is worked out anew each time, because the configuration may have changed at
        // the last reload.
        auto interval = loop_wait(config);
        bool interrupted = hooks.wait ? hooks.wait(interval) : wait_ctrl_c_or_tick(interval);
        if (interrupted) {
            // An interrupt during the wait ends the command with success and the same count,
            // printed on a fresh line.
            print(fmt::format("\n{} run(s)\n", runs));
            return {};
        }

        // A reload that fails keeps the configuration already in use, so a broken edit to
        // operator.toml does not stop a running loop.
        auto reloaded = hooks.reload ? hooks.reload() : workspace::load_operator(workspace.home);
        if (reloaded)
            config = std::move(*reloaded);
        else
            log::warn(log::target::velto,
                      fmt::format("operator.toml reload failed, keeping the running config: {}",
                                  reloaded.error().render()));
    }
}

std::string triage_summary_text(const records::RunRecord& record) {
    return fmt::format("\n{} — {} · {} commits · {}\n", record.id, record.status, record.commits,
                       text::join(records::run_models(record), " → "));
}

Status triage_command(workspace::Workspace& workspace, const cli::TriageArgs& args) {
    if (!workspace::repo_has_checkout(workspace, args.repo))
        return fail("no such repository `{}`", args.repo);
    auto loaded = workspace::load_operator(workspace.home);
    // Triage does not need a configuration: one that fails to load is replaced by the defaults.
    workspace::Operator config = loaded ? std::move(*loaded) : workspace::default_operator();
    // A non-empty hold reason refuses the run. The message gives both ways out: merge, or delete
    // the shared run branch in the checkout, whose path is shell-quoted (the repository's name
    // stands in when no path is found).
    if (auto held = loop::triage_hold_reason(workspace, args.repo); !held.empty()) {
        auto checkout = workspace::repo_checkout_path(workspace, args.repo);
        return fail("`{}`: {}; land it with `velto merge {}` or discard it with `git -C {} branch -D {}`",
                    args.repo, held, args.repo, text::shell_word(checkout ? checkout->string() : args.repo),
                    loop::shared_run_branch);
    }

    auto record = TRY(loop::run_repo_triage(workspace, config, args.repo, args.focus, args.gate, nullptr));
    // A triage that gives no record ends with success and prints nothing.
    if (!record) return {};
    print_out(triage_summary_text(*record));
    return {};
}

}  // namespace velto::commands
