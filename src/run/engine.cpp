#include "run/engine.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "git/runner.h"
#include "records/one_line.h"
#include "records/run_log.h"
#include "records/run_record.h"
#include "records/transcript.h"
#include "run/assistant_command.h"
#include "run/clone_git.h"
#include "run/commit_count.h"
#include "run/gate.h"
#include "run/ladder.h"
#include "run/markers.h"
#include "run/prompts.h"
#include "run/push.h"
#include "run/run_folder.h"
#include "run/run_processes.h"
#include "run/turn_checks.h"
#include "run/work_clone.h"
#include "tasks/load.h"
#include "tasks/relations.h"

namespace velto::run {

namespace fs = std::filesystem;
using records::RunStatus;
using Clock = std::chrono::steady_clock;

namespace {

// What one completed turn yields.
struct TurnOutcome {
    std::string final_text;
    double cost_usd = 0.0;
    records::Usage usage;
    bool ok = false;
    bool timed_out = false;
    bool transient = false;
    std::uint32_t tool_calls = 0;
    std::string ended;          // how the assistant ended ("exit status 1"), when it was not killed for time
    process::KeeperEnd keeper;  // what the assistant's keeper said at its end
    std::string output;  // what it said last: its final text, else its standard error, else a bare line
};

// A turn whose assistant ended unsuccessfully by itself, without a single tool call, did nothing: no
// gate outcome after it is the model's work.
bool did_no_work(const TurnOutcome& turn) {
    return !turn.ok && !turn.timed_out && turn.tool_calls == 0;
}

constexpr std::string_view kTransientStop =
    "turn failed due to transient API/network error — the turn never happened, so it does not climb the "
    "ladder; stopping the run to avoid cascading failures";

// How often the standard-error reader looks whether it should give up.
constexpr std::chrono::milliseconds kStderrPoll{50};
// How often a turn looks whether the assistant has ended while its output is still open.
constexpr std::chrono::milliseconds kExitPoll{250};
// A turn limit beyond any real turn means none (and keeps the arithmetic from overflowing).
constexpr std::uint64_t kLongestTurnSecs = 100ull * 365 * 24 * 3600;

void log_line(const RunContext& context, std::string_view message) {
    records::append_run_log(context.run_dir, message);
}

// The assistant's standard error, read on a thread of its own for the length of one turn.
struct StderrTail {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> give_up{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<std::string> lines;

    void start(int stream) {
        fd = stream;
        thread = std::thread([this] {
            std::vector<std::string> read;
            try {
                read = read_claude_stderr(fd, &give_up);
            } catch (...) {
            }
            std::lock_guard lock(mutex);
            lines = std::move(read);
            done = true;
            finished.notify_all();
        });
    }

    // Waits for the reader after the assistant has ended, at most `grace`; then stops it and closes the
    // stream. Returns what was read.
    std::vector<std::string> finish(std::chrono::milliseconds grace) {
        if (thread.joinable()) {
            {
                std::unique_lock lock(mutex);
                finished.wait_for(lock, grace, [this] { return done; });
            }
            give_up = true;
            thread.join();
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        return std::move(lines);
    }

    ~StderrTail() { finish(std::chrono::milliseconds(0)); }
};

// Stops an assistant that is still running, with every process it started, and reaps it.
void abandon(process::Child& child) {
    process::kill_child(child, SIGKILL);
    process::wait_child(child);
}

// Logs the assistant's standard error after a turn that did not succeed; the lines joined (empty when
// there were none).
std::string log_claude_stderr(const RunContext& context, const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    std::string joined = text::join(lines, " | ");
    log_line(context, fmt::format("claude stderr: {}", records::one_line(joined, 500)));
    return joined;
}

std::vector<tasks::Task> repository_tasks(const RunContext& context) {
    if (!context.workspace) return {};
    return tasks::read_tasks(context.workspace->home, context.repo).tasks;
}

// The prompt of the next turn; none when there is nothing left to do.
std::optional<std::string> choose_prompt(const RunContext& context) {
    if (context.last_gate_passed && !*context.last_gate_passed)
        return failing_gate_prompt(context.settings.gate, context.last_gate_output);
    if (context.record.iteration > 0) return std::nullopt;
    switch (context.settings.mode) {
        case RunMode::Prompt:
            return context.settings.prompt;
        case RunMode::Task:
            if (!context.settings.task) return std::nullopt;
            return task_prompt(*context.settings.task, repository_tasks(context));
        case RunMode::Triage:
            return triage_prompt(context.settings.prompt, unsettled_task_titles(repository_tasks(context)));
        case RunMode::Incident:
            return incident_prompt(context.settings.prompt);
        case RunMode::Fix:
            return std::nullopt;
    }
    return std::nullopt;
}

// Starts the assistant for a turn of `model` in the clone, under a keeper of its own, and keeps its pid in
// the record. An error when it could not be started, saying where its program is chosen.
Result<process::Child> start_assistant(RunContext& context, const std::string& model) {
    const RunSettings& settings = context.settings;
    double remaining = std::max(settings.budget_usd - context.record.cost_usd, 0.0);
    process::Command command = assistant_command(settings.claude_bin, context.clone_dir,
                                                 unattended_system_prompt(), model, remaining);
    // The assistant commits with git: it gets the same environment as the run's own git children.
    command.env.insert(command.env.begin(), context.git_env.edits.begin(), context.git_env.edits.end());
    // A keeper of its own (else its own process group): whatever it starts is killed with it.
    command.own_process_group = true;
    command.keeper = true;

    auto spawned = process::spawn(command);
    if (!spawned) {
        // Nothing ran: say which program, and where it is chosen.
        Error error = std::move(spawned.error());
        error.chain.back() += fmt::format(
            " — the assistant could not be started; install Claude Code so that `claude` is on PATH, or {}",
            settings.claude_bin_given ? "give its path with `--claude-bin`"
                                      : "set VELTO_CLAUDE_BIN to its path");
        return fail(std::move(error).context(fmt::format("spawning {}", settings.claude_bin)));
    }
    process::Child child = std::move(*spawned);

    if (child.program > 0) {
        // The assistant's own pid, not its keeper's: the sweep and `status` look at the assistant.
        auto pid = static_cast<std::uint32_t>(child.program);
        context.record.claude_pid = pid;
        context.record.claude_pid_started = records::process_start_time(pid);
        context.record.claude_pid_start_mark = records::process_start_mark(pid);
        save_run_progress(context);
    }

    const char* missing = child.in < 0    ? "claude has no stdin"
                          : child.err < 0 ? "claude has no stderr"
                          : child.out < 0 ? "claude has no stdout"
                                          : nullptr;
    if (missing) {
        abandon(child);
        return fail(missing);
    }
    return child;
}

// Writes the prompt to the assistant and closes its input.
Status feed_prompt(const RunContext& context, process::Child& child, StderrTail& tail,
                   const std::string& prompt) {
    if (auto written = process::write_input(child, prompt); !written) {
        // Usually an assistant that ended before reading its prompt (a bad flag, a failed sign-in): what
        // it said on standard error is the reason.
        process::wait_child(child);
        log_claude_stderr(context, tail.finish(kStderrGrace));
        return fail(written.error().context("writing the prompt to claude"));
    }
    process::close_input(child);
    return {};
}

// Reads the assistant's stream into `result` until it ends, the assistant has ended and its output's grace
// is over, or the turn's limit is reached. True when the limit was reached.
Result<bool> read_turn(RunContext& context, process::Child& child, records::TurnResult& result) {
    process::LineReader reader;
    reader.fd = child.out;
    std::uint64_t limit_secs = std::min(context.settings.turn_timeout_secs, kLongestTurnSecs);
    auto deadline = Clock::now() + std::chrono::seconds(limit_secs);
    // Set once the assistant itself has ended while something it started still holds its output.
    std::optional<Clock::time_point> grace_end;
    for (;;) {
        auto slice = std::min(deadline, Clock::now() + kExitPoll);
        if (grace_end) slice = std::min(slice, *grace_end);
        auto read = records::read_turn_stream(reader, records::transcript_path(context.run_dir),
                                              context.run_dir, result, slice, &context.stream_notes);
        if (!read) {
            abandon(child);
            return fail(std::move(read.error()));
        }
        if (*read == records::StreamEnd::Ended) return false;
        auto now = Clock::now();
        if (now >= deadline) return true;
        if (grace_end && now >= *grace_end) return false;
        if (!grace_end && process::child_exited(child)) grace_end = now + process::kOutputGrace;
    }
}

// Ends the turn's assistant: killed at the turn's limit, else waited for with everything it started.
Status end_assistant(const RunContext& context, process::Child& child, TurnOutcome& turn) {
    if (turn.timed_out) {
        log_line(context, fmt::format("turn killed after {}s — a hung stream must not wedge the run",
                                      context.settings.turn_timeout_secs));
        abandon(child);
        turn.ok = false;
    } else {
        // The assistant has ended or closed its output; nothing it started may outlive the turn.
        process::ExitStatus status = process::end_child(child);
        if (!status.code && !status.signal) return fail("waiting for claude to exit failed");
        turn.ok = status.success();
        turn.ended = status.describe();
    }
    turn.keeper = child.keeper;
    return {};
}

// One turn of the assistant: start it, feed it the prompt, read its stream under the turn's limit.
Result<TurnOutcome> run_turn(RunContext& context, const std::string& prompt, const std::string& model) {
    process::Child child = TRY(start_assistant(context, model));
    // Standard error is drained from the start, so an assistant that writes much of it before reading
    // its prompt cannot stall the writing below.
    StderrTail tail;
    tail.start(child.err);
    child.err = -1;
    TRY(feed_prompt(context, child, tail, prompt));

    TurnOutcome turn;
    records::TurnResult result;
    turn.timed_out = TRY(read_turn(context, child, result));
    turn.final_text = std::move(result.final_text);
    turn.cost_usd = result.cost_usd;
    turn.usage = result.usage;
    TRY(end_assistant(context, child, turn));

    std::vector<std::string> lines = tail.finish(kStderrGrace);
    turn.tool_calls = result.tool_calls;
    if (!turn.ok) {
        std::string joined = log_claude_stderr(context, lines);
        turn.transient = is_transient_api_failure(joined);
        turn.output = !text::is_blank(turn.final_text) ? turn.final_text
                      : !text::is_blank(joined)        ? joined
                                                       : result.plain_output;
    }
    return turn;
}

// Commits whatever the model left uncommitted, unless it is only a lockfile the gate refreshed. False when
// a git call failed (logged with git's words): the model's work may then sit uncommitted in the clone. Its
// git reads only what velto wrote into the clone and runs no hook there; the commit carries the run's
// trailers as the clone's commit-msg hook would add them.
[[nodiscard]] bool sweep(RunContext& context) {
    auto status = run_clone_git(context, {"status", "--porcelain", "--ignore-submodules=dirty"});
    if (!status) {
        log_line(context, fmt::format("sweep: git status failed: {}", status.error().render()));
        return false;
    }
    if (text::is_blank(*status)) return true;
    if (only_lockfiles_changed(*status)) {
        log_line(context,
                 "nothing swept: the only change is a lockfile the gate refreshed, not the model's work");
        return true;
    }
    // `add -A` would look into the work tree of every nested repository the index holds (running what that
    // repository's own config names): they are left out, as the status above left them.
    auto listed = run_clone_git(context, {"ls-files", "-s", "-z"});
    if (!listed) {
        log_line(context, fmt::format("sweep: git ls-files failed: {}", listed.error().render()));
        return false;
    }
    std::vector<std::string> add = {"add", "-A", "--", "."};
    for (std::string_view entry : text::split(*listed, '\0'))
        if (entry.starts_with("160000 "))
            if (auto tab = entry.find('\t'); tab != std::string_view::npos)
                add.push_back(fmt::format(":(top,literal,exclude){}", entry.substr(tab + 1)));
    if (auto added = run_clone_git(context, add); !added) {
        log_line(context, fmt::format("sweep: git add failed: {}", added.error().render()));
        return false;
    }
    // Nothing staged (only a nested repository moved): nothing to commit.
    auto staged = run_clone_git_output(context, {"diff", "--cached", "--quiet", "--ignore-submodules=all"});
    if (staged && staged->status.code == 0) return true;
    // The trailers end the message as their own paragraph, as the clone's commit-msg hook would add them.
    std::string message = fmt::format("velto: iteration {} (swept)\n\nRun {}.\n\n{}\n",
                                      context.record.iteration, context.record.id,
                                      text::join(run_trailers(context.record.id, context.record.task), "\n"));
    std::vector<std::string> commit = {"commit", "--no-verify", "-m", message};
    auto clone = sealed_clone(context);
    auto parent = clone ? clone_next_parent_from_files(*clone) : std::nullopt;
    if (auto committed = run_clone_git(context, commit); !committed) {
        log_line(context, fmt::format("sweep: git commit failed: {}", committed.error().render()));
        return false;
    }
    if (parent) count_commit_made_on(context, *parent);
    return true;
}

}  // namespace

Error refuse_clone(RunContext& context, const CloneFault& fault) {
    const std::string found = describe_clone_fault(context.clone_dir, fault);
    // The first refusal is the one said: the run's end may find the clone closed again.
    if (!std::exchange(context.clone_refused, true)) {
        log_line(
            context,
            fmt::format("the clone failed its check: {} — velto runs no git there; nothing is committed, "
                        "counted or pushed, and the clone is kept",
                        found));
        context.record.verdict = "blocked";
        context.record.final_text = fmt::format(
            "BLOCKED: velto ran no git in the run's clone, since {}; the run's work is unknown and stays "
            "in {}",
            found, context.clone_dir.string());
    }
    return Error::msg(fmt::format("velto runs no git in {}: {}", context.clone_dir.string(), found));
}

namespace {

// The clone's fault once something of the run may still be alive, or velto could not tell; none otherwise.
std::optional<CloneFault> alive_refusal(const RunContext& context) {
    if (!run_alive(context)) return std::nullopt;
    return clone_refusal(context);
}

// How a run that left its turn loop ends, from what its last turn and gate left.
RunStatus stop_status(const RunContext& context) {
    if (context.api_failed || context.sweep_failed) return RunStatus::Failed;
    if (context.last_gate_passed && !*context.last_gate_passed) return RunStatus::Exhausted;
    return RunStatus::Passed;
}

bool cancel_requested(const RunContext& context) {
    std::error_code ec;
    auto status = fs::status(context.run_dir / kRunCancelFile, ec);
    return !ec && fs::exists(status);
}

}  // namespace

std::vector<std::string> read_claude_stderr(int fd, const std::atomic<bool>* give_up) {
    std::deque<std::string> kept;
    process::LineReader reader;
    reader.fd = fd;
    for (;;) {
        auto deadline = Clock::now() + kStderrPoll;
        auto read = process::read_line(reader, give_up ? std::optional(deadline) : std::nullopt);
        if (!read || read->status == process::ReadStatus::End) break;
        if (read->status == process::ReadStatus::TimedOut) {
            if (give_up && give_up->load()) break;
            continue;
        }
        std::string line = std::move(read->line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!text::is_valid_utf8(line)) break;
        kept.push_back(std::move(line));
        if (kept.size() > kStderrLinesKept) kept.pop_front();
    }
    return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

std::vector<std::string> unsettled_task_titles(const std::vector<tasks::Task>& tasks) {
    std::vector<std::string> titles;
    for (const auto& task : tasks)
        if (!tasks::is_settled_status(task.status)) titles.push_back(task.title);
    return titles;
}

void save_run_progress(RunContext& context) {
    if (auto written = records::write_run_record(context.record, context.run_dir); !written)
        log_line(context, fmt::format("checkpoint not saved: {}", written.error().render()));
}

namespace {

// Runs the gate with its process kept in the record while it runs, as the assistant's is, so that a sweep
// after velto was killed can end it. Whatever the gate started ends with it, by its keeper; a gate whose
// keeper could not end everything, or was ended itself, leaves the clone closed to velto's git.
GateOutcome run_recorded_gate(RunContext& context) {
    GateOutcome outcome = run_gate(context, [&context](std::uint32_t pid) {
        context.record.gate_pid = pid;
        context.record.gate_pid_started = records::process_start_time(pid);
        context.record.gate_pid_start_mark = records::process_start_mark(pid);
        save_run_progress(context);
    });
    note_keeper_end(context, outcome.keeper, "the gate");
    // False is kept in the clone's state (run_alive), which the caller reads.
    (void)end_run_processes(context);
    return outcome;
}

// The gate before the first turn: a fix run starts from its failure (or ends at once when it passes), a
// task run whose gate fails on the environment ends misconfigured. The status the run ends with there;
// none when the turns go on.
Result<std::optional<RunStatus>> settle_turn_zero(RunContext& context) {
    const RunSettings& settings = context.settings;
    if (settings.mode != RunMode::Fix && settings.mode != RunMode::Task) return std::nullopt;
    GateOutcome gate = run_recorded_gate(context);
    if (auto fault = alive_refusal(context)) return fail(refuse_clone(context, *fault));
    if (settings.mode == RunMode::Fix) {
        context.last_gate_passed = gate.passed;
        context.last_gate_output = gate.output;
        if (gate.passed) {
            log_line(context, "gate already passes — nothing to fix, no turn spent");
            return RunStatus::Passed;
        }
        log_line(context, "gate fails; starting from its output");
        return std::nullopt;
    }
    if (gate.passed) return std::nullopt;
    auto reason = classify_env_failure(settings.gate, context.clone_dir, gate.output);
    if (!reason) return std::nullopt;
    log_line(context, fmt::format("gate fails on the environment at turn 0 — {} — ending misconfigured, "
                                  "no turn spent",
                                  *reason));
    context.record.final_text = fmt::format(
        "misconfigured: the gate `{}` fails on what looks like the environment, not the code — "
        "no "
        "model turn was spent proving it twice. Run `velto doctor` and check the matched "
        "line:\n\n{}"
        "\n\nFull gate output:\n\n{}",
        settings.gate, *reason, gate.output);
    return RunStatus::Misconfigured;
}

// What the loop head decides: the prompt of the next turn, or that the run stops here (cancelled, or
// without a prompt: the iteration cap, the budget, nothing left to do).
struct LoopHead {
    std::optional<std::string> prompt;
    bool cancelled = false;
};

LoopHead loop_head(const RunContext& context) {
    if (context.record.iteration >= context.settings.max_iterations) return {};
    if (cancel_requested(context)) {
        log_line(context, "cancelled");
        return {std::nullopt, true};
    }
    if (context.record.cost_usd >= context.settings.budget_usd) {
        log_line(context, fmt::format("budget exhausted at ${:.2f}", context.record.cost_usd));
        return {};
    }
    std::optional<std::string> prompt = choose_prompt(context);
    if (!prompt) log_line(context, "nothing left to do");
    return {std::move(prompt)};
}

// Counts the next turn in the record, with the model it runs.
void start_iteration(RunContext& context, const std::string& model) {
    context.record.iteration += 1;
    context.record.model = model;
    log_line(context, fmt::format("iteration {} · {}", context.record.iteration, model));
    save_run_progress(context);
}

// What follows the turn before its gate: nothing it started still runs, its cost and final text are the
// record's, and its work is committed and counted. An error when the clone fails its check.
Status settle_turn(RunContext& context, const TurnOutcome& turn) {
    // Nothing the turn started may still run when velto's own git reads the clone: the sweep below,
    // the counts and the push. Its keeper ended what it started; what may still be alive, or what velto
    // could not tell, keeps velto's git out of the clone (the check below).
    note_keeper_end(context, turn.keeper, "the turn");
    (void)end_run_processes(context);  // false is kept in the clone's state, which its check reads

    context.record.cost_usd = records::saturating_add(context.record.cost_usd, turn.cost_usd);
    if (!turn.final_text.empty()) {
        context.record.final_text = turn.final_text;
        if (std::string verdict = parse_verdict(turn.final_text); !verdict.empty())
            context.record.verdict = verdict;
        log_line(context, fmt::format("velto: {}", records::one_line(turn.final_text, 400)));
    }
    // Nothing of the turn runs now: the clone is as it left it.
    if (auto fault = clone_refusal(context)) return fail(refuse_clone(context, *fault));
    if (!sweep(context)) context.sweep_failed = true;
    // What the gate judges next is this commit: the one counted and, at the stop, pushed.
    note_judged_head(context);
    return {};
}

// The gate after a turn, its result kept for the next prompt. An error when the clone fails its check.
Result<bool> judge_turn(RunContext& context) {
    GateOutcome gate = run_recorded_gate(context);
    if (auto fault = alive_refusal(context)) return fail(refuse_clone(context, *fault));
    context.last_gate_passed = gate.passed;
    context.last_gate_output = gate.output;
    log_line(context, fmt::format("gate: {}", gate.passed ? "pass" : "FAIL"));
    return gate.passed;
}

// The turn in the record: its usage, how close it came to the context window, and its line in `turns`.
void record_turn(RunContext& context, const TurnOutcome& turn, bool passed, const std::string& model) {
    records::add_usage(context.record.usage, turn.usage);
    std::uint64_t prompt_tokens =
        turn.usage.input_tokens + turn.usage.cache_read_tokens + turn.usage.cache_creation_tokens;
    bool pressure = prompt_tokens >= kContextPressureTokens;
    if (pressure) {
        context.record.context_pressure_turns += 1;
        log_line(context, fmt::format("turn {} used {} prompt tokens — within {}% of the {} context window",
                                      context.record.iteration, prompt_tokens, 80, kContextWindowTokens));
    }
    context.record.turns.push_back(records::Turn{
        .n = context.record.iteration,
        .model = model,
        .cost_usd = turn.cost_usd,
        .ok = turn.ok,
        .gate = passed ? "pass" : "fail",
        .commits = context.record.commits,
        .usage = turn.usage,
        .context_pressure = pressure,
    });
    save_run_progress(context);
}

// Whether the run stops after a turn whatever the ladder says: its work could not be committed, the turn
// did nothing, the gate passed, the model gave a verdict, the gate fails on the environment, or the API
// failed.
bool stops_after_turn(RunContext& context, const TurnOutcome& turn, bool passed) {
    if (context.sweep_failed) {
        // The gate may have judged work that is on no commit: the run cannot count as delivered.
        log_line(context, fmt::format("the model's work could not be committed — stopping, the run "
                                      "failed; what is uncommitted stays in {}",
                                      context.clone_dir.string()));
        return true;
    }
    if (did_no_work(turn)) {
        // Whatever the gate says now, it said so before this turn: nothing here is the model's work.
        log_line(context, "claude exited non-zero");
        if (turn.transient) {
            log_line(context, kTransientStop);
        } else {
            log_line(context,
                     fmt::format("claude ended with {} without a single tool call — the turn did no work, so "
                                 "it does not climb the ladder; stopping the run: {}",
                                 turn.ended,
                                 text::is_blank(turn.output) ? std::string("it said nothing")
                                                             : records::one_line(turn.output, 500)));
        }
        context.api_failed = true;
        return true;
    }
    if (passed) return true;
    if (!context.record.verdict.empty()) {
        log_line(context, fmt::format("the model reported {} — stopping", context.record.verdict));
        return true;
    }
    const RunSettings& settings = context.settings;
    if (auto reason = classify_env_failure(settings.gate, context.clone_dir, context.last_gate_output)) {
        log_line(context, fmt::format("gate fails on the environment — {} — stopping rather than escalating",
                                      *reason));
        context.record.verdict = "blocked";
        context.record.final_text = fmt::format(
            "BLOCKED: the gate `{}` fails on what looks like the environment, not the code — no further "
            "turns "
            "were spent climbing the ladder for this. Matched: {}\n\nFull gate output:\n\n{}",
            settings.gate, *reason, context.last_gate_output);
        return true;
    }
    if (!turn.ok && !turn.timed_out && turn.transient) {
        log_line(context, "claude exited non-zero");
        log_line(context, kTransientStop);
        context.api_failed = true;
        return true;
    }
    return false;
}

// The ladder after a turn whose gate failed: `model` climbs a rung when the failure did not change since
// `previous_output`. False when the run stops: the ladder is out of rungs, or the turn hit its limit.
bool climb_ladder(RunContext& context, const TurnOutcome& turn, const std::string& previous_output,
                  std::string& model) {
    std::string clone = context.clone_dir.string();
    bool progress =
        failure_signature(clone, context.last_gate_output) != failure_signature(clone, previous_output);
    std::optional<std::string> next = ladder_after_turn(context.ladder, progress);
    if (!next) {
        log_line(context,
                 "no progress, and the ladder is out of rungs — stopping rather than spending the "
                 "iteration cap "
                 "on a loop");
        return false;
    }
    if (*next != model) {
        log_line(context, fmt::format("no progress on {} — escalating to {}", model, *next));
        model = *next;
    }
    if (!turn.ok) {
        log_line(context, "claude exited non-zero");
        if (turn.timed_out) {
            log_line(context, "turn killed due to timeout — a hung stream must not wedge the run");
            return false;
        }
    }
    return true;
}

// Pushes the run's work once the clone passes its check; an error when it does not.
Status push_checked(RunContext& context) {
    if (auto fault = clone_refusal(context)) return fail(refuse_clone(context, *fault));
    push_run_branch(context);
    return {};
}

}  // namespace

Result<RunStatus> run_engine(RunContext& context) {
    TRY(prepare_work_clone(context));
    if (auto ended = TRY(settle_turn_zero(context))) return *ended;

    log_line(context, describe_ladder(context.ladder));
    std::string model = current_model(context.ladder);
    for (;;) {
        LoopHead head = loop_head(context);
        if (head.cancelled) {
            TRY(push_checked(context));
            return RunStatus::Cancelled;
        }
        if (!head.prompt) break;
        start_iteration(context, model);
        TurnOutcome turn = TRY(run_turn(context, *head.prompt, model));
        TRY(settle_turn(context, turn));
        const std::string previous_output = context.last_gate_output;
        const bool passed = TRY(judge_turn(context));
        record_turn(context, turn, passed, model);
        if (stops_after_turn(context, turn, passed)) break;
        if (!climb_ladder(context, turn, previous_output, model)) break;
    }
    // The gate ran in the clone after the last check.
    TRY(push_checked(context));
    return stop_status(context);
}

}  // namespace velto::run
