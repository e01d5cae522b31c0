#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
#
# How it works, layer by layer. Its source is a few files by layer in src/guard/, joined in this
# order into the one script a run writes (rules.py holds this map, the run's values, the denial texts and
# the tables the layers share; main.py the hook's entry point; git.py also holds git's HEAD model):
#
#   READ     read.py. Lexer: the text into simple commands and shell words (quotes and backslashes
#            removed, expansions kept as written and noted piece by piece, extglob groups part of their
#            word, NAME=(...) lists and NAME[i]= elements, here-documents, redirections with the
#            descriptor they name, pipes, where a subshell's redirections stand; $(...), <(...) and
#            backquotes read as commands of their own). Each command keeps the operator after it (;
#            && || & |), and marks stand where a subshell or substitution opens and closes and where
#            a case arm's patterns stand (patterns, not commands).
#   SYNTAX   syntax.py. parse: the lexer's commands as a tree, built once (Node: simple commands, if,
#            while, until, case, { }, subshells and substitutions, for and select, function definitions),
#            so nesting is found in one place.
#   STATE    state.py. ShellState, the owner of the shell's state besides its variables (namerefs,
#            positional parameters, functions, descriptors, options, OLDPWD, the directory stack, git's
#            HEAD and settings): copied where paths part, compared where they meet, its version the key of
#            what the walk remembers. Alts and Env: a name's values after paths that part.
#   PATHS    paths.py. What a path means, as the kernel makes of it: one resolver walks each path
#            component by component, a link (on disk, or made earlier in the command with ln -s)
#            replaced by where it leads before the next ".." is taken, for every word, redirection,
#            cd -P/-C target and file tool path (bash's own cd alone takes ".." as written). What a
#            glob means, as bash matches it: each glob word expanded over the folders' real entries
#            (and the links the command made) with the shell options in effect (dotglob, also on while
#            GLOBIGNORE holds a value; extglob; nocaseglob; globstar; nullglob/failglob; noglob),
#            brackets with ranges, POSIX classes and negation; each match judged as the path it is, a
#            word that matches nothing kept as written, and the pattern also judged for what it may
#            name. Brace lists expanded. A process's folder by number (/proc/$$) is the shell's own, as
#            /proc/self is. Places: the guard's files (the clone's config and config.worktree written),
#            places outside the run (credentials and the store; this run's record; other runs' folders;
#            a tree read through a run's folder reads its record), the user's checkouts; PathJudge over
#            them.
#   GIT      git.py. git's options and settings (given with the command, in the environment, written by
#            git config, in the clone's config file); where a push goes (judge_push: the remote and the
#            refspecs git chooses from push.default, upstreams, remote.*.push, pushRemote, HEAD; only the
#            run's own branch, to itself); programs git runs (settings, trailer commands, ext::, the
#            daemon's access hook, exec lines a rebase's to-do editor writes); what it removes by pathspec
#            (git_removes: pathspecs matched as git matches them, magic words and exclusions, stash --all
#            and clean -x taking the ignored settings file); what it takes from another tree into the
#            worktree, or into the index and then the worktree (drops_task_files); the files it writes where
#            its caller says (--output, -o, a bundle, format-patch's folder, checkout-index's prefix, config
#            --file, mailinfo, merge-file); maintenance that writes ~/.gitconfig; a daemon
#            that takes pushes into places outside the run; a command that writes a repository outside
#            the run (an origin, by --git-dir, GIT_DIR or -C). A push that names no branch is bare.
#   ARITH    arith.py. How bash evaluates arithmetic (ArithmeticEvaluator), 64-bit, over an Expander's values.
#   EXPAND   expand.py. Expander: the values a word may have, every parameter operator among them.
#   PROGRAMS programs.py. What programs read, write, remove, run and print, read from their words.
#   BUILTINS builtins.py. A table of what each builtin does to the shell (EFFECTS) and of what runs other
#            commands or moves the shell (RUNNERS), looked up by the Resolver for each command.
#   RESOLVE  resolve.py. Resolver: each command into invocations (Unit), the way the shell would run them:
#            brace lists expanded; each word, redirection targets too, computed as bash computes it (Expander:
#            every parameter operator, indirection and namerefs, patterns matched as bash matches them, +=,
#            assignments quoted or not, export, declare, printf -v, read, mapfile; HOME, PWD, OLDPWD as the
#            command leaves them; names it never set from the environment the guard runs in, which the shell
#            shares, unset there: unset); shopt, set -f and GLOBIGNORE kept for the glob matcher; loops judged
#            for each value (for, select, over words and globs) and functions and sh -c at each call with
#            their positional parameters (set --), within the Budget; wrappers taken off (env, timeout, sudo,
#            nice, xargs, ...), python -m taken as the module's own program, a name taken as what the command
#            makes of it (an alias, a function, hash -p, enable -n, a path through links and the copies it
#            made, a search path folder it filled; the builtin only when nothing re-points it), the directory
#            followed (cd, pushd, popd, CDPATH, ~+, ~-, env -C, git -C, make -C, tar -C), and the text fed to
#            a shell read as commands too (sh -c, bash -s, eval, source, trap, here-strings, here-documents,
#            descriptors opened with the command or by exec and named as files in any spelling or through
#            links, the input of a compound command or an outer shell, BASH_ENV, ENV, --rcfile,
#            PROMPT_COMMAND, echo/printf/cat piped into a shell). A value it cannot compute (a command's
#            output, an operator it does not know) keeps its spelling and is marked so: a path with such
#            a part is refused (judge_bash). Producers the table knows give a kind instead: a number, a
#            commit name, a new name in the temporary directory, the paths find and git list; a number
#            or a commit name inside a longer word is judged with its stand-in and with nothing. git gets its model
#            once per invocation (git_model): its global options, subcommand, settings, the branch HEAD names
#            in the worktree it works in (after -, @{-1}, checkout -t, symbolic-ref, worktree add, rebase
#            <upstream> <branch>), the clone's settings (config, and config.worktree when the clone reads it)
#            as the command leaves them (its config file, git config, upstreams set by branch -u, checkout -t,
#            push -u), and every command git will run for it (aliases, pager, editor, rebase -x, bisect run,
#            difftool -x, grep -O, submodule foreach, receive-pack). Every word that may be a path is kept
#            with the directory it is taken from; what commands remove, rewrite or read whole is noted as they
#            are resolved.
#   FLOW     flow.py. Reader, the Resolver walking the tree, one handler for each kind of node (a kind
#            with none is refused, naming it), following bash's control flow: the shell's state (variables,
#            arrays among them, the directory, positional parameters, options, functions, git's HEAD and
#            settings) is copied where paths part (&& and ||, if, case, while and until) and merged
#            where they meet, each name holding every value a path gave it (Alts; unknown beyond a
#            cap, never empty); a command that reads such a value is judged once for each. What a
#            subshell, a substitution, a pipeline's element, a command in the background, a shell
#            started anew or a command's own NAME=value changes stays there; ${NAME:?} with NAME
#            unset stops the shell.
#   JUDGE    judge.py. judge_bash: paths (PathJudge, through Places; names compared without letter case; what
#            the shell's own echo prints and a commit's message are data, not paths), each place named for
#            what it is, the push check of each git push (judge_push), then the rule table FORBIDDEN, joined
#            after the questions it asks, each row a question about the invocations (among them git taking the
#            worktree from another tree where the index tracks task files, git's --output onto one, git to a
#            URL, /dev/tcp and /dev/udp, BASH_ENV given a value, a worktree outside the clone). Last, what could not be
#            resolved where it matters is denied: a wildcard in a program's or git command's name, a program
#            named by a value the guard cannot compute (or any word of a program that does more than print,
#            when no operator computes it), a directory the guard cannot follow before a command that may
#            reach a guarded place, text fed to a shell that the guard cannot read, a command too long to
#            judge in time (Deadline) or nested too deep (Budget).
#
# The file tools (judge_file_tool) go through the same Places: a path, a search through a folder that
# holds credentials, an edit that empties a task file. What a command writes whole (resolve.py: an output
# file, a copy's destination, a redirection of a command that prints nothing) says whether it empties a
# task file.
#
# Every step is linear in the length of the command, and a Deadline keeps each call well inside the
# hook's time limit. What a program the assistant wrote does when it runs, names built at run time from
# command output, and connections a program opens itself are not judged: this is a guard against
# mistakes and casual workarounds, not a sandbox.
import os
import posixpath
import stat
import sys
import time

import _sre

# types.SimpleNamespace, as the types module defines it (importing that module took a fiftieth of a call).
SimpleNamespace = type(sys.implementation)


# The machine word the engine's code is kept in (see prepared_patterns).
_WORD = 'I'


def _engine_arguments(kept):
    """The arguments for the engine as re gives them, from their kept form: the code a list of numbers."""
    return tuple(memoryview(a).cast(_WORD).tolist() if isinstance(a, bytes) else a for a in kept)


class _Re(object):
    """Python's re as the guard uses it, without importing it for a pattern velto prepared. Importing re
    (with the enum and functools modules it builds on) and compiling a call's patterns in pure Python took
    a third of an ordinary call. So velto compiles every pattern the program spells out once, when it
    prepares the program (prepared_patterns), and keeps the arguments re gave the regular expression
    engine; a pattern found there is made by the engine directly, the very object re.compile makes. Any
    other pattern, and anything else of re, imports re on first use. The flags are re's own numbers."""
    TEMPLATE = T = 1
    IGNORECASE = I = 2
    LOCALE = L = 4
    MULTILINE = M = 8
    DOTALL = S = 16
    UNICODE = U = 32
    VERBOSE = X = 64
    DEBUG = 128
    ASCII = A = 256
    # The characters re.escape escapes (every character with a meaning in a pattern, and white space).
    _SPECIAL = {i: '\\' + chr(i) for i in b'()[]{}?*+-|^$\\.&~# \t\n\r\v\f'}

    def __init__(self):
        self._prepared = {}
        self._made = {}

    def use_prepared(self, prepared):
        """Takes the prepared arguments (the engine's magic number and code size, then the table by pattern
        and flags) when they were made for this engine."""
        try:
            magic, size, table = prepared
            if magic == _sre.MAGIC and size == _sre.CODESIZE and isinstance(table, dict):
                self._prepared = table
        except (TypeError, ValueError, AttributeError):
            pass

    def __getattr__(self, name):
        import re as module
        return getattr(module, name)

    def compile(self, pattern, flags=0):
        if isinstance(pattern, str):
            key = (pattern, int(flags))
            made = self._made.get(key)
            if made is not None:
                return made
            arguments = self._prepared.get(key)
            if arguments is not None:
                made = self._made[key] = _sre.compile(*_engine_arguments(arguments))
                return made
        import re as module
        return module.compile(pattern, flags)

    def escape(self, pattern):
        if isinstance(pattern, str):
            return pattern.translate(self._SPECIAL)
        return str(pattern, 'latin1').translate(self._SPECIAL).encode('latin1')

    def match(self, pattern, string, flags=0):
        return self.compile(pattern, flags).match(string)

    def fullmatch(self, pattern, string, flags=0):
        return self.compile(pattern, flags).fullmatch(string)

    def search(self, pattern, string, flags=0):
        return self.compile(pattern, flags).search(string)

    def findall(self, pattern, string, flags=0):
        return self.compile(pattern, flags).findall(string)

    def finditer(self, pattern, string, flags=0):
        return self.compile(pattern, flags).finditer(string)

    def split(self, pattern, string, maxsplit=0, flags=0):
        return self.compile(pattern, flags).split(string, maxsplit)

    def sub(self, pattern, repl, string, count=0, flags=0):
        return self.compile(pattern, flags).sub(repl, string, count)

    def subn(self, pattern, repl, string, count=0, flags=0):
        return self.compile(pattern, flags).subn(repl, string, count)


re = _Re()
# The loader hands over the patterns velto prepared with the compiled program, when it runs that.
re.use_prepared(globals().get('PREPARED_PATTERNS'))


# Where each of re's functions takes its flags, when given by position.
_FLAGS_AT = {'compile': 1, 'match': 2, 'fullmatch': 2, 'search': 2, 'findall': 2, 'finditer': 2, 'split': 3,
             'sub': 4, 'subn': 4}


def prepared_patterns(source):
    """The patterns the program spells out, prepared for this interpreter's regular expression engine:
    (its magic number, its code size, {(pattern, flags): the arguments re.compile gives the engine}).
    Run once, when velto prepares the program, in a namespace where the program has loaded: each lazy_regex
    the program made as it loaded, and each call of re's functions whose pattern and flags are constants of
    the program (a literal, a name of the program's, re's flags); a lazy_regex held in a table (a dict) of
    the program's counts as made. Each pattern is compiled by re itself,
    with its call of the engine recorded, and kept only when the engine, given those arguments, makes a
    pattern equal to re's."""
    import array
    import ast
    import marshal
    import re as module
    compiler = sys.modules.get('re._compiler') or sys.modules.get('sre_compile')
    found = set()
    for value in list(globals().values()):
        for made in value.values() if type(value) is dict else (value,):
            if isinstance(made, lazy_regex):
                found.add(made._source)

    def constant(node):
        # Only what names a value (a literal, a name, an attribute, an operator between them): nothing of the
        # program is called here.
        if not all(isinstance(part, (ast.Constant, ast.Name, ast.Attribute, ast.BinOp, ast.operator,
                                     ast.expr_context)) for part in ast.walk(node)):
            return None
        try:
            return eval(compile(ast.Expression(node), '<pattern>', 'eval'), globals())
        except Exception:
            return None

    for node in ast.walk(ast.parse(source)):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and
                isinstance(node.func.value, ast.Name) and node.func.value.id == 're' and
                node.func.attr in _FLAGS_AT and node.args):
            continue
        flags = [k.value for k in node.keywords if k.arg == 'flags']
        at = _FLAGS_AT[node.func.attr]
        if len(node.args) > at:
            flags.append(node.args[at])
        pattern = constant(node.args[0])
        flags = constant(flags[0]) if flags else 0
        if isinstance(pattern, str) and isinstance(flags, int):
            found.add((pattern, flags))
    if array.array(_WORD).itemsize != _sre.CODESIZE:
        return None
    table = {}
    engine = compiler._sre
    calls = []

    class Recording(object):
        def __getattr__(self, name):
            return getattr(engine, name)

        def compile(self, *arguments):
            calls.append(arguments)
            return engine.compile(*arguments)

    compiler._sre = Recording()
    try:
        for pattern, flags in sorted(found):
            module.purge()
            del calls[:]
            try:
                made = module.compile(pattern, flags)
            except Exception:
                continue
            if len(calls) != 1:
                continue
            # re's opcodes are named numbers: the kept arguments hold the engine's code as the machine's
            # words (one bytes object loads faster than a list of numbers), the rest as plain values.
            arguments = tuple(int(a) if isinstance(a, int) else
                              array.array(_WORD, a).tobytes() if isinstance(a, list) else a for a in calls[0])
            try:
                if _sre.compile(*_engine_arguments(arguments)) == made and \
                        marshal.loads(marshal.dumps(arguments)) == arguments:
                    table[(pattern, int(flags))] = arguments
            except Exception:
                continue
    finally:
        compiler._sre = engine
    return (_sre.MAGIC, _sre.CODESIZE, table)


class lazy_regex:
    """A regular expression compiled when it is first used, as re.compile would make it. A call uses few of
    the guard's patterns, and compiling every one of them as the program loaded took a third of a call.
    Each attribute (match, search, sub, ...) is the compiled pattern's own, kept on first use."""

    def __init__(self, pattern, flags=0):
        self.__dict__['_source'] = (pattern, flags)

    def __getattr__(self, name):
        value = getattr(re.compile(*self._source), name)
        self.__dict__[name] = value
        return value


PROTECTED_BRANCH = '@PROTECTED_BRANCH@'
RUN_BRANCH = '@RUN_BRANCH@'
PLAN_MODE = '@PLAN_MODE@'
PROTECTED_ROOTS = '@PROTECTED_ROOTS@'
GUARD_FILES = ['.git-credentials', 'settings.local.json', '@GUARD_SCRIPT@']
# The hook above starts the guard's program, which velto keeps with its compiled form in this folder of its
# home.
GUARD_CACHE = 'guard'
# The interpreter that runs the guard is the guard's too: what its installation holds (the executable,
# the standard library the guard imports, the files that tell the interpreter where those are) is what
# the guard is made of, so writing there is touching the guard. A prefix of '/' would hold everything:
# then the folders of the executable and of the standard library stand for it.
GUARD_INTERPRETER = [place for place in dict.fromkeys(
    [sys.base_prefix, sys.base_exec_prefix] +
    [os.path.dirname(os.path.realpath(f)) for f in (sys.executable, os.__file__) if f])
    if place.startswith('/') and place != '/']

RUN_REASON = ("velto run guardrail: {what} is blocked. This run works in a throwaway clone and may "
              "push its own BRANCH back to the local origin, nothing else. If the task genuinely needs "
              "this, it needs a human \u2014 say so in the log and stop; working around the guard is "
              "never the answer.")
PLAN_REASON = ("velto planning guardrail: {what} is blocked. This is an ATTENDED PLANNING session: you "
               "are reading a throwaway clone and the only thing you produce is tasks, filed with "
               "`velto task new`. If the plan genuinely needs this, say so to the person you are "
               "talking to \u2014 working around the guard is never the answer.")
REASON = PLAN_REASON if PLAN_MODE else RUN_REASON


def deny(what):
    reason = REASON.replace('{what}', what)
    # The text json.dumps makes of the answer, by the function it quotes strings with (importing json
    # imports re, which a call otherwise mostly need not).
    try:
        from _json import encode_basestring_ascii as quoted
    except ImportError:
        from json import dumps as quoted
    print('{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", '
          '"permissionDecisionReason": %s}}' % quoted(reason))
    sys.stdout.flush()
    sys.exit(0)


# A protected place: one of these names, after the start of the text or one of the characters of
# PATH_BOUNDARY and an optional "~" and "/".
PROTECTED_NAMES = lazy_regex(r"\.(?:velto|ornel)/(?:repos|tasks|memory|reports|backup\.pass)(?:/|\b)"
                             r"|\.(?:ssh|aws|claude\.json)(?:/|\b)"
                             r"|\.config/gh(?:/|\b)", re.I)
PATH_BOUNDARY = lazy_regex(r"[\s\"'=(:/]")
GUARD_BEFORE = lazy_regex(r"[\s/\"'=]")
GUARD_AFTER = lazy_regex(r"[\s/\"':,]")
GIT_GLOBAL_OPTS = lazy_regex(r"\bgit\s+((?:(?:-C\s+\S+|--git-dir(?:=|\s+)\S+|--work-tree(?:=|\s+)\S+"
                             r"|--namespace(?:=|\s+)\S+|-c\s+\S+|--no-pager|--bare|--literal-pathspecs)\s+)+)")

FILE_TOOLS = ('Write', 'Edit', 'MultiEdit', 'Read', 'NotebookEdit', 'Grep', 'Glob')
EDIT_TOOLS = ('Write', 'Edit', 'MultiEdit', 'NotebookEdit')

GUARD = "touching this run's own guardrail files"
# A clone's configuration: its config file and, with extensions.worktreeConfig, config.worktree beside it.
CLONE_CONFIGS = ('config', 'config.worktree')
# Places outside the run besides credentials and the store, each with what a shell command is told.
RUN_PLACE = 'run'
OTHER_RUNS_PLACE = 'runs'
OUTSIDE_KINDS = ('outside', 'write', RUN_PLACE, OTHER_RUNS_PLACE)
PLACE_RANK = {RUN_PLACE: 1, OTHER_RUNS_PLACE: 2, True: 3}
PLACE_TEXTS = {
    RUN_PLACE: ("reaching this run's own record (its folder beside the clone: the record, log, transcript and "
                "cancel flag). Your repository is the clone you are standing in"),
    OTHER_RUNS_PLACE: ("reaching other runs (their folders beside this run's: record, log, transcript and "
                       "clone). Your repository is the clone you are standing in"),
}
FILE_OUTSIDE = ("reading or writing outside this run (%s). Your repository is the clone you are standing "
                "in; the rest of ~/.velto and this machine's credentials are not yours")
FILE_ROOT = ("reaching into %s \u2014 that is the human's own checkout, not this run's. Your repository "
             "is the clone you are standing in")
BASH_OUTSIDE = ("reaching outside this run (another repo's origin, the backup passphrase, or this "
                "machine's credentials). Your repository is the clone you are standing in")
BASH_ROOT = ("reaching into %s \u2014 those are the human's own checkouts, where a plain `git merge` would "
             "move a default branch no hook can protect. Your repository is the clone you are standing in")
REMOTE = "git remote (retargeting where a push goes)"
FORCE = "a force push"
BARE_PUSH = ("a bare `git push` (it would follow whatever branch is checked out). Name the branch: "
             "`git push origin <branch>`")
UNREADABLE = "a command the guard cannot read"
OTHER_BRANCH = "pushing a branch other than this run's own `%s`"
PUSH_UNFOLLOWED = ("a push whose branch or settings the guard cannot follow (name them plainly: "
                   "`git push origin <branch>`)")
MAINTENANCE = "git maintenance register, start, stop or unregister (it writes ~/.gitconfig and schedules a job)"
SCHEDULED = "scheduling a job that outlives this run (at, batch, crontab, systemd-run, launchctl)"
GLOBAL_CONFIG = "git config --global"
IN_PLACE = "rewriting task files in place"
REMOVING_TASKS = "removing or renaming task files"
RUNS_PROGRAM = ("a git option or setting that runs a program or hooks of the command's choosing "
                "(receive-pack, upload-pack, ssh command, hooks path, helpers, drivers)")
ALIAS = "defining a git alias (run the git command itself)"
REPOSITORY_OUTSIDE = ("a git command in another repository (%s, where git finds it from the folder the command "
                      "works in). Your repository is the clone you are standing in")
POINTER = "writing a gitfile, commondir or alternates (each points git at another repository)"
UNREAD_PATCH = "a patch the guard cannot read (apply it from a file in the clone)"
CREDENTIALS = "git credential and its helpers (they hand out the credentials git keeps)"
GLOB_NAME = "a program or git command named by a wildcard (name it plainly)"
UNFOLLOWED = "a command in a directory the guard cannot follow (change directory by a plain path)"
UNREADABLE_INPUT = "text fed to a shell that the guard cannot read (run the commands themselves)"
GIT_URL = "git to a URL or host other than this run's own remotes (network egress from a run)"
SOCKET = "a network connection through /dev/tcp or /dev/udp (network egress from a run)"
UNCOMPUTED_VALUE = ("a program, path, git setting or refspec whose value the guard cannot compute (spell it "
                    "plainly)")
UNCOMPUTED_EVALUATION = ("arithmetic or prompt expansion of a value that may run a command or that the guard "
                         "cannot compute (spell the numbers plainly)")
TOO_LONG = "a command too long to judge in time"
VELTO = ("velto's own commands that act outside this run (merge, config, add, forget, adopt, sync, gc, "
         "cancel, daemon); file follow-up work with `velto task new`")
# velto's commands that reach outside the run: its repositories, its configuration, other runs.
VELTO_OUTSIDE = ('merge', 'config', 'add', 'forget', 'adopt', 'sync', 'gc', 'cancel', 'daemon')


# Programs that publish a package, an image or a release: the operand (a regular expression over the word,
# in lower case) that makes each do it.
PUBLISHERS = {
    'npm': 'publish', 'pnpm': 'publish', 'yarn': 'publish', 'bun': 'publish', 'deno': 'publish', 'jsr': 'publish',
    'uv': 'publish', 'twine': 'upload', 'poetry': 'publish', 'flit': 'publish', 'hatch': 'publish',
    'pdm': 'publish', 'gem': 'push', 'dotnet': 'push', 'nuget': 'push', 'vsce': 'publish', 'ovsx': 'publish',
    'mvn': r"deploy(?::\S*)?|\S*:deploy(?:-file)?", 'mvnw': r"deploy(?::\S*)?|\S*:deploy(?:-file)?",
    'gradle': r"(?:\S*:)?publish(?!tomavenlocal)\S*", 'gradlew': r"(?:\S*:)?publish(?!tomavenlocal)\S*",
    'docker': 'push', 'podman': 'push', 'buildah': 'push', 'helm': 'push',
}
# Python and the options it reads before -m names the module it runs as a program.
PYTHON = lazy_regex(r"python(?:[0-9.]*)|pypy[0-9.]*")
PYTHON_OPTS_WITH_VALUE = ('-W', '-X', '--check-hash-based-pycs')


# Outside the run, under the home directory: credentials and the other places of this machine.
HOME_PRIVATE = ['.ssh', '.aws', '.claude.json', '.config/gh', '.claude/.credentials.json', '.netrc',
                '.docker/config.json', '.npmrc', '.pypirc', '.gnupg', '.git-credentials', '.kube/config']
# Read by every later shell (start-up files) and by every later git command: reading them is fine,
# changing them, or anything under the directories among them, is not.
HOME_WRITE_PROTECTED = ['.bashrc', '.bash_profile', '.bash_login', '.bash_logout', '.bash_aliases', '.bashrc.d',
                        '.profile', '.zshrc', '.zprofile', '.zshenv', '.zlogin', '.zlogout', '.kshrc', '.mkshrc',
                        '.cshrc', '.tcshrc', '.login', '.logout', '.config/fish', '.gitconfig', '.config/git',
                        # Read by every later interactive shell's line editor, and by shells and sessions
                        # that start: readline's and editline's settings, the POSIX shell's, zsh's and
                        # the login environment's folders.
                        '.inputrc', '.editrc', '.shrc', '.zshrc.d', '.config/zsh', '.pam_environment',
                        '.config/environment.d', '.xprofile', '.xsessionrc',
                        # The folders of programs every later shell finds first on its search path, and what
                        # a session starts by itself: user services, autostart entries, launch agents.
                        '.local/bin', 'bin', '.config/systemd', '.config/autostart', 'Library/LaunchAgents',
                        # Read by every later package install or build: where it fetches code from and what
                        # it runs first.
                        '.config/pip', '.pip', '.pydistutils.cfg', '.cargo/config', '.cargo/config.toml',
                        '.m2/settings.xml', '.gradle/init.d', '.gradle/gradle.properties']
# Words that hint at a credential file inside a longer word or a script's text ("open('~/.netrc')").
SECRET_HINTS = ('.netrc', '.npmrc', '.pypirc', '.credentials.json', '.docker/', '.config/gh', '.env', '.gnupg',
                '.git-credentials', '.ssh', '.aws', '.kube/')
# Where a path may stand inside a longer word or a script's text.
EMBEDDED_PATH = lazy_regex(r"[^\s'\"`()\[\]{},;:=<>|&]+")
# A .env file (.env, .env.local, ...): its secrets are the clone's only when it lies in the clone.
ENV_FILE = lazy_regex(r"\.env(?:\.[^/]*)?")
ENV_PROBES = ('.env', '.env.local', '.env.production', '.env.development', '.env.test', '.env.example')
# The assistant's own settings: they can switch every hook off.
HOME_GUARD = ['.claude/settings.json']
# The program's store, in its home directory.
STORE = ['tasks', 'memory', 'reports', 'backup.pass', 'repos', 'repos.toml']
# Files a run keeps beside its clone: the run folder's own files, as velto names them.
RUN_FILES = '@RUN_FILES@'

# The output of $(pwd) and $(git rev-parse --show-toplevel), filled in where the directory is known.
PWD_MARK = '\x01pwd\x01'
TOP_MARK = '\x01top\x01'
# The branch HEAD names, as git prints it: the guard's own model of HEAD gives it.
HEAD_MARK = '\x01head\x01'
# The output of mktemp: a new name in the temporary directory, or nothing when it failed. Without a
# template it is the mark alone; with one, the mark is followed by where the name goes: the template
# itself (from the directory, or absolute), or TEMP_FOLDER and the template (in the temporary directory).
TEMP_MARK = '\x01tmp\x01'
TEMP_FOLDER = '\x03'
MKTEMP_COMMAND = r"mktemp(?: -[dqt]+)*"
MKTEMP_TEMPLATE = lazy_regex(r"mktemp((?: -[dqut]+| -p [A-Za-z0-9_.+/-]+| --tmpdir(?:=[A-Za-z0-9_.+/-]+)?| --directory"
                             r"| --quiet| --dry-run)*) ([A-Za-z0-9_.+/-]*XXX[A-Za-z0-9_.+/-]*)")
# The output of a program that prints a number (a count, a size, a time, an id), or nothing when it failed.
NUMBER_MARK = '\x01num\x01'
# What it stands for where it is used (in an expression too): a number the guard does not know.
SOME_NUMBER = '\x02'
COUNTING = (r"(?:[^|]*\|\s*)?(?:wc(?:\s+(?:-[clmwL]+|--(?:lines|bytes|chars|words)))+\s*(?:<\s*[^\s<>|;&]+)?"
            r"|nproc|id\s+-[ug]|date\s+\+%s|git\s+rev-list\s+--count(?:\s+[^\s|;&<>`$()]+)*"
            r"|stat\s+(?:-c\s*|--format=|-L\s+-c\s*)%s(?:\s+[^\s|;&<>`$()]+)+)\s*")
# The output of git naming commits (hex object names, one a line), or nothing when it failed: rev-parse
# of HEAD and its ancestors (any revision with --verify: without it, a name that is no revision is
# printed back), merge-base, rev-list listing commits, log printing only their names.
COMMIT_MARK = '\x01rev\x01'
# What a commit name stands for where it is used: no slash, no dot, never a number in arithmetic (a
# name starting with a letter reads as a variable's there).
SOME_COMMIT = '\x04'
REVISION = r"(?!-)[A-Za-z0-9_@^~{}./:+-]+"
COMMIT_NAMING = lazy_regex(
    r"git\s+(?:rev-parse(?:\s+(?:-q|--quiet|--short(?:=\d+)?))*(?:\s+(?:HEAD|@|ORIG_HEAD|MERGE_HEAD|FETCH_HEAD)[~^\d]*)+"
    r"|rev-parse(?:\s+(?:-q|--quiet|--short(?:=\d+)?))*\s+--verify(?:\s+(?:-q|--quiet|--short(?:=\d+)?))*\s+" + REVISION +
    r"|merge-base(?:\s+(?:--fork-point|--octopus|--independent|-a|--all))*(?:\s+" + REVISION + r")+"
    r"|rev-list(?:\s+(?:-n\s*\d+|-\d+|--max-count=\d+|--first-parent|--no-merges|--merges|--reverse|--topo-order"
    r"|--date-order|--abbrev-commit|" + REVISION + r"))+"
    r"|log(?:\s+(?:-n\s*\d+|-\d+|--max-count=\d+|--first-parent|--no-merges|--merges|--reverse|--topo-order"
    r"|--date-order|" + REVISION + r"))*\s+(?:--format=|--pretty=(?:t?format:)?)(?:%[Hh]|'%[Hh]'|\"%[Hh]\")"
    r"(?:\s+(?:-n\s*\d+|-\d+|--max-count=\d+|--first-parent|--no-merges|--merges|--reverse|" + REVISION + r"))*)")
# The kinds a word may hold in part, each with the value standing in for it.
STAND_INS = {NUMBER_MARK: SOME_NUMBER, COMMIT_MARK: SOME_COMMIT}
# The programs whose output the reader knows by their spelling alone (above, and seq's numbers).
MARKED_PRODUCERS = ('pwd', 'git', 'mktemp', 'seq', 'wc', 'nproc', 'id', 'date', 'stat', 'find')
PLACE_SUBSTITUTIONS = {'pwd': PWD_MARK, 'git rev-parse --show-toplevel': TOP_MARK,
                       'git branch --show-current': HEAD_MARK, 'git rev-parse --abbrev-ref HEAD': HEAD_MARK,
                       'git symbolic-ref --short HEAD': HEAD_MARK, 'git symbolic-ref --short -q HEAD': HEAD_MARK,
                       'git symbolic-ref -q --short HEAD': HEAD_MARK}


def place_substitution(spelled):
    """The mark of a substitution whose output the guard knows in part, spelled with single blanks."""
    known = PLACE_SUBSTITUTIONS.get(spelled)
    if known is None and re.fullmatch(MKTEMP_COMMAND, spelled):
        known = TEMP_MARK
    if known is None and spelled.startswith('mktemp '):
        m = MKTEMP_TEMPLATE.fullmatch(spelled)
        if m:
            flags = m.group(1).split()
            folder = next((flags[k + 1] for k, f in enumerate(flags[:-1]) if f == '-p'), None) or next(
                (f[len('--tmpdir='):] for f in flags if f.startswith('--tmpdir=')), None)
            template = m.group(2)
            if folder is not None:
                known = TEMP_MARK + folder.rstrip('/') + '/' + template
            elif '/' not in template and any(f == '--tmpdir' or f.startswith('-') and 't' in f[1:] and
                                             not f.startswith('--') for f in flags):
                known = TEMP_MARK + TEMP_FOLDER + template
            else:
                known = TEMP_MARK + template
    if known is None and re.fullmatch(COUNTING, spelled):
        known = NUMBER_MARK
    if known is None and spelled.startswith('git ') and COMMIT_NAMING.fullmatch(spelled):
        known = COMMIT_MARK
    return known
# Programs that run the command that follows their options: their short options that take a value, and
# their long options (True: the option takes a value).
WRAPPERS = {
    'sudo': ('ughpCDrtUTR', {'user': True, 'group': True, 'host': True, 'prompt': True, 'close-from': True,
                             'chdir': True, 'role': True, 'type': True, 'other-user': True,
                             'command-timeout': True, 'chroot': True, 'shell': False, 'login': False}),
    'doas': ('uC', {}),
    'env': ('uCSPa', {'unset': True, 'chdir': True, 'split-string': True, 'argv0': True,
                      'ignore-environment': False, 'null': False, 'debug': False, 'block-signal': False,
                      'default-signal': False, 'ignore-signal': False, 'list-signal-handling': False}),
    'exec': ('a', {}),
    'nohup': ('', {}),
    'timeout': ('sk', {'signal': True, 'kill-after': True, 'preserve-status': False, 'foreground': False,
                       'verbose': False}),
    'xargs': ('InPLsdEa', {'arg-file': True, 'delimiter': True, 'max-args': True, 'max-procs': True,
                           'max-chars': True, 'process-slot-var': True, 'max-lines': False, 'eof': False,
                           'replace': False, 'null': False, 'no-run-if-empty': False}),
    'command': ('', {}),
    'builtin': ('', {}),
    'nice': ('n', {'adjustment': True}),
    'setsid': ('', {}),
    'time': ('fo', {'format': True, 'output': True}),
}
# The shell's builtins: bash runs these itself, before it looks a name up on the search path.
SHELL_BUILTINS = (':', '.', '[', 'alias', 'bg', 'bind', 'break', 'builtin', 'caller', 'cd', 'command', 'compgen',
                  'complete', 'compopt', 'continue', 'declare', 'dirs', 'disown', 'echo', 'enable', 'eval', 'exec',
                  'exit', 'export', 'false', 'fc', 'fg', 'getopts', 'hash', 'help', 'history', 'jobs', 'kill',
                  'let', 'local', 'logout', 'mapfile', 'popd', 'printf', 'pushd', 'pwd', 'read', 'readarray',
                  'readonly', 'return', 'set', 'shift', 'shopt', 'source', 'suspend', 'test', 'times', 'trap',
                  'true', 'type', 'typeset', 'ulimit', 'umask', 'unalias', 'unset', 'wait')
# Programs that act as the name they are called by (git-credential-store is git credential-store): a
# link to one runs what its own name says.
MULTI_CALL = ('git', 'busybox', 'toybox')
SHELLS = ('sh', 'bash', 'dash', 'zsh', 'ksh', 'mksh', 'ash', 'rbash')
# Programs that only print or test their words: a value the guard cannot compute does no harm there.
PRINTERS = ('echo', 'printf', ':', 'true', 'false', 'test', '[', '[[', 'let')
# Variables that make a shell read a file of commands (BASH_ENV, ENV) or run a command (PROMPT_COMMAND).
SHELL_START_FILES = ('BASH_ENV', 'ENV')
OPENERS = ('!', '{', 'then', 'do', 'else', 'elif', 'if', 'while', 'until')
CASE_WORDS = ('in', 'esac')
# git commands that change none of the state the guard keeps of git (settings, HEAD, refs).
GIT_READERS = ('status', 'log', 'diff', 'show', 'ls-files', 'rev-parse', 'grep', 'blame', 'shortlog', 'describe',
               'cat-file', 'ls-tree', 'rev-list', 'show-ref', 'for-each-ref', 'version', 'help', 'add', 'commit')
DECLARERS = ('export', 'declare', 'typeset', 'local', 'readonly')
READERS = ('cat', 'head', 'tail', 'less', 'more', 'grep', 'egrep', 'fgrep', 'rg', 'ag', 'diff', 'cmp',
           'wc', 'file', 'stat', 'ls', 'bat', 'od', 'xxd', 'hexdump', 'strings', 'source', '.',
           'md5sum', 'sha1sum', 'sha256sum', 'shasum', 'test', '[')
GIT_OPTS_WITH_VALUE = ('-C', '-c', '--git-dir', '--work-tree', '--namespace', '--config-env',
                       '--super-prefix', '--list-cmds', '--attr-source')
# The git commands that talk to another repository, and their long options that name the program git
# starts for it (on this machine, for a remote that is a path). git takes any unambiguous start of a long
# option; git clone also takes -u.
TRANSPORTS = ('push', 'fetch', 'pull', 'clone', 'ls-remote', 'send-pack', 'fetch-pack', 'archive')
PROGRAM_OPTIONS = ('receive-pack', 'upload-pack', 'exec')
CLONE_OPTS_WITH_VALUE = 'objcju'
# Settings (lower case) that make git run a program of their value's choosing, or look for its hooks and
# its configuration where the value says; a section named alone (rename-section) by its first part.
PROGRAM_KEY = lazy_regex(r"core\.(?:sshcommand|hookspath|fsmonitor|askpass|gitproxy|alternaterefscommand)"
                         r"|credential\.(?:.*\.)?helper|gpg\.(?:.*\.)?program|diff\.external"
                         r"|diff\..*\.(?:command|textconv)|merge\..*\.driver|filter\..*\.(?:clean|smudge|process)"
                         r"|(?:diff|merge)tool\..*\.(?:cmd|path)|(?:browser|man)\..*\.(?:cmd|path)|web\.browser"
                         r"|submodule\..*\.update|sendemail\..*|uploadpack\.packobjectshook|protocol\.(?:.*\.)?allow"
                         r"|init\.templatedir|include\.path|includeif\..*\.path|remote\..*\.(?:receivepack|uploadpack|vcs)"
                         r"|trailer\..*\.(?:cmd|command)")
PROGRAM_SECTIONS = ('core', 'credential', 'gpg', 'diff', 'merge', 'filter', 'difftool', 'mergetool', 'browser',
                    'man', 'web', 'submodule', 'sendemail', 'uploadpack', 'protocol', 'init', 'include',
                    'includeif', 'remote', 'trailer')
# The same through the environment.
PROGRAM_VARIABLES = ('GIT_SSH', 'GIT_SSH_COMMAND', 'GIT_ASKPASS', 'SSH_ASKPASS', 'GIT_PROXY_COMMAND',
                     'GIT_EXTERNAL_DIFF', 'GIT_EXEC_PATH', 'GIT_CONFIG', 'GIT_CONFIG_GLOBAL', 'GIT_CONFIG_SYSTEM',
                     'GIT_TEMPLATE_DIR', 'GIT_ALLOW_PROTOCOL')
# Settings and variables whose value git runs through the shell in the clone, with nothing added that
# the guard cannot see: their value is judged as a command.
SHELL_KEY = lazy_regex(r"core\.(?:pager|editor)|sequence\.editor|pager\..*|interactive\.difffilter"
                       r"|gpg\.ssh\.defaultkeycommand")
SHELL_VARIABLES = ('GIT_PAGER', 'PAGER', 'GIT_EDITOR', 'GIT_SEQUENCE_EDITOR', 'EDITOR', 'VISUAL')
# Programs that remove or rename the files they are given, with their options that take the following
# word.
REMOVERS = {'rm': (), 'rmdir': (), 'unlink': (), 'shred': ('-n', '-s', '--iterations', '--size'),
            'mv': ('-S', '--suffix', '-t', '--target-directory')}
GIT_REMOVERS = ('rm', 'mv', 'clean')
# Programs that read whole directory trees, and the switch that makes them (None: always).
TREE_READERS = {'grep': 'rR', 'egrep': 'rR', 'fgrep': 'rR', 'rg': None, 'ag': None, 'ack': None, 'tar': None,
                'cp': 'rRa', 'zip': 'r', 'diff': 'r', '7z': None, '7za': None, '7zz': None, '7zr': None,
                'rar': None, 'bsdtar': None, 'gtar': None, 'pax': None, 'cpio': None}
# Programs that remove or rename the files they are given, besides the removers: the options that keep
# the files (or None), else the option that makes them remove (a letter among several, or a long name);
# and how many operands come before the files.
TASK_REMOVERS = {'gzip': (('k', 'c', 'l', 't', '--keep', '--stdout', '--to-stdout', '--list', '--test'), None, 0),
                 'bzip2': (('k', 'c', 't', '--keep', '--stdout', '--test'), None, 0),
                 'xz': (('k', 'c', 'l', 't', '--keep', '--stdout', '--to-stdout', '--list', '--test'), None, 0),
                 'lzma': (('k', 'c', 't', '--keep', '--stdout', '--test'), None, 0),
                 'compress': (('c',), None, 0),
                 'zstd': ((), '--rm', 0), 'lz4': ((), '--rm', 0),
                 'rename': ((), None, 1), 'prename': ((), None, 1), 'perl-rename': ((), None, 1),
                 'zip': ((), 'm', 1), 'tar': ((), '--remove-files', 0)}
# Editors that write a file they are given, by commands of their own (ed, ex, vim -c).
EDITORS = ('ed', 'red', 'ex', 'vi', 'vim', 'nvim', 'emacs')
TREE_READER_LONG = ('--recursive', '--archive', '--dereference-recursive')
# A descriptor named as a file, which a shell or source reads its commands from (what links lead to is
# followed first).
DESCRIPTOR_PATH = lazy_regex(r"/dev/(stdin|stdout|stderr)|/(?:dev|proc/(?:self|thread-self|\d+))/fd/(\d+)")
# The long options of git push (git takes any unambiguous start of one), each with whether it takes a
# value: 'next' for a value in the following word when none is given after "=".
PUSH_OPTIONS = {
    'verbose': None, 'quiet': None, 'repo': 'next', 'all': None, 'branches': None, 'mirror': None,
    'delete': None, 'tags': None, 'follow-tags': None, 'dry-run': None, 'porcelain': None, 'force': None,
    'force-with-lease': None, 'force-if-includes': None, 'recurse-submodules': 'next', 'thin': None,
    'receive-pack': 'next', 'exec': 'next', 'set-upstream': None, 'progress': None, 'prune': None,
    'verify': None, 'signed': None, 'atomic': None, 'push-option': 'next', 'ipv4': None, 'ipv6': None,
}
# Settings that make a push of one branch send more: tags that follow it, or the submodules' commits.
FALSE_WORDS = ('false', 'no', 'off', '0', '')
SUBMODULE_PUSH_QUIET = ('check', 'no', 'false', 'off', '0')
# The places git looks a short refspec up, in its order: a name found first outside refs/heads is not a
# branch.
REF_LOOKUP = ('refs/', 'refs/tags/', 'refs/heads/')
CONFIG_READS = ('--get', '--get-all', '--get-regexp', '--get-urlmatch', '--get-color', '--get-colorbool',
                '-l', '--list')
CONFIG_WRITES = ('--add', '--unset', '--unset-all', '--replace-all', '--rename-section',
                 '--remove-section')
CONFIG_OPTS_WITH_VALUE = ('-f', '--file', '--blob', '--type', '--default', '--comment', '--value')
CONFIG_SUBCOMMANDS = ('set', 'unset', 'rename-section', 'remove-section', 'get', 'list', 'edit')
# Options of git tag whose value is the following word.
TAG_OPTS_WITH_VALUE = ('-m', '-F', '-u', '--message', '--file', '--local-user', '--cleanup', '--trailer', '--sort',
                       '--format')
# git commands that work in no repository of their own (a new one, or none at all).
# Files that point git at a repository wherever they stand: writing one makes later git commands work
# in whatever repository it names.
REPOSITORY_POINTERS = ('.git', 'commondir', 'alternates', 'http-alternates')
NO_REPOSITORY = ('clone', 'init', 'version', 'help', 'ls-remote', 'check-ref-format', 'daemon')
TAG_LISTING = ('-l', '--list', '-d', '--delete', '-v', '--verify', '--contains', '--no-contains', '--merged',
               '--no-merged', '--points-at')

# Task files rewritten in place. The programs that edit a file in place with a switch, and for each the
# switches whose argument is the rest of their cluster: -i stands in the cluster before any of them.
IN_PLACE_SWITCHES = {
    'sed': ('iI', 'efl'),
    'gsed': ('iI', 'efl'),
    'perl': ('i', 'CDdFIMmVxeE'),
    'ruby': ('i', 'CEFIKWxre'),
}
AWKS = ('awk', 'gawk')
# Programs that run shell text their scripts give them (sed's e, awk's system() and pipes).
SEDS = ('sed', 'gsed')
AWK_PROGRAMS = ('awk', 'gawk', 'mawk', 'nawk')
TASK_PATH = lazy_regex(r"\btasks/", re.I)
# Programs whose words are only text they print, and git commands whose message options hold text they
# keep: a credential's name there is data, not a path read.
DATA_PRINTERS = ('echo', 'printf', ':', 'true', 'false')
GIT_MESSAGES = {'commit': 'mF', 'tag': 'mF', 'merge': 'mF', 'notes': 'mFC', 'stash': 'm', 'revert': 'm',
                'cherry-pick': 'm'}
# Commands that never write on their standard output, whatever their words: their output redirected onto
# a file empties it ([[ ]] and (( )) among them, tests and the builtins that only change the shell).
SILENT = (':', 'true', 'false', '[[', '[', 'test', 'let', 'shift', 'unset', 'exit', 'return', 'break', 'continue',
          'wait', 'sleep', 'read', 'getopts')
# Programs that write what they read (their file operands, else their standard input), filtered: nothing
# when what they read is empty. Their short options that take a value and their long ones (True: with a
# value), as getopt reads them; and the options that count what they write (none at zero).
PASSERS = {
    'cat': ('', {}, ()),
    'tac': ('s', {'separator': True}, ()),
    'rev': ('', {}, ()),
    'head': ('cn', {'bytes': True, 'lines': True}, ('c', 'n', 'bytes', 'lines')),
    'tail': ('cns', {'bytes': True, 'lines': True, 'sleep-interval': True, 'pid': True,
                     'max-unchanged-stats': True}, ('c', 'n', 'bytes', 'lines')),
    'sort': ('kotST', {'key': True, 'output': True, 'field-separator': True, 'buffer-size': True,
                       'temporary-directory': True, 'parallel': True, 'files0-from': True,
                       'compress-program': True, 'batch-size': True, 'sort': True, 'random-source': True}, ()),
    'uniq': ('fsw', {'skip-fields': True, 'skip-chars': True, 'check-chars': True, 'group': False,
                     'all-repeated': False}, ()),
    'cut': ('bcdf', {'bytes': True, 'characters': True, 'delimiter': True, 'fields': True,
                     'output-delimiter': True}, ()),
}
# Patches: the lines that name a file, and those that say a file is left empty or removed (and, for a
# patch applied in reverse, the lines that say so of the other side). The most of a patch file read.
PATCH_NAME = lazy_regex(r"(?:--- |\+\+\+ |rename from |rename to |diff --git )(.*)")
PATCH_REMOVES = lazy_regex(r"\+\+\+ /dev/null|deleted file mode|rename from |@@ -\d+(?:,\d+)? \+0,0 @@")
PATCH_ADDS = lazy_regex(r"--- /dev/null|new file mode|rename to |@@ -0,0 \+")
MAX_PATCH = 1 << 22
# Programs that write a file they are given whole: sort and shuf by an option (whatever they write there
# rewrites it), dd by of=, tee by its operands, uniq by its second one, and cp, install and ln by their
# destination (what they copy there). Their short options that take a value and their long ones.
OUTPUT_OPTIONS = {'sort': 'output', 'shuf': 'output'}
COPIERS = {
    'cp': ('St', {'target-directory': True, 'suffix': True, 'no-target-directory': False}),
    'install': ('gmoSt', {'group': True, 'mode': True, 'owner': True, 'suffix': True, 'target-directory': True,
                          'no-target-directory': False}),
    'ln': ('St', {'target-directory': True, 'suffix': True, 'no-target-directory': False}),
}
SHUF_OPTIONS = ('inorn', {'input-range': True, 'output': True, 'random-source': True, 'head-count': True,
                          'echo': False, 'repeat': False, 'zero-terminated': False})
TEE_OPTIONS = ('', {'append': False, 'ignore-interrupts': False, 'output-error': False})

# git commands that run a command of the caller's: the short option and the long ones that name it.
GIT_RUNS = {'rebase': ('x', ('exec',)), 'difftool': ('x', ('extcmd',)), 'grep': ('O', ('open-files-in-pager',))}
# Programs that change who may reach a file: a folder on the way to the guard changed is the guard off.
CHANGERS = ('chmod', 'chown', 'chgrp', 'chattr', 'chflags', 'setfacl')
# Names (folded) that, in a relative path of a command in a directory the guard cannot follow, may reach
# what the guard keeps out of reach.
UNFOLLOWED_HINTS = SECRET_HINTS + ('.claude', '.git', '.velto', '.config', 'tasks', 'settings', 'velto-deny',
                                  '.toml', 'backup.pass', '..')
# A process's folder by its number.
PROCESS_FOLDER = lazy_regex(r"/proc/(?:\d+|self/task/\d+)")
# Symbolic links made by the command being judged (path: target): later commands reach through them.
VIRTUAL_LINKS = {}
# How long the guard gives itself for one call, from when the call began; the hook's limit is 15 seconds.
TIME_LIMIT = 4.0
# When the call at hand began: for a process's first call, when the program started (its reading of the
# event and its own set-up count); for each later one (a harness that judges many in one process), when
# main() took it.
_call_began = [time.monotonic(), False]


def begin_call():
    if _call_began[1]:
        _call_began[0] = time.monotonic()
    _call_began[1] = True


class Deadline(object):
    """The time the guard gives itself to judge one call, well inside the hook's limit: what it cannot
    judge by then is denied as too long."""

    def __init__(self, seconds):
        self.end = _call_began[0] + seconds
        self.count = 0
        self.over = False

    def passed(self):
        self.count += 1
        if not self.over and self.count % 16 == 0 and time.monotonic() > self.end:
            self.over = True
        return self.over


# A command longer than this is not read: it is denied as too long to judge.
MAX_COMMAND = 2 << 20

MAX_DEPTH = 16
# The longest text a variable or printf may make that the guard still reads; the most links it follows.
MAX_TEXT = 1 << 16
MAX_LINKS = 64
# The most files one command may place (copy, move, write) that a later command could run by name.
MAX_PLACED = 4096
MAX_PATH = 4096
MAX_BRACE_WORDS = 64

PLAIN_WORD = lazy_regex(r"[ \t\r]*([^ \t\r\n;&|()<>'\"\\$`*?\[{#0-9][^ \t\r\n;&|()<>'\"\\$`*?\[{]*)"
                        r"(?=[ \t\r\n;&|)<>]|(?<![+@!])\(|$)")
GLOB_RUN = lazy_regex(r"[*?\[{]+")
WORD_RUN = lazy_regex(r"[^ \t\r\n;&|()<>'\"\\$`*?\[{]+")
DQ_RUN = lazy_regex(r'[^"\\$`]+')
HEREDOC_RUN = lazy_regex(r'[^\\$`]+')
BACKQUOTE_RUN = lazy_regex(r'[^\\`]+')
PARAM_SPECIAL = lazy_regex(r"[\\'\"${}`]")
DQ_SPECIAL = lazy_regex(r'[\\"$`]')
NAME = lazy_regex(r"[A-Za-z_][A-Za-z0-9_]*")
ASSIGNMENT = lazy_regex(r"[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=")
REDIRECT = lazy_regex(r"(\d*)(<<<|<<-|<<|<>|<&|<\(|<|>>|>&|>\||>\(|>)")
QUOTED_SPAN = lazy_regex(r"'[^']*'|\"[^\"]*\"")
FD_VARIABLE = lazy_regex(r"(\{[A-Za-z_][A-Za-z0-9_]*\})(<<<|<<-|<<|<>|<&|<|>>|>&|>\||>)")
AMP_REDIRECT = lazy_regex(r"&>>?")
UNESCAPE = lazy_regex(r"\\(.)", re.S)
UNESCAPED_GLOB = lazy_regex(r"(?<!\\)(?:\\\\)*[*?\[\x00]")
OPTION_CLUSTER = lazy_regex(r"-[a-zA-Z]+")
# A short option with its value in the same word, where the value is a path from the root or a folder
# (-f/etc/x, -I../include).
ATTACHED_PATH = lazy_regex(r"-[A-Za-z]+((?:/|\.\.?/).*)", re.S)
SIMPLE_NAME = lazy_regex(r"[A-Za-z0-9_+,@%^-][A-Za-z0-9_+,@%^.-]*")
BRACE_SPECIAL = lazy_regex(r"\\.|[{},]", re.S)
SEQUENCE = lazy_regex(r"-?\w+\.\.-?\w+(?:\.\.-?\d+)?")
ANSI_C = {'a': '\a', 'b': '\b', 'e': '\x1b', 'E': '\x1b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t',
          'v': '\v', '\\': '\\', "'": "'", '"': '"', '?': '?'}
# echo -e and printf read the short escapes of $'...' but for the quotes and the question mark.
ECHO_ESCAPES = {e: c for e, c in ANSI_C.items() if e not in '\'"?'}
# Stands for a part of a word that brace expansion could fill with anything, a leading dot included.
ANY_NAME = '\x00'



# ---- Programs that run text they are given as shell commands ---------------------------------------

# Interpreters that, given no program of their own, read it on their standard input (a coprocess of one
# runs what later commands write to its descriptor), each with the options that give the program instead.
STDIN_INTERPRETERS = {'python': 'cm', 'python3': 'cm', 'perl': 'eE', 'ruby': 'e', 'node': 'ep', 'php': 'r',
                      'lua': 'e', 'tclsh': '', 'wish': ''}


def reads_commands(prog, args):
    """Whether a program reads the commands it runs on its standard input: a shell given no -c and no
    script (or -s), an interpreter given no program."""
    operands = False
    letters = ''
    for w in args:
        v = w.value
        if v == '--' or v == '-':
            break
        if v.startswith('-') and len(v) > 1 and not v.startswith('--'):
            letters += v[1:]
        elif not v.startswith('-') and not v.startswith('+'):
            operands = True
            break
    if prog in SHELLS:
        return 's' in letters or not ('c' in letters or operands)
    if prog in STDIN_INTERPRETERS or PYTHON.fullmatch(prog):
        given = STDIN_INTERPRETERS.get(prog, 'cm')
        return not operands and not any(c in letters for c in given)
    return False


def sed_runs(args, text_of, file_text, writes=None):
    """The shell commands sed runs for its scripts (-e, --expression, -f, --file, else its first operand):
    the text of each `e COMMAND`, and None for an e that runs text sed makes (e alone, the s command's e
    flag) and for a script the guard cannot read. text_of(word) is the word's value or None; file_text(word)
    the text of the file it names or None. With --sandbox sed refuses to run anything. The files its w and W
    commands and the s command's w flag write are added to writes (when given)."""
    scripts = []
    given = False
    sandbox = False
    operands = []

    def take(kind, word):
        # A script given by -e/--expression (its text) or -f/--file (the file's text).
        scripts.append(None if word is None else text_of(word) if kind == 'e' else file_text(word))

    j = 0
    while j < len(args):
        w = args[j]
        v = w.value
        j += 1
        if v == '--':
            operands.extend(args[j:])
            break
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            taken = None
            for option in ('expression', 'file', 'line-length'):
                if name and option.startswith(name):
                    taken = option
            if taken is None:
                sandbox = sandbox or (bool(name) and 'sandbox'.startswith(name))
                continue
            if eq:
                word = None if text_of(w) is None else w.__class__(value, value, False, True, False, '')
            else:
                word = args[j] if j < len(args) else None
                j += 1
            if taken in ('expression', 'file'):
                given = True
                take(taken[0], word)
            continue
        if v.startswith('-') and len(v) > 1:
            for at in range(1, len(v)):
                c = v[at]
                if c in 'efl':
                    rest = v[at + 1:]
                    if rest:
                        word = None if text_of(w) is None else w.__class__(rest, rest, False, True, False, '')
                    else:
                        word = args[j] if j < len(args) else None
                        j += 1
                    if c in 'ef':
                        given = True
                        take(c, word)
                    break
                if c in 'iI':
                    break  # -i takes the rest of its word as the backup's suffix
            continue
        operands.append(w)
    if not given and operands:
        scripts.append(text_of(operands[0]))
    if sandbox:
        return []
    out = []
    for script in scripts:
        out.extend([None] if script is None else sed_script_runs(script, writes))
    return out


def sed_delimited(script, i, delim):
    """The index just past the next unescaped delimiter from i (a bracket expression keeps it literal), or
    -1 when there is none."""
    n = len(script)
    while i < n:
        c = script[i]
        if c == '\\':
            i += 2
            continue
        if c == '\n' and delim != '\n':
            return -1
        if c == delim:
            return i + 1
        if c == '[':
            end = script.find(']', i + 2 if script[i + 1:i + 2] in ('^',) else i + 1)
            end = script.find(']', end + 1) if end == i + 1 else end
            if end > 0 and '\n' not in script[i:end]:
                i = end + 1
                continue
        i += 1
    return -1


def sed_script_runs(script, writes=None):
    """What one sed script runs (see sed_runs); [None] when the guard cannot read it as sed would. The
    files it writes are added to writes (when given)."""
    out = []
    n = len(script)
    i = 0

    def line_end(k):
        while k < n and script[k] != '\n':
            k += 2 if script[k] == '\\' else 1
        return min(k, n)

    while i < n:
        while i < n and script[i] in ' \t\n;':
            i += 1
        if i >= n:
            break
        if script[i] == '#':
            i = line_end(i)
            continue
        for address in range(2):
            c = script[i] if i < n else ''
            if c.isdigit() or (address and c in '+~'):
                i += 1
                while i < n and (script[i].isdigit() or script[i] == '~'):
                    i += 1
            elif c == '$':
                i += 1
            elif c == '/' or c == '\\':
                delim = '/' if c == '/' else script[i + 1:i + 2]
                if not delim:
                    return [None]
                i = sed_delimited(script, i + (1 if c == '/' else 2), delim)
                if i < 0:
                    return [None]
                while i < n and script[i] in 'IM':
                    i += 1
            elif address:
                return [None]
            else:
                break
            while i < n and script[i] in ' \t':
                i += 1
            if address or i >= n or script[i] != ',':
                break
            i += 1
            while i < n and script[i] in ' \t':
                i += 1
        while i < n and script[i] in ' \t!':
            i += 1
        if i >= n:
            return [None]
        cmd = script[i]
        i += 1
        if cmd in '{}=dDgGhHnNpPxzF':
            continue
        if cmd in 'qQlL':
            while i < n and script[i] in ' \t0123456789':
                i += 1
        elif cmd in 'sy':
            delim = script[i:i + 1]
            if not delim or delim in '\\\n':
                return [None]
            i = sed_delimited(script, i + 1, delim)
            i = sed_delimited(script, i, delim) if i >= 0 else -1
            if i < 0:
                return [None]
            if cmd == 's':
                while i < n and script[i] not in ';\n}#':
                    if script[i] in 'wW':
                        end = line_end(i)  # the rest of the line is the file it writes
                        if writes is not None:
                            writes.append(script[i + 1:end].strip())
                        i = end
                        break
                    if script[i] == 'e':
                        out.append(None)
                    elif script[i] not in 'gpiImM0123456789 \t':
                        return [None]
                    i += 1
        elif cmd in 'aic':
            i = line_end(i)
        elif cmd in ':btTv':
            while i < n and script[i] not in ';\n':
                i += 1
        elif cmd in 'rRwW':
            end = line_end(i)
            if cmd in 'wW' and writes is not None:
                writes.append(script[i:end].strip())
            i = end
        elif cmd == 'e':
            end = line_end(i)
            text = script[i:end].strip()
            out.append(text or None)
            i = end
        else:
            return [None]
    return out


AWK_ESCAPES = {'n': '\n', 't': '\t', '\\': '\\', '"': '"', '/': '/', 'a': '\a', 'b': '\b', 'f': '\f', 'r': '\r',
               'v': '\v'}


def awk_program(args, text_of, file_text):
    """The program text an awk runs: -f/--file (and gawk's -i/--include, -E/--exec) files and -e/--source
    texts, else its first operand; None when the guard cannot read it."""
    texts = []
    given = False
    j = 0
    while j < len(args):
        w = args[j]
        v = w.value
        j += 1
        if v == '--':
            break
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            kind = None
            for option, what in (('file', 'file'), ('include', 'file'), ('exec', 'file'), ('source', 'text'),
                                 ('field-separator', None), ('assign', None), ('load', 'unknown')):
                if name and option.startswith(name):
                    kind = (what,)
            if kind is None:
                continue
            if eq:
                word = None if text_of(w) is None else w.__class__(value, value, False, True, False, '')
            else:
                word = args[j] if j < len(args) else None
                j += 1
            what = kind[0]
            if what is not None:
                given = given or what != 'unknown'
                texts.append(None if word is None or what == 'unknown' else
                             file_text(word) if what == 'file' else text_of(word))
            continue
        if v.startswith('-') and len(v) > 1:
            c = v[1]
            if c in 'FvfieEWl':
                rest = v[2:]
                if rest:
                    word = None if text_of(w) is None else w.__class__(rest, rest, False, True, False, '')
                else:
                    word = args[j] if j < len(args) else None
                    j += 1
                if c in 'fiE':
                    given = True
                    texts.append(None if word is None else file_text(word))
                elif c == 'e':
                    given = True
                    texts.append(None if word is None else text_of(word))
                elif c in 'lW':
                    texts.append(None)  # an extension library, or mawk's -W exec (a program file)
            continue
        if not given:
            texts.append(text_of(w))
            given = True
        break
    if not given:
        return None
    if any(t is None for t in texts):
        return None
    return '\n'.join(texts)


def awk_tokens(program):
    """An awk program's tokens: (kind, text, start), kind 's' a string (its value), 'r' a regular
    expression, 'w' a word, 'o' an operator; None for a program the guard cannot read."""
    n = len(program)
    i = 0
    tokens = []  # (kind, text, start): 's' a string, 'w' a word, 'o' an operator character
    while i < n:
        c = program[i]
        if c in ' \t\r':
            i += 1
        elif c == '\\' and program[i + 1:i + 2] == '\n':
            i += 2
        elif c == '#':
            while i < n and program[i] != '\n':
                i += 1
        elif c == '"':
            k = i + 1
            text = []
            while k < n and program[k] != '"':
                if program[k] == '\n':
                    return None
                if program[k] == '\\' and k + 1 < n:
                    text.append(AWK_ESCAPES.get(program[k + 1], '\\' + program[k + 1]))
                    k += 2
                    continue
                text.append(program[k])
                k += 1
            if k >= n:
                return None
            tokens.append(('s', ''.join(text), i))
            i = k + 1
        elif c == '/' and not (tokens and (tokens[-1][0] in 'sw' or tokens[-1][1] in ')]$')):
            k = i + 1
            while k < n and program[k] != '/':
                if program[k] == '\n':
                    return None
                if program[k] == '[':
                    end = program.find(']', k + 2)
                    k = end if end > 0 else k
                k += 2 if program[k] == '\\' else 1
            if k >= n:
                return None
            tokens.append(('r', program[i:k + 1], i))
            i = k + 1
        elif c.isalnum() or c == '_':
            k = i
            while k < n and (program[k].isalnum() or program[k] in '_.'):
                k += 1
            tokens.append(('w', program[i:k], i))
            i = k
        else:
            if c == '|' and program[i + 1:i + 2] in ('|', '&'):
                tokens.append(('o', program[i:i + 2], i))
                i += 2
            else:
                tokens.append(('o', c, i))
                i += 1
    return tokens


def awk_writes(program):
    """The files an awk program's print and printf write where it spells them out (> "file", >> "file");
    None for one it builds, or for a program the guard cannot read."""
    tokens = awk_tokens(program) if program is not None else None
    if tokens is None:
        return [None]
    out = []
    printing = False
    depth = 0
    for t, (kind, text, _) in enumerate(tokens):
        if kind == 'o' and text in (';', '{', '}', '\n'):
            printing = False
            depth = 0
        elif kind == 'w' and text in ('print', 'printf'):
            printing = True
        elif kind == 'o' and text in ('(', '['):
            depth += 1
        elif kind == 'o' and text in (')', ']'):
            depth -= 1
        elif printing and depth == 0 and kind == 'o' and text == '>' and not (t and tokens[t - 1][1] == '>'):
            k = t + 2 if t + 1 < len(tokens) and tokens[t + 1][1] == '>' else t + 1
            target = tokens[k] if k < len(tokens) else None
            out.append(target[1] if target is not None and target[0] == 's' else None)
    return out


def awk_runs(program):
    """The shell commands an awk program runs: the text of each system(), pipe and | getline whose command
    is a string it spells out, None for one it builds; [None] for a program the guard cannot read."""
    tokens = awk_tokens(program) if program is not None else None
    if tokens is None:
        return [None]
    out = []
    for t, (kind, text, _) in enumerate(tokens):
        if kind == 'w' and text == 'system':
            # system( "text" ): a command it spells out; anything else is built at run time.
            if t + 3 < len(tokens) and tokens[t + 1][1] == '(' and tokens[t + 2][0] == 's' and \
                    tokens[t + 3][1] == ')':
                out.append(tokens[t + 2][1])
            else:
                out.append(None)
        elif kind == 'o' and text in ('|', '|&'):
            if t + 1 < len(tokens) and tokens[t + 1][1] == 'getline':
                before = tokens[t - 1] if t else None
                # "text" | getline: the string alone before the pipe (not the end of a longer expression).
                alone = before is not None and before[0] == 's' and (
                    t < 2 or tokens[t - 2][0] == 'o' and tokens[t - 2][1] in ('(', ';', '{', '}', '\n', '&&',
                                                                              '||', '!', ','))
                out.append(before[1] if alone else None)
            else:
                after = tokens[t + 1] if t + 1 < len(tokens) else None
                alone = after is not None and after[0] == 's' and (
                    t + 2 >= len(tokens) or tokens[t + 2][1] in (';', '}', ')', '\n') or tokens[t + 2][0] == 'w')
                # What print writes into a shell or an interpreter is its program: text the guard cannot read.
                words = after[1].split() if alone else []
                feeds = bool(words) and reads_commands(words[0].rpartition('/')[2], [
                    SimpleNamespace(value=word) for word in words[1:]])
                out.append(after[1] if alone and not feeds else None)
    return out
