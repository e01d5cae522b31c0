// `velto task edit`: set fields from the options, or edit the task's file text in the user's editor.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/task/subcommands.h"
#include "tasks/store.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace fs = std::filesystem;

namespace {

// "+2", "7", "0": one optional "+", then digits, at most 255.
std::optional<unsigned> parse_priority(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return value;
}

Status apply_flags(tasks::Task& task, const cli::TaskEditArgs& args) {
    if (!args.title.empty()) task.title = args.title;
    if (!args.priority.empty()) {
        auto priority = parse_priority(args.priority);
        if (!priority) return fail("priority must be a number 1-4");
        task.priority = static_cast<std::uint8_t>(std::clamp(*priority, 1U, 4U));
    }
    if (!args.assignee.empty()) task.assignee = args.assignee;
    if (!args.kind.empty()) {
        std::string_view kind = text::trim(args.kind);
        if (!tasks::is_task_kind(kind)) return fail("kind must be one of: {}", tasks::joined_kinds());
        task.kind = std::string(kind);
    }
    if (!args.effort.empty()) {
        std::string_view effort = text::trim(args.effort);
        if (!tasks::is_task_effort(effort)) return fail("effort must be one of: {}", tasks::joined_efforts());
        task.effort = std::string(effort);
    }
    if (!args.gate.empty()) task.gate = args.gate;
    if (!args.model.empty()) task.model = args.model;
    return {};
}

bool any_flag(const cli::TaskEditArgs& args) {
    return !args.title.empty() || !args.priority.empty() || !args.assignee.empty() || !args.kind.empty() ||
           !args.effort.empty() || !args.gate.empty() || !args.model.empty();
}

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_exit(const process::ExitStatus& status) {
    if (status.code) return fmt::format("exit status: {}", *status.code);
    if (!status.signal) return "unknown";
    std::string out = fmt::format("signal: {}", *status.signal);
    if (const char* name = ::sigabbrev_np(*status.signal)) out += fmt::format(" (SIG{})", name);
    if (status.core_dumped) out += " (core dumped)";
    return out;
}

// $TMPDIR when it is set and not empty, else /tmp.
fs::path temporary_dir() {
    auto dir = workspace::process_env("TMPDIR");
    if (dir && !dir->empty()) return fs::path(*dir);
    return "/tmp";
}

// Keeps an edit that cannot be saved beside the temporary file, under its name with "-unsaved" (then
// "-unsaved-2", …) before ".md", created exclusively and private like it. The path, or the error of the
// last try.
Result<fs::path> keep_unsaved_edit(const fs::path& temporary, std::string_view text) {
    std::string stem = temporary.stem().string();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string suffix = attempt == 1 ? "-unsaved" : fmt::format("-unsaved-{}", attempt);
        fs::path kept = temporary.parent_path() / fmt::format("{}{}.md", stem, suffix);
        bool created =
            TRY_CTX(files::create_exclusive(kept, text, 0600), fmt::format("writing {}", kept.string()));
        if (created) return kept;
    }
    return fail("no free name beside {} to keep the edit", temporary.string());
}

// The task as edited in the user's editor, read back from the temporary file with `name` as its file
// name; or the step's error. The temporary file is removed however the edit ends, except when the text
// read back cannot be kept elsewhere: an edit that does not parse is never thrown away, it is kept in a
// file named in the error.
Result<tasks::Task> edit_in_editor(const tasks::Task& task, std::string_view name) {
    std::string text = TRY(tasks::render_task_file(task));
    fs::path temporary = temporary_dir() / fmt::format("velto-task-edit-{}.md", ::getpid());
    // Created exclusively and private: a name that exists already (a link planted in a shared temporary
    // directory included) is refused, never followed or truncated.
    auto created = files::create_exclusive(temporary, text, 0600);
    if (created && !*created) created = fail(os_error_text(EEXIST));
    if (!created)
        return fail(std::move(created.error())
                        .context(fmt::format("creating {}", temporary.string()))
                        .context("writing temporary file for editing"));
    std::error_code ec;

    auto from_env = workspace::process_env("EDITOR");
    std::string editor = from_env && text::is_valid_utf8(*from_env) ? *from_env : "vim";
    process::Command command;
    command.program = editor;
    command.args = {temporary.string()};
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Inherit;
    command.err = process::Stdio::Inherit;
    auto ran = process::run(command);
    if (!ran) {
        fs::remove(temporary, ec);
        return fail(std::move(ran.error()).context(fmt::format("spawning {}", editor)));
    }
    if (!ran->status.success()) {
        fs::remove(temporary, ec);
        return fail("editor exited with status {}", describe_exit(ran->status));
    }
    auto edited = files::read_file(temporary);
    if (!edited) return fail(std::move(edited.error()).context("reading edited task file"));

    std::expected<tasks::Task, std::string> parsed =
        std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", name));
    if (text::is_valid_utf8(*edited)) parsed = tasks::parse_task_file(*edited, name);
    if (!parsed) {
        auto kept = keep_unsaved_edit(temporary, *edited);
        if (!kept)
            return fail("parse failed: {} — task not saved; the edit is still in {} ({})", parsed.error(),
                        temporary.string(), kept.error().render());
        fs::remove(temporary, ec);
        return fail("parse failed: {} — task not saved; the edit is kept in {}", parsed.error(),
                    kept->string());
    }
    fs::remove(temporary, ec);
    return std::move(*parsed);
}

}  // namespace

Status task_edit(const TaskFrame& frame, const cli::TaskEditArgs& args) {
    const tasks::Task stored = TRY(find_task(frame, args.id));
    tasks::Task task = stored;
    if (any_flag(args)) {
        TRY(apply_flags(task, args));
    } else {
        std::string_view shown = stored.path;
        std::size_t slash = shown.rfind('/');
        std::string name(slash == std::string_view::npos ? shown : shown.substr(slash + 1));
        if (name.empty()) name = tasks::task_file_name(stored);
        task = TRY(edit_in_editor(stored, name));
    }
    task.attempts = stored.attempts;
    task.run = stored.run;
    task.branch = stored.branch;
    task.updated = time::now_rfc3339();
    fs::path path = TRY_CTX(tasks::write_task_file(frame.workspace.home, frame.repo, task),
                            fmt::format("saving task {}", task.id));
    print_out(fmt::format("{}: updated — {}\n", task.id, path.string()));
    return {};
}

}  // namespace velto::commands
