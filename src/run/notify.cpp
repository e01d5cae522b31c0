/*
 * Builds desktop notifications and posts them by running an external program with an AppleScript
 * line. notify escapes the title and body into the script, starts the program only when it is on
 * the path, and ignores any failure. run_outcome_notification turns a run record into a title and
 * body, and notify_run_outcome sends it.
 */
#include "run/notify.h"

#include <fmt/format.h>

#include "base/process.h"
#include "records/run_record.h"

namespace velto::run {

std::string applescript_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Example: the text say "hi" followed by a line feed comes out as say \"hi\" with a trailing
    // blank.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string notification_script(std::string_view title, std::string_view body) {
    // The body comes first here because the AppleScript command names the message before "with
    // title".
    return fmt::format("display notification \"{}\" with title \"{}\"", applescript_escape(body),
                       applescript_escape(title));
}

void notify(std::string_view title, std::string_view body, std::string_view program) {
    process::Command command;
    command.program = std::string(program);
    // Where the notifier is not installed no child is started for it: one would only fail to start.
    if (!process::program_on_path(command.program)) return;
    command.args = {"-e", notification_script(title, body)};
    command.in = process::Stdio::Inherit;
    // Output and errors are discarded, so nothing the program prints reaches this process's
    // terminal.
    command.out = process::Stdio::Null;
    command.err = process::Stdio::Null;
    (void)process::run(command);  // best effort: no failure is reported
}

Notification run_outcome_notification(const records::RunRecord& record) {
    // Example: 3 commits, pushed to main, cost 0.5 gives "3 commits, pushed main · $0.50" plus a
    // line feed and the detail; notify later turns that line feed into a blank.
    std::string body = fmt::format("{} commits", record.commits);
    if (record.pushed) body += fmt::format(", pushed {}", record.branch);
    body += fmt::format(" · ${:.2f}\n{}", record.cost_usd, record.detail);
    return {fmt::format("velto: {} {}", record.repo, record.status), std::move(body)};
}

void notify_run_outcome(const records::RunRecord& record, std::string_view program) {
    auto note = run_outcome_notification(record);
    notify(note.title, note.body, program);
}

}  // namespace velto::run
