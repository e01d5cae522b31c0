// `velto task edit`: set fields from the options, or edit the task's file text in the user's editor.

#include <string.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/task/subcommands.h"
#include "tasks/store.h"
#include "tasks/task_file.h"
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
    if (!args.kind.empty()) task.kind = TRY(kind_option(args.kind));
    if (!args.effort.empty()) task.effort = TRY(effort_option(args.effort));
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

TaskEditHooks::Save task_saver(const TaskEditHooks& hooks) {
    return hooks.save ? hooks.save : TaskEditHooks::Save(tasks::write_task_file);
}

// $TMPDIR when it is set and not empty, else /tmp.
fs::path temporary_dir(const workspace::EnvLookup& env) {
    auto dir = env("TMPDIR");
    if (dir && !dir->empty()) return fs::path(*dir);
    return "/tmp";
}

// "velto-task-edit-" and 16 random hexadecimal digits: a name no one else can guess and take first.
std::string random_edit_file_name() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("velto-task-edit-{:016x}.md", random());
}

// Creates the file handed to the editor in `dir`, exclusively and private, under a name drawn afresh
// while the drawn one exists already (whoever made it: a name that exists, a link planted in a shared
// temporary directory included, is never followed or truncated). Its path, or the error.
Result<fs::path> create_edit_file(const fs::path& dir, std::string_view text, const TaskEditHooks& hooks) {
    constexpr int tries = 100;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        fs::path file = dir / (hooks.file_name ? hooks.file_name() : random_edit_file_name());
        bool created =
            TRY_CTX(files::create_exclusive(file, text, 0600), fmt::format("creating {}", file.string()));
        if (created) return file;
    }
    return fail("no free name for a new file in {} after {} tries", dir.string(), tries);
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

// The error of an edit that is not saved: why, then where the text the user typed is. It is kept in a
// file of its own, and the temporary file handed to the editor is removed; when it cannot be kept, the
// temporary file stays and is named.
Error unsaved_edit(std::string why, const fs::path& temporary, std::string_view text) {
    auto kept = keep_unsaved_edit(temporary, text);
    if (!kept)
        return Error::msg(fmt::format("{} — task not saved; the edit is still in {} ({})", why,
                                      temporary.string(), kept.error().render()));
    std::error_code ec;
    fs::remove(temporary, ec);
    return Error::msg(fmt::format("{} — task not saved; the edit is kept in {}", why, kept->string()));
}

// The editor as git starts it: a value with none of the characters a shell treats specially names the
// program itself; any other value ("code --wait", a quoted path) is run by the shell, with the file's path
// as its argument.
process::Command editor_command(const std::string& editor, const fs::path& file) {
    constexpr std::string_view shell_special = "|&;<>()$`\\\"' \t\n*?[#~=%";
    process::Command command;
    if (editor.find_first_of(shell_special) == std::string::npos) {
        command.program = editor;
        command.args = {file.string()};
    } else {
        command.program = "/bin/sh";
        command.args = {"-c", editor + " \"$@\"", editor, file.string()};
    }
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Inherit;
    command.err = process::Stdio::Inherit;
    return command;
}

// What the editor left: the edited text and the temporary file that still holds it.
struct Edited {
    std::string text;
    fs::path temporary;
};

// Hands the task's file text to the user's editor in a new temporary file and reads back what was saved.
// An editor that fails leaves the task as it was; what it saved before failing is kept like an edit that
// cannot be saved, an untouched file is removed, and a file that cannot be read back stays where it is.
Result<Edited> run_editor(const tasks::Task& task, const workspace::EnvLookup& env,
                          const TaskEditHooks& hooks) {
    std::string text = TRY(tasks::render_task_file(task));
    fs::path temporary =
        TRY_CTX(create_edit_file(temporary_dir(env), text, hooks), "writing temporary file for editing");
    std::error_code ec;
    std::function<Result<std::string>(const fs::path&)> read = hooks.read;
    if (!read) read = [](const fs::path& path) { return files::read_file(path); };

    auto from_env = env("EDITOR");
    std::string editor = from_env && text::is_valid_utf8(*from_env) ? *from_env : "vim";
    auto ran = process::run(editor_command(editor, temporary));
    if (!ran) {
        fs::remove(temporary, ec);
        return fail(std::move(ran.error()).context(fmt::format("spawning {}", editor)));
    }
    if (!ran->status.success()) {
        std::string why = fmt::format("editor exited with status {}", describe_exit(ran->status));
        // An editor that saved and then crashed (or failed on something else) still saved what was typed.
        auto left = read(temporary);
        if (!left)
            // What it holds cannot be told: it may be what was typed, so it stays, named.
            return fail(
                "{} — task not saved; the file it was given is left in place, as it may hold the "
                "edit: {} ({})",
                why, temporary.string(), left.error().render());
        if (*left != text) return std::unexpected(unsaved_edit(why, temporary, *left));
        fs::remove(temporary, ec);
        return fail(why);
    }
    auto edited = read(temporary);
    if (!edited)
        return fail(std::move(edited.error())
                        .context(fmt::format("reading edited task file {}", temporary.string())));
    return Edited{std::move(*edited), temporary};
}

// The task as edited in the user's editor, saved over its file when that file is still the one handed to
// the editor; the written path, or the error. What the user typed is never thrown away: an edit that does
// not parse, that would overwrite what changed meanwhile, or that cannot be saved, is kept in a file named
// in the error.
Result<fs::path> edit_in_editor(const TaskFrame& frame, const tasks::Task& stored,
                                const TaskEditHooks& hooks) {
    workspace::EnvLookup env = hooks.env ? hooks.env : workspace::EnvLookup(workspace::process_env);
    fs::path path = TRY(tasks::task_file_path(frame.workspace.home, frame.repo, stored));
    std::string before = TRY_CTX(files::read_file(path), fmt::format("reading {}", path.string()));
    std::string name = path.filename().string();

    Edited edited = TRY(run_editor(stored, env, hooks));
    std::expected<tasks::Task, std::string> parsed =
        std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", name));
    if (text::is_valid_utf8(edited.text)) parsed = tasks::parse_task_file(edited.text, name);
    if (!parsed)
        return std::unexpected(
            unsaved_edit(fmt::format("parse failed: {}", parsed.error()), edited.temporary, edited.text));

    // Only the file handed to the editor is saved over: a run or a `task close` that wrote the task while
    // the editor was open is never undone. The check and the save hold the lock on the task files, so no
    // other writer lands between them.
    auto lock = tasks::lock_task_files(frame.workspace.home, frame.repo);
    if (!lock) return std::unexpected(unsaved_edit(lock.error().render(), edited.temporary, edited.text));
    auto now = files::read_file_if_exists(path);
    if (!now)
        return std::unexpected(
            unsaved_edit(std::move(now.error()).context(fmt::format("reading {}", path.string())).render(),
                         edited.temporary, edited.text));
    if (*now != before)
        return std::unexpected(
            unsaved_edit(fmt::format("task {} changed while it was being edited", stored.id),
                         edited.temporary, edited.text));

    tasks::Task task = std::move(*parsed);
    task.attempts = stored.attempts;
    task.run = stored.run;
    task.branch = stored.branch;
    task.updated = time::now_rfc3339();
    auto saved = task_saver(hooks)(frame.workspace.home, frame.repo, task);
    if (!saved)
        return std::unexpected(
            unsaved_edit(std::move(saved.error()).context(fmt::format("saving task {}", task.id)).render(),
                         edited.temporary, edited.text));
    std::error_code ec;
    fs::remove(edited.temporary, ec);
    return std::move(*saved);
}

}  // namespace

Status task_edit(const TaskFrame& frame, const cli::TaskEditArgs& args, const TaskEditHooks& hooks) {
    if (!any_flag(args)) {
        const tasks::Task stored = TRY(find_task(frame, args.id));
        fs::path path = TRY(edit_in_editor(frame, stored, hooks));
        print_out(fmt::format("{}: updated — {}\n", stored.id, path.string()));
        return {};
    }
    // The flags' edit is read and written under the lock on the task files: no other writer lands between.
    tasks::StoreLock lock = TRY(tasks::lock_task_files(frame.workspace.home, frame.repo));
    const tasks::Task stored = TRY(find_task(frame, args.id));
    tasks::Task task = stored;
    TRY(apply_flags(task, args));
    task.attempts = stored.attempts;
    task.run = stored.run;
    task.branch = stored.branch;
    task.updated = time::now_rfc3339();
    fs::path path = TRY_CTX(task_saver(hooks)(frame.workspace.home, frame.repo, task),
                            fmt::format("saving task {}", task.id));
    print_out(fmt::format("{}: updated — {}\n", task.id, path.string()));
    return {};
}

}  // namespace velto::commands
