/*
 * Tests the command-line parser against the table from build_cli_command: which variant each
 * command word selects, the defaults and values each record receives, the usage errors, help pages
 * and version text it exits with, and the number parsers under it. parse puts a program path in
 * front of the arguments and parses them against one root table built once per process. accepted,
 * refused, record and task_record turn an unexpected outcome into a test failure but still return
 * a default value, so a test reports all its remaining checks. The two name tables are indexed by
 * variant index, so they must list the alternatives in declaration order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command_line.h"
#include "cli/help.h"
#include "cli/parser.h"

namespace velto::cli {
namespace {

using Args = std::vector<std::string>;

// The command word of a command and of a `task` subcommand, for the messages of failed checks.
std::string_view command_name(const CliCommand& command) {
    // Indexed by command.index(). The array has one slot per CliCommand alternative, so the names
    // must follow the variant's declared order; a slot left unlisted would hold an empty name.
    static constexpr std::array<std::string_view, std::variant_size_v<CliCommand>> names = {
        "add",   "list",   "forget", "adopt", "config", "status", "sync",   "run",
        "task",  "loop",   "triage", "plan",  "merge",  "runs",   "log",    "transcript",
        "watch", "daemon", "doctor", "gc",    "cancel", "usage",  "metrics"};
    return names.at(command.index());
}

std::string_view task_command_name(const TaskCommand& command) {
    // The same scheme for TaskCommand: one name per alternative, in declared order, looked up by
    // index.
    static constexpr std::array<std::string_view, std::variant_size_v<TaskCommand>> names = {
        "new", "list", "show", "edit", "close", "retry", "resume", "tree", "board", "import", "repair"};
    return names.at(command.index());
}

std::variant<Cli, ParseExit> parse(Args args) {
    // Built once and shared by every call in the test process, so each test parses against the
    // same table.
    static const CommandSpec root = build_cli_command();
    // A full path is used as argv[0] because usage lines show only its file name, as
    // UsageNamesTheProgramByItsFileName checks with a different one.
    args.insert(args.begin(), "/usr/local/bin/velto");
    return parse_args(root, args);
}

std::string joined(const Args& args) {
    std::string out;
    // Brackets show each argument's bounds, so empty or spaced arguments are visible in failure
    // messages: {"run", ""} prints [run][].
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// The record of an accepted command line; fails the test when the parser refused it.
Cli accepted(const Args& args) {
    auto result = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&result)) {
        ADD_FAILURE() << joined(args) << " was refused:\n" << exit->text;
        // A refusal still returns a record so the calling test goes on and reports its other
        // checks. The List value stands for nothing in particular.
        return Cli{List{}};
    }
    return std::get<Cli>(result);
}

ParseExit refused(const Args& args) {
    auto result = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
    ADD_FAILURE() << joined(args) << " was accepted";
    // An accepted line returns a default ParseExit, so the caller's later checks run and fail on
    // its fields.
    return {};
}

template <class R>
R record(const Args& args) {
    Cli cli = accepted(args);
    // get_if fails when the command word selected another variant; the failure then names the
    // variant actually produced.
    if (auto* r = std::get_if<R>(&cli.command)) return *r;
    ADD_FAILURE() << joined(args) << " gave command " << command_name(cli.command);
    return R{};
}

template <class R>
R task_record(const Args& args) {
    // Requires the task command first, then the subcommand variant inside its record.
    auto task = record<TaskArgs>(args);
    if (auto* r = std::get_if<R>(&task.command)) return *r;
    ADD_FAILURE() << joined(args) << " gave task command " << task_command_name(task.command);
    return R{};
}

// ---- records --------------------------------------------------------------------------------------

TEST(CliParser, EveryCommandWordSelectsItsVariant) {
    // One argument list per command word, each with only the positionals that command requires, so
    // defaults decide everything else.
    const std::vector<std::pair<Args, std::string_view>> cases = {
        {{"add", "n"}, "add"},
        {{"list"}, "list"},
        {{"forget", "n"}, "forget"},
        {{"adopt"}, "adopt"},
        {{"config"}, "config"},
        {{"status"}, "status"},
        {{"sync"}, "sync"},
        {{"run", "r"}, "run"},
        {{"task", "list", "r"}, "task"},
        {{"loop"}, "loop"},
        {{"triage", "r"}, "triage"},
        {{"plan", "r"}, "plan"},
        {{"merge", "r"}, "merge"},
        {{"runs"}, "runs"},
        {{"log"}, "log"},
        {{"transcript"}, "transcript"},
        {{"watch"}, "watch"},
        {{"daemon"}, "daemon"},
        {{"doctor"}, "doctor"},
        {{"gc"}, "gc"},
        {{"cancel", "x"}, "cancel"},
        {{"usage"}, "usage"},
        {{"metrics"}, "metrics"},
    };
    for (const auto& [args, name] : cases)
        EXPECT_EQ(command_name(accepted(args).command), name) << joined(args);
    // Guards coverage: a CliCommand alternative added without a case here makes the counts differ.
    EXPECT_EQ(cases.size(), std::variant_size_v<CliCommand>);
}

TEST(CliParser, TopLevelDefaultsAreRecorded) {
    // The repository is the only argument given; every other field checked here comes from the
    // table's defaults.
    auto run = record<RunArgs>({"run", "r"});
    EXPECT_EQ(run.repo, "r");
    EXPECT_EQ(run.prompt, "");
    EXPECT_EQ(run.mode, "prompt");
    EXPECT_EQ(run.max_iterations, 12u);
    EXPECT_EQ(run.budget, 5.0);
    EXPECT_EQ(run.claude_bin, "claude");
    EXPECT_EQ(run.turn_timeout_secs, 3600u);
    EXPECT_FALSE(run.push_remote);
    EXPECT_FALSE(run.pr);
    EXPECT_TRUE(run.siblings.empty());

    EXPECT_EQ(record<MergeArgs>({"merge", "r"}).branch, "velto");
    EXPECT_EQ(record<AdoptArgs>({"adopt"}).root, "~/halvorix");
    EXPECT_EQ(record<RunsArgs>({"runs"}).limit, 20u);
    // An explicit 0 is kept rather than replaced by the default of 20.
    EXPECT_EQ(record<RunsArgs>({"runs", "--limit", "0"}).limit, 0u);
    EXPECT_EQ(record<GcArgs>({"gc"}).keep, 5u);
    EXPECT_EQ(record<LoopArgs>({"loop"}).max, 0u);
    EXPECT_EQ(record<AddArgs>({"add", "n"}).default_branch, "main");
    EXPECT_EQ(record<AddArgs>({"add", "n"}).from, std::nullopt);
    EXPECT_EQ(record<PlanArgs>({"plan", "r"}).assignee, "velto");
    EXPECT_EQ(record<PlanArgs>({"plan", "r"}).claude_bin, "claude");
    EXPECT_EQ(record<LogArgs>({"log"}).id, std::nullopt);
    EXPECT_EQ(record<SyncArgs>({"sync"}).repo, std::nullopt);
}

TEST(CliParser, ParsedDefaultsMatchDefaultConstructedRecords) {
    // The records' own initialisers and the command table must not drift apart.
    RunArgs run;
    run.repo = "r";
    EXPECT_EQ(record<RunArgs>({"run", "r"}), run);
    AddArgs add;
    add.name = "n";
    EXPECT_EQ(record<AddArgs>({"add", "n"}), add);
    PlanArgs plan;
    plan.repo = "r";
    EXPECT_EQ(record<PlanArgs>({"plan", "r"}), plan);
    MergeArgs merge;
    merge.repo = "r";
    EXPECT_EQ(record<MergeArgs>({"merge", "r"}), merge);
    EXPECT_EQ(record<AdoptArgs>({"adopt"}), AdoptArgs{});
    EXPECT_EQ(record<LoopArgs>({"loop"}), LoopArgs{});
    EXPECT_EQ(record<RunsArgs>({"runs"}), RunsArgs{});
    EXPECT_EQ(record<GcArgs>({"gc"}), GcArgs{});
    EXPECT_EQ(record<DaemonArgs>({"daemon"}), DaemonArgs{});
    EXPECT_EQ(record<ConfigCommandArgs>({"config"}), ConfigCommandArgs{});
    TaskNewArgs task_new;
    task_new.repo = "r";
    task_new.title = "t";
    EXPECT_EQ(task_record<TaskNewArgs>({"task", "new", "r", "t"}), task_new);
    TaskCloseArgs close;
    close.repo = "r";
    close.id = "7";
    EXPECT_EQ(task_record<TaskCloseArgs>({"task", "close", "r", "7"}), close);
    TaskBoardArgs board;
    board.repo = "r";
    EXPECT_EQ(task_record<TaskBoardArgs>({"task", "board", "r"}), board);
}

TEST(CliParser, OptionsPositionalsAndRepetition) {
    // Mixes an "=" value, a repeated --sibling, a leading "+" on an unsigned number, and the
    // largest 64-bit value for --turn-timeout-secs.
    auto run = record<RunArgs>({"run", "r", "fix the login bug", "--gate=make test", "--model", "opus",
                                "--sibling", "x", "--sibling", "y", "--max-iterations", "+7", "--budget",
                                "2.5", "--pr", "--turn-timeout-secs", "18446744073709551615"});
    EXPECT_EQ(run.prompt, "fix the login bug");
    EXPECT_EQ(run.gate, "make test");
    EXPECT_EQ(run.model, "opus");
    EXPECT_EQ(run.siblings, (Args{"x", "y"}));
    EXPECT_EQ(run.max_iterations, 7u);
    EXPECT_EQ(run.budget, 2.5);
    EXPECT_TRUE(run.pr);
    EXPECT_FALSE(run.push_remote);  // --pr does not imply it here
    // 18446744073709551615 is 2^64 - 1, so the field takes the full 64-bit range.
    EXPECT_EQ(run.turn_timeout_secs, std::numeric_limits<std::uint64_t>::max());

    // Options may come before the positionals.
    EXPECT_EQ(record<RunArgs>({"run", "--mode", "fix", "r"}).repo, "r");
    // The hidden alias sets the same field.
    EXPECT_TRUE(record<RunArgs>({"run", "r", "--push-forge"}).push_remote);
    // Both spellings set push_remote. Giving both at once is refused as a repeat in the
    // usage-error cases.
    EXPECT_TRUE(record<RunArgs>({"run", "r", "--push-remote"}).push_remote);
    // An empty value, "-" alone and an "=" value that starts with "-" are values.
    EXPECT_EQ(record<RunArgs>({"run", "r", "--gate", ""}).gate, "");
    EXPECT_EQ(record<RunArgs>({"run", "r", "--gate", "-"}).gate, "-");
    EXPECT_EQ(record<RunArgs>({"run", "r", "--gate=-x"}).gate, "-x");
    // With "=", the value is attached, so "-1" cannot be taken for an option. The separate-word
    // form "--gate -1" is refused in the usage-error cases.
    EXPECT_EQ(record<RunArgs>({"run", "r", "--budget=-1"}).budget, -1.0);
    // Floats take exponent notation: 1e1 gives 10.
    EXPECT_EQ(record<RunArgs>({"run", "r", "--budget", "1e1"}).budget, 10.0);
    // "--" ends the options: what follows is positional, "-h" included.
    EXPECT_EQ(record<RunArgs>({"run", "r", "--", "--mode"}).prompt, "--mode");
    // The "--" comes before r, so r fills REPO and "-h" fills PROMPT instead of asking for help.
    EXPECT_EQ(record<RunArgs>({"run", "--", "r", "-h"}).prompt, "-h");
    // A lone "-" is a positional, not an option.
    EXPECT_EQ(record<RunArgs>({"run", "r", "-"}).prompt, "-");

    EXPECT_EQ(record<StatusArgs>({"status", "a", "b", "c"}).repos, (Args{"a", "b", "c"}));
    EXPECT_TRUE(record<StatusArgs>({"status"}).repos.empty());
    // Positionals may sit on either side of options: --once and --max 3 do not break the list of
    // repositories a and b.
    EXPECT_EQ(record<LoopArgs>({"loop", "a", "--once", "b", "--max", "3"}).repos, (Args{"a", "b"}));

    auto add =
        record<AddArgs>({"add", "n", "--from", "https://x/y.git", "--path", "", "--default-branch", "trunk"});
    EXPECT_EQ(add.from, "https://x/y.git");
    EXPECT_EQ(add.path, "");  // given empty: present
    // An option not given stays nullopt, unlike --path, which was given empty and so holds "".
    EXPECT_EQ(add.remote, std::nullopt);
    EXPECT_EQ(add.default_branch, "trunk");

    auto daemon = record<DaemonArgs>({"daemon", "--stop", "--force"});
    EXPECT_TRUE(daemon.stop);
    EXPECT_TRUE(daemon.force);
    // Several flags given together are all recorded; the parser does not rule out these
    // combinations.
    auto odd = record<DaemonArgs>({"daemon", "--once", "--init", "--install"});
    EXPECT_TRUE(odd.once && odd.init && odd.install);
    // --delete sets delete_branch, and the second positional fills the branch.
    EXPECT_TRUE(record<MergeArgs>({"merge", "r", "ornel/run-1", "--delete"}).delete_branch);
    EXPECT_EQ(record<TranscriptArgs>({"transcript", "abc123"}).what, "abc123");
}

TEST(CliParser, ConfigPairsLaterFlagWins) {
    struct Case {
        Args flags;
        bool in_loop, no_loop;
    };
    // For each pair, the flag given last is the only one set. With neither flag, both stay false.
    // For example, --loop --no-loop --loop ends with in_loop true and no_loop false.
    const std::vector<Case> cases = {
        {{"--loop"}, true, false},
        {{"--no-loop"}, false, true},
        {{"--loop", "--no-loop"}, false, true},
        {{"--no-loop", "--loop"}, true, false},
        {{"--loop", "--no-loop", "--loop"}, true, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        Args args{"config", "r"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto config = record<ConfigCommandArgs>(args);
        EXPECT_EQ(config.repo, "r");
        EXPECT_EQ(config.args.in_loop, c.in_loop) << joined(args);
        EXPECT_EQ(config.args.no_loop, c.no_loop) << joined(args);
    }
    // The same last-one-wins rule holds for the triage and pr pairs, in both orders.
    auto triage = record<ConfigCommandArgs>({"config", "r", "--triage", "--no-triage"}).args;
    EXPECT_FALSE(triage.triage);
    EXPECT_TRUE(triage.no_triage);
    auto pr = record<ConfigCommandArgs>({"config", "r", "--no-pr", "--pr"}).args;
    EXPECT_TRUE(pr.pr);
    EXPECT_FALSE(pr.no_pr);
}

TEST(CliParser, TaskSubcommandRecords) {
    // Only the repository and title are given, so every other field shows its default.
    auto task_new = task_record<TaskNewArgs>({"task", "new", "r", "Fix login"});
    EXPECT_EQ(task_new.repo, "r");
    EXPECT_EQ(task_new.title, "Fix login");
    EXPECT_EQ(task_new.kind, "chore");
    EXPECT_EQ(task_new.priority, 3);
    EXPECT_EQ(task_new.effort, "unknown");
    EXPECT_EQ(task_new.author, "human");
    EXPECT_EQ(task_new.assignee, "velto");
    EXPECT_EQ(task_new.body, "");
    EXPECT_EQ(task_new.body_file, "");
    EXPECT_EQ(task_new.gate, "");
    EXPECT_EQ(task_new.model, "");
    EXPECT_EQ(task_new.parent, "");
    EXPECT_TRUE(task_new.labels.empty());
    EXPECT_TRUE(task_new.after.empty());
    EXPECT_FALSE(task_new.track);

    auto edges = task_record<TaskNewArgs>(
        {"task", "new", "r", "t", "--label", "a", "--label", "b", "--after", "7", "--after", "9", "--track"});
    EXPECT_EQ(edges.labels, (Args{"a", "b"}));
    EXPECT_EQ(edges.after, (Args{"7", "9"}));
    EXPECT_TRUE(edges.track);
    EXPECT_EQ(task_record<TaskNewArgs>({"task", "new", "r", "t", "--body-file", "-"}).body_file, "-");
    EXPECT_EQ(task_record<TaskNewArgs>({"task", "new", "r", "t", "--priority", "0"}).priority, 0);
    EXPECT_EQ(task_record<TaskNewArgs>({"task", "new", "r", "t", "--priority", "9"}).priority, 9);
    // 0 and 255 are both accepted, the bounds of the parsed range. 256 and -1 are refused in the
    // usage-error cases.
    EXPECT_EQ(task_record<TaskNewArgs>({"task", "new", "r", "t", "--priority", "255"}).priority, 255);

    // For edit, priority is kept as text, so a word like "high" is accepted unparsed.
    EXPECT_EQ(task_record<TaskEditArgs>({"task", "edit", "r", "7", "--priority", "high"}).priority, "high");
    EXPECT_EQ(task_record<TaskBoardArgs>({"task", "board", "r"}).done, 8u);
    // The repair id is an optional positional: absent it is nullopt, given it is kept as text.
    EXPECT_EQ(task_record<TaskRepairArgs>({"task", "repair", "r"}).id, std::nullopt);
    EXPECT_EQ(task_record<TaskRepairArgs>({"task", "repair", "r", "12", "--write"}).id, "12");
    EXPECT_EQ(task_record<TaskCloseArgs>({"task", "close", "r", "7"}).status, "done");
    auto tree = task_record<TaskTreeArgs>({"task", "tree", "r", "--d2", "--mermaid"});
    EXPECT_TRUE(tree.d2);
    EXPECT_TRUE(tree.mermaid);
    EXPECT_FALSE(tree.all);
    EXPECT_TRUE(task_record<TaskRetryArgs>({"task", "retry", "r", "3", "--force"}).force);
    EXPECT_EQ(task_record<TaskShowArgs>({"task", "show", "r", "3"}).id, "3");
    EXPECT_EQ(task_record<TaskResumeArgs>({"task", "resume", "r", "3"}).id, "3");
    EXPECT_EQ(task_record<TaskImportArgs>({"task", "import", "r"}).repo, "r");
    EXPECT_TRUE(task_record<TaskListArgs>({"task", "list", "r", "--all"}).all);
}

// ---- usage errors ---------------------------------------------------------------------------------

TEST(CliParser, UsageErrorsEndWithStatusTwoOnStandardError) {
    // `message` only has to appear somewhere in the output. The usage line must start a line with
    // "Usage: " followed by `usage`.
    struct Case {
        Args args;
        std::string message;  // part of the error line
        std::string usage;    // the usage line that follows
    };
    // Repeated options, missing and malformed values, stray arguments, unknown commands and
    // invalid UTF-8 all end the same way. 4294967296 is one past the largest 32-bit value, the
    // range of --max-iterations. The usage line names the command that failed, not always the top
    // level.
    const std::vector<Case> cases = {
        {{"config", "r", "--loop", "--loop"}, "'--loop' cannot be used multiple times", "velto config"},
        {{"config", "r", "--gate", "a", "--gate", "b"}, "cannot be used multiple times", "velto config"},
        {{"run", "r", "--mode", "task", "--mode", "fix"},
         "'--mode <MODE>' cannot be used multiple times",
         "velto run"},
        {{"run", "r", "--push-remote", "--push-forge"}, "cannot be used multiple times", "velto run"},
        {{"daemon", "--force"}, "required arguments were not provided:\n  --stop", "velto daemon"},
        {{"run", "r", "--max-iterations", "4294967296"}, "invalid value '4294967296'", "velto run"},
        {{"run", "r", "--max-iterations", "-7"}, "invalid value '-7' for '--max-iterations", "velto run"},
        {{"run", "r", "--max-iterations=-7"}, "invalid value '-7'", "velto run"},
        {{"run", "r", "--max-iterations", "7x"}, "invalid digit", "velto run"},
        {{"run", "r", "--max-iterations", " 7"}, "invalid value ' 7'", "velto run"},
        {{"run", "r", "--max-iterations", ""}, "invalid value ''", "velto run"},
        // A negative number is a wrong value, not a missing one.
        {{"loop", "--max", "-1"}, "invalid value '-1' for '--max <MAX>'", "velto loop"},
        {{"run", "r", "--gate", "-1"}, "a value is required for '--gate <GATE>'", "velto run"},
        {{"loop", "--max=-1"}, "invalid value '-1' for '--max <MAX>'", "velto loop"},
        {{"run", "r", "fix", "the", "bug"}, "unexpected argument 'the' found", "velto run"},
        {{"task", "new", "r"}, "required arguments were not provided:\n  <TITLE>", "velto task new"},
        {{"task", "new"}, "not provided:\n  <REPO>\n  <TITLE>", "velto task new"},
        {{"task", "new", "r", "t", "--priority", "256"}, "invalid value '256'", "velto task new"},
        {{"task", "new", "r", "t", "--priority", "-1"},
         "invalid value '-1' for '--priority",
         "velto task new"},
        {{"run", "r", "--budget", "nan"},
         "invalid value 'nan' for '--budget <BUDGET>': not a number",
         "velto run"},
        {{"run", "r", "--budget=NaN"}, "not a number", "velto run"},
        {{"run", "r", "--budget", "five"}, "invalid value 'five'", "velto run"},
        {{"run", "r", "--budget"},
         "a value is required for '--budget <BUDGET>' but none was supplied",
         "velto run"},
        {{"run", "r", "--gate", "--model", "x"}, "a value is required for '--gate <GATE>'", "velto run"},
        {{"run", "r", "--sandbox=yes"}, "unexpected value 'yes' for '--sandbox'", "velto run"},
        {{"run", "r", "--nope"}, "unexpected argument '--nope' found", "velto run"},
        {{"run", "r", "-x"}, "unexpected argument '-x' found", "velto run"},
        {{"run"}, "not provided:\n  <REPO>", "velto run"},
        {{"list", "extra"}, "unexpected argument 'extra' found", "velto list"},
        {{"run", "r", "-V"}, "unexpected argument '-V' found", "velto run"},
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "velto <COMMAND>"},
        {{"--frob"}, "unexpected argument '--frob' found", "velto <COMMAND>"},
        {{"task", "frob"}, "unrecognized subcommand 'frob'", "velto task <COMMAND>"},
        {{"help", "frob"}, "unrecognized subcommand 'frob'", "velto <COMMAND>"},
        {{"task", "help", "frob"}, "unrecognized subcommand 'frob'", "velto task <COMMAND>"},
        {{"run", "r\xff"}, "invalid value 'r\xEF\xBF\xBD' for '<REPO>': invalid UTF-8", "velto run"},
        {{"run", "r", "--gate", "make \xc3"}, "invalid UTF-8", "velto run"},
    };
    for (const auto& c : cases) {
        ParseExit exit = refused(c.args);
        // Every refusal exits with status 2 on standard error, and its text starts with the error
        // line.
        EXPECT_EQ(exit.status, 2) << joined(c.args);
        EXPECT_TRUE(exit.to_stderr) << joined(c.args);
        EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
        EXPECT_NE(exit.text.find(c.message), std::string::npos) << joined(c.args) << "\n" << exit.text;
        EXPECT_NE(exit.text.find("\nUsage: " + c.usage), std::string::npos) << joined(c.args) << "\n"
                                                                            << exit.text;
    }
}

// ---- help and version -----------------------------------------------------------------------------

TEST(CliParser, HelpAndVersionExits) {
    struct Case {
        Args args;
        int status;
        bool to_stderr;
        std::string starts_with;
    };
    // Only the opening of each page is compared; HelpPageLayout checks whole pages.
    const std::string top =
        "Local autonomous Claude Code runner for your own repositories\n\nUsage: velto <COMMAND>\n";
    const std::string task =
        "The work list: file, list, show and close tasks\n\nUsage: velto task <COMMAND>\n";
    const std::string run = "Run an velto against a repository, to completion\n\nUsage: velto run [OPTIONS]";
    const std::string task_new =
        "File a task on the repository's default branch\n\nUsage: velto task new [OPTIONS]";
    const std::string config_short =
        "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`\n\nUsage: velto config";
    const std::string config_long =
        "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`.\n\n`velto add` creates";
    const std::string help = "Print this message or the help of the given subcommand(s)\n\n";
    // No arguments, or a bare `task`, print help to standard error with status 2. Help and version
    // asked for go to standard output with status 0. For config, -h and --help give different
    // openings.
    const std::vector<Case> cases = {
        {{}, 2, true, top},
        {{"task"}, 2, true, task},
        {{"--version"}, 0, false, "velto 0.1.0\n"},
        {{"-V"}, 0, false, "velto 0.1.0\n"},
        {{"-h"}, 0, false, top},
        {{"--help"}, 0, false, top},
        {{"help"}, 0, false, top},
        {{"help", "run"}, 0, false, run},
        {{"run", "-h"}, 0, false, run},
        {{"run", "r", "--help"}, 0, false, run},
        {{"run", "--help", "--nope"}, 0, false, run},  // help comes first
        {{"task", "-h"}, 0, false, task},
        {{"task", "help"}, 0, false, task},
        {{"help", "task"}, 0, false, task},
        {{"task", "help", "new"}, 0, false, task_new},
        {{"help", "task", "new"}, 0, false, task_new},
        {{"task", "new", "-h"}, 0, false, task_new},
        {{"config", "-h"}, 0, false, config_short},
        {{"config", "--help"}, 0, false, config_long},
        {{"help", "config"}, 0, false, config_long},
        {{"help", "help"}, 0, false, help + "Usage: velto help [COMMAND]...\n"},
        {{"task", "help", "help"}, 0, false, help + "Usage: velto task help [COMMAND]...\n"},
    };
    for (const auto& c : cases) {
        ParseExit exit = refused(c.args);
        EXPECT_EQ(exit.status, c.status) << joined(c.args);
        EXPECT_EQ(exit.to_stderr, c.to_stderr) << joined(c.args);
        EXPECT_TRUE(exit.text.starts_with(c.starts_with)) << joined(c.args) << "\n" << exit.text;
    }
    // The version output is exactly one line, with nothing after it.
    EXPECT_EQ(refused({"--version"}).text, "velto 0.1.0\n");
}

TEST(CliParser, HelpPageLayout) {
    // Whole pages are compared byte for byte. They use two-space indents and a description column
    // aligned to the widest option or argument, and end with a newline.
    EXPECT_EQ(refused({"forget", "-h"}).text,
              "Hand a repository back: the operator forgets it. Your checkout is left alone\n"
              "\n"
              "Usage: velto forget [OPTIONS] <NAME>\n"
              "\n"
              "Arguments:\n"
              "  <NAME>  The registered name\n"
              "\n"
              "Options:\n"
              "      --dry-run  Print what would go, and change nothing\n"
              "  -h, --help     Print help\n");
    EXPECT_EQ(refused({"watch", "--help"}).text,
              "Follow a run's log live (defaults to the newest run)\n"
              "\n"
              "Usage: velto watch [ID]\n"
              "\n"
              "Arguments:\n"
              "  [ID]\n"
              "\n"
              "Options:\n"
              "  -h, --help  Print help\n");
    // Arguments without help text are listed by name alone.
    EXPECT_EQ(refused({"task", "help", "show"}).text,
              "One task, in full\n\nUsage: velto task show <REPO> <ID>\n\nArguments:\n  <REPO>\n  <ID>\n\n"
              "Options:\n  -h, --help  Print help\n");
}

TEST(CliParser, HelpPagesShowTheTableTexts) {
    auto contains = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    std::string run = refused({"run", "--help"}).text;
    EXPECT_TRUE(contains(run, "      --push-remote  ")) << run;
    // The hidden alias is left out of the help page, while --push-remote is shown.
    EXPECT_FALSE(contains(run, "push-forge")) << run;
    // Defaults print as "[default: ...]". The float default 5 shows with no decimal part.
    EXPECT_TRUE(contains(run, "--budget <BUDGET>                        [default: 5]\n")) << run;
    EXPECT_TRUE(contains(run, "--sibling <SIBLINGS>")) << run;
    EXPECT_TRUE(contains(run, "  [PROMPT]  The prompt, for the default `prompt` mode\n")) << run;
    EXPECT_TRUE(contains(run, "Path to the `claude` binary, if not on PATH [default: claude]\n")) << run;

    std::string status = refused({"status", "-h"}).text;
    EXPECT_TRUE(contains(status, "Usage: velto status [REPOS]...\n")) << status;
    // A command with a long description shows a summary under -h that points to --help, and --help
    // points back to -h.
    EXPECT_TRUE(contains(status, "Print help (see more with '--help')")) << status;
    std::string status_long = refused({"status", "--help"}).text;
    EXPECT_TRUE(contains(status_long, "\n\nRead-only — it fetches nothing")) << status_long;
    EXPECT_TRUE(contains(status_long, "Print help (see a summary with '-h')")) << status_long;

    std::string merge = refused({"merge", "-h"}).text;
    EXPECT_TRUE(contains(merge, "  [BRANCH]  The branch to land")) << merge;
    EXPECT_TRUE(contains(merge, "is named [default: velto]\n")) << merge;

    std::string repair_short = refused({"task", "repair", "-h"}).text;
    std::string repair_long = refused({"task", "repair", "--help"}).text;
    // The warning paragraph appears only in the long help.
    EXPECT_FALSE(contains(repair_short, "⚠")) << repair_short;
    EXPECT_TRUE(contains(repair_long, "guessing.\n\n⚠ Reports by default.")) << repair_long;

    std::string new_help = refused({"task", "new", "-h"}).text;
    EXPECT_TRUE(contains(new_help, "--priority <PRIORITY>")) << new_help;
    EXPECT_TRUE(contains(new_help, "1 highest … 4 lowest [default: 3]")) << new_help;
    EXPECT_TRUE(contains(new_help, "--label <LABELS>")) << new_help;

    std::string config = refused({"config", "-h"}).text;
    EXPECT_TRUE(contains(config, "      --loop  ")) << config;
    EXPECT_TRUE(contains(config, "      --no-loop\n")) << config;

    std::string metrics = refused({"-h"}).text;
    // The top-level page carries this phrase exactly as the table has it, "**" markers included.
    EXPECT_TRUE(contains(metrics, "cost per task **kind/effort**, joined")) << metrics;

    // The command list follows the order of the commands, then `help`.
    std::string top = refused({"help"}).text;
    // Each name must appear after the previous one. The leading newline with two spaces, and the
    // trailing space, keep `run` from matching `runs`.
    std::size_t last = 0;
    for (std::string name :
         {"add",   "list",   "forget", "adopt", "config", "status", "sync",    "run",
          "task",  "loop",   "triage", "plan",  "merge",  "runs",   "log",     "transcript",
          "watch", "daemon", "doctor", "gc",    "cancel", "usage",  "metrics", "help"}) {
        std::size_t at = top.find("\n  " + name + " ");
        // ASSERT stops the test here, since a missing name leaves no position to compare against.
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(CliParser, UsageNamesTheProgramByItsFileName) {
    const CommandSpec root = build_cli_command();
    // A program path whose file name is vt: the usage line is expected to say vt, not velto. The
    // missing REPO makes parse_args refuse, so a usage line is printed.
    const Args argv = {"/opt/tools/vt", "run"};
    auto result = parse_args(root, argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    EXPECT_NE(std::get<ParseExit>(result).text.find("\nUsage: vt run [OPTIONS] <REPO> [PROMPT]\n"),
              std::string::npos)
        << std::get<ParseExit>(result).text;
}

TEST(CliParser, EveryDefaultParsesAsItsType) {
    // Held in a std::function so the lambda can call itself on each subcommand, covering the whole
    // tree.
    std::function<void(const CommandSpec&)> walk = [&](const CommandSpec& command) {
        for (const auto& arg : command.args) {
            if (arg.default_value) {
                // check_value gives nullopt for a valid value, so every default must pass its own
                // type's check.
                EXPECT_EQ(check_value(arg.type, *arg.default_value), std::nullopt)
                    << command.name << " " << arg.id;
            }
            // An option or positional that takes a non-text value must have a default.
            if (arg.type != ValueType::Text && arg.kind != ArgKind::Flag) {
                EXPECT_TRUE(arg.default_value.has_value()) << command.name << " " << arg.id;
            }
        }
        for (const auto& sub : command.subcommands) walk(sub);
    };
    walk(build_cli_command());
}

// ---- numbers ------------------------------------------------------------------------------------

TEST(CliNumbers, UnsignedAcceptsDigitsWithAnOptionalPlus) {
    // The limit is passed in, so one parser serves 32-bit fields, 64-bit fields and narrower
    // ranges such as priority's 255.
    const std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_unsigned("7", u32), 7u);
    EXPECT_EQ(parse_unsigned("+7", u32), 7u);
    EXPECT_EQ(parse_unsigned("007", u32), 7u);
    EXPECT_EQ(parse_unsigned("0", u32), 0u);
    EXPECT_EQ(parse_unsigned("4294967295", u32), u32);
    EXPECT_EQ(parse_unsigned("18446744073709551615", u64), u64);
    for (std::string_view bad :
         {"", "+", "++1", "-1", "-0", " 4", "4 ", "4x", "0x10", "1e3", "4294967296", "٣"}) {
        EXPECT_EQ(parse_unsigned(bad, u32), std::nullopt) << bad;
    }
    // One past the 64-bit maximum is refused rather than wrapped around.
    EXPECT_EQ(parse_unsigned("18446744073709551616", u64), std::nullopt);
    EXPECT_EQ(parse_unsigned("256", 255), std::nullopt);
    EXPECT_EQ(parse_unsigned("255", 255), 255u);
}

TEST(CliNumbers, FloatAcceptsTheUsualFormsButNotNaN) {
    EXPECT_EQ(parse_float("5"), 5.0);
    EXPECT_EQ(parse_float("2.5"), 2.5);
    EXPECT_EQ(parse_float("1e1"), 10.0);
    EXPECT_EQ(parse_float("+3"), 3.0);
    EXPECT_EQ(parse_float("-2"), -2.0);
    EXPECT_EQ(parse_float(".5"), 0.5);
    EXPECT_EQ(parse_float("5."), 5.0);
    // Infinity is accepted whether spelled out or reached by overflow: 1e400 exceeds a double's
    // range.
    EXPECT_TRUE(std::isinf(*parse_float("inf")));
    EXPECT_TRUE(std::isinf(*parse_float("1e400")));
    for (std::string_view bad :
         {"", "nan", "NaN", "-nan", "abc", "+-1", "++1", " 5", "5 ", "0x10", "1,5", "5$"}) {
        EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace velto::cli
