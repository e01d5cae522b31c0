/*
 * Builds the `task` group's leaves as parser data: each leaf pairs its positionals and options
 * with members of its own argument record, and `subcommand` turns that list into a CommandSpec
 * whose builder wraps the filled record as a CliCommand. add_task_subcommands appends these leaves
 * to a group spec the caller already holds, so it has to run on that spec before the command line
 * is matched. Literals split across lines are joined by the compiler into one string each, and
 * help is never wrapped, so each prints as a single long line.
 */
#include <fmt/format.h>

#include "base/task_values.h"
#include "cli/bind.h"
#include "cli/command_line.h"

namespace velto::cli {

namespace {

using bind::Need;
using bind::option;
using bind::positional;

// The helper every task leaf goes through. R is the leaf's record; the builder moves the record
// that bind fills into TaskCommand, then TaskArgs, then CliCommand, so a new task record type must
// be something TaskCommand can be built from. long_about defaults to empty, and an empty long
// about makes `--help` show the short about.
template <class R>
CommandSpec subcommand(std::string name, std::string about, std::vector<bind::Bound<R>> args,
                       std::string long_about = "") {
    return bind::leaf<R>(std::move(name), std::move(about), std::move(long_about), std::move(args),
                         [](R record) { return CliCommand{TaskArgs{TaskCommand{std::move(record)}}}; });
}

// The string passed after the help text ("chore", "3", "unknown", "human", "velto") is the fourth
// argument to bind::option; labels passes std::nullopt there only to reach the fifth,
// bind::renamed("label"). Because a lone "-" is the one dash token the parser accepts as a value,
// `--body-file -` reaches the record as "-".
CommandSpec new_command() {
    using A = TaskNewArgs;
    return subcommand<A>(
        "new", "File a task on the repository's default branch",
        {
            positional("repo", &A::repo, Need::Required),
            positional("title", &A::title, Need::Required),
            option("body", &A::body, "The brief"),
            option("body_file", &A::body_file,
                   "Read the body from a file, or `-` for stdin (which is how another system files one)"),
            option("kind", &A::kind, "", "chore"),
            option("priority", &A::priority, "1 highest … 4 lowest", "3"),
            option("effort", &A::effort, "", "unknown"),
            option("author", &A::author, "Who filed it: human, sensor, ci, …", "human"),
            option("assignee", &A::assignee, "`human` keeps the loop's hands off it entirely", "velto"),
            option("labels", &A::labels, "", std::nullopt, bind::renamed("label")),
            option("gate", &A::gate, "Per-task gate override"),
            option("model", &A::model, "Pin a model for this task"),
            option("parent", &A::parent,
                   "File this task as a child of an existing task. The parent runs last, once all its "
                   "children are "
                   "settled — its run is the plan's integration pass"),
            option("after", &A::after,
                   "Wait for this task to settle first (repeatable). Siblings with no `--after` edge between "
                   "them are "
                   "independent; filing order is not an edge"),
            option(
                "track", &A::track,
                "Start a track: a root task whose body is the spec (Goal, Acceptance criteria, Out of scope, "
                "Design) that every child's run is handed. With no `--body`, the template is used; with one, "
                "its "
                "sections are checked"),
        });
}

// Unlike `new`, no option here passes anything after its help text. The kind and effort help lists
// are formatted from task_values each time this function runs, so they follow those lists with no
// change here.
CommandSpec edit_command() {
    using A = TaskEditArgs;
    return subcommand<A>(
        "edit", "Edit a task on the repository's default branch",
        {
            positional("repo", &A::repo, Need::Required),
            positional("id", &A::id, Need::Required),
            option("title", &A::title, "Non-interactive: set title"),
            option("priority", &A::priority, "Non-interactive: set priority (1-4)"),
            option("assignee", &A::assignee, "Non-interactive: set assignee"),
            option("kind", &A::kind,
                   fmt::format("Non-interactive: set kind ({})", task_values::joined_kinds())),
            option("effort", &A::effort,
                   fmt::format("Non-interactive: set effort ({})", task_values::joined_efforts())),
            option("gate", &A::gate,
                   "Non-interactive: set gate (per-task gate override, or empty to use repo's)"),
            option("model", &A::model, "Non-interactive: set model (pin to a model, or empty for ladder)"),
        });
}

}  // namespace

// Appends to whatever the group already holds, `new` first and `repair` last. A group requires one
// of its subcommands, so `task` given alone is a usage error.
void add_task_subcommands(CommandSpec& task) {
    auto& subs = task.subcommands;
    subs.push_back(new_command());
    subs.push_back(subcommand<TaskListArgs>(
        "list", "A repository's tasks, queue order (children indented under their parent)",
        {
            positional("repo", &TaskListArgs::repo, Need::Required),
            option("all", &TaskListArgs::all, "Include done, blocked and wontfix"),
        }));
    subs.push_back(subcommand<TaskShowArgs>("show", "One task, in full",
                                            {
                                                positional("repo", &TaskShowArgs::repo, Need::Required),
                                                positional("id", &TaskShowArgs::id, Need::Required),
                                            }));
    subs.push_back(edit_command());
    // status passes "done" after an empty help string: the same slot that `new` uses for kind, and
    // it is listed without a description.
    subs.push_back(subcommand<TaskCloseArgs>("close", "Settle a task by hand on the default branch",
                                             {
                                                 positional("repo", &TaskCloseArgs::repo, Need::Required),
                                                 positional("id", &TaskCloseArgs::id, Need::Required),
                                                 option("status", &TaskCloseArgs::status, "", "done"),
                                                 option("note", &TaskCloseArgs::note, "Why"),
                                             }));
    subs.push_back(subcommand<TaskRetryArgs>(
        "retry", "Let a person retry a task the loop gave up on",
        {
            positional("repo", &TaskRetryArgs::repo, Need::Required),
            positional("id", &TaskRetryArgs::id, Need::Required),
            option("force", &TaskRetryArgs::force, "Force clearing even if a branch is pending merge"),
        }));
    subs.push_back(subcommand<TaskResumeArgs>(
        "resume", "Reopen a `paused` task after answering its question in the body",
        {
            positional("repo", &TaskResumeArgs::repo, Need::Required),
            positional("id", &TaskResumeArgs::id, Need::Required),
        }));
    // --d2 and --mermaid are given with no help text at all, so the help lists them without a
    // description; only --all explains itself.
    subs.push_back(subcommand<TaskTreeArgs>(
        "tree",
        "The task tree with its `after` edges — as text, or as a diagram (`--d2`, `--mermaid`) to paste into "
        "a spec, "
        "a README or `d2 > tree.svg`",
        {
            positional("repo", &TaskTreeArgs::repo, Need::Required),
            option("d2", &TaskTreeArgs::d2),
            option("mermaid", &TaskTreeArgs::mermaid),
            option("all", &TaskTreeArgs::all, "Include settled (done, wontfix) tasks in the diagram forms"),
        }));
    // "8" is text like every other default. Defaults are parsed like given values, so it has to
    // pass the same value check that a `--done` typed on the command line would.
    subs.push_back(subcommand<TaskBoardArgs>(
        "board",
        "The board: every task in its column (ready, held, doing, waiting for merge, question, blocked, "
        "yours, "
        "done). Mermaid `kanban` by default — it renders on GitHub as-is; `--d2` for the vorsk's own "
        "renderer (`| d2 "
        "> board.svg`)",
        {
            positional("repo", &TaskBoardArgs::repo, Need::Required),
            option("d2", &TaskBoardArgs::d2),
            option("done", &TaskBoardArgs::done, "How many settled cards to keep per column", "8"),
        }));
    // A single required positional and no options: the whole behaviour is described in its about
    // text.
    subs.push_back(subcommand<TaskImportArgs>(
        "import",
        "One-time migration: copy a repository's committed `tasks/` tree into the workspace store "
        "(`~/.velto/tasks/<repo>/`). Idempotent, and never writes to the repository",
        {positional("repo", &TaskImportArgs::repo, Need::Required)}));
    // The only leaf with an optional positional and a long about. `-h` shows the one-line about
    // and `--help` the long text, which opens with that same sentence, so each page reads on its
    // own.
    subs.push_back(subcommand<TaskRepairArgs>(
        "repair",
        "Diagnose task files the store cannot read — and fix the ones that can be fixed without guessing",
        {
            positional("repo", &TaskRepairArgs::repo, Need::Required),
            positional("id", &TaskRepairArgs::id, Need::Optional,
                       "One task, by id. Omit for the whole store"),
            option("write", &TaskRepairArgs::write, "Apply the fixes instead of only describing them"),
        },
        "Diagnose task files the store cannot read — and fix the ones that can be fixed without "
        "guessing.\n\n⚠ "
        "Reports by default. `--write` applies only the mechanical repairs (a file with no front matter at "
        "all; front "
        "matter missing a defaulted field) and keeps a `.bak`. Broken YAML inside a real front-matter block "
        "is never "
        "auto-fixed: a truncated write and a value containing a colon look identical, so a plausible repair "
        "of the "
        "wrong one silently changes what the task says."));
}

}  // namespace velto::cli
