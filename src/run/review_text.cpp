/*
 * Builds the title and Markdown body of a passed run's review request. The title combines the mode
 * with the task or run id and the prompt's first non-blank line. The body lists the run's facts
 * and says what was verified, then quotes the assistant's final text as a blockquote, cut to a
 * fixed length.
 */
#include "run/review_text.h"

#include <fmt/format.h>

#include "base/text.h"
#include "records/ledger.h"
#include "records/run_record.h"

namespace velto::run {

namespace {

// Cap in characters on the prompt line used in a title.
constexpr std::size_t kTitleLineChars = 72;
// Cap in characters on the quoted final text; longer text is cut and ends with a "…" line.
constexpr std::size_t kQuotedChars = 3000;

// Returns the first non-blank line trimmed, so "\n  Fix the parser\nmore" gives "Fix the parser";
// an all-blank prompt gives "".
std::string first_prompt_line(std::string_view prompt) {
    for (const auto& line : text::split(prompt, '\n')) {
        if (text::is_blank(line)) continue;
        return text::take_chars(text::trim(line), kTitleLineChars);
    }
    return "";
}

std::string joined_models(const records::RunRecord& record) {
    auto models = records::run_models(record);
    // Falls back to the record's single model when run_models lists none.
    if (models.empty()) return record.model;
    return text::join(models, " → ");
}

}  // namespace

std::string quote_line(std::string_view line) {
    return line.empty() ? ">" : fmt::format("> {}", line);
}

// With mode "task", task "t1" and prompt "Fix it" this gives "velto/task: task t1 — Fix it"; with
// no task and a blank prompt it gives "velto/prompt: run <id>".
std::string review_request_title(const records::RunRecord& record) {
    std::string line = first_prompt_line(record.prompt);
    if (!record.task.empty()) {
        if (line.empty()) return fmt::format("velto/{}: task {}", record.mode, record.task);
        return fmt::format("velto/{}: task {} — {}", record.mode, record.task, line);
    }
    if (line.empty()) return fmt::format("velto/{}: run {}", record.mode, record.id);
    return fmt::format("velto/{}: {}", record.mode, line);
}

std::string review_request_body(const records::RunRecord& record) {
    std::string gate = record.gate;
    // Backticks in the gate become single quotes so the command cannot end the inline code span it
    // is wrapped in.
    for (char& c : gate)
        if (c == '`') c = '\'';
    std::string body = fmt::format(
        "Opened by `velto` — an autonomous run on a local machine, not a person.\n\n- run: `{}`\n",
        record.id);
    if (!record.task.empty()) body += fmt::format("- task: `{}`\n", record.task);
    body += fmt::format("- mode: `{}` · models: `{}`\n", record.mode, joined_models(record));
    body += fmt::format("- {} commit(s) over {} iteration(s)\n", record.commits, record.iteration);
    body += fmt::format("- gate: `{}`\n\n", gate);
    body +=
        "The gate passed on this branch's head. That is the whole of what has been verified — no human has "
        "read "
        "this diff yet.\n";

    std::string_view account = text::trim(record.final_text);
    // A blank final text leaves out the whole account section.
    if (!account.empty()) {
        std::string kept = text::take_chars(account, kQuotedChars);
        // take_chars and char_count both count characters, so the marker is added only when
        // something was actually cut.
        if (text::char_count(account) > kQuotedChars) kept += "\n…";
        std::string quoted;
        bool first = true;
        // Each line is prefixed, and empty ones become ">", so blank lines do not end the
        // blockquote early.
        for (const auto& line : text::split(kept, '\n')) {
            if (!first) quoted += '\n';
            quoted += quote_line(line);
            first = false;
        }
        body += fmt::format(
            "\n### The velto's own account\n\n{}\n\nEvery commit carries `Velto-Run: {}`; on the machine "
            "that ran "
            "it, `velto transcript <commit>` prints the whole conversation.\n",
            quoted, record.id);
    }
    return body;
}

}  // namespace velto::run
