/*
 * Read-only commands over the run directories. `runs` lists the newest records, one line each, and
 * `log` prints a run's whole log. `watch` follows a live log: `follow_run_log` drains every
 * complete piece written so far, asks `run_over`, and sleeps 700 ms between polls. `transcript`
 * first resolves its argument to a run id, either a run's directory or a commit's Velto-Run
 * trailer, and then renders that run's transcript. `usage` and `metrics` check an optional
 * repository and then print their reports.
 */
#include "commands/reports.h"

#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/output.h"
#include "records/ledger.h"
#include "records/one_line.h"
#include "records/reports.h"
#include "records/run_list.h"
#include "records/run_log.h"
#include "records/transcript.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace {

constexpr std::chrono::milliseconds kWatchPoll{700};

// The run's record says it is over and its driver wrote its last line, or the process driving it is gone
// (it will never say so itself).
bool run_over(const fs::path& run_dir) {
    auto record = records::read_run_record(run_dir);
    // A record that cannot be read counts as over, so `watch` does not poll for it forever.
    if (!record) return true;
    // A record with no pid counts as having no living driver.
    bool driver_alive =
        record->pid && records::same_process_alive(*record->pid, record->pid_started, record->pid_start_mark);
    if (record->status != records::RunStatus::Running) {
        // A ledger line that could not be written is logged after the final record.
        std::error_code ec;
        // While the driver lives and the ledger-pending file still exists, the run is not over
        // yet, since a late log line may still come.
        return !driver_alive || !fs::exists(records::own_run_file(run_dir, records::kLedgerPendingFile), ec);
    }
    // A record still marked Running is over only once its driver is gone.
    return !driver_alive;
}

Status require_checkout(const workspace::Workspace& workspace, const std::optional<std::string>& repo) {
    // Leaving out the repository is allowed; a named one must have a checkout.
    if (repo && !workspace::repo_has_checkout(workspace, *repo))
        return fail("no such repository `{}`", *repo);
    return {};
}

}  // namespace

std::string runs_line(const records::RunRecord& record) {
    // Without a task the label is the prompt cut to 40; with a task it is "#id" and the prompt cut
    // to 34, so both labels come out about the same width.
    std::string label = record.task.empty()
                            ? records::one_line(record.prompt, 40)
                            : fmt::format("#{} {}", record.task, records::one_line(record.prompt, 34));
    return fmt::format("{}  {} {} it{} {} {}\n", record.id, text::pad_right(to_text(record.status), 10),
                       text::pad_right(record.repo, 12), record.iteration,
                       text::pad_right(text::join(records::run_models(record), " → "), 20), label);
}

std::string runs_text(const std::vector<records::RunRecord>& records) {
    if (records.empty()) return "no runs yet\n";
    std::string out;
    for (const records::RunRecord& record : records) out += runs_line(record);
    return out;
}

Status runs_command(const workspace::Workspace& workspace, const cli::RunsArgs& args) {
    // The limit is capped at `kNoLimit` before the cast, so a 64-bit value cannot be cut short on
    // a narrower `size_t`.
    auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(args.limit, records::kNoLimit));
    print_out(runs_text(records::list_run_records(workspace::runs_dir(workspace.home), limit)));
    return {};
}

Status log_command(const workspace::Workspace& workspace, const cli::LogArgs& args) {
    std::string id = TRY(records::resolve_run_id(workspace::runs_dir(workspace.home), args.id));
    print_out(records::read_run_log(workspace::run_dir(workspace.home, id)));
    return {};
}

WatchIo real_watch_io() {
    return WatchIo{print_out, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

void follow_run_log(const fs::path& run_dir, const WatchIo& io) {
    // The offset starts at zero, so the log written before the watch began is printed first.
    std::size_t offset = 0;
    // Everything whole that is in the log now, in pieces of bounded size.
    auto drain = [&] {
        for (;;) {
            records::LogChunk chunk = records::read_run_log_chunk(run_dir, offset);
            if (!chunk.text.empty()) io.print(chunk.text);
            offset = chunk.next;
            // `more` means the read stopped at its size bound and not at the end, so the loop
            // reads again at once without sleeping.
            if (!chunk.more) return;
        }
    };
    for (;;) {
        drain();
        if (run_over(run_dir)) {
            // A second drain after the end check catches text written between the last drain and
            // that check.
            drain();
            return;
        }
        io.sleep(kWatchPoll);
    }
}

Status watch_command(const workspace::Workspace& workspace, const cli::WatchArgs& args) {
    std::string id = TRY(records::resolve_run_id(workspace::runs_dir(workspace.home), args.id));
    follow_run_log(workspace::run_dir(workspace.home, id), real_watch_io());
    return {};
}

Result<std::string> transcript_run_id(const workspace::Workspace& workspace,
                                      const std::optional<std::string>& what, const git::GitEnv& env) {
    const fs::path runs = workspace::runs_dir(workspace.home);
    // No argument means the newest run.
    if (!what) return records::resolve_run_id(runs, std::nullopt);
    std::error_code ec;
    // A run id whose directory exists is taken before any attempt to read the argument as a
    // commit.
    if (records::is_run_id_text(*what) && fs::is_directory(workspace::run_dir(workspace.home, *what), ec))
        return *what;

    fs::path here = fs::current_path(ec);
    if (ec) return fail("reading the current directory: {}", ec.message());
    // --end-of-options: an argument that begins with a dash is a revision, never one of git's options.
    auto output = git::run_git(
        here, {"log", "-1", "--format=%(trailers:key=Velto-Run,valueonly)", "--end-of-options", *what, "--"},
        env);
    if (!output)
        return fail(
            std::move(output.error()).context(fmt::format("`{}` is neither a run nor a commit here", *what)));
    // Only the first non-blank line is checked. A commit with no trailer gives empty output or a
    // line that is not a run id, and both fall through to the error.
    for (const std::string& line : text::split(*output, '\n')) {
        std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        if (records::is_run_id_text(trimmed)) return std::string(trimmed);
        break;
    }
    return fail("commit `{}` has no Velto-Run trailer — it was not made by a run", *what);
}

Status transcript_command(const workspace::Workspace& workspace, const cli::TranscriptArgs& args) {
    std::string id = TRY(transcript_run_id(workspace, args.what));
    auto parsed = records::parse_transcript(workspace::run_dir(workspace.home, id));
    // A transcript that cannot be parsed is reported as missing for that run.
    if (!parsed) return fail("run {} has no transcript (gone, or from before transcripts)", id);
    print_out(fmt::format("run {}\n\n{}", id, records::render_transcript(*parsed)));
    return {};
}

Status usage_command(const workspace::Workspace& workspace, const cli::UsageArgs& args) {
    TRY(require_checkout(workspace, args.repo));
    print_out(records::usage_report(workspace.home, args.repo));
    return {};
}

Status metrics_command(const workspace::Workspace& workspace, const cli::MetricsArgs& args) {
    TRY(require_checkout(workspace, args.repo));
    print_out(records::metrics_report(workspace.home, args.repo));
    return {};
}

}  // namespace velto::commands
