#pragma once
// Desktop notifications: best effort, through osascript. Nothing is reported when they fail; on a
// machine without osascript every notification is silently lost.

#include <string>
#include <string_view>

namespace velto::records {
struct RunRecord;
}

namespace velto::run {

// The text made safe inside an AppleScript string literal: backslashes doubled, double quotes escaped,
// line feeds turned into blanks.
std::string applescript_escape(std::string_view text);

// The AppleScript line that shows one notification.
std::string notification_script(std::string_view title, std::string_view body);

// Posts a notification: runs `program` (osascript) with "-e" and the script, output discarded, and waits
// for it. Every failure, a missing program included, is ignored.
void notify(std::string_view title, std::string_view body, std::string_view program = "osascript");

struct Notification {
    std::string title;
    std::string body;
};

// The notification every finished run sends: "velto: {repo} {status}" and
// "{commits} commits[, pushed {branch}] · ${cost:.2}\n{detail}".
Notification run_outcome_notification(const records::RunRecord& record);

void notify_run_outcome(const records::RunRecord& record, std::string_view program = "osascript");

}  // namespace velto::run
