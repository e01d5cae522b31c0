/*
 * Builds the program's command tree and turns argv into a Cli record. Each subcommand is a
 * CommandSpec made by bind::leaf from a record type and a list of bound arguments, and the record
 * type also picks the CliCommand alternative that its build returns. parse_command_line answers a
 * leading --version itself. Otherwise it builds the tree, lets match_command_line match the words,
 * then calls the matched command's build to fill its record. Any ParseExit is written out and ends
 * the process, so a returned Cli always holds a parsed command.
 */
#include "cli/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/bind.h"

namespace velto::cli {

namespace {

// Used both for the version line and as the fallback program name in parse messages.
constexpr std::string_view root_name = "velto";

using bind::Need;
using bind::nested_option;
using bind::option;
using bind::positional;

// Wraps a leaf's record into CliCommand by value, so the record type R alone decides the variant
// index. For example, List becomes alternative 1, which command_name maps back to "list". R must
// be one of CliCommand's alternatives or this does not compile.
template <class R>
CommandSpec command(std::string name, std::string about, std::vector<bind::Bound<R>> args,
                    std::string long_about = "") {
    return bind::leaf<R>(std::move(name), std::move(about), std::move(long_about), std::move(args),
                         [](R record) { return CliCommand{std::move(record)}; });
}

// The order of bound arguments fixes both the positional order and the index each match is stored
// by. These optional texts stay empty unless given.
CommandSpec add_command() {
    // A plain text field such as default_branch is overwritten from its match, with an empty
    // string when the match carries no value, so the record's own "main" does not survive by
    // itself. Keep the default text given here the same as that initializer.
    return command<AddArgs>(
        "add", "Register a repository — adopting the checkout you already have, when there is one",
        {
            positional("name", &AddArgs::name, Need::Required,
                       "A short name. Its checkout is `<root>/<name>` unless `--path` says otherwise"),
            option("from", &AddArgs::from,
                   "Clone it from here first — only needed for a repository this machine does not have yet. "
                   "A URL "
                   "is remembered as the repo's remote, so GitHub and GitLab repos need nothing else"),
            option("remote", &AddArgs::remote,
                   "Where the repo lives, when that is not where it was seeded from — or when there was no "
                   "source at "
                   "all. Overrides what `--from` recorded"),
            option("default_branch", &AddArgs::default_branch,
                   "Default branch, when it cannot be discovered from the repository itself", "main"),
            option("path", &AddArgs::path, "The checkout's path, when it is not `<root>/<name>`"),
        });
}

// dry_run becomes the flag --dry-run. A bool field makes a flag, and the long name is the id with
// underscores turned into dashes.
CommandSpec forget_command() {
    return command<ForgetArgs>(
        "forget", "Hand a repository back: the operator forgets it. Your checkout is left alone",
        {
            positional("name", &ForgetArgs::name, Need::Required, "The registered name"),
            option("dry_run", &ForgetArgs::dry_run, "Print what would go, and change nothing"),
        });
}

// root has no positional form. It is the option --root with value name ROOT, and its default is
// the same text the record starts with.
CommandSpec adopt_command() {
    return command<AdoptArgs>(
        "adopt", "Migrate a workspace built on bare origins to local checkouts. Non-destructive",
        {
            option("root", &AdoptArgs::root, "The parent directory holding the checkouts", "~/halvorix"),
            option("dry_run", &AdoptArgs::dry_run, "Report what would happen and change nothing"),
        });
}

// In each loop/triage/pr pair the two bool fields name each other through paired_with. in_loop is
// spelled --loop on the command line, while no_loop keeps its kebab id --no-loop.
CommandSpec config_command() {
    using C = ConfigCommandArgs;
    using A = ConfigArgs;
    // Every flag is filled inside the nested ConfigArgs through nested_option and takes no default
    // value, so an optional text is absent unless given and stays present when given empty.
    // siblings is spelled --sibling and, being a list, collects each occurrence.
    return command<C>(
        "config", "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`",
        {
            positional(
                "repo", &C::repo, Need::Optional,
                "A repository. Omit for one line per configured repo; give it with no flags to print that "
                "repo's stanza"),
            nested_option("in_loop", &C::args, &A::in_loop, "Put this repo in the continuous task loop",
                          bind::paired_with("no_loop", "loop")),
            nested_option("no_loop", &C::args, &A::no_loop, "", bind::paired_with("in_loop")),
            nested_option("triage", &C::args, &A::triage,
                          "Let it propose its own tasks when its queue runs dry",
                          bind::paired_with("no_triage")),
            nested_option("no_triage", &C::args, &A::no_triage, "", bind::paired_with("triage")),
            nested_option("pr", &C::args, &A::pr, "Open a pull/merge request when a run passes and pushes",
                          bind::paired_with("no_pr")),
            nested_option("no_pr", &C::args, &A::no_pr, "", bind::paired_with("pr")),
            nested_option("merge", &C::args, &A::merge,
                          "Merge policy for a passed run's branch: `manual` or `auto`"),
            nested_option("gate", &C::args, &A::gate,
                          "Gate override for daemon runs. Empty = inferred from the repo"),
            nested_option("model", &C::args, &A::model, "Pin every rung of the ladder to one model"),
            nested_option("remote", &C::args, &A::remote,
                          "Where the repo lives, overriding the bare origin's own `remote.origin.url`"),
            nested_option("host", &C::args, &A::host, "`github` or `gitlab`, when the URL cannot say"),
            nested_option("siblings", &C::args, &A::siblings,
                          "A checkout cloned beside a run's work checkout so relative path deps resolve "
                          "(repeatable). Replaces the list outright",
                          bind::renamed("sibling")),
            nested_option("unset", &C::args, &A::unset,
                          "Delete a key, returning it to its default (repeatable). E.g. `--unset model`"),
        },
        "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`.\n\n`velto add` creates a "
        "repo's "
        "bare origin; this is what tells the daemon it may do anything with it. Only the keys you name are "
        "touched "
        "— the file's comments, and every other repo in it, are left exactly as they were.");
}

// repos is a positional list that collects every repository named and is empty when none is.
CommandSpec status_command() {
    return command<StatusArgs>("status",
                               "One screen: what the operator is doing, and what is waiting for you",
                               {
                                   positional("repos", &StatusArgs::repos, Need::Optional,
                                              "Repositories to show; omit for every registered one"),
                               },
                               "One screen: what the operator is doing, and what is waiting for "
                               "you.\n\nRead-only — it fetches nothing, "
                               "spends no turn, and repairs nothing. `next` is the loop's own selection, so "
                               "what it names is what `velto "
                               "loop` would take.");
}

// repo is optional text, so an omitted repository reads as an empty optional rather than an empty
// name.
CommandSpec sync_command() {
    return command<SyncArgs>(
        "sync", "Fast-forward local bare origins from their remotes (all registered repos, or one)",
        {
            positional("repo", &SyncArgs::repo, Need::Optional,
                       "One repository. Omit for every registered repository"),
        },
        "Fast-forward local bare origins from their remotes (all registered repos, or one).\n\nRuns do this "
        "themselves before they clone; this is for doing it by hand — after a push from another machine, or "
        "to see "
        "what the remote has that you do not.");
}

// Positional order matters: prompt can only follow repo. pr is stored as typed and sets nothing
// else here. --push-forge is accepted as a hidden second name for --push-remote.
CommandSpec run_command() {
    // max_iterations and turn_timeout_secs are unsigned, and budget is a double. Their store keeps
    // the record's initializer when the match has no value or when parse_unsigned (given the field
    // type's maximum) or parse_float returns nothing.
    return command<RunArgs>(
        "run", "Run an velto against a repository, to completion",
        {
            positional("repo", &RunArgs::repo, Need::Required,
                       "The repository name (as registered with `add`)"),
            positional("prompt", &RunArgs::prompt, Need::Optional,
                       "The prompt, for the default `prompt` mode"),
            option("mode", &RunArgs::mode,
                   "`prompt`, `task`, `triage`, `fix`, or `incident` (the prompt is evidence)", "prompt"),
            option("task", &RunArgs::task, "The task id to work, with `--mode task`"),
            option("gate", &RunArgs::gate,
                   "The command that decides the run is done. Empty is inferred from the repo"),
            option("model", &RunArgs::model,
                   "Pin a model (fable, opus, sonnet, haiku, or a full id). Empty is the point: the ladder "
                   "starts "
                   "cheap and climbs only when a turn buys nothing"),
            option("max_iterations", &RunArgs::max_iterations, "", "12"),
            option("budget", &RunArgs::budget, "", "5"),
            option("sandbox", &RunArgs::sandbox,
                   "Confine each command with Claude Code's OS sandbox (needs bubblewrap+socat on Linux)"),
            option("claude_bin", &RunArgs::claude_bin, "Path to the `claude` binary, if not on PATH",
                   "claude"),
            option("push_remote", &RunArgs::push_remote,
                   "Also push the branch to the repo's remote — GitHub, GitLab, any git URL (the runner does "
                   "this, "
                   "with your stored credentials; the model still cannot touch remotes)",
                   std::nullopt, bind::hidden_alias("push-forge")),
            option("pr", &RunArgs::pr,
                   "If the run passes and pushes, open a pull request (GitHub) or merge request (GitLab) for "
                   "its "
                   "branch. Needs `gh`/`glab` logged in. Implies --push-remote"),
            option("siblings", &RunArgs::siblings,
                   "A local checkout to clone beside the work checkout, so relative path deps resolve "
                   "(repeatable). "
                   "Defaults to the repo's `siblings` in operator.toml",
                   std::nullopt, bind::renamed("sibling")),
            option(
                "turn_timeout_secs", &RunArgs::turn_timeout_secs,
                "Kill a `claude` turn that runs longer than this (seconds). A hung stream must not wedge an "
                "unattended run. For testing only",
                "3600"),
        });
}

// Unlike the leaves, task sets no arguments or build here; its contents come from
// add_task_subcommands.
CommandSpec task_command() {
    CommandSpec task;
    task.name = "task";
    task.about = "The work list: file, list, show and close tasks";
    add_task_subcommands(task);
    return task;
}

// max is an unsigned option whose default text matches the record's 0, and once, no_triage and
// dry_run become flags because their fields are bool.
CommandSpec loop_command() {
    return command<LoopArgs>(
        "loop", "Work the task queue: cheapest model first, climbing on evidence",
        {
            positional("repos", &LoopArgs::repos, Need::Optional,
                       "Repositories; omit for every `loop = true` one"),
            option("once", &LoopArgs::once, "One pass, then exit"),
            option("max", &LoopArgs::max, "Stop after this many runs (0 = no cap)", "0"),
            option("no_triage", &LoopArgs::no_triage, "Do not propose new tasks when a queue runs dry"),
            option("dry_run", &LoopArgs::dry_run, "Show what a pass would do without starting any run"),
        });
}

// There are two positionals in order: repo is required, and focus may be left out, in which case
// it stays an empty string.
CommandSpec triage_command() {
    return command<TriageArgs>(
        "triage", "Ask a run to propose new tasks, implementing nothing",
        {
            positional("repo", &TriageArgs::repo, Need::Required),
            positional("focus", &TriageArgs::focus, Need::Optional, "Optional area to concentrate on"),
            option("gate", &TriageArgs::gate,
                   "The gate a triage run must still pass — proposing tasks must not break the build. Empty "
                   "= the "
                   "repo's configured or inferred gate"),
        });
}

// assignee and claude_bin are plain text fields, so the defaults given here must match the
// record's initializers, for the same reason as add's default_branch.
CommandSpec plan_command() {
    return command<PlanArgs>(
        "plan", "Plan work interactively: an attended `claude` session that ends with tasks filed",
        {
            positional("repo", &PlanArgs::repo, Need::Required),
            positional("focus", &PlanArgs::focus, Need::Optional,
                       "What to plan; opens the session with it. Omit to be asked in-session"),
            option("model", &PlanArgs::model, "Pin a model. Empty = `[models] plan` (default `fable`)"),
            option("assignee", &PlanArgs::assignee,
                   "`velto` (the loop works the filed tasks) or `human` (filed as drafts)", "velto"),
            option("claude_bin", &PlanArgs::claude_bin, "Path to the `claude` binary, if not on PATH",
                   "claude"),
        },
        "Plan work interactively: an attended `claude` session that ends with tasks filed.\n\nThe one "
        "attended "
        "command — you and the model shape the plan together in the repo's checkout, and the session files "
        "the "
        "agreed tasks through `velto task new` with you approving each. The daemon never starts one.");
}

// branch is an optional positional but a plain text field, so it relies on the "velto" default
// given here. The id delete is bound to the field delete_branch, so the flag is --delete.
CommandSpec merge_command() {
    return command<MergeArgs>("merge", "Land a reviewed velto branch on the local origin's default branch",
                              {
                                  positional("repo", &MergeArgs::repo, Need::Required),
                                  positional("branch", &MergeArgs::branch, Need::Optional,
                                             "The branch to land — the shared `velto` run branch unless a "
                                             "legacy `ornel/run-<id>` is named",
                                             "velto"),
                                  option("delete", &MergeArgs::delete_branch, "Delete the branch afterwards"),
                              });
}

// force is declared with requires_arg("stop"), so the spec records that --force needs --stop; all
// five options are flags.
CommandSpec daemon_command() {
    return command<DaemonArgs>(
        "daemon", "The operator daemon: works each repository's queue on a schedule",
        {
            option("once", &DaemonArgs::once, "One tick, then exit (for cron and for testing)"),
            option("stop", &DaemonArgs::stop,
                   "Stop the running daemon: unload the launchd job if one is loaded (its `KeepAlive` would "
                   "otherwise restart it), else SIGTERM the pid in `daemon.lock`. It exits between ticks, so "
                   "a run "
                   "in flight finishes first"),
            option("force", &DaemonArgs::force,
                   "With `--stop`: SIGKILL it when it has not gone in 30s, losing whatever the run in flight "
                   "had not "
                   "committed",
                   std::nullopt, bind::requires_arg("stop")),
            option("init", &DaemonArgs::init, "Write a starter `operator.toml` and exit"),
            option("install", &DaemonArgs::install,
                   "Write the launchd velto (`~/Library/LaunchAgents/com.halvorix.velto.plist`) so the "
                   "daemon runs "
                   "at login and is kept alive, then print how to load it"),
        });
}

}  // namespace

// Appends one spec per CliCommand alternative in the variant's own order, matching the
// command_names table. The index each build returns still comes from its record type, not from
// this position.
void add_cli_subcommands(CommandSpec& root) {
    auto& subs = root.subcommands;
    subs.push_back(add_command());
    // list and doctor bind no arguments, so their build applies no store and returns an empty
    // record.
    subs.push_back(command<List>("list", "List managed repositories", {}));
    subs.push_back(forget_command());
    subs.push_back(adopt_command());
    subs.push_back(config_command());
    subs.push_back(status_command());
    subs.push_back(sync_command());
    subs.push_back(run_command());
    subs.push_back(task_command());
    subs.push_back(loop_command());
    subs.push_back(triage_command());
    subs.push_back(plan_command());
    subs.push_back(merge_command());
    // runs takes only --limit. Its default text "20" mirrors the record's initializer, which
    // store_number keeps when the match has no value.
    subs.push_back(command<RunsArgs>("runs", "Recent runs, newest first",
                                     {option("limit", &RunsArgs::limit, "", "20")}));
    subs.push_back(command<LogArgs>("log", "Print a run's log (defaults to the newest run)",
                                    {positional("id", &LogArgs::id, Need::Optional,
                                                "A run id (see `velto runs`); omit for the latest")}));
    subs.push_back(command<TranscriptArgs>("transcript",
                                           "Print what the model said and did in a run: its prose, tool "
                                           "calls and errors, turn by turn (defaults to the "
                                           "newest run)",
                                           {positional("what", &TranscriptArgs::what, Need::Optional,
                                                       "A run id, or a commit a run made (read from its "
                                                       "`Velto-Run:` trailer, in the current directory's "
                                                       "repository)")}));
    subs.push_back(command<WatchArgs>("watch", "Follow a run's log live (defaults to the newest run)",
                                      {positional("id", &WatchArgs::id, Need::Optional)}));
    subs.push_back(daemon_command());
    subs.push_back(
        command<Doctor>("doctor", "Check every registered repository's setup, and say what is wrong", {}));
    subs.push_back(command<GcArgs>(
        "gc",
        "Reap stale runs and strip finished run directories down to their records — run.json, log.txt and "
        "transcript.jsonl are kept permanently for later analysis. A finished run's clone (with its full "
        "build "
        "target/) is deleted: one busy day of them reached 137 GB",
        {option("keep", &GcArgs::keep, "The newest N runs are left whole, clone and all, for post-mortems",
                "5")}));
    subs.push_back(command<CancelArgs>("cancel", "Ask a running run to stop after its current turn",
                                       {positional("id", &CancelArgs::id, Need::Required)}));
    subs.push_back(command<UsageArgs>(
        "usage",
        "What each task consumed of the subscription — tokens and list-price USD per task, joined from the "
        "permanently-kept run records (old transcripts are re-read on demand)",
        {positional("repo", &UsageArgs::repo, Need::Optional, "One repository; omit for all")}));
    subs.push_back(command<MetricsArgs>(
        "metrics",
        "Success rate, model distribution and cost per task **kind/effort**, joined from the "
        "permanently-kept run "
        "records — the cut that shows a pathological task type (one that always escalates to the top of the "
        "ladder) "
        "rather than one expensive task",
        {positional("repo", &MetricsArgs::repo, Need::Optional, "One repository; omit for all")}));
}

// The root only names the program and carries the version, and it gets no build. cli_from_matches
// therefore relies on the matched command being a leaf.
CommandSpec build_cli_command() {
    CommandSpec root;
    root.name = root_name;
    root.version = VELTO_VERSION;
    root.about = "Local autonomous Claude Code runner for your own repositories";
    add_cli_subcommands(root);
    return root;
}

// Calls the matched leaf's build, which applies the i-th store to the i-th match. This needs
// matches.command to be non-null with build set, and matches.args ordered like that command's
// args.
Cli cli_from_matches(const Matches& matches) {
    return Cli{matches.command->build(matches.args)};
}

// Takes the full argv, program name included, and returns either the filled Cli or the ParseExit
// to print.
std::variant<Cli, ParseExit> parse_args(const CommandSpec& root, std::span<const std::string> argv) {
    std::string program;
    // The program name shown in messages is the last path part of argv[0]; for example,
    // /usr/local/bin/velto gives velto. With no argv, or an empty last part such as a path ending
    // in a slash, root.name is used.
    if (!argv.empty()) program = std::filesystem::path(argv.front()).filename().string();
    if (program.empty()) program = root.name;
    // Only the words after the program name are matched. An empty argv is passed as it is, because
    // subspan(1) on an empty span is not allowed.
    auto matched = match_command_line(root, program, argv.empty() ? argv : argv.subspan(1));
    // A ParseExit carries its text, the stream to write it to and an exit status, and is returned
    // untouched.
    if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
    return cli_from_matches(std::get<Matches>(matched));
}

// Never returns a failed parse: any ParseExit is written out, and the process ends with its
// status.
Cli parse_command_line(int argc, char** argv) {
    // The version comes first on the command line or not at all, and needs nothing of the command tree.
    if (argc >= 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
        // Written and flushed by hand because std::_Exit skips atexit handlers and does not flush
        // stdio.
        std::string line = std::string(root_name) + " " + VELTO_VERSION + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Copies argv into owned strings so that parse_args can take a span of std::string.
    std::vector<std::string> args(argv, argv + argc);
    // The command tree is rebuilt on each call and lives only until parsing ends; the returned Cli
    // holds its own record.
    const CommandSpec root = build_cli_command();
    auto parsed = parse_args(root, args);
    if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
    const auto& exit = std::get<ParseExit>(parsed);
    // The ParseExit picks the stream. Both streams are flushed because _Exit would drop whatever
    // stdio still buffers.
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit.status);
}

}  // namespace velto::cli
