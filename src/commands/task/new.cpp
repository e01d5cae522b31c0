// `velto task new`: file a task, with its parent, its `after` links, its kind, effort and priority, and
// the track template where it starts a track; then say whether intake would hand it to a person.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/task/subcommands.h"
#include "loop/loop_settings.h"
#include "tasks/intake.h"
#include "tasks/relations.h"
#include "tasks/store.h"
#include "tasks/tracks.h"
#include "workspace/layout.h"

namespace velto::commands {

namespace {

// Reads standard input in 64 KiB chunks until end of file. A read interrupted by a signal is
// retried; any other failure returns the errno text. The UTF-8 check only runs after everything
// has been read.
Result<std::string> read_stdin() {
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<std::string> read_body_file(const std::string& path) {
    std::string text = TRY(files::read_file(path));
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// Chooses the body in this order: "-" reads stdin, any other non-empty path reads that file, a
// track with a blank body gets the track template, and otherwise the body option is used as given,
// even if empty.
Result<std::string> task_body(const cli::TaskNewArgs& args) {
    if (args.body_file == "-") return with_context(read_stdin(), "reading the body from stdin");
    if (!args.body_file.empty())
        return with_context(read_body_file(args.body_file), fmt::format("reading {}", args.body_file));
    if (args.track && text::is_blank(args.body)) return std::string(tasks::track_template());
    return args.body;
}

}  // namespace

// Every check and read that can fail runs before `create_task`, so a bad kind, effort, body,
// parent or `after` id files nothing.
Status task_new(const TaskFrame& frame, const cli::TaskNewArgs& args) {
    const std::filesystem::path& home = frame.workspace.home;
    // A blank title would be filed as an empty one, in a file named only "task".
    if (text::is_blank(args.title)) return fail("the title is blank — a task needs one");
    std::string kind = TRY(kind_option(args.kind));
    std::string effort = TRY(effort_option(args.effort));
    std::string body = TRY(task_body(args));
    // The task starts with an empty id; `create_task` below gives it one and writes it back into
    // `task`, and the message then prints that id.
    tasks::Task task = tasks::new_task("", args.title, body);

    std::string out;
    task.labels = args.labels;
    if (args.track) {
        // The track label is added only once, even when it was also passed among the labels.
        if (std::find(task.labels.begin(), task.labels.end(), tasks::track_label) == task.labels.end())
            task.labels.emplace_back(tasks::track_label);
        // A track body that lacks sections only gets a warning; filing still goes ahead.
        auto missing = tasks::missing_track_sections(task.body);
        if (!missing.empty())
            print_out(
                fmt::format("⚠ a track's body is its spec, and this one lacks: {} — every child's run is "
                            "handed it verbatim, so fill them in (`velto task edit`)\n",
                            text::join(missing, ", ")));
    }
    std::string fence_warnings;
    for (const auto& warning : tasks::d2_fence_warnings(task.body))
        fence_warnings += fmt::format("⚠ {}\n", warning);
    print_out(fence_warnings);

    task.kind = kind;
    // For example, priority 0 becomes 1 and priority 9 becomes 4.
    task.priority = std::clamp<std::uint8_t>(args.priority, 1, 4);
    task.effort = effort;
    task.author = args.author;
    task.assignee = args.assignee;
    task.gate = args.gate;
    task.model = args.model;

    if (!args.parent.empty()) {
        tasks::Task parent = TRY(find_task(frame, args.parent));
        // A parent with no parent of its own is checked as a track; a spec with gaps only produces
        // a warning.
        if (parent.parent.empty()) {
            auto missing = tasks::missing_track_sections(parent.body);
            if (!missing.empty())
                print_out(
                    fmt::format("⚠ parent {} is a track whose spec lacks: {} — this child's run will be "
                                "handed that body as the spec; consider `velto task edit {} {}`\n",
                                parent.id, text::join(missing, ", "), frame.repo, parent.id));
        }
        tasks::TaskList list = tasks::read_tasks(frame.workspace.home, frame.repo);
        // When the parent's depth cannot be worked out, the cap is not applied.
        auto depth = tasks::task_depth(parent.id, list.tasks);
        if (depth && *depth >= tasks::task_depth_cap)
            return fail("task {} is already at depth {} — the hierarchy is capped", parent.id,
                        tasks::task_depth_cap);
        task.parent = parent.id;
    }
    // Each `after` id is looked up, so an unknown one fails before filing. Duplicates are compared
    // by resolved id, so two names for the same task are stored once.
    for (const auto& after : args.after) {
        tasks::Task dependency = TRY(find_task(frame, after));
        if (std::find(task.after.begin(), task.after.end(), dependency.id) == task.after.end())
            task.after.push_back(dependency.id);
    }

    std::string path = TRY(loop::create_task(frame.workspace, frame.repo, task));
    out = fmt::format("filed {} — {}\n  {}\n", task.id, task.title, path);

    std::vector<std::string> content;
    // The content list comes from the repository's stanza in a freshly loaded operator
    // configuration; with no configuration or no stanza it stays empty.
    if (auto config = workspace::load_operator(home)) {
        auto stanza = config->repos.find(frame.repo);
        if (stanza != config->repos.end()) content = stanza->second.content;
    }
    auto names = workspace::registered_repo_names(frame.workspace);
    // The intake verdict is only reported: the task stays filed either way.
    if (auto hold = tasks::intake_verdict(task, frame.repo, names, content))
        out += fmt::format("  ⚠ intake would hand this to a person ({}): {}\n",
                           tasks::intake_reason_word(hold->reason), hold->message);
    // The filed line and any intake warning are printed together at the end; the section and fence
    // warnings were printed earlier.
    print_out(out);
    return {};
}

}  // namespace velto::commands
