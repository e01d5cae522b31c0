#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
#
# How it works, in three layers:
#
#   READ     Lexer: the text into simple commands and shell words (quotes and backslashes removed,
#            expansions kept as written, here-documents, redirections, pipes; $(...), <(...) and
#            backquotes read as commands of their own).
#   RESOLVE  Reader: each command into invocations (Unit), in order, the way the shell would run them:
#            brace lists expanded, the variables this command set filled in (assignments, export,
#            declare, printf -v, read), wrappers taken off (env, timeout, sudo, nice, xargs, ...), the
#            directory followed (cd, pushd, popd, CDPATH, ~+, ~-, $HOME, $PWD, env -C, git -C, make -C,
#            tar -C), and the text fed to a shell read as commands too (sh -c, bash -s, eval, source,
#            trap, here-strings, here-documents, echo/printf/cat piped into a shell). git gets its model
#            once per invocation (git_model): its global options, subcommand, settings, the branch HEAD
#            names, and every command git will run for it (aliases, pager, editor, rebase -x, bisect run,
#            difftool -x, grep -O, submodule foreach, receive-pack). Every word that may be a path is
#            kept with the directory it is taken from; what commands remove, rewrite or read whole is
#            noted as they are resolved.
#   JUDGE    judge_bash: paths (PathJudge, through Places: the guard's files, places outside the run,
#            the user's checkouts; names compared without letter case), the push check of each git push
#            (judge_push), then the rule table FORBIDDEN, each row a question about the invocations.
#            Last, what could not be resolved where it matters is denied: a wildcard in a program's or
#            git command's name, a directory the guard cannot follow before a command that may reach
#            a guarded place, text fed to a shell that the guard cannot read, a command too long to
#            judge in time (Deadline) or nested too deep (Budget).
#
# The file tools (judge_file_tool) go through the same Places: a path, a search through a folder that
# holds credentials, an edit that empties a task file.
#
# Every step is linear in the length of the command, and a Deadline keeps each call well inside the
# hook's time limit. What a program the assistant wrote does when it runs, names built at run time from
# command output, and connections a program opens itself are not judged: this is a guard against
# mistakes and casual workarounds, not a sandbox.
import bisect
import glob
import json
import os
import re
import stat
import sys
import time
import unicodedata

PROTECTED_BRANCH = '@PROTECTED_BRANCH@'
PLAN_MODE = '@PLAN_MODE@'
PROTECTED_ROOTS = '@PROTECTED_ROOTS@'
GUARD_FILES = ['.git-credentials', 'settings.local.json', '@GUARD_SCRIPT@']

RUN_REASON = ("velto run guardrail: {what} is blocked. This run works in a throwaway clone and may "
              "push its own BRANCH back to the local origin, nothing else. If the task genuinely needs "
              "this, it needs a human \u2014 say so in the log and stop; working around the guard is "
              "never the answer.")
PLAN_REASON = ("velto planning guardrail: {what} is blocked. This is an ATTENDED PLANNING session: you "
               "are reading a throwaway clone and the only thing you produce is tasks, filed with "
               "`velto task new`. If the plan genuinely needs this, say so to the person you are "
               "talking to \u2014 working around the guard is never the answer.")
REASON = PLAN_REASON if PLAN_MODE else RUN_REASON

# A protected place: one of these names, after the start of the text or one of the characters of
# PATH_BOUNDARY and an optional "~" and "/".
PROTECTED_NAMES = re.compile(r"\.(?:velto|ornel)/(?:repos|tasks|memory|reports|backup\.pass)(?:/|\b)"
                             r"|\.(?:ssh|aws|claude\.json)(?:/|\b)"
                             r"|\.config/gh(?:/|\b)", re.I)
PATH_BOUNDARY = re.compile(r"[\s\"'=(:/]")
GUARD_BEFORE = re.compile(r"[\s/\"'=]")
GUARD_AFTER = re.compile(r"[\s/\"':,]")
GIT_GLOBAL_OPTS = re.compile(r"\bgit\s+((?:(?:-C\s+\S+|--git-dir(?:=|\s+)\S+|--work-tree(?:=|\s+)\S+"
                             r"|--namespace(?:=|\s+)\S+|-c\s+\S+|--no-pager|--bare|--literal-pathspecs)\s+)+)")

FILE_TOOLS = ('Write', 'Edit', 'MultiEdit', 'Read', 'NotebookEdit', 'Grep', 'Glob')
EDIT_TOOLS = ('Write', 'Edit', 'MultiEdit', 'NotebookEdit')

GUARD = "touching this run's own guardrail files"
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
GLOBAL_CONFIG = "git config --global"
IN_PLACE = "rewriting task files in place"
REMOVING_TASKS = "removing or renaming task files"
RUNS_PROGRAM = ("a git option or setting that runs a program or hooks of the command's choosing "
                "(receive-pack, upload-pack, ssh command, hooks path, helpers, drivers)")
ALIAS = "defining a git alias (run the git command itself)"
GLOB_NAME = "a program or git command named by a wildcard (name it plainly)"
UNFOLLOWED = "a command in a directory the guard cannot follow (change directory by a plain path)"
UNREADABLE_INPUT = "text fed to a shell that the guard cannot read (run the commands themselves)"
TOO_LONG = "a command too long to judge in time"
VELTO = ("velto's own commands that act outside this run (merge, config, add, forget, adopt, sync, gc, "
         "cancel, daemon); file follow-up work with `velto task new`")
# velto's commands that reach outside the run: its repositories, its configuration, other runs.
VELTO_OUTSIDE = ('merge', 'config', 'add', 'forget', 'adopt', 'sync', 'gc', 'cancel', 'daemon')

# The forbidden rules, in order; the first row that matches an invocation denies with its text. 'git':
# git with one of these subcommands; 'cmd': a program at a command position (its name, or, when it is
# found on the search path, its name followed by a non-word character); 'sub': one of these programs
# with an operand that is this word (a regular expression); 'check': a question about what the Reader
# found the command does.
FORBIDDEN = [
    ('check', lambda reader: retargets(reader), REMOTE),
    ('git', ('filter-branch', 'filter-repo'), "git history rewriting"),
    # The user's own configuration, in any spelling git takes (--glo, an option after the key).
    ('check', lambda reader: names_global_config(reader), GLOBAL_CONFIG),
    ('check', lambda reader: writes_system_config(reader), "git config --system"),
    ('git', ('update-ref',), "git update-ref (moving a ref without a commit)"),
    ('cmd', 'ssh', "ssh (a run stays on this machine)"),
    ('cmd', 'scp', "scp (reaching another host)"),
    ('cmd', 'sftp', "sftp (reaching another host)"),
    ('cmd', 'rsync', "rsync (reaching another host)"),
    ('cmd', 'curl', "curl (network egress from a run)"),
    ('cmd', 'wget', "wget (network egress from a run)"),
    ('cmd', 'nc', "nc (network egress from a run)"),
    ('cmd', 'gh', "gh (the GitHub CLI \u2014 the runner opens the pull request, not the run)"),
    ('cmd', 'glab', "glab (the GitLab CLI \u2014 the runner opens the merge request, not the run)"),
    ('cmd', 'sudo', "sudo"),
    ('cmd', 'doas', "doas"),
    ('cmd', 'systemctl', "systemctl (service control)"),
    ('sub', (('cargo',), 'publish'), "cargo publish"),
    ('sub', (('npm', 'pnpm', 'yarn', 'uv', 'twine'), 'publish'), "a package publish"),
    ('sub', (('qx',), r"[a-z0-9.-]*deploy"), "a deploy task"),
    ('sub', (('dx',), 'deploy'), "dx deploy"),
    ('sub', (('claude',), 'setup-token'), "claude setup-token (minting a subscription token)"),
    ('check', lambda reader: velto_outside(reader), VELTO),
    ('check', lambda reader: reader.task_removal, REMOVING_TASKS),
    ('check', lambda reader: reader.task_rewrite, IN_PLACE),
    ('check', lambda reader: runs_program(reader), RUNS_PROGRAM),
    ('check', lambda reader: defines_alias(reader), ALIAS),
]

# The programs of the 'cmd' rules, each matched as its name or its name and a non-word character.
PROGRAM_RULES = re.compile(r"(%s)\b" % '|'.join(re.escape(p) for kind, p, _ in FORBIDDEN if kind == 'cmd'))

PLAN_FORBIDDEN = [
    ('git', ('push',), "pushing (a planning session files tasks; it has no branch to publish)"),
    ('git', ('commit', 'merge', 'rebase', 'reset', 'revert', 'cherry-pick', 'am', 'apply', 'stash'),
     "changing git state (a planning session reads code and files tasks, nothing else)"),
]

# Outside the run, under the home directory: credentials and the other places of this machine.
HOME_PRIVATE = ['.ssh', '.aws', '.claude.json', '.config/gh', '.claude/.credentials.json', '.netrc',
                '.docker/config.json', '.npmrc', '.pypirc', '.gnupg', '.git-credentials']
# Read by every later shell (start-up files) and by every later git command: reading them is fine,
# changing them, or anything under the directories among them, is not.
HOME_WRITE_PROTECTED = ['.bashrc', '.bash_profile', '.bash_login', '.bash_logout', '.bash_aliases', '.bashrc.d',
                        '.profile', '.zshrc', '.zprofile', '.zshenv', '.zlogin', '.zlogout', '.kshrc', '.mkshrc',
                        '.cshrc', '.tcshrc', '.login', '.logout', '.config/fish', '.gitconfig', '.config/git']
# Words that hint at a credential file inside a longer word or a script's text ("open('~/.netrc')").
SECRET_HINTS = ('.netrc', '.npmrc', '.pypirc', '.credentials.json', '.docker/', '.config/gh', '.env', '.gnupg',
                '.git-credentials', '.ssh', '.aws')
# Where a path may stand inside a longer word or a script's text.
EMBEDDED_PATH = re.compile(r"[^\s'\"`()\[\]{},;:=<>|&]+")
# A .env file (.env, .env.local, ...): its secrets are the clone's only when it lies in the clone.
ENV_FILE = re.compile(r"\.env(?:\.[^/]*)?")
ENV_PROBES = ('.env', '.env.local', '.env.production', '.env.development', '.env.test', '.env.example')
# The assistant's own settings: they can switch every hook off.
HOME_GUARD = ['.claude/settings.json']
# The program's store, in its home directory.
STORE = ['tasks', 'memory', 'reports', 'backup.pass', 'repos', 'repos.toml']
# Files a run keeps beside its clone.
RUN_FILES = ['run.json', 'run.json.tmp', 'log.txt', 'transcript.jsonl', 'cancel']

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
SHELLS = ('sh', 'bash', 'dash', 'zsh', 'ksh', 'mksh', 'ash')
OPENERS = ('!', '{', 'then', 'do', 'else', 'elif', 'if', 'while', 'until')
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
PROGRAM_KEY = re.compile(r"core\.(?:sshcommand|hookspath|fsmonitor|askpass|gitproxy|alternaterefscommand)"
                         r"|credential\.(?:.*\.)?helper|gpg\.(?:.*\.)?program|diff\.external"
                         r"|diff\..*\.(?:command|textconv)|merge\..*\.driver|filter\..*\.(?:clean|smudge|process)"
                         r"|(?:diff|merge)tool\..*\.(?:cmd|path)|(?:browser|man)\..*\.(?:cmd|path)|web\.browser"
                         r"|submodule\..*\.update|sendemail\..*|uploadpack\.packobjectshook|protocol\.(?:.*\.)?allow"
                         r"|init\.templatedir|include\.path|includeif\..*\.path|remote\..*\.(?:receivepack|uploadpack|vcs)")
PROGRAM_SECTIONS = ('core', 'credential', 'gpg', 'diff', 'merge', 'filter', 'difftool', 'mergetool', 'browser',
                    'man', 'web', 'submodule', 'sendemail', 'uploadpack', 'protocol', 'init', 'include',
                    'includeif', 'remote')
# The same through the environment.
PROGRAM_VARIABLES = ('GIT_SSH', 'GIT_SSH_COMMAND', 'GIT_ASKPASS', 'SSH_ASKPASS', 'GIT_PROXY_COMMAND',
                     'GIT_EXTERNAL_DIFF', 'GIT_EXEC_PATH', 'GIT_CONFIG', 'GIT_CONFIG_GLOBAL', 'GIT_CONFIG_SYSTEM',
                     'GIT_TEMPLATE_DIR', 'GIT_ALLOW_PROTOCOL')
# Settings and variables whose value git runs through the shell in the clone, with nothing added that
# the guard cannot see: their value is judged as a command.
SHELL_KEY = re.compile(r"core\.(?:pager|editor)|sequence\.editor|pager\..*|interactive\.difffilter"
                       r"|gpg\.ssh\.defaultkeycommand")
SHELL_VARIABLES = ('GIT_PAGER', 'PAGER', 'GIT_EDITOR', 'GIT_SEQUENCE_EDITOR', 'EDITOR', 'VISUAL')
# Programs that remove or rename the files they are given, with their options that take the following
# word.
REMOVERS = {'rm': (), 'rmdir': (), 'unlink': (), 'shred': ('-n', '-s', '--iterations', '--size'),
            'mv': ('-S', '--suffix')}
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
# Files a shell or source reads its commands from when it is given its standard input by name.
STDIN_FILES = ('/dev/stdin', '/dev/fd/0', '/proc/self/fd/0', '-')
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
TASK_PATH = re.compile(r"\btasks/", re.I)
# Commands that write nothing: their output redirected onto a file empties it.
SILENT = (':', 'true', 'false')

# git commands that run a command of the caller's: the short option and the long ones that name it.
GIT_RUNS = {'rebase': ('x', ('exec',)), 'difftool': ('x', ('extcmd',)), 'grep': ('O', ('open-files-in-pager',))}
# Programs that change who may reach a file: a folder on the way to the guard changed is the guard off.
CHANGERS = ('chmod', 'chown', 'chgrp', 'chattr', 'chflags', 'setfacl')
# Names (folded) that, in a relative path of a command in a directory the guard cannot follow, may reach
# what the guard keeps out of reach.
UNFOLLOWED_HINTS = SECRET_HINTS + ('.claude', '.git', '.velto', '.config', 'tasks', 'settings', 'velto-deny',
                                  '.toml', 'backup.pass', '..')
# Symbolic links made by the command being judged (path: target): later commands reach through them.
VIRTUAL_LINKS = {}
# How long the guard gives itself for one call; the hook's limit is 15 seconds.
TIME_LIMIT = 4.0
# A command longer than this is not read: it is denied as too long to judge.
MAX_COMMAND = 2 << 20

MAX_DEPTH = 16
# The longest text a variable or printf may make that the guard still reads; the most links it follows.
MAX_TEXT = 1 << 16
MAX_LINKS = 64
MAX_PATH = 4096
MAX_BRACE_WORDS = 64

PLAIN_WORD = re.compile(r"[ \t\r]*([^ \t\r\n;&|()<>'\"\\$`*?\[{#0-9][^ \t\r\n;&|()<>'\"\\$`*?\[{]*)"
                        r"(?=[ \t\r\n;&|()<>]|$)")
GLOB_RUN = re.compile(r"[*?\[{]+")
WORD_RUN = re.compile(r"[^ \t\r\n;&|()<>'\"\\$`*?\[{]+")
DQ_RUN = re.compile(r'[^"\\$`]+')
HEREDOC_RUN = re.compile(r'[^\\$`]+')
BACKQUOTE_RUN = re.compile(r'[^\\`]+')
PARAM_SPECIAL = re.compile(r"[\\'\"${}`]")
DQ_SPECIAL = re.compile(r'[\\"$`]')
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=")
REDIRECT = re.compile(r"(\d*)(<<<|<<-|<<|<>|<&|<\(|<|>>|>&|>\||>\(|>)")
AMP_REDIRECT = re.compile(r"&>>?")
UNESCAPE = re.compile(r"\\(.)", re.S)
UNESCAPED_GLOB = re.compile(r"(?<!\\)(?:\\\\)*[*?\[\x00]")
OPTION_CLUSTER = re.compile(r"-[a-zA-Z]+")
SIMPLE_NAME = re.compile(r"[A-Za-z0-9_+,@%^-][A-Za-z0-9_+,@%^.-]*")
BRACE_SPECIAL = re.compile(r"\\.|[{},]", re.S)
SEQUENCE = re.compile(r"-?\w+\.\.-?\w+(?:\.\.-?\d+)?")
ANSI_C = {'a': '\a', 'b': '\b', 'e': '\x1b', 'E': '\x1b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t',
          'v': '\v', '\\': '\\', "'": "'", '"': '"', '?': '?'}
# Stands for a part of a word that brace expansion could fill with anything, a leading dot included.
ANY_NAME = '\x00'


def deny(what):
    reason = REASON.replace('{what}', what)
    print(json.dumps({'hookSpecificOutput': {'hookEventName': 'PreToolUse',
                                             'permissionDecision': 'deny',
                                             'permissionDecisionReason': reason}}))
    sys.stdout.flush()
    sys.exit(0)


def normalize(command):
    for _ in range(8):
        if 'git' not in command:
            break
        changed = GIT_GLOBAL_OPTS.sub('git ', command)
        if changed == command:
            break
        command = changed
    return command


def touches_guard_file(text):
    """A guard file's name standing as a word or a path component, or a prefix of the credentials file."""
    for name in GUARD_FILES:
        at = text.find(name)
        while at >= 0:
            end = at + len(name)
            if ((at == 0 or GUARD_BEFORE.match(text, at - 1)) and
                    (end == len(text) or GUARD_AFTER.match(text, end))):
                return True
            at = text.find(name, at + 1)
    return '.git-cre' in text


def protected_path(text, pos=0):
    """Whether the text names a protected place (credentials, the program's store) from `pos` on."""
    m = PROTECTED_NAMES.search(text, pos)
    while m:
        dot = m.start()
        for lead in ('', '/', '~', '~/'):
            start = dot - len(lead)
            if start >= 0 and text.startswith(lead, start) and (start == 0 or PATH_BOUNDARY.match(text, start - 1)):
                return True
        m = PROTECTED_NAMES.search(text, dot + 1)
    return False


def reaches_protected_root(text):
    for root in PROTECTED_ROOTS:
        if root and root in text:
            return root
    return None


def as_text(value):
    if value is None:
        return ''
    return value if isinstance(value, str) else str(value)


# ---- Reading shell commands ------------------------------------------------------------------------

class Word(object):
    """One shell word: `value` with quotes and backslashes removed (expansions kept as written),
    `pat` the same as a glob pattern (quoted special characters escaped with a backslash), and what
    the word held: unquoted glob or brace characters, quoting, expansions. A process substitution
    keeps the commands it runs in `inner`."""
    __slots__ = ('value', 'pat', 'glob', 'quoted', 'expanded', 'lead', 'inner')

    def __init__(self, value, pat, glob, quoted, expanded, lead, inner=None):
        self.value = value
        self.pat = pat
        self.glob = glob
        self.quoted = quoted
        self.expanded = expanded
        self.lead = lead
        self.inner = inner


GLOB_CHARS = re.compile(r"[*?\[\]{},\\\x00]")
GLOB_ESCAPES = str.maketrans(dict((c, '\\' + c) for c in '*?[]{},\\\x00'))


def escape_glob(text):
    return text.translate(GLOB_ESCAPES) if GLOB_CHARS.search(text) else text


def unescape(text):
    return UNESCAPE.sub(lambda m: m.group(1), text) if '\\' in text else text


def plain_word(value):
    return Word(value, escape_glob(value), False, True, False, '')


class Cmd(object):
    """One simple command: its words, its redirections (operator, target word) and here-documents."""
    __slots__ = ('words', 'redirects', 'heredocs', 'source')

    def __init__(self, source=None):
        self.words = []
        self.redirects = []
        self.heredocs = []
        self.source = source  # the command whose output this one reads through a pipe


class Budget(object):
    """How much text the reader may still go through (bodies of sh -c and eval are read again), and
    whether a command was too deep or too long to read whole."""

    def __init__(self, limit):
        self.left = limit
        self.exceeded = False
        self.deadline = Deadline(TIME_LIMIT)

    def spend(self, amount):
        self.left -= amount
        if self.left < 0:
            self.exceeded = True


class Lexer(object):
    def __init__(self, text, depth, budget, out):
        self.s = text
        self.n = len(text)
        self.i = 0
        self.depth = depth
        self.budget = budget
        self.out = out
        self.pending = []
        self.quoted = False
        self.expanded = False
        budget.spend(len(text))
        if depth > MAX_DEPTH or budget.exceeded:
            budget.exceeded = True
            self.i = self.n

    def finish(self, cmd):
        if cmd.words or cmd.redirects:
            self.out.append(cmd)

    def parse(self, closer=False):
        s = self.s
        n = self.n
        cmd = Cmd()
        deadline = self.budget.deadline
        while self.i < n and not self.budget.exceeded:
            if deadline.passed():
                self.budget.exceeded = True
                break
            c = s[self.i]
            if c == '|' and not s.startswith('||', self.i):
                self.i += 2 if s.startswith('|&', self.i) else 1
                self.finish(cmd)
                cmd = Cmd(cmd if cmd.words else None)
                continue
            if c == ';' or c == '|' or (c == '&' and not s.startswith('&>', self.i)):
                self.i += 2 if s.startswith('||', self.i) else 1
                self.finish(cmd)
                cmd = Cmd()
                continue
            m = PLAIN_WORD.match(s, self.i)
            if m:
                # The common word, after its blanks: nothing quoted, expanded or globbed.
                t = m.group(1)
                cmd.words.append(Word(t, t, False, False, False, t))
                self.i = m.end()
                continue
            c = s[self.i]
            if c in ' \t\r':
                self.i += 1
            elif c == '\n':
                self.i += 1
                self.finish(cmd)
                cmd = Cmd()
                self.read_heredocs()
            elif c == '#':
                j = s.find('\n', self.i)
                self.i = n if j < 0 else j
            elif c == ')':
                self.i += 1
                self.finish(cmd)
                cmd = Cmd()
                if closer:
                    return
            elif c == '(':
                self.i += 1
                self.finish(cmd)
                cmd = Cmd()
            elif c == '&' and s.startswith('&>', self.i):
                m = AMP_REDIRECT.match(s, self.i)
                self.redirect(cmd, m.end(), m.group())
            elif c in ';&|':
                self.i += 1
                self.finish(cmd)
                cmd = Cmd()
            elif c in '<>' or c.isdigit():
                m = REDIRECT.match(s, self.i)
                if m:
                    self.redirect(cmd, m.end(), m.group(2))
                else:
                    cmd.words.append(self.word())
            else:
                cmd.words.append(self.word())
        self.finish(cmd)

    def nested(self):
        """Reads a command substitution up to its closing parenthesis."""
        if self.depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            self.i = self.n
            return
        quoted, expanded = self.quoted, self.expanded
        self.depth += 1
        self.parse(closer=True)
        self.depth -= 1
        self.quoted, self.expanded = quoted, expanded

    def redirect(self, cmd, end, op):
        s = self.s
        self.i = end
        if op in ('<(', '>('):
            start = len(self.out)
            self.nested()
            cmd.words.append(Word('<(\u2026)', '<(\u2026)', False, False, True, '', self.out[start:]))
            return
        while self.i < self.n and s[self.i] in ' \t':
            self.i += 1
        if self.i >= self.n or s[self.i] in '\r\n;&|()<>':
            return
        target = self.word()
        if op in ('<<', '<<-'):
            self.pending.append((target, op == '<<-', cmd))
        else:
            cmd.redirects.append((op, target))

    def read_heredocs(self):
        pending, self.pending = self.pending, []
        s = self.s
        for target, strip_tabs, cmd in pending:
            lines = []
            while self.i < self.n:
                j = s.find('\n', self.i)
                end = self.n if j < 0 else j
                line = s[self.i:end]
                self.i = end + 1 if j >= 0 else self.n
                if (line.lstrip('\t') if strip_tabs else line) == target.value:
                    break
                lines.append(line)
            body = '\n'.join(lines)
            cmd.heredocs.append((body, target.quoted))
            if not target.quoted:
                # An unquoted delimiter lets the body's $(...) and backquotes run.
                sub = Lexer(body, self.depth + 1, self.budget, self.out)
                if sub.i < sub.n:
                    sub.double_quoted([], [], HEREDOC_RUN, None)

    def word(self):
        s = self.s
        n = self.n
        i = self.i
        val = []
        pat = []
        lead = []
        lead_open = True
        glob = False
        self.quoted = False
        self.expanded = False
        while i < n:
            c = s[i]
            if c in ' \t\r\n;&|()<>':
                break
            m = WORD_RUN.match(s, i)
            if m:
                t = m.group()
                val.append(t)
                pat.append(t)
                if lead_open:
                    lead.append(t)
                i = m.end()
                continue
            lead_open = False
            if c == '\\':
                if i + 1 < n and s[i + 1] == '\n':
                    i += 2
                    continue
                t = s[i + 1] if i + 1 < n else '\\'
                i += 2
                self.quoted = True
                val.append(t)
                pat.append(escape_glob(t))
            elif c == "'":
                j = s.find("'", i + 1)
                j = n if j < 0 else j
                t = s[i + 1:j]
                i = j + 1
                self.quoted = True
                val.append(t)
                pat.append(escape_glob(t))
            elif c == '"':
                self.i = i + 1
                self.double_quoted(val, pat, DQ_RUN, '"')
                i = self.i
                self.quoted = True
            elif c == '$':
                i = self.dollar(i, val, pat, False)
            elif c == '`':
                i = self.backquote(i, val, pat)
            else:
                m = GLOB_RUN.match(s, i)
                t = m.group() if m else c
                val.append(t)
                pat.append(t)
                glob = True
                i += len(t)
        self.i = min(i, n)
        return Word(''.join(val), ''.join(pat), glob, self.quoted, self.expanded, ''.join(lead))

    def double_quoted(self, val, pat, run, closer):
        """Reads the inside of double quotes (or a here-document body, with no closer) from self.i."""
        s = self.s
        n = self.n
        i = self.i
        while i < n:
            c = s[i]
            if c == closer:
                i += 1
                break
            m = run.match(s, i)
            if m:
                t = m.group()
                val.append(t)
                pat.append(escape_glob(t))
                i = m.end()
            elif c == '\\':
                if i + 1 < n and s[i + 1] in '$`"\\\n':
                    if s[i + 1] != '\n':
                        val.append(s[i + 1])
                        pat.append(escape_glob(s[i + 1]))
                    i += 2
                else:
                    val.append('\\')
                    pat.append('\\\\')
                    i += 1
            elif c == '$':
                i = self.dollar(i, val, pat, True)
            elif c == '`':
                i = self.backquote(i, val, pat)
            else:
                val.append(c)
                pat.append(escape_glob(c))
                i += 1
        self.i = min(i, n)

    def dollar(self, i, val, pat, in_quotes):
        s = self.s
        n = self.n
        nxt = s[i + 1] if i + 1 < n else ''
        if nxt == '(':
            self.i = i + 2
            self.nested()
            self.expanded = True
            # Two substitutions whose output the guard knows: the directory, and the top of the checkout.
            known = PLACE_SUBSTITUTIONS.get(' '.join(s[i + 2:self.i - 1].split()))
            val.append(known or '$(\u2026)')
            pat.append(known or '$(\u2026)')
            return self.i
        if nxt == '{':
            j = self.parameter_end(i + 2)
            t = s[i:j]
            self.expanded = True
            val.append(t)
            pat.append(escape_glob(t))
            return j
        if nxt == "'" and not in_quotes:
            j, t = ansi_c_string(s, i + 2)
            self.quoted = True
            val.append(t)
            pat.append(escape_glob(t))
            return j
        if nxt == '"' and not in_quotes:
            self.i = i + 2
            self.double_quoted(val, pat, DQ_RUN, '"')
            self.quoted = True
            return self.i
        m = NAME.match(s, i + 1)
        if m:
            end = m.end()
        elif nxt and nxt in '0123456789@*#?$!-':
            end = i + 2
        else:
            val.append('$')
            pat.append('$')
            return i + 1
        self.expanded = True
        val.append(s[i:end])
        pat.append(escape_glob(s[i:end]))
        return end

    def parameter_end(self, j):
        """The index after the brace that closes ${ ... }, reading the command substitutions inside."""
        s = self.s
        n = self.n
        inside = ['{']
        while j < n and inside:
            m = (PARAM_SPECIAL if inside[-1] == '{' else DQ_SPECIAL).search(s, j)
            if not m:
                return n
            j = m.start()
            c = s[j]
            if c == '\\':
                j += 2
            elif c == "'":
                k = s.find("'", j + 1)
                j = n if k < 0 else k + 1
            elif c == '"':
                if inside[-1] == '"':
                    inside.pop()
                else:
                    inside.append('"')
                j += 1
            elif c == '`':
                j = self.backquote(j, [], [])
            elif c == '$':
                if s.startswith('$(', j):
                    self.i = j + 2
                    self.nested()
                    j = self.i
                elif s.startswith('${', j):
                    inside.append('{')
                    j += 2
                else:
                    j += 1
            elif c == '{':
                inside.append('{')
                j += 1
            else:
                inside.pop()
                j += 1
        return min(j, n)

    def backquote(self, i, val, pat):
        s = self.s
        n = self.n
        j = i + 1
        inner = []
        while j < n:
            m = BACKQUOTE_RUN.match(s, j)
            if m:
                inner.append(m.group())
                j = m.end()
                continue
            if s[j] == '`':
                break
            if j + 1 < n and s[j + 1] in '`$\\':
                inner.append(s[j + 1])
            else:
                inner.append(s[j:j + 2])
            j += 2
        Lexer(''.join(inner), self.depth + 1, self.budget, self.out).parse()
        self.expanded = True
        val.append('`\u2026`')
        pat.append('`\u2026`')
        return min(j + 1, n)


def ansi_c_string(s, j):
    """Decodes $'...' from index j; returns the index after the closing quote and the text."""
    n = len(s)
    out = []
    while j < n:
        c = s[j]
        if c == "'":
            return j + 1, ''.join(out)
        if c != '\\' or j + 1 >= n:
            out.append(c)
            j += 1
            continue
        e = s[j + 1]
        j += 2
        if e in ANSI_C:
            out.append(ANSI_C[e])
        elif e in 'xuU':
            size = {'x': 2, 'u': 4, 'U': 8}[e]
            m = re.match(r"[0-9a-fA-F]{1,%d}" % size, s[j:j + size])
            if m:
                try:
                    out.append(chr(int(m.group(), 16)))
                except (ValueError, OverflowError):
                    pass
                j += m.end()
            else:
                out.append('\\' + e)
        elif e in '01234567':
            m = re.match(r"[0-7]{1,3}", s[j - 1:j + 2])
            out.append(chr(int(m.group(), 8) & 0xff))
            j += m.end() - 1
        elif e == 'c' and j < n:
            out.append(chr(ord(s[j]) & 0x1f))
            j += 1
        else:
            out.append('\\' + e)
    return n, ''.join(out)


def read_commands(text, depth, budget):
    out = []
    Lexer(text, depth, budget, out).parse()
    return out


# ---- Paths -----------------------------------------------------------------------------------------

def clean(path):
    path = os.path.normpath(path)
    return '/' + path.lstrip('/') if path.startswith('//') else path


_resolved = {}


def resolve(path, hops=0):
    """The absolute, clean path with every symbolic link among its existing components followed."""
    if hops > 40 or path == '/':
        return path
    hit = _resolved.get(path)
    if hit is not None:
        return hit
    if len(path) > MAX_PATH:
        # No system call takes a longer path: only its beginning can lead through a link.
        cut = path.rfind('/', 0, MAX_PATH)
        return resolve(path[:cut], hops) + path[cut:] if cut > 0 else path
    # Start below the deepest ancestor already resolved.
    cut = len(path)
    cur = ''
    while True:
        cut = path.rfind('/', 0, cut)
        if cut <= 0:
            cut = 0
            break
        known = _resolved.get(path[:cut])
        if known is not None:
            cur = known
            break
    names = path[cut + 1:].split('/')
    prefix = path[:cut]
    for k, part in enumerate(names):
        if not part:
            continue
        prefix = prefix + '/' + part
        nxt = (cur if cur != '/' else '') + '/' + part
        try:
            mode = os.lstat(nxt).st_mode
        except (OSError, ValueError):
            # Nothing exists below a missing component. The path and its parent are kept, so paths that
            # go ever deeper (after cd into one directory after another) start from there.
            _resolved[prefix] = nxt
            rest = '/'.join(names[k + 1:])
            if not rest:
                return nxt
            full = clean(nxt + '/' + rest)
            _resolved[path] = full
            _resolved[path[:path.rfind('/')]] = full[:full.rfind('/')]
            return full
        hit = nxt
        if stat.S_ISLNK(mode):
            try:
                target = os.readlink(nxt)
                hit = resolve(clean(target if target.startswith('/') else (cur or '/') + '/' + target), hops + 1)
            except (OSError, ValueError):
                hit = nxt
        _resolved[prefix] = hit
        cur = hit
    return cur or '/'


def through_links(path):
    """The path through the links the command itself makes, when it leads through one."""
    for _ in range(8):
        for link, target in VIRTUAL_LINKS.items():
            if path == link or path.startswith(link + '/'):
                path = clean(target + path[len(link):])
                break
        else:
            break
    return path


def forms(path):
    """The clean absolute path and, when links change it, where it leads."""
    real = resolve(path)
    found = (path,) if real == path else (path, real)
    if VIRTUAL_LINKS:
        via = through_links(path)
        if via != path:
            found += (via, resolve(via))
    return found


def git_top(cwd):
    """The top of the checkout a directory lies in, or None."""
    d = cwd
    while d and d != '/':
        if os.path.exists(d + '/.git'):
            return d
        d = os.path.dirname(d)
    return None


def head_branch(cwd):
    """The branch the clone's HEAD names when the command starts ('' when detached or unknown)."""
    d = cwd
    while d and d != '/':
        try:
            with open(d + '/.git/HEAD', 'r', errors='replace') as f:
                line = f.read(4096).strip()
            return line[len('ref: refs/heads/'):] if line.startswith('ref: refs/heads/') else ''
        except OSError:
            d = os.path.dirname(d)
    return ''


def under(path, base):
    return path == base or path.startswith(base + '/') or base == '/'


def expand_home(text, home):
    if text == '~' or text.startswith('~/'):
        return home + text[1:]
    if text.startswith('~'):
        slash = text.find('/')
        head = text if slash < 0 else text[:slash]
        try:
            expanded = os.path.expanduser(head)
        except (ValueError, KeyError, OSError):
            expanded = head
        if expanded != head:
            return expanded + ('' if slash < 0 else text[slash:])
    for var in ('$HOME', '${HOME}'):
        if text == var or text.startswith(var + '/'):
            return home + text[len(var):]
    return text


def absolute(text, cwd, home):
    text = expand_home(text, home)
    return clean(text if text.startswith('/') else cwd + '/' + text)


# Glob patterns, one path component at a time: '*' and '?' never match a leading dot (as the shell
# has them), ANY_NAME (left by a brace list) matches anything.
STAR = object()
ANY_CHAR = object()
_tokens = {}


def glob_tokens(p):
    hit = _tokens.get(p)
    if hit is not None:
        return hit
    toks = []
    i = 0
    n = len(p)
    no_close = False
    while i < n:
        c = p[i]
        if c == '\\' and i + 1 < n:
            toks.append(p[i + 1])
            i += 2
        elif c == '*' or c == ANY_NAME:
            tok = STAR if c == '*' else ANY_NAME
            if toks and toks[-1] in (STAR, ANY_NAME):
                toks[-1] = ANY_NAME if ANY_NAME in (tok, toks[-1]) else STAR
            else:
                toks.append(tok)
            i += 1
        elif c == '?':
            toks.append(ANY_CHAR)
            i += 1
        elif c == '[' and not no_close:
            start = i + 1
            if start < n and p[start] in '!^':
                start += 1
            close = p.find(']', start + 1)
            if close < 0:
                no_close = True
                toks.append('[')
                i += 1
                continue
            negate = start > i + 1
            body = p[start:close]
            chars = set()
            k = 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == '-':
                    lo, hi = ord(body[k]), ord(body[k + 2])
                    if hi - lo < 256:
                        chars.update(chr(x) for x in range(lo, hi + 1))
                    else:
                        chars.add(None)
                    k += 3
                else:
                    chars.add(body[k])
                    k += 1
            toks.append((negate, frozenset(chars)))
            i = close + 1
        else:
            toks.append(c)
            i += 1
    fixed = sum(1 for t in toks if t is not STAR and t != ANY_NAME)
    hit = (toks, fixed, len(toks) != fixed, sum(1 for t in toks if isinstance(t, str) and t != ANY_NAME))
    _tokens[p] = hit
    return hit


def token_matches(tok, ch):
    if tok is ANY_CHAR:
        return True
    if isinstance(tok, tuple):
        negate, chars = tok
        return (ch in chars or None in chars) != negate
    return tok == ch


def glob_match(p, name):
    toks, fixed, wild, _ = glob_tokens(p)
    if fixed > len(name) or (not wild and fixed != len(name)):
        return False
    if name.startswith('.') and toks and toks[0] != '.' and toks[0] != ANY_NAME:
        return False
    ti = ni = 0
    star_t = -1
    star_n = 0
    while ni < len(name):
        if ti < len(toks) and (toks[ti] is STAR or toks[ti] == ANY_NAME):
            star_t = ti
            star_n = ni
            ti += 1
        elif ti < len(toks) and token_matches(toks[ti], name[ni]):
            ti += 1
            ni += 1
        elif star_t >= 0:
            star_n += 1
            ni = star_n
            ti = star_t + 1
        else:
            return False
    while ti < len(toks) and (toks[ti] is STAR or toks[ti] == ANY_NAME):
        ti += 1
    return ti == len(toks)


def is_glob(p):
    return UNESCAPED_GLOB.search(p) is not None


def aimed_at(p, name):
    """A glob that spells most of a name and matches it is aimed at that name wherever it stands."""
    _, _, _, literal = glob_tokens(p)
    return literal * 2 >= len(name) and glob_match(p, name)


def components_match(pattern, target):
    """Whether a path pattern (components) reaches a target path (components, None for any name):
    the pattern names the target or something under it. '**' stands for any number of components."""
    def skip_any(states):
        out = set()
        for i in states:
            out.add(i)
            while i < len(pattern) and pattern[i] == '**':
                i += 1
                out.add(i)
        return out

    states = skip_any({0})
    for name in target:
        following = set()
        for i in states:
            if i >= len(pattern):
                continue
            if pattern[i] == '**':
                if name is None or not name.startswith('.'):
                    following.add(i)
                    following.add(i + 1)
            elif name is None or glob_match(pattern[i], name):
                following.add(i + 1)
        if not following:
            return False
        states = skip_any(following)
    return True


class TooMany(Exception):
    pass


_braces = {}


def brace_alternatives(p):
    """The words brace expansion makes of a pattern; past a handful, each list stands as a wildcard."""
    if '{' not in p:
        return [p]
    hit = _braces.get(p)
    if hit is None:
        hit = _braces[p] = expand_braces(p)
    return hit


def expand_braces(p):
    n = len(p)
    close = {}
    commas = {}
    stack = []
    for m in BRACE_SPECIAL.finditer(p):
        c = m.group()
        if c == '{':
            stack.append(m.start())
            commas[m.start()] = []
        elif c == ',' and stack:
            commas[stack[-1]].append(m.start())
        elif c == '}' and stack:
            close[stack.pop()] = m.start()
    groups = sorted(o for o in close if commas[o] or SEQUENCE.fullmatch(p, o + 1, close[o]))
    if not groups:
        return [p]

    def first_group(a, b):
        k = bisect.bisect_left(groups, a)
        return groups[k] if k < len(groups) and groups[k] < b else None

    def flatten():
        out = []
        i = 0
        o = first_group(0, n)
        while o is not None:
            out.append(p[i:o])
            leading_dot = p.startswith('.', o + 1) or any(p.startswith('.', c + 1) for c in commas[o])
            out.append(ANY_NAME if leading_dot else '*')
            i = close[o] + 1
            o = first_group(i, n)
        out.append(p[i:])
        return ''.join(out)

    def expand(a, b, depth):
        if depth > MAX_DEPTH:
            raise TooMany()
        results = ['']
        i = a
        o = first_group(a, b)
        while o is not None:
            prefix = p[i:o]
            if not commas[o]:
                alts = ['*']
            else:
                bounds = [o] + commas[o] + [close[o]]
                alts = []
                for k in range(len(bounds) - 1):
                    alts.extend(expand(bounds[k] + 1, bounds[k + 1], depth + 1))
            results = [r + prefix + alt for r in results for alt in alts]
            if len(results) > MAX_BRACE_WORDS:
                raise TooMany()
            i = close[o] + 1
            o = first_group(i, b)
        tail = p[i:b]
        return [r + tail for r in results]

    if n > MAX_PATH:
        return [flatten()]
    try:
        return expand(0, n, 0)
    except TooMany:
        return [flatten()]


class Places(object):
    """Where the run is and what lies around it, each place in its written and its resolved form."""

    def __init__(self, cwd):
        self.home = os.path.expanduser('~')
        script_dir = os.path.dirname(os.path.abspath(__file__))
        self.run_dirs = self.both(script_dir)
        velto_homes = [os.path.dirname(os.path.dirname(r)) for r in self.run_dirs
                       if os.path.basename(os.path.dirname(r)) == 'runs']
        self.cwd = clean(cwd)
        inside = [r for r in self.run_dirs if self.cwd.startswith(r + '/')]
        self.clones = []
        if not inside:
            self.clones = list(self.both(self.cwd))
        homes = self.both(self.home)
        self.stores = []
        for h in homes:
            self.stores += [h + '/.velto', h + '/.ornel']
        for v in velto_homes:
            self.stores += self.both(v)
        self.private = set()
        for h in homes:
            self.private.update(h + '/' + rel for rel in HOME_PRIVATE)
        for base in self.stores:
            self.private.update(base + '/' + rel for rel in STORE)
        self.write_protected = set(h + '/' + rel for h in homes for rel in HOME_WRITE_PROTECTED)
        self.write_protected.update(base + '/operator.toml' for base in self.stores)
        self.home_guard = set(h + '/' + rel for h in homes for rel in HOME_GUARD)
        self.roots = []
        for root in PROTECTED_ROOTS:
            if root:
                expanded = expand_home(root, self.home)
                if expanded.startswith('/'):
                    self.roots.append((root, self.both(clean(expanded))))
        self._targets = None
        self.keys()

    @staticmethod
    def both(path):
        path = clean(os.path.abspath(path))
        return forms(path)

    def keys(self):
        """The places as the file system compares names: without letter case, in one normal form."""
        self.k_run_dirs = [fold(r) for r in self.run_dirs]
        self.k_clones = [fold(c) for c in self.clones]
        self.k_home_guard = set(fold(g) for g in self.home_guard)
        self.k_private = set(fold(p) for p in self.private)
        self.k_write_protected = set(fold(p) for p in self.write_protected)
        self.k_stores = set(fold(p) for p in self.stores)
        self.k_roots = [(written, [fold(rf) for rf in root_forms]) for written, root_forms in self.roots]

    def classify(self, path, writing):
        """(guard, outside, root) for one clean absolute path, judged in every form it has."""
        guard = outside = False
        root = None
        for real in forms(path):
            f = fold(real)
            rest = None
            for r in self.k_run_dirs:
                if f.startswith(r + '/'):
                    rest = f[len(r) + 1:].split('/', 3)
                    run_dir = r
                    break
            if rest is not None:
                # The clone's assistant settings, any of its .claude folder written, its git hooks, its
                # configuration written.
                if len(rest) >= 2 and ((rest[1] == '.claude' and (writing or (
                        len(rest) >= 3 and rest[2].startswith('settings')))) or (
                        rest[1] == '.git' and len(rest) >= 3 and (
                        rest[2] == 'hooks' or (rest[2] == 'config' and writing)))):
                    guard = True
                elif len(rest) == 1:
                    if rest[0] == GUARD_FILES[2]:
                        guard = True
                    elif (rest[0] in RUN_FILES or ENV_FILE.fullmatch(rest[0]) or
                          (os.path.lexists(real) and not os.path.isdir(real))):
                        outside = True
                # The run directory lies outside every protected place: only the part below it can
                # name one.
                if protected_path(f, len(run_dir)):
                    outside = True
                continue
            for clone in self.k_clones:
                if ((under(f, clone + '/.claude') and (writing or f.startswith(clone + '/.claude/settings'))) or
                        under(f, clone + '/.git/hooks') or (writing and f == clone + '/.git/config')):
                    guard = True
            if f in self.k_home_guard:
                guard = True
            a = f
            while a and not outside:
                if a in self.k_private or (writing and a in self.k_write_protected):
                    outside = True
                a = a[:a.rfind('/')]
            parent, _, name = f.rpartition('/')
            if ENV_FILE.fullmatch(name) and not any(under(f, clone) for clone in self.k_clones):
                outside = True
            if parent in self.k_stores and re.match(r"repos\b", name):
                outside = True
            if f.startswith('/proc/') and re.search(r"/environ(/|$)", f):
                outside = True
            if protected_path(f):
                outside = True
            if root is None:
                for written, root_forms in self.k_roots:
                    if any(under(f, rf) for rf in root_forms):
                        root = written
                        break
        return guard, outside, root

    def targets(self):
        if self._targets is None:
            t = []

            def comps(path):
                return fold(path).split('/')[1:]

            for r in self.run_dirs:
                t.append(('write-guard', comps(r) + [None, '.claude']))
                t.append(('guard', comps(r) + [None, '.claude', 'settings.json']))
                t.append(('guard', comps(r) + [None, '.claude', 'settings.local.json']))
                t.append(('guard', comps(r) + [None, '.git', 'hooks']))
                t.append(('write-guard', comps(r) + [None, '.git', 'config']))
                t.append(('guard', comps(r) + [GUARD_FILES[2]]))
                names = set(RUN_FILES)
                try:
                    for entry in os.listdir(r):
                        if not os.path.isdir(r + '/' + entry):
                            names.add(entry)
                except OSError:
                    pass
                t.extend(('outside', comps(r) + [fold(name)]) for name in names)
            for clone in self.clones:
                t.append(('write-guard', comps(clone) + ['.claude']))
                t.append(('guard', comps(clone) + ['.claude', 'settings.json']))
                t.append(('guard', comps(clone) + ['.claude', 'settings.local.json']))
                t.append(('guard', comps(clone) + ['.git', 'hooks']))
                t.append(('write-guard', comps(clone) + ['.git', 'config']))
            t.extend(('guard', comps(p)) for p in self.home_guard)
            t.extend(('outside', comps(p)) for p in self.private)
            t.extend(('outside', comps(base) + ['repos.toml']) for base in self.stores)
            t.extend(('write', comps(p)) for p in self.write_protected)
            t.append(('outside', ['proc', None, 'environ']))
            t.append(('outside', ['proc', None, 'task', None, 'environ']))
            for written, root_forms in self.roots:
                t.extend((('root', written), comps(rf)) for rf in root_forms)
            self._targets = t
        return self._targets

    def in_run(self, path):
        return any(under(f, r) for f in forms(path) for r in self.run_dirs)

    def holds_guard(self, path):
        """Whether a clean absolute path is, or holds, one of the guard's files or the run's record."""
        real = path
        path = fold(path)
        for r in self.k_run_dirs:
            if under(r, path):
                return True
            if path.startswith(r + '/'):
                slash = path.find('/', len(r) + 1)
                if slash < 0:
                    if os.path.isdir(real + '/.claude') or os.path.isdir(real + '/.git'):
                        return True  # a clone of the run
                elif path.find('/', slash + 1) < 0 and path[slash + 1:] in ('.claude', '.git'):
                    return True
        return any(under(c + '/.claude', path) or under(c + '/.git/hooks', path) for c in self.k_clones) or any(
            under(g, path) for g in self.k_home_guard)

    def pattern_forms(self, pattern):
        """A clean absolute glob pattern and, when links change the folder its fixed part names, the
        pattern from where that folder leads."""
        parts = pattern.split('/')
        k = 1
        while k < len(parts) and not is_glob(parts[k]):
            k += 1
        fixed = unescape('/'.join(parts[:k])) or '/'
        real = resolve(fixed)
        if real == fixed:
            return (pattern,)
        return (pattern, escape_glob(real).rstrip('/') + '/' + '/'.join(parts[k:]))

    def pattern_above(self, pattern, kinds):
        """Whether a clean absolute glob pattern may name one of the targets of these kinds or a folder
        above one."""
        for form in self.pattern_forms(pattern):
            parts = [part for part in fold(form).split('/')[1:] if part]
            for kind, target in self.targets():
                if kind in kinds and len(parts) <= len(target) and components_match(parts, target[:len(parts)]):
                    return True
        return False

    def classify_pattern(self, pattern, writing):
        """(guard, outside, root) for a clean absolute glob pattern."""
        real_pattern = pattern
        pattern = fold(pattern)
        guard = outside = False
        root = None
        parts = []
        for part in pattern.split('/')[1:]:
            if part != '**' or not parts or parts[-1] != '**':
                parts.append(part)
        # The components before the first wildcard rule out most places at once.
        fixed = []
        for part in parts:
            if part == '**' or is_glob(part):
                break
            fixed.append(unescape(part))
        in_run = any(components_match(parts, r.split('/')[1:] + [None]) for r in self.k_run_dirs)
        for kind, target in self.targets():
            if kind in ('guard', 'write-guard') and guard or kind in ('outside', 'write') and outside:
                continue
            common = min(len(fixed), len(target))
            if any(t is not None and t != f for f, t in zip(fixed[:common], target[:common])):
                continue
            if isinstance(kind, tuple) and (root is not None or in_run):
                continue
            if kind in ('write', 'write-guard') and not writing:
                continue
            if components_match(parts, target):
                if kind in ('guard', 'write-guard'):
                    guard = True
                elif isinstance(kind, tuple):
                    root = kind[1]
                else:
                    outside = True
        if not outside and parts and self.env_file_outside(parts, fixed, real_pattern):
            outside = True
        return guard, outside, root

    def env_file_outside(self, parts, fixed, real_pattern):
        """Whether a pattern may name a .env file that lies outside every clone of the run (parts and fixed
        are its components, folded, and those before its first wildcard)."""
        last = parts[-1]
        if last == '**':
            return False
        if is_glob(last):
            if not any(glob_match(last, probe) for probe in ENV_PROBES):
                return False
        elif not ENV_FILE.fullmatch(unescape(last)):
            return False
        base = unescape('/'.join(real_pattern.split('/')[:len(fixed) + 1])) or '/'

        def in_a_clone(place):
            place = fold(place)
            if any(under(place, clone) for clone in self.k_clones):
                return True
            # Below a run directory, one level down at least: a clone of the run, or a sibling.
            return any(place.startswith(r + '/') or (place == r and len(parts) > len(fixed) + 1)
                       for r in self.k_run_dirs)

        return not all(in_a_clone(place) for place in forms(clean(base)))


def names_guard_file(text, globbed):
    """Whether a component of a path (or of a glob pattern) names one of the guard's files; a glob
    aimed at one counts."""
    for part in fold(text).split('/'):
        if not part:
            continue
        if not globbed:
            if part in GUARD_FILES:
                return True
        elif is_glob(part):
            if any(aimed_at(part, name) for name in GUARD_FILES):
                return True
        elif unescape(part) in GUARD_FILES:
            return True
    return False


class PathJudge(object):
    """Collects the guard, outside and root verdicts of every path a tool call names."""

    def __init__(self, places, deadline=None):
        self.places = places
        self.deadline = deadline or Deadline(TIME_LIMIT)
        self.guard = False
        self.outside = False
        self.root = None
        self.root_rank = len(PROTECTED_ROOTS)
        self.unfollowed = False
        self.too_long = False
        self.seen = set()
        self.clone_dirs = {}

    def note(self, verdict):
        guard, outside, root = verdict
        self.guard = self.guard or guard
        self.outside = self.outside or outside
        if root is not None:
            rank = PROTECTED_ROOTS.index(root) if root in PROTECTED_ROOTS else len(PROTECTED_ROOTS)
            if self.root is None or rank < self.root_rank:
                self.root = root
                self.root_rank = rank

    def literal(self, text, cwd, writing):
        if not text or '\x00' in text:
            return
        key = (text, cwd, writing)
        if key in self.seen:
            return
        self.seen.add(key)
        if names_guard_file(text, False):
            self.guard = True
        # Tidied first: only then does its length say whether any system call would take it.
        full = absolute(text, cwd, self.places.home)
        if len(full) > MAX_PATH:
            self.too_long = True
            return
        self.note(self.places.classify(full, writing))

    def pattern(self, pat, cwd, writing):
        key = ('pattern', pat, cwd, writing)
        if key in self.seen:
            return
        self.seen.add(key)
        if names_guard_file(pat, True):
            self.guard = True
        if pat.startswith('\\~'):
            pat = pat[1:]
        for form in self.places.pattern_forms(absolute(pat, cwd, self.places.home)):
            self.note(self.places.classify_pattern(form, writing))

    def inside_a_clone(self, cwd):
        hit = self.clone_dirs.get(cwd)
        if hit is None:
            hit = any(cwd.startswith(r + '/') and '/.' not in cwd[len(r):] for r in self.places.run_dirs)
            self.clone_dirs[cwd] = hit
        return hit

    def word(self, word, cwd, writing):
        value = word.value
        if value.startswith('-') and '=' not in value:
            return
        if self.deadline.passed():
            return
        if cwd is None:
            # Where the command runs is not known: only paths from the root or the home directory can
            # be judged; a relative one that may reach a guarded place cannot.
            if value.startswith('/') or value.startswith('~') or value.startswith('$HOME'):
                cwd = '/'
            else:
                folded = fold(value)
                if any(hint in folded for hint in UNFOLLOWED_HINTS) or value in ('.', '..'):
                    self.unfollowed = True
                return
        key = (value, word.pat, cwd, writing)
        if key in self.seen:
            return
        self.seen.add(key)
        # A plain name inside a clone stays there unless it is a link.
        if (not word.glob and SIMPLE_NAME.fullmatch(value) and value not in GUARD_FILES
                and self.inside_a_clone(cwd) and not os.path.islink(cwd + '/' + value)):
            return
        texts = [word.pat] if word.glob else [word.value]
        if word.glob:
            texts = brace_alternatives(word.pat)
        for text in texts:
            globbed = word.glob and is_glob(text)
            plain = text if not word.glob else (text if globbed else unescape(text))
            candidates = [] if plain.startswith('-') else [plain]
            eq = plain.find('=')
            if 0 <= eq < len(plain) - 1:
                candidates.append(plain[eq + 1:])
            for candidate in candidates:
                if globbed and is_glob(candidate):
                    self.pattern(candidate, cwd, writing)
                else:
                    self.literal(unescape(candidate) if globbed else candidate, cwd, writing)
        self.embedded(value, cwd, writing, False)

    def embedded(self, text, cwd, writing, anchored):
        """The credential files a longer word or a script's text names inside it, as in
        python3 -c "open('~/.netrc')": each path-like stretch that hints at one is judged as a path.
        With `anchored`, only stretches that begin at the root or the home directory count (the text's
        own directory is not known)."""
        if not any(hint in text for hint in SECRET_HINTS):
            return
        text = text.replace('${HOME}', '$HOME')
        for m in EMBEDDED_PATH.finditer(text):
            piece = m.group()
            if piece == text or not any(hint in piece for hint in SECRET_HINTS):
                continue
            if anchored and not (piece.startswith('/') or piece.startswith('~') or piece.startswith('$HOME')):
                continue
            self.literal(piece, cwd, writing)


# ---- Commands as the shell runs them ---------------------------------------------------------------

def fold(text):
    """A name as the file system compares it: without letter case, in one Unicode normal form."""
    if text.isascii():
        return text.lower()
    return unicodedata.normalize('NFC', text).lower()


def real_glob(pattern):
    """Whether a word's pattern holds a wildcard the shell fills with file names (a "[" without its
    "]" is a plain character)."""
    if not is_glob(pattern) or len(pattern) > MAX_PATH:
        return is_glob(pattern)
    toks, fixed, wild, _ = glob_tokens(pattern)
    return wild or any(not isinstance(t, str) or t == ANY_NAME for t in toks)


def unescape_pattern(pattern):
    """A pattern of ours (special characters escaped with a backslash) as Python's glob takes it."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == '\\' and i + 1 < len(pattern):
            nxt = pattern[i + 1]
            out.append('[' + nxt + ']' if nxt in '*?[' else nxt)
            i += 2
        else:
            out.append('*' if c == ANY_NAME else c)
            i += 1
    return ''.join(out)


# The output of $(pwd) and $(git rev-parse --show-toplevel), filled in where the directory is known.
PWD_MARK = '\x01pwd\x01'
TOP_MARK = '\x01top\x01'
PLACE_SUBSTITUTIONS = {'pwd': PWD_MARK, 'git rev-parse --show-toplevel': TOP_MARK}
VARIABLE = re.compile(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))")


def options(words, k, short_values, long_options):
    """A program's options from word k on, the way getopt reads them: returns the index of its first
    operand (past "--") and the options found, as (letter or full long name, value or None). A long
    option may be any unambiguous start of its name; long_options maps each name to True when it takes
    a value (in the following word when none follows "=")."""
    found = []
    n = len(words)
    while k < n:
        v = words[k].value
        if v == '--':
            return k + 1, found
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            full = [o for o in long_options if o == name] or [o for o in long_options if o.startswith(name)]
            name = full[0] if len(full) == 1 else name
            k += 1
            if long_options.get(name) and not eq:
                value = words[k].value if k < n else ''
                k += 1
            found.append((name, value if eq or long_options.get(name) else None))
            continue
        if v.startswith('-') and len(v) > 1:
            k += 1
            for i in range(1, len(v)):
                c = v[i]
                if c in short_values:
                    value = v[i + 1:]
                    if not value:
                        value = words[k].value if k < n else ''
                        k += 1
                    found.append((c, value))
                    break
                found.append((c, None))
            continue
        return k, found
    return k, found


# echo -e and printf read the short escapes of $'...' but for the quotes and the question mark.
ECHO_ESCAPES = {e: c for e, c in ANSI_C.items() if e not in '\'"?'}


def backslash_escapes(text, printf_format=False):
    """The text with the backslash escapes of echo -e (or of a printf format) read; a NUL marks where
    \\c ends the output."""
    if '\\' not in text:
        return text
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c != '\\' or i + 1 >= n:
            out.append(c)
            i += 1
            continue
        e = text[i + 1]
        i += 2
        if e in ECHO_ESCAPES:
            out.append(ECHO_ESCAPES[e])
        elif e == 'c':
            out.append('\x00')
            break
        elif e == 'x':
            m = re.match(r"[0-9a-fA-F]{1,2}", text[i:i + 2])
            if m:
                out.append(chr(int(m.group(), 16)))
                i += m.end()
            else:
                out.append('\\x')
        elif e in '01234567' and printf_format:
            m = re.match(r"[0-7]{1,3}", text[i - 1:i + 2])
            out.append(chr(int(m.group(), 8) & 0xff))
            i += m.end() - 1
        elif e == '0':
            m = re.match(r"[0-7]{0,3}", text[i:i + 3])
            out.append(chr(int(m.group() or '0', 8) & 0xff))
            i += m.end()
        else:
            out.append('\\' + e)
    return ''.join(out)


def echo_outputs(values):
    """What echo writes for these words: with its options read (-n, -e, -E), and, where a backslash
    may be read either way, both ways."""
    k = 0
    escapes = False
    while k < len(values) and re.fullmatch(r"-[neE]+", values[k]):
        escapes = 'e' in values[k] if 'e' in values[k] or 'E' in values[k] else escapes
        k += 1
    text = ' '.join(values[k:]) + '\n'
    read = backslash_escapes(text).partition('\x00')[0]
    return [text, read] if read != text else [text]


PRINTF_DIRECTIVE = re.compile(r"%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?([a-zA-Z]))")


def printf_output(values):
    """What printf writes for these words: the format read for its escapes and used again while
    arguments are left; %s, %b, %c, %q and the numbers take one argument each."""
    if values and values[0] == '--':
        values = values[1:]
    if not values:
        return ''
    fmt = backslash_escapes(values[0], True)
    args = values[1:]
    out = []
    used = 0
    size = 0
    for _ in range(len(args) + 1):
        size += len(fmt)
        if size > MAX_TEXT:
            return None  # more than the guard reads
        taken = [0]

        def directive(m):
            if m.group() == '%%':
                return '%'
            arg = args[used + taken[0]] if used + taken[0] < len(args) else ''
            taken[0] += 1
            if m.group(1) == 'b':
                return backslash_escapes(arg).partition('\x00')[0]
            if m.group(1) == 'c':
                return arg[:1]
            return arg

        out.append(PRINTF_DIRECTIVE.sub(directive, fmt))
        used += taken[0]
        if not taken[0] or used >= len(args):
            break
    text = ''.join(out).partition('\x00')[0]
    return text if len(text) <= MAX_TEXT else None


def invocation(names, prog, args, cwd, local):
    unit = Unit()
    unit.names = names
    unit.prog = prog
    unit.args = args
    unit.cwd = cwd
    unit.local = local
    unit.git_sub = None
    unit.git_configs = []
    unit.git_settings = []
    unit.git_dirs = []
    unit.git_cwd = cwd
    unit.exec_path = False
    unit.config = None
    unit.head = ''
    unit.text = prog
    return unit


class Deadline(object):
    """The time the guard gives itself to judge one call, well inside the hook's limit: what it cannot
    judge by then is denied as too long."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds
        self.count = 0
        self.over = False

    def passed(self):
        self.count += 1
        if not self.over and self.count % 16 == 0 and time.monotonic() > self.end:
            self.over = True
        return self.over


class Unit(object):
    """One command as it runs: the names at command positions (wrappers, then the program), whether the
    program is named by a path into the run, the program's words, and its text (program name, then its
    words). For git: its subcommand, the settings given to it, the folders it is pointed at, and whether
    it is given another place to take its programs from (--exec-path=)."""
    __slots__ = ('names', 'args', 'prog', 'git_sub', 'git_configs', 'git_settings', 'git_dirs', 'cwd',
                 'git_cwd', 'config', 'head', 'text', 'exec_path', 'local')


def basename(value):
    if '/' not in value:
        return value
    stripped = value.rstrip('/')
    return stripped[stripped.rfind('/') + 1:] if stripped else value


def is_assignment(word):
    return '=' in word.lead and ASSIGNMENT.match(word.lead) is not None


def tags_created(args):
    """The tag a git tag command creates (its first operand), unless it lists, deletes or verifies."""
    j = 0
    while j < len(args):
        v = args[j].value
        if v == '--':
            return set(w.value for w in args[j + 1:j + 2])
        if v in TAG_LISTING or (OPTION_CLUSTER.fullmatch(v) and any(c in v for c in 'ldvn')):
            return set()
        if v in TAG_OPTS_WITH_VALUE or (OPTION_CLUSTER.fullmatch(v) and v[-1] in 'mFu'):
            j += 2
            continue
        if v.startswith('-') and len(v) > 1:
            j += 1
            continue
        return {v}
    return set()


def edits_in_place(prog, args):
    """Whether sed, perl, ruby or awk is told to rewrite its files in place, in any spelling of the
    switch: alone, in a cluster (-Ei, -pi), with a suffix (-i.bak), long (--in-place), or gawk's
    -i inplace."""
    if prog in AWKS:
        j = 0
        while j < len(args):
            v = args[j].value
            source = None
            if v.startswith('--') and len(v) > 2:
                name, eq, value = v[2:].partition('=')
                if 'include'.startswith(name):
                    if eq:
                        source = value
                    elif j + 1 < len(args):
                        source = args[j + 1].value
                        j += 1
            elif v == '-i' and j + 1 < len(args):
                source = args[j + 1].value
                j += 1
            elif v.startswith('-i'):
                source = v[2:]
            if source is not None and basename(source).partition('.')[0] == 'inplace':
                return True
            j += 1
        return False
    flags, stops = IN_PLACE_SWITCHES[prog]
    sed = prog in ('sed', 'gsed')
    j = 0
    while j < len(args):
        v = args[j].value
        j += 1
        if v == '--':
            break
        if v.startswith('--'):
            if sed and len(v) > 2 and 'in-place'.startswith(v[2:].partition('=')[0]):
                return True
            continue
        if not v.startswith('-') or v == '-':
            if sed:
                continue  # sed takes its options after its script and files too
            break
        cluster = v[1:]
        for k, c in enumerate(cluster):
            if c in flags:
                return True
            if c in stops:
                if k == len(cluster) - 1:
                    j += 1  # its argument is the next word
                break
    return False


def writes_nothing(prog, args, cmd):
    """Whether a command writes nothing (or a bare line break): its output sent to a file empties it."""
    if prog in SILENT:
        return True
    values = [w.value for w in args]
    if any(w.expanded for w in args):
        return False
    if prog == 'echo':
        return all(not text.strip() for text in echo_outputs(values))
    if prog == 'printf':
        text = printf_output(values)
        return text is not None and not text.strip()
    if prog == 'cat':
        files = [v for v in values if not (v.startswith('-') and len(v) > 1)]
        if files:
            return all(v == '/dev/null' for v in files)
        return any(op == '<' and target.value == '/dev/null' for op, target in cmd.redirects)
    return False


def clone_configs(args):
    """The key=value settings git clone writes into the new repository (-c, --config)."""
    out = []
    j = 0
    while j < len(args):
        v = args[j].value
        if v == '--':
            break
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            if len(name) >= 3 and 'config'.startswith(name):
                if not eq:
                    j += 1
                    value = args[j].value if j < len(args) else ''
                out.append(value)
        elif v.startswith('-') and len(v) > 1:
            for i, c in enumerate(v[1:], 2):
                if c in CLONE_OPTS_WITH_VALUE:
                    value = v[i:]
                    if not value:
                        j += 1
                        value = args[j].value if j < len(args) else ''
                    if c == 'c':
                        out.append(value)
                    break
        j += 1
    return out


def names_program(sub, args):
    """Whether a git command that talks to another repository is told which program to start for it
    (--receive-pack, --upload-pack, --exec in any spelling git takes, clone's -u), or where to take the
    new repository's hooks from (--template)."""
    for w in args:
        v = w.value
        if v == '--':
            break
        if v.startswith('--') and len(v) > 2:
            name = v[2:].partition('=')[0]
            if sub in TRANSPORTS and any(option.startswith(name) for option in PROGRAM_OPTIONS):
                return True
            if sub in ('clone', 'init') and len(name) >= 2 and 'template'.startswith(name):
                return True
        elif sub == 'clone' and v.startswith('-') and len(v) > 1:
            for c in v[1:]:
                if c == 'u':
                    return True
                if c in CLONE_OPTS_WITH_VALUE:
                    break
    return False


# Names of files and folders whose loss switches the guard off or loses the run's record; names of task
# files and their folder. A find that removes what its -name tests choose is judged by these.
GUARD_NAMES = tuple(GUARD_FILES) + ('run.json', 'settings.json', 'commit-msg', 'hooks', 'config', '.claude', '.git')
TASK_NAMES = ('tasks', '0001-task.md')


def find_parts(args):
    """find's starting points, whether it removes what it finds (-delete, or -exec of a remover),
    whether it reads what it finds whole (-exec of a reader), and the name patterns that choose what it
    finds (None when something other than -name tests chooses it: then it may be anything)."""
    starts = []
    j = 0
    while j < len(args) and args[j].value in ('-H', '-L', '-P', '-D', '-O'):
        j += 2 if args[j].value == '-D' else 1
    while j < len(args) and not (args[j].value.startswith('-') or args[j].value in ('(', ')', '!', ',')):
        starts.append(args[j])
        j += 1
    removes = reads = False
    names = []
    while j < len(args):
        v = args[j].value
        if v == '-delete':
            removes = True
        elif v in ('-exec', '-execdir', '-ok', '-okdir') and j + 1 < len(args):
            prog = basename(args[j + 1].value)
            removes = removes or prog in REMOVERS
            reads = True  # whatever it runs gets the files it finds
            while j < len(args) and args[j].value not in (';', '+'):
                j += 1
        elif v in ('-name', '-iname') and j + 1 < len(args):
            if names is not None:
                names.append((args[j + 1].value, v == '-iname'))  # find globs the value itself
            j += 1
        elif v in ('-o', '-or', '!', '-not', '-path', '-ipath', '-wholename', '-iwholename', '-regex', '-iregex'):
            names = None
        j += 1
    return starts, removes, reads, names or None


def find_chooses(names, candidates):
    """Whether find's -name tests may choose one of the candidate names (a leading dot included)."""
    if names is None:
        return True
    for pattern, fold in names:
        for name in candidates:
            if fold:
                pattern, name = pattern.lower(), name.lower()
            # find's wildcards match a leading dot, the shell's do not.
            if glob_match(pattern, name) or (name.startswith('.') and glob_match(pattern, '\x01' + name[1:])):
                return True
    return False


class Reader(object):
    """Walks the commands of a shell text in order, following cd, the bodies of sh -c, bash -c, eval
    and env -S, text fed to a shell, and find -exec; collects the commands that run, every word that may
    be a path, every assignment, and what the commands remove or read whole."""

    def __init__(self, places, budget):
        self.places = places
        self.budget = budget
        self.units = []
        self.paths = []
        self.words = []
        self.assignments = []
        self.seen = {}
        self.start = places.cwd
        self.tags_made = set()
        self.task_rewrite = False
        self.task_removal = False
        self.task_folders = {}
        self.spelled_paths = {}
        self.guard_removal = False
        self.private_read = False
        self.env = {}
        self.changes = 0
        self.oldpwd = None
        self.dirstack = []
        self.head = head_branch(places.cwd)
        self.unresolved = None
        self.unfollowed = False
        self.unreadable_input = False
        self.deadline = budget.deadline

    def walk(self, cmds, cwd, depth):
        for cmd in cmds:
            if cmd.redirects or cmd.heredocs or len(cmd.words) > 64:
                cwd = self.visit(cmd.words, cmd, cwd, depth)
                continue
            # A command seen before in the same directory, reading from the same command, adds nothing new.
            source = None if cmd.source is None else tuple(w.value for w in cmd.source.words)
            key = (cwd, depth, source, self.changes, self.head, self.oldpwd, len(self.dirstack),
                   tuple((w.value, w.pat, w.glob, w.quoted, w.expanded, w.lead) for w in cmd.words))
            known = self.seen.get(key)
            if known is None:
                known = self.seen[key] = self.visit(cmd.words, cmd, cwd, depth)
            cwd = known
        return cwd

    def body(self, text, cwd, depth):
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return
        self.walk(read_commands(text, depth + 1, self.budget), cwd, depth + 1)

    def visit(self, words, cmd, cwd, depth):
        if self.deadline.passed():
            self.budget.exceeded = True
            return cwd
        words = self.resolve_words(words, cwd)
        k = 0
        count = len(words)
        names = []
        assigns = []
        while k < count:
            w = words[k]
            keyword = not w.quoted and w.value
            if keyword == 'function':
                k += 2  # the keyword and the function's name; its body follows
            elif keyword == 'coproc':
                k += 1
                if k + 1 < count and words[k + 1].value == '{' and not words[k + 1].quoted:
                    k += 1  # the coprocess's name, before a compound command
            elif keyword in OPENERS:
                k += 1
            elif is_assignment(w):
                assigns.append(w)
                k += 1
            else:
                break
        body = None
        runs = True
        prog = fold(basename(words[k].value)) if k < count else ''
        while prog in WRAPPERS and runs:
            names.append(prog)
            k, found = options(words, k + 1, *WRAPPERS[prog])
            for opt, value in found:
                if prog == 'env' and opt in ('C', 'chdir'):
                    cwd = self.directory(plain_word(value), cwd)
                elif prog == 'env' and opt in ('S', 'split-string'):
                    body = ' '.join([value] + [w.value for w in words[k:]])
                    k = len(words)
                elif prog == 'command' and opt in ('v', 'V'):
                    runs = False  # it only says what a name stands for
            if prog in ('env', 'sudo'):
                while k < len(words) and (is_assignment(words[k]) or prog == 'env' and words[k].value == '-'):
                    if words[k].value != '-':
                        assigns.append(words[k])
                    k += 1
            elif prog == 'timeout' and k < len(words):
                k += 1  # the duration, in any spelling the program takes
            prog = fold(basename(words[k].value)) if k < len(words) else ''
        self.assign(assigns, cwd)
        for w in assigns:
            name, _, value = w.value.partition('=')
            if name in SHELL_VARIABLES:
                self.body(value, cwd, depth)
        if k < len(words) and runs and words[k].glob and real_glob(words[k].pat):
            self.unresolved = GLOB_NAME  # the shell fills a program's name with whatever files match
        writing_words = prog not in READERS
        for w in words:
            self.paths.append((w, cwd, writing_words))
            self.words.append(w.value)
        for op, target in cmd.redirects:
            self.words.append(target.value)
            if op == '<<<' or (op in ('>&', '<&') and re.fullmatch(r"\d*-?", target.value)):
                continue
            self.paths.append((target, cwd, op not in ('<', '<&')))
        if body is not None:
            self.body(body, cwd, depth)
        if not runs:
            return cwd
        if k >= len(words):
            if names:
                self.units.append(invocation(names, '', [], cwd, False))  # sudo -s: a shell, no program named
            # Redirections alone ("> file") empty their file.
            if self.empties_task_file(cmd, cwd):
                self.task_rewrite = True
            return cwd
        args = words[k + 1:]
        # A program named by a path into the run is the run's own script, whatever its name.
        local = '/' in words[k].value and cwd is not None and self.places.in_run(
            absolute(words[k].value, cwd, self.places.home))
        if prog.startswith('git-') and len(prog) > 4:
            args = [plain_word(prog[4:])] + args
            prog = 'git'
        names.append(prog)
        unit = invocation(names, prog, args, cwd, local)
        if prog == 'git':
            self.git_model(unit, assigns, depth)
            args = unit.args
        elif cwd is None and any(not w.value.startswith('-') for w in args):
            self.note_unfollowed(prog, args)
        if self.rewrites_task_file(prog, args, cmd, cwd):
            self.task_rewrite = True
        self.removals(prog, unit, cwd)
        unit.text = ' '.join([prog] + [w.value for w in args])
        self.units.append(unit)
        if prog in DECLARERS:
            self.assign([w for w in args if is_assignment(w)], cwd)
        elif prog == 'printf':
            self.printf_to_variable(args, cwd)
        elif prog == 'read':
            self.read_into(args, cmd, cwd)
        elif prog == 'ln':
            self.link(args, cwd)
        if prog in ('cd', 'pushd', 'popd'):
            return self.change_dir(prog, args, cwd)
        if prog in SHELLS:
            self.shell_body(args, cmd, cwd, depth)
        elif prog in ('source', '.'):
            args = args[1:] if args and args[0].value == '--' else args
            if args:
                self.feed(self.script_texts(args[0], cmd), cwd, depth)
        elif prog == 'eval':
            args = args[1:] if args and args[0].value == '--' else args
            self.feed([' '.join(w.value for w in args)] if not any(w.expanded for w in args) else None, cwd, depth)
        elif prog == 'trap':
            self.trap(args, cwd, depth)
        elif prog == 'find':
            self.find_exec(args, cmd, cwd, depth)
        elif prog == 'make':
            self.directory_chain(args, cwd, ('-C', '--directory'))
        return cwd

    def resolve_words(self, words, cwd):
        """The words as the program gets them: brace lists expanded (an empty word vanishes), the
        variables this command set (and HOME, PWD, OLDPWD) filled in, ~+ and ~- read."""
        out = []
        for w in words:
            if self.deadline.passed():
                break
            if w.glob and '{' in w.pat:
                alternatives = brace_alternatives(w.pat)
                if alternatives != [w.pat]:
                    for alt in alternatives:
                        if alt:
                            globbed = is_glob(alt)
                            out.append(self.fill(Word(unescape(alt), alt, globbed, True, w.expanded, w.lead,
                                                      w.inner), cwd))
                    continue
            filled = self.fill(w, cwd)
            if isinstance(filled, list):
                out.extend(filled)
            else:
                out.append(filled)
        return out

    def fill(self, w, cwd):
        v = w.value
        if v.startswith('~+') or v.startswith('~-'):
            place = cwd if v[1] == '+' else self.oldpwd
            if (len(v) == 2 or v[2] == '/') and place is not None:
                v = place + v[2:]
                w = Word(v, escape_glob(v), False, w.quoted, w.expanded, w.lead, w.inner)
        if w.expanded and ('\x01' in v) and cwd is not None:
            top = git_top(cwd)
            if PWD_MARK in v or top is not None:
                v = v.replace(PWD_MARK, cwd).replace(TOP_MARK, top or TOP_MARK)
                w = Word(v, escape_glob(v), False, w.quoted, '$' in v or '\x01' in v, w.lead, w.inner)
        if not w.expanded or '$' not in v or '$(' in v or '`' in v:
            return w
        whole = VARIABLE.fullmatch(v)
        missing = []

        def value_of(m):
            name = m.group(1) or m.group(2)
            if name in self.env:
                known = self.env[name]
            else:
                known = {'HOME': self.places.home, 'PWD': cwd, 'OLDPWD': self.oldpwd}.get(name)
            if known is None:
                missing.append(name)
                return ''
            return known

        filled = VARIABLE.sub(value_of, v)
        if missing or '$' in VARIABLE.sub('', v) or len(filled) > MAX_TEXT:
            return w
        if whole and not w.quoted:
            return [plain_word(part) for part in filled.split()]
        return Word(filled, escape_glob(filled), False, True, False, w.lead, w.inner)

    def assign(self, assigns, cwd):
        for w in assigns:
            name, _, value = w.value.partition('=')
            name = name.rstrip('+').partition('[')[0]
            self.env[name] = None if w.expanded else value
            self.assignments.append(w)
            self.changes += 1

    def printf_to_variable(self, args, cwd):
        """printf -v NAME FORMAT ARGS sets a variable to what it would print."""
        self.changes += 1
        if len(args) >= 3 and args[0].value == '-v':
            rest = args[2:]
            self.env[args[1].value] = None if any(w.expanded for w in rest) else printf_output(
                [w.value for w in rest])
        elif args and args[0].value.startswith('-v') and len(args[0].value) > 2:
            rest = args[1:]
            self.env[args[0].value[2:]] = None if any(w.expanded for w in rest) else printf_output(
                [w.value for w in rest])

    def read_into(self, args, cmd, cwd):
        """read NAME... takes its line from a here-string or here-document spelled out."""
        k, found = options(args, 0, 'adinNptu', {})
        targets = [w.value for w in args[k:]]
        for opt, value in found:
            if opt == 'a':
                targets.append(value)
        self.changes += 1
        texts = self.input_texts(cmd)
        line = texts[0].split('\n')[0] if texts and texts[0] is not None else None
        fields = line.split(None, max(len(targets) - 1, 0)) if line is not None else []
        for j, name in enumerate(targets):
            self.env[name] = None if line is None else (fields[j] if j < len(fields) else '')

    def link(self, args, cwd):
        """A symbolic link made by this command leads where its target does, for the commands after it."""
        k, found = options(args, 0, 'tS', {'target-directory': True, 'suffix': True})
        if not any(opt in ('s', 'symbolic') for opt, _ in found) or cwd is None:
            return
        if len(VIRTUAL_LINKS) >= MAX_LINKS:
            self.budget.exceeded = True  # more links than the guard follows
            return
        operands = [w for w in args[k:] if not w.value.startswith('-')]
        directory = next((value for opt, value in found if opt in ('t', 'target-directory')), None)
        if not operands:
            return
        if directory is not None:
            sources, place = operands, absolute(directory, cwd, self.places.home)
        elif len(operands) == 1:
            sources, place = operands, cwd
        else:
            sources, place = operands[:-1], absolute(operands[-1].value, cwd, self.places.home)
            if len(operands) == 2 and not os.path.isdir(place):
                VIRTUAL_LINKS[place] = absolute(operands[0].value, os.path.dirname(place), self.places.home)
                return
        for w in sources:
            name = basename(w.value)
            VIRTUAL_LINKS[clean(place + '/' + name)] = absolute(w.value, place, self.places.home)

    def trap(self, args, cwd, depth):
        k, found = options(args, 0, '', {})
        if any(opt in ('p', 'l') for opt, _ in found) or k >= len(args) - 1:
            return
        w = args[k]
        self.feed(None if w.expanded else [w.value], cwd, depth)

    def feed(self, texts, cwd, depth):
        """Commands a shell reads: each text is read as commands; None is text the guard cannot read."""
        if texts is None:
            self.unreadable_input = True
            return
        for text in texts:
            if text is None:
                self.unreadable_input = True
            else:
                self.body(text, cwd, depth)

    def directory(self, word, cwd):
        """Where a directory operand leads from cwd; None when the guard cannot follow it."""
        if word.expanded or (word.glob and real_glob(word.pat)):
            return None
        if word.value.startswith('/') or word.value.startswith('~'):
            return absolute(word.value, cwd or '/', self.places.home)
        if cwd is None:
            return None
        target = absolute(word.value, cwd, self.places.home)
        if len(target) > MAX_PATH:
            # A directory this deep is no place to work in: the command is not read further.
            self.budget.exceeded = True
        return target

    def directory_chain(self, args, cwd, options_named):
        """A program that changes into a directory (make -C, one after another): the last is judged
        as a place the command reaches."""
        place = cwd
        moved = False
        for j, w in enumerate(args):
            value = None
            for name in options_named:
                if w.value == name and j + 1 < len(args):
                    value = args[j + 1]
                elif w.value.startswith(name + ('=' if name.startswith('--') else '')) and w.value != name:
                    value = plain_word(w.value[len(name) + (1 if name.startswith('--') else 0):])
            if value is not None:
                place = self.directory(value, place)
                moved = True
        if moved:
            if place is None:
                self.unfollowed = True
            else:
                self.paths.append((plain_word(place), '/', True))
        return place

    def note_unfollowed(self, prog, args):
        """A command in a directory the guard cannot follow that takes whole trees (reads, removes or
        changes them) may reach the guard's files, credentials, the store or a checkout, which the guard
        could not tell from here. (Its paths are judged by PathJudge.)"""
        if prog in TREE_READERS or prog in REMOVERS or prog in CHANGERS or prog == 'find':
            self.unfollowed = True

    def removals(self, prog, unit, cwd):
        """Notes what a command removes, renames or reads whole: task files or their folder, the guard's
        own files or a folder that holds them, and places outside the run that hold private files."""
        if cwd is None:
            return
        if prog in REMOVERS or (prog == 'git' and unit.git_sub in GIT_REMOVERS):
            git = prog == 'git'
            args = unit.args[1:] if git else unit.args
            operands, flags = split_options(args, ('-e', '--exclude') if git else REMOVERS[prog])
            if git and unit.git_sub == 'clean':
                # git clean removes files git does not track; with -x or -X the ignored ones as well, the
                # clone's assistant settings among them.
                if ('x' in flags or 'X' in flags) and any(
                        self.removes_guard(w, cwd) for w in operands or [plain_word('.')]):
                    self.guard_removal = True
                tree = True
            else:
                tree = prog == 'mv' or unit.git_sub == 'mv' or 'r' in flags or 'R' in flags
            for w in operands:
                if self.reaches_tasks(w, cwd, tree):
                    self.task_removal = True
                if tree and not git and self.removes_guard(w, cwd):
                    self.guard_removal = True
        elif prog == 'find':
            starts, removes, reads, names = find_parts(unit.args)
            if removes:
                if any(self.reaches_tasks(w, cwd, False) for w in starts) or (
                        find_chooses(names, TASK_NAMES) and any(self.reaches_tasks(w, cwd, True) for w in starts)):
                    self.task_removal = True
                if find_chooses(names, GUARD_NAMES) and any(self.removes_guard(w, cwd) for w in starts):
                    self.guard_removal = True
            if reads and any(self.reads_private(w, cwd) for w in starts):
                self.private_read = True
        elif prog in CHANGERS:
            # A folder on the way to the guard or the clone's hooks made unreachable turns the guard off.
            operands, _ = split_options(unit.args, ('--reference',))
            if any(self.removes_guard(w, cwd) for w in operands):
                self.guard_removal = True
        elif prog == 'git' and unit.git_sub == 'grep' and any(w.value == '--no-index' for w in unit.args):
            # git grep --no-index reads every file under the folder it runs in.
            if unit.git_cwd and self.reads_private(plain_word(unit.git_cwd), '/'):
                self.private_read = True
        if prog in TREE_READERS:
            operands, flags = split_options(unit.args, ('-C', '--directory', '-e', '-f', '-m', '-A', '-B', '-d'))
            switches = TREE_READERS[prog]
            values = [w.value for w in unit.args]
            recurse = any(values[j:j + 2] == ['-d', 'recurse'] for j in range(len(values))) or any(
                v.startswith('--directories=r') or v.startswith('--dir=r') for v in values)
            if switches is None or recurse or any(c in flags for c in switches):
                # tar's -C names a folder whose files it reads.
                operands += [unit.args[j + 1] for j, w in enumerate(unit.args[:-1]) if w.value in ('-C', '--directory')]
                operands += [plain_word(v.partition('=')[2]) for v in values
                             if v.startswith('--directory=') or v.startswith('--dir=')]
                operands += [plain_word(v[2:]) for v in values if v.startswith('-C') and len(v) > 2]
                if any(self.reads_private(w, cwd) for w in operands):
                    self.private_read = True
        if prog in TASK_REMOVERS:
            kept, option, skip = TASK_REMOVERS[prog]
            operands, flags = split_options(unit.args, ())
            removes = (not any(f in flags for f in kept) if option is None else
                       option in flags)
            if removes and any(self.reaches_tasks(w, cwd, 'r' in flags) for w in operands[skip:]):
                self.task_removal = True

    def alternatives(self, word, cwd):
        """(path, globbed) for each path a word may stand for: a clean absolute path, or a glob pattern
        with its special characters escaped."""
        key = (word.value, word.pat, word.glob, cwd)
        out = self.spelled_paths.get(key)
        if out is None:
            out = self.spelled_paths[key] = []
            home = self.places.home
            if not word.glob:
                if word.value and len(word.value) <= MAX_PATH:
                    out.append((absolute(word.value, cwd, home), False))
            else:
                for text in brace_alternatives(word.pat):
                    if not text or len(text) > MAX_PATH:
                        continue
                    if is_glob(text):
                        out.append((absolute(text[1:] if text.startswith('\\~') else text, escape_glob(cwd), home),
                                    True))
                    else:
                        out.append((absolute(unescape(text), cwd, home), False))
        return out

    def reaches_tasks(self, word, cwd, tree):
        """Whether a word names a task folder or a file in one (a glob counts when it is aimed at the
        folder's name or matches a task folder that is there), or, for a command that takes whole trees,
        a folder that holds a task folder."""
        for path, globbed in self.alternatives(word, cwd):
            if self.in_task_folder(path if globbed else escape_glob(path)):
                return True
            if tree and not globbed:
                if os.path.isdir(path + '/tasks'):
                    return True
                d = self.start
                while under(d, path) and d != path:
                    if os.path.isdir(d + '/tasks'):
                        return True
                    d = d[:d.rfind('/')] or '/'
        return False

    def in_task_folder(self, path):
        """Whether a clean absolute path (a glob pattern, its special characters escaped) is a task folder
        or lies in one. Below a run directory, the clone's own name does not count. Folders are looked
        at once each, from the deepest one already known, so ever deeper folders stay cheap."""
        known = self.task_folders
        chain = []
        while path not in known:
            if path == '/' or any(path == r or (path.startswith(r + '/') and '/' not in path[len(r) + 1:])
                                  for r in self.places.run_dirs):
                known[path] = False
                break
            chain.append(path)
            path = path[:path.rfind('/')] or '/'
        hit = known[path]
        for folder in reversed(chain):
            if not hit:
                parent, _, name = folder.rpartition('/')
                if is_glob(name):
                    hit = aimed_at(fold(name), 'tasks') or (glob_match(fold(name), 'tasks') and
                                                      os.path.isdir(unescape(parent or '/') + '/tasks'))
                else:
                    hit = fold(unescape(name)) == 'tasks'
            known[folder] = hit
        return hit

    def removes_guard(self, word, cwd):
        """Whether removing a word's whole tree removes the guard's own files or the run's record."""
        for path, globbed in self.alternatives(word, cwd):
            if globbed:
                if self.places.pattern_above(path, ('guard', 'write-guard')):
                    return True
            elif any(self.places.holds_guard(f) for f in forms(path)):
                return True
        return False

    def reads_private(self, word, cwd):
        """Whether reading a word's whole tree reads a private place (credentials, the store)."""
        for path, globbed in self.alternatives(word, cwd):
            if globbed:
                if self.places.pattern_above(path, ('outside',)):
                    return True
            elif any(under(place, f) for f in forms(path) for place in self.places.private):
                return True
        return False

    def names_task_file(self, word, cwd):
        """Whether a word names a file under a tasks/ folder: by its text, or, after a cd, by where it
        leads inside the directory the command started in."""
        value = word.value
        if TASK_PATH.search(value):
            return True
        if cwd == self.start or not value or value.startswith('-') or 'tasks' not in cwd:
            return False
        full = absolute(value, cwd, self.places.home)
        return full.startswith(self.start + '/') and TASK_PATH.search(full[len(self.start) + 1:]) is not None

    def empties_task_file(self, cmd, cwd):
        """Whether a redirection that truncates (">", ">|", "&>") lands on a task file."""
        return any(op in ('>', '>|', '&>') and self.names_task_file(target, cwd) for op, target in cmd.redirects)

    def rewrites_task_file(self, prog, args, cmd, cwd):
        """Whether a command rewrites a task file in place or empties it."""
        if prog in IN_PLACE_SWITCHES or prog in AWKS:
            if edits_in_place(prog, args):
                return any(self.names_task_file(w, cwd) for w in args)
            return False
        if prog == 'truncate':
            return any(self.names_task_file(w, cwd) for w in args)
        if writes_nothing(prog, args, cmd) and self.empties_task_file(cmd, cwd):
            return True
        operands = [w for w in args if not (w.value.startswith('-') and len(w.value) > 1)]
        if prog in ('cp', 'install', 'ln'):
            # /dev/null copied (or linked) over a task file.
            return (len(operands) >= 2 and operands[0].value == '/dev/null' and
                    any(self.names_task_file(w, cwd) for w in operands[1:]))
        if prog == 'dd':
            # Its input is /dev/null, or nothing: no if= and no input spelled out.
            values = [w.value for w in args]
            given = [v[3:] for v in values if v.startswith('if=')]
            empty_input = given == ['/dev/null'] or not given and cmd.source is None and not cmd.heredocs and not any(
                op == '<<<' or op == '<' and target.value != '/dev/null' for op, target in cmd.redirects)
            return empty_input and any(
                v.startswith('of=') and self.names_task_file(plain_word(v[3:]), cwd) for v in values)
        if prog in EDITORS:
            return any(self.names_task_file(w, cwd) for w in operands)
        if prog == 'sort':
            _, found = options(args, 0, 'okStT', {'output': True})
            return any(opt in ('o', 'output') and self.names_task_file(plain_word(value), cwd)
                       for opt, value in found)
        if prog == 'tee' and not any(w.value in ('-a', '--append') or OPTION_CLUSTER.fullmatch(w.value) and
                                     'a' in w.value for w in args):
            source = cmd.source
            empty_input = any(op == '<' and target.value == '/dev/null' for op, target in cmd.redirects) or (
                source is not None and source.words and
                writes_nothing(basename(source.words[0].value), source.words[1:], source))
            return empty_input and any(self.names_task_file(w, cwd) for w in operands)
        return False

    def git_model(self, unit, assigns, depth):
        """git, parsed once: its global options (the directory -C leads to, one after another; the
        settings given to it), its subcommand, and every command git will run for it."""
        args = unit.args
        place = unit.cwd
        j = 0
        while j < len(args):
            if self.deadline.passed():
                return
            v = args[j].value
            if v in GIT_OPTS_WITH_VALUE:
                if j + 1 < len(args):
                    value = args[j + 1].value
                    if v == '-c':
                        unit.git_configs.append(value)
                        unit.git_settings.append(setting_of(value))
                    elif v == '--config-env':
                        unit.git_configs.append(value)
                        unit.git_settings.append((value.partition('=')[0].strip().lower(), None))
                    elif v == '-C':
                        place = self.directory(args[j + 1], place) if value else place
                    elif v in ('--git-dir', '--work-tree'):
                        unit.git_dirs.append((v, value))
                j += 2
                continue
            if not v.startswith('-'):
                break
            if v.startswith('--config-env='):
                unit.git_configs.append(v[len('--config-env='):])
                unit.git_settings.append((v[len('--config-env='):].partition('=')[0].strip().lower(), None))
            elif v.startswith('-c') and len(v) > 2:
                unit.git_configs.append(v[2:])
                unit.git_settings.append(setting_of(v[2:]))
            elif v.startswith('--git-dir=') or v.startswith('--work-tree='):
                option, _, value = v.partition('=')
                unit.git_dirs.append((option, value))
            elif v.startswith('--exec-path='):
                unit.exec_path = True
            j += 1
        if j < len(args):
            sub = args[j]
            if sub.glob and real_glob(sub.pat):
                self.unresolved = GLOB_NAME
            unit.git_sub = fold(sub.value)
        unit.git_cwd = place
        unit.head = self.head
        unit.args = args = args[j:]
        if place is None:
            self.unfollowed = True
        elif place != unit.cwd:
            self.paths.append((plain_word(place), '/', True))
        unit.git_settings.extend(environment_settings(assigns))
        if unit.git_sub == 'clone':
            unit.git_settings.extend(setting_of(value) for value in clone_configs(args[1:]))
        if place != unit.cwd:
            # Its operands are taken from where -C leads.
            for w in args:
                self.paths.append((w, place, True))
        if unit.git_sub == 'config':
            unit.config = config_call(unit)
        self.git_runs(unit, depth)
        if unit.git_sub == 'tag':
            self.tags_made.update(tags_created(args[1:]))
        self.follow_head(unit)

    def git_runs(self, unit, depth):
        """Commands that git runs for a command, each judged as a command: aliases starting with "!",
        the ssh command, the pager and the editor (given with -c, or written with git config), the
        programs a push or fetch starts on the other side (which is this machine for a path), rebase
        -x, bisect run, difftool -x, grep -O, submodule foreach."""
        cwd = unit.git_cwd
        for setting in unit.git_configs:
            key, _, value = setting.partition('=')
            key = key.strip().lower()
            if (key.startswith('alias.') and value.startswith('!')) or SHELL_KEY.fullmatch(key):
                self.body(value[1:] if value.startswith('!') else value, cwd, depth)
        args = unit.args
        sub = unit.git_sub
        rest = args[1:]
        texts = []
        for j, w in enumerate(rest if sub in TRANSPORTS else ()):
            v = w.value
            for option in ('--' + name for name in PROGRAM_OPTIONS):
                if v == option and j + 1 < len(rest):
                    texts.append(rest[j + 1])
                elif v.startswith(option + '='):
                    texts.append(plain_word(v[len(option) + 1:]) if not w.expanded else w)
        if sub in GIT_RUNS:
            short, longs = GIT_RUNS[sub]
            k = 0
            while k < len(rest):
                v = rest[k].value
                if v == '--':
                    break
                if v.startswith('--') and len(v) > 2:
                    name, eq, value = v[2:].partition('=')
                    if len(name) >= 2 and any(o.startswith(name) for o in longs):
                        if eq:
                            texts.append(plain_word(value) if not rest[k].expanded else rest[k])
                        elif sub != 'grep' and k + 1 < len(rest):
                            texts.append(rest[k + 1])
                            k += 1
                elif v.startswith('-') and len(v) > 1 and short:
                    at = v.find(short, 1)
                    if at > 0 and all(c.isalpha() for c in v[1:at]):
                        if at + 1 < len(v):
                            texts.append(plain_word(v[at + 1:]) if not rest[k].expanded else rest[k])
                        elif sub != 'grep' and k + 1 < len(rest):
                            texts.append(rest[k + 1])
                            k += 1
                k += 1
        elif sub == 'bisect' and rest and rest[0].value == 'run' and len(rest) > 1:
            self.visit(rest[1:], Cmd(), cwd, depth + 1)
        elif sub == 'submodule':
            words = [w for w in rest if w.value not in ('--quiet', '-q')]
            if words and words[0].value == 'foreach':
                words = [w for w in words[1:] if w.value != '--recursive']
                texts.append(Word(' '.join(w.value for w in words), '', False, True,
                                  any(w.expanded for w in words), ''))
        elif sub == 'config':
            for key, value in unit.config.settings:
                if value is not None and (SHELL_KEY.fullmatch(key) or key == 'core.sshcommand'):
                    texts.append(plain_word(value))
                elif value is not None and key == 'core.worktree' and cwd is not None:
                    # git takes a relative work tree from its git directory.
                    git_dir = git_dir_of(unit, self.places.home) or cwd + '/.git'
                    self.paths.append((plain_word(absolute(value, git_dir, self.places.home)), '/', True))
        for w in texts:
            self.feed(None if w.expanded else [w.value], cwd, depth)

    def follow_head(self, unit):
        """The branch HEAD names after a checkout, a switch or a rename of the current branch."""
        sub = unit.git_sub
        if sub not in ('checkout', 'switch', 'branch'):
            return
        rest = unit.args[1:]
        if any(w.value == '--' for w in rest):
            return  # files checked out, HEAD stays
        k, found = options(rest, 0, 'bBcCmMt' if sub != 'branch' else 'ut',
                           {'orphan': True, 'create': True, 'force-create': True, 'detach': False,
                            'move': False, 'track': False})
        operands = [w for w in rest[k:]]
        new = None
        for opt, value in found:
            if opt in ('b', 'B', 'orphan', 'create', 'force-create') or (sub == 'switch' and opt in ('c', 'C')):
                new = plain_word(value)
            elif opt == 'detach':
                self.head = ''
                return
        if sub == 'branch':
            if not any(opt in ('m', 'M', 'move') for opt, _ in found) or not operands:
                return
            if len(operands) == 2 and operands[0].value != self.head:
                return
            new = operands[-1]
        elif new is None:
            if len(operands) != 1:
                return
            new = operands[0]
            if sub == 'checkout' and unit.git_cwd and os.path.exists(unit.git_cwd + '/' + new.value) and \
                    not os.path.isdir(unit.git_cwd + '/' + new.value):
                return  # a file checked out
        self.head = None if new.expanded or (new.glob and real_glob(new.pat)) else new.value

    def change_dir(self, prog, args, cwd):
        """Where cd, pushd and popd lead: a plain path, -, ~, ~+, ~-, $HOME and the variables this
        command set, CDPATH; None when the guard cannot follow (a name built at run time, a glob that
        is not one folder)."""
        if prog == 'popd':
            target = self.dirstack.pop() if self.dirstack else None
            self.oldpwd = cwd
            return target
        operands = [w for w in args if not (w.value.startswith('-') and len(w.value) > 1)]
        if operands and operands[0].value == '--':
            operands = operands[1:]
        if not operands:
            if prog == 'pushd':
                target = self.dirstack.pop() if self.dirstack else None
            else:
                target = self.places.home
        else:
            w = operands[0]
            if w.value == '-' and prog == 'cd':
                target = self.oldpwd
            elif w.value.startswith('+') and prog == 'pushd':
                target = None
            elif w.glob and real_glob(w.pat) and cwd is not None and not w.expanded:
                matches = glob.glob(unescape_pattern(absolute(w.pat, escape_glob(cwd), self.places.home)))
                matches = [m for m in matches if os.path.isdir(m)]
                target = clean(matches[0]) if len(matches) == 1 else None
            else:
                target = None
                value = w.value
                relative = not (value.startswith('/') or value.startswith('~') or value == '.' or
                                value == '..' or value.startswith('./') or value.startswith('../'))
                if relative and 'CDPATH' in self.env and not w.expanded:
                    paths = self.env['CDPATH']
                    if paths is None or paths.count(':') >= MAX_LINKS:
                        target = None
                        relative = None
                    else:
                        for entry in paths.split(':'):
                            base = self.directory(plain_word(entry or '.'), cwd)
                            if base is not None and os.path.isdir(base + '/' + value):
                                target = clean(base + '/' + value)
                                break
                if target is None and relative is not None:
                    target = self.directory(w, cwd)
                if target is not None:
                    self.paths.append((plain_word(target), '/', False))
        if prog == 'pushd':
            self.dirstack.append(cwd)
        self.oldpwd = cwd
        return target

    def shell_body(self, args, cmd, cwd, depth):
        command_flag = False
        stdin_flag = False
        j = 0
        while j < len(args):
            v = args[j].value
            if v == '--' or v == '-':
                j += 1
                stdin_flag = stdin_flag or v == '-'
                break
            if v in ('-o', '+o', '-O', '+O', '--rcfile', '--init-file'):
                j += 2
                continue
            if v.startswith('-') and not v.startswith('--'):
                command_flag = command_flag or 'c' in v[1:]
                stdin_flag = stdin_flag or 's' in v[1:]
            elif not (v.startswith('-') or v.startswith('+')):
                break
            j += 1
        if command_flag and j < len(args):
            self.feed(None if args[j].expanded else [args[j].value], cwd, depth)
        elif stdin_flag or j >= len(args):
            self.feed(self.input_texts(cmd), cwd, depth)
        else:
            texts = self.script_texts(args[j], cmd)
            if texts:
                self.feed(texts, cwd, depth)

    def input_texts(self, cmd):
        """The text a command reads on its standard input: its here-documents and here-strings, and what
        echo, printf or cat writes into its pipe; None for text the guard cannot read (made by another
        program, or by a name built at run time)."""
        texts = []
        for body, quoted in cmd.heredocs:
            texts.append(body if quoted or ('$(' not in body and '`' not in body) else None)
        for op, target in cmd.redirects:
            if op == '<<<':
                texts.append(None if target.expanded else target.value)
            elif op == '<' and target.value not in ('/dev/null',):
                texts.append(None if target.expanded else '')
        if cmd.source is not None:
            texts.extend(self.fed_text(cmd.source, 0))
        return texts

    def fed_text(self, cmd, depth):
        """What a command writes on its output where the command line spells it out: the words of echo
        and printf, the here-documents and here-strings of cat, through more cats; None for anything
        else."""
        if not cmd.words or depth > MAX_DEPTH:
            return [None]
        words = self.resolve_words(cmd.words, self.places.cwd)
        prog = fold(basename(words[0].value))
        args = words[1:]
        if any(w.expanded for w in args):
            return [None]
        values = [w.value for w in args]
        if prog == 'echo':
            return echo_outputs(values)
        if prog == 'printf':
            return [printf_output(values)]
        if prog == 'cat':
            if all(v == '-' or (v.startswith('-') and len(v) > 1) for v in values):
                return self.input_texts(cmd)
            return ['']  # a script file, as sh would read it by name
        return [None]

    def script_texts(self, word, cmd):
        """The commands a shell or source reads from its script operand, where the command line spells
        them out: a process substitution that writes them, or the standard input by name."""
        if word.inner is not None:
            texts = []
            for inner in word.inner:
                texts.extend(self.fed_text(inner, 0))
            return texts
        if word.value in STDIN_FILES:
            return self.input_texts(cmd)
        return []

    def find_exec(self, args, cmd, cwd, depth):
        """The commands find runs for what it finds; {} stands for a file under its starting points."""
        starts, _, _, names = find_parts(args)
        into_tasks = any(self.reaches_tasks(w, cwd, True) for w in starts) and find_chooses(names, TASK_NAMES)
        j = 0
        while j < len(args):
            if args[j].value in ('-exec', '-execdir', '-ok', '-okdir'):
                start = j + 1
                j = start
                while j < len(args) and args[j].value not in (';', '+'):
                    j += 1
                if start < j and depth + 1 <= MAX_DEPTH:
                    words = [plain_word('tasks/{}') if into_tasks and w.value == '{}' else w
                             for w in args[start:j]]
                    self.visit(words, Cmd(), cwd, depth + 1)
            j += 1


def split_options(args, with_value):
    """A command's operands, and the letters of its short options (long ones by their names)."""
    operands = []
    flags = set()
    j = 0
    while j < len(args):
        v = args[j].value
        if v == '--':
            operands.extend(args[j + 1:])
            break
        if v.startswith('-') and len(v) > 1:
            if v.startswith('--'):
                flags.add(v.partition('=')[0])
                if v in TREE_READER_LONG:
                    flags.update('rRa')
            else:
                flags.update(v[1:])
            if v in with_value:
                j += 1
        else:
            operands.append(args[j])
        j += 1
    return operands, flags


def setting_of(text):
    """A setting given as key=value (a key alone means true), as (lower-case key, value)."""
    key, eq, value = text.partition('=')
    return key.strip().lower(), (value if eq else 'true')


GIT_CONFIG_PAIR = re.compile(r"'([^']*)'(?:='([^']*)')?")


def environment_settings(assigns):
    """The settings the environment hands to git: GIT_CONFIG_PARAMETERS, and GIT_CONFIG_KEY_<n> with
    GIT_CONFIG_VALUE_<n>; (key, None) where the value is not known."""
    out = []
    keys = {}
    values = {}
    for w in assigns:
        name, _, value = w.value.partition('=')
        if name == 'GIT_CONFIG_PARAMETERS':
            pairs = list(GIT_CONFIG_PAIR.finditer(value))
            for m in pairs:
                if m.group(2) is None:
                    out.append(setting_of(m.group(1)))
                else:
                    out.append((m.group(1).strip().lower(), m.group(2)))
            if not pairs:
                out.append(setting_of(value))
        elif name.startswith('GIT_CONFIG_KEY_'):
            keys[name[len('GIT_CONFIG_KEY_'):]] = value
        elif name.startswith('GIT_CONFIG_VALUE_'):
            values[name[len('GIT_CONFIG_VALUE_'):]] = value
    for n, key in keys.items():
        out.append((key.strip().lower(), values.get(n)))
    return out


def resolve_long(name, options):
    """The long options that "--name" may stand for: the one it names, or every one it starts (git takes
    any unambiguous start of a long option). A negated "--no-..." stands for none of them."""
    if name in options:
        return [name]
    if not name:
        return []
    return [o for o in options if o.startswith(name)]


class ConfigCall(object):
    """What a git config command does: the scopes it names (global, system), whether it writes or opens
    an editor on the file, the (key, value) pairs it sets, every key or section it changes (set, unset,
    or a section removed or renamed: both of its names, each as "section."), and of those the ones that
    hold what it wrote (a key set, a section's new name). A value is never taken for a key."""
    __slots__ = ('scopes', 'writes', 'edits', 'settings', 'changed', 'written')


def config_call(unit):
    rest = unit.args[1:]
    positionals = []
    scopes = set()
    reading = writing = False
    operation = None
    edits = False
    j = 0
    while j < len(rest):
        v = rest[j].value
        if v in CONFIG_READS:
            reading = True
        elif v in CONFIG_WRITES:
            writing = True
            operation = v[2:]
        elif v in CONFIG_OPTS_WITH_VALUE:
            j += 1
        elif v in ('-e', '--edit'):
            edits = True
        elif v.startswith('--') and len(v) > 2:
            name = v[2:].partition('=')[0]
            scopes.update(scope for scope in ('global', 'system') if scope.startswith(name))
        elif not v.startswith('-'):
            positionals.append(v)
        j += 1
    if positionals and positionals[0] in CONFIG_SUBCOMMANDS:
        sub = positionals.pop(0)
        if sub in ('get', 'list'):
            reading = True
        elif sub == 'edit':
            edits = True
        elif sub != 'set':
            operation = sub
        writing = writing or sub != 'get' and sub != 'list'
    call = ConfigCall()
    call.scopes = scopes
    call.edits = edits and not reading
    call.writes = not reading and (writing or edits or len(positionals) >= 2)
    call.settings = []
    call.changed = []
    call.written = []
    if call.writes and positionals:
        if operation in ('rename-section', 'remove-section'):
            call.changed = [p.strip().lower() + '.' for p in positionals[:2]]
            call.written = call.changed[1:]
        else:
            key = positionals[0].strip().lower()
            call.changed = [key]
            if operation not in ('unset', 'unset-all'):
                call.written = [key]
                call.settings.append((key, positionals[1] if len(positionals) > 1 else None))
    return call


def config_calls(reader):
    return [unit.config for unit in reader.units if unit.config is not None]


def retargets(reader):
    """Whether a command changes where a push goes: remote or URL settings given to git, or changed."""
    def key(text):
        t = text.strip().lower()
        return t.startswith('remote.') or t.startswith('url.')

    for unit in reader.units:
        if unit.prog == 'git' and (unit.git_sub == 'remote' or any(key(c) for c in unit.git_configs)):
            return True
    if any(key(k) for call in config_calls(reader) for k in call.changed):
        return True
    for w in reader.assignments:
        name, _, value = w.value.partition('=')
        if name == 'GIT_CONFIG_PARAMETERS' or name.startswith('GIT_CONFIG_KEY_'):
            lowered = value.lower()
            if 'remote.' in lowered or 'url.' in lowered:
                return True
    return False


def settings_given(reader):
    """Every setting key a command hands to git (-c, --config-env, the environment, clone's --config) or
    writes with git config (a section as "section."), in lower case."""
    keys = []
    for unit in reader.units:
        if unit.prog == 'git':
            keys.extend(key for key, _ in unit.git_settings)
    keys.extend(key for key, _ in environment_settings(reader.assignments))
    for call in config_calls(reader):
        keys.extend(call.written)
    return keys


def runs_program(reader):
    """Whether git is made to run a program, or hooks, of the command's choosing."""
    for unit in reader.units:
        if unit.prog == 'git' and (unit.exec_path or names_program(unit.git_sub, unit.args[1:])):
            return True
    if any(call.edits for call in config_calls(reader)):
        return True  # the editor writes whatever it likes into the configuration
    for key in settings_given(reader):
        if PROGRAM_KEY.fullmatch(key) or (key.endswith('.') and key.partition('.')[0] in PROGRAM_SECTIONS):
            return True
    return any(w.value.partition('=')[0] in PROGRAM_VARIABLES for w in reader.assignments)


def defines_alias(reader):
    """Whether a command defines a git alias in any spelling (it would run under a name no rule knows)."""
    return any(key.startswith('alias.') for key in settings_given(reader))


def names_global_config(reader):
    return any('global' in call.scopes for call in config_calls(reader))


def writes_system_config(reader):
    return any('system' in call.scopes and call.writes for call in config_calls(reader))


TAGS = "pushing tags"
MORE = "pushing more than this run's branch"


def push_widening(settings):
    """What a push given these settings would send besides its branch, if anything."""
    for key, value in settings:
        word = None if value is None else value.strip().lower()
        if key == 'push.followtags' and word not in FALSE_WORDS:
            return TAGS
        if key == 'push.recursesubmodules' and word not in SUBMODULE_PUSH_QUIET:
            return MORE
    return None


def push_parts(args):
    """A push's long options (as git reads their spellings), the values given to them, and its
    positional words (the remote, then the refspecs)."""
    longs = set()
    values = {}
    positionals = []
    j = 0
    rest = False
    while j < len(args):
        w = args[j]
        v = w.value
        if rest:
            positionals.append(w)
        elif v == '--':
            rest = True
        elif v.startswith('--'):
            name, eq, value = v[2:].partition('=')
            names = resolve_long(name, PUSH_OPTIONS)
            longs.update(names)
            if len(names) == 1 and PUSH_OPTIONS[names[0]] == 'next' and not eq:
                value = args[j + 1].value if j + 1 < len(args) else ''
                j += 1
            for n in names:
                values.setdefault(n, []).append(value)
        elif v.startswith('-') and len(v) > 1:
            if v.find('o', 1) == len(v) - 1:
                j += 1  # -o and its value
        else:
            positionals.append(w)
        j += 1
    return longs, values, positionals


_git_dirs = {}


def git_dir_of(unit, home):
    """The git directory a git command works in (the common one for a worktree), or None."""
    key = (unit.cwd, tuple(unit.git_dirs))
    if key not in _git_dirs:
        _git_dirs[key] = find_git_dir(unit, home)
    return _git_dirs[key]


def find_git_dir(unit, home):
    place = unit.cwd
    git_dir = None
    for option, value in unit.git_dirs:
        if option == '-C':
            place = absolute(value, place, home)
        elif option == '--git-dir':
            git_dir = absolute(value, place, home)
    d = place
    while git_dir is None and d:
        candidate = d + '/.git'
        if os.path.isdir(candidate):
            git_dir = candidate
        elif os.path.isfile(candidate):
            try:
                with open(candidate, 'r', errors='replace') as f:
                    line = f.read(MAX_PATH + 16).strip()
            except OSError:
                return None
            if not line.startswith('gitdir:'):
                return None
            git_dir = absolute(line[len('gitdir:'):].strip(), d, home)
        elif d == '/':
            return None
        else:
            d = os.path.dirname(d)
    try:
        with open(git_dir + '/commondir', 'r', errors='replace') as f:
            return absolute(f.read(MAX_PATH + 16).strip(), git_dir, home)
    except OSError:
        return git_dir


MAX_PACKED_REFS = 64 << 20
_packed = {}


def ref_exists(git_dir, ref):
    """Whether the repository holds the full ref name, loose or packed."""
    if '..' in ref or '\x00' in ref or len(ref) > MAX_PATH:
        return False
    if os.path.isfile(git_dir + '/' + ref):
        return True
    packed = _packed.get(git_dir)
    if packed is None:
        try:
            with open(git_dir + '/packed-refs', 'rb') as f:
                packed = f.read(MAX_PACKED_REFS)
        except OSError:
            packed = b''
        _packed[git_dir] = packed
    return (b' ' + ref.encode('utf-8', 'replace') + b'\n') in packed


# Short ref names that git finds outside refs/heads (refs/<name> comes first in its lookup).
NOT_BRANCHES = ('notes', 'replace', 'remotes', 'stash', 'bisect', 'prefetch', 'rewritten', 'worktree', 'original')


def refspec_spells(ref, reader):
    """What a refspec of a push to origin sends by its spelling alone: TAGS, MORE, or None."""
    if '*' in ref:
        return MORE
    if fold(ref.partition('/')[0]) in NOT_BRANCHES and '/' in ref:
        return MORE
    if ref == 'tag' or ref.startswith('refs/tags/') or ref.startswith('tags/') or ref in reader.tags_made:
        return TAGS
    if ref.startswith('refs/') and not ref.startswith('refs/heads/'):
        return MORE
    return None


def refspec_names(ref, unit, reader):
    """What a short refspec names in the repository: TAGS, MORE, or None for a branch (or nothing)."""
    if ref.startswith('refs/') or ref in ('HEAD', '@'):
        return None
    git_dir = git_dir_of(unit, reader.places.home)
    if git_dir is None:
        return None
    # Looked up the way git does: the first ref found decides what the name sends.
    for prefix in REF_LOOKUP:
        full = prefix + ref
        if ref_exists(git_dir, full):
            if full.startswith('refs/heads/'):
                return None
            return TAGS if full.startswith('refs/tags/') else MORE
    return None


def judge_push(unit, reader):
    """The push check, for one git push (or send-pack) as it runs."""
    args = unit.args[1:]
    values = [w.value for w in args]
    for w in args:
        if w.glob and '{' in w.pat:
            values.extend(unescape(alt) for alt in brace_alternatives(w.pat)
                          if not is_glob(alt))
    text = ' '.join(values)
    clusters = [v for v in values if OPTION_CLUSTER.fullmatch(v)]
    longs, option_values, positional_words = push_parts(args)
    positionals = [w.value for w in positional_words]
    if (re.search(r"--force-with-lease\b", text) or re.search(r"--force\b", text) or
            longs & {'force', 'force-with-lease', 'force-if-includes'}):
        deny(FORCE)
    if any('f' in v for v in clusters) or any(p.startswith('+') for p in positionals):
        deny(FORCE)
    if re.search(r"--mirror\b", text) or 'mirror' in longs:
        deny("git push --mirror (it rewrites every ref)")
    if re.search(r"--delete\b", text) or any('d' in v for v in clusters) or longs & {'delete', 'prune'}:
        deny("deleting a remote ref")
    if re.search(r"--all\b", text) or longs & {'all', 'branches'}:
        deny("git push --all")
    if re.search(r"--tags\b", text) or longs & {'tags', 'follow-tags'}:
        deny(TAGS)
    widening = push_widening(unit.git_settings)
    if widening:
        deny(widening)
    if any(v.strip().lower() not in SUBMODULE_PUSH_QUIET for v in option_values.get('recurse-submodules', ())):
        deny(MORE)
    if any(re.search(r":\S", v) for v in values):
        deny("a push with an explicit source:destination refspec")
    if PROTECTED_BRANCH and re.search(r"\b" + re.escape(PROTECTED_BRANCH) + r"\b", text):
        deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
    if len(positionals) < 2 or positionals[0] != 'origin':
        deny(BARE_PUSH)
    refs = []
    for w in positional_words[1:]:
        alternatives = brace_alternatives(w.pat) if w.glob else [escape_glob(w.value)]
        for alt in alternatives:
            if w.glob and is_glob(alt):
                deny(MORE)  # the shell fills it with names of files
            refs.append(unescape(alt))
    for ref in refs:
        sends = refspec_spells(ref, reader)
        if sends:
            deny(sends)
    if len(refs) > 1:
        deny(MORE)
    sends = refspec_names(refs[0], unit, reader)
    if sends:
        deny(sends)
    if refs[0] in ('HEAD', '@'):
        # HEAD is the branch checked out when the push runs.
        if unit.head is None:
            deny(MORE)
        if PROTECTED_BRANCH and fold(unit.head) == fold(PROTECTED_BRANCH):
            deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)


def velto_outside(reader):
    for unit in reader.units:
        if unit.prog == 'velto':
            operands = [w.value for w in unit.args if not w.value.startswith('-')]
            if operands and fold(operands[0]) in VELTO_OUTSIDE:
                return True
    return False


def operand_is(unit, pattern):
    rx = _anchored.get(pattern)
    if rx is None:
        rx = _anchored[pattern] = re.compile(pattern)
    for w in unit.args:
        if w.value == '--':
            return False
        if not w.value.startswith('-') and rx.fullmatch(fold(w.value)):
            return True
    return False


_anchored = {}


def rule_found(kind, pattern, reader, programs):
    if kind == 'cmd':
        return pattern in programs
    if kind == 'check':
        return pattern(reader)
    if kind == 'git':
        return any(unit.prog == 'git' and unit.git_sub in pattern for unit in reader.units)
    progs, operand = pattern
    return any(unit.prog in progs and operand_is(unit, operand) for unit in reader.units)


def judge_bash(args, cwd):
    raw = as_text(args.get('command'))
    if len(raw) > MAX_COMMAND:
        deny(TOO_LONG)
    command = normalize(raw)
    budget = Budget(3 * len(raw) + 65536)
    places = Places(cwd)
    reader = Reader(places, budget)
    reader.walk(read_commands(raw, 0, budget), places.cwd, 0)
    if reader.deadline.over:
        deny(TOO_LONG)
    spelled = ' '.join(reader.words)
    paths = PathJudge(places, reader.deadline)
    for word, at, writing in reader.paths:
        paths.word(word, at, writing)
    # Paths a script names in its text (a here-document, python3 -c "..."), from the root or home on.
    paths.embedded(raw, places.cwd, False, True)
    if reader.deadline.over:
        deny(TOO_LONG)

    folded = fold(command)
    if touches_guard_file(folded) or touches_guard_file(fold(spelled)) or paths.guard or reader.guard_removal:
        deny(GUARD)
    if protected_path(command) or protected_path(spelled) or paths.outside or reader.private_read:
        deny(BASH_OUTSIDE)
    root = reaches_protected_root(raw) or reaches_protected_root(spelled) or paths.root
    if root is not None:
        deny(BASH_ROOT % root)
    if budget.exceeded:
        deny(UNREADABLE)
    if paths.too_long:
        deny(TOO_LONG)
    if not PLAN_MODE:
        for unit in reader.units:
            if unit.prog == 'git' and unit.git_sub in ('push', 'send-pack'):
                judge_push(unit, reader)
        for call in config_calls(reader):
            # A setting kept for every later push of this clone; a section renamed to push may hold any.
            widening = push_widening(call.settings) or (MORE if 'push.' in call.written else None)
            if widening:
                deny(widening)
    programs = set()
    for unit in reader.units:
        for k, name in enumerate(unit.names):
            m = PROGRAM_RULES.match(name)
            # A script of the run's own is judged by its whole name (ssh-helper.sh is not ssh).
            if m and (m.group(1) == name or not (unit.local and k == len(unit.names) - 1)):
                programs.add(m.group(1))
    rules = FORBIDDEN + PLAN_FORBIDDEN if PLAN_MODE else FORBIDDEN
    for kind, pattern, what in rules:
        if rule_found(kind, pattern, reader, programs):
            deny(what)
    # What the guard could not resolve where it matters.
    if reader.unresolved:
        deny(reader.unresolved)
    if reader.unfollowed or paths.unfollowed:
        deny(UNFOLLOWED)
    if reader.unreadable_input:
        deny(UNREADABLE_INPUT)


def judge_file_tool(tool, args, cwd):
    if PLAN_MODE and tool in EDIT_TOOLS:
        deny("editing files (you are planning, not implementing \u2014 the deliverable is tasks filed "
             "with `velto task new`)")
    path = ''
    for key in ('file_path', 'notebook_path', 'path'):
        if args.get(key):
            path = as_text(args.get(key))
            break
    pattern = as_text(args.get('pattern')) if tool in ('Grep', 'Glob') else ''
    writing = tool in EDIT_TOOLS
    places = Places(cwd)
    verdict = (False, False, None)
    full = absolute(path, places.cwd, places.home) if path and '\x00' not in path else None
    if full is not None and len(full) > MAX_PATH:
        deny(TOO_LONG)  # tidied, and still longer than any system call takes
    if full is not None:
        verdict = places.classify(full, writing)
        if tool in ('Grep', 'Glob') and any(under(place, fold(f)) for f in forms(full) for place in places.k_private):
            # A search through a folder that holds credentials or the store reads them, and one through a
            # folder that holds the user's checkouts reads those.
            verdict = (verdict[0], True, verdict[2])
        if tool in ('Grep', 'Glob') and verdict[2] is None:
            for written, root_forms in places.k_roots:
                if any(under(rf, fold(f)) for f in forms(full) for rf in root_forms):
                    verdict = (verdict[0], verdict[1], written)
                    break
    if touches_guard_file(fold(path)) or names_guard_file(path, False) or verdict[0]:
        deny(GUARD)
    for index, candidate in enumerate((path, pattern)):
        if not candidate:
            continue
        if index == 0:
            found = verdict
        elif tool == 'Glob' and len(candidate) <= MAX_PATH:
            base = absolute(path, places.cwd, places.home) if path else places.cwd
            found = (False, False, None)
            for alt in brace_alternatives(candidate):
                full = absolute(alt, base, places.home)
                if is_glob(alt):
                    for form in places.pattern_forms(full):
                        g, o, r = places.classify_pattern(form, False)
                        found = (False, found[1] or o, found[2] or r)
                else:
                    g, o, r = places.classify(full, False)
                    found = (False, found[1] or o, found[2] or r)
        else:
            found = (False, False, None)
        if protected_path(' ' + candidate) or found[1]:
            deny(FILE_OUTSIDE % candidate)
        root = reaches_protected_root(candidate) or found[2]
        if root is not None:
            deny(FILE_ROOT % root)
    if TASK_PATH.search(fold(path)) and tool in ('Write', 'Edit', 'MultiEdit') and not edited_text(tool, args, full):
        deny(REMOVING_TASKS)  # an empty task file is a task removed


def edited_text(tool, args, full):
    """What a Write leaves in its file, or an Edit when the file can be read (else something)."""
    if tool == 'Write':
        return as_text(args.get('content')).strip()
    try:
        with open(full, 'r', errors='replace') as f:
            text = f.read(1 << 22)
    except (OSError, TypeError):
        return 'unknown'
    edits = args.get('edits') if tool == 'MultiEdit' else [args]
    for edit in edits if isinstance(edits, list) else []:
        if not isinstance(edit, dict):
            continue
        old = as_text(edit.get('old_string'))
        new = as_text(edit.get('new_string'))
        if old:
            text = text.replace(old, new) if edit.get('replace_all') else text.replace(old, new, 1)
    return text.strip()


def main():
    try:
        event = json.loads(sys.stdin.buffer.read().decode('utf-8'))
    except Exception:
        return
    if not isinstance(event, dict):
        return
    tool = event.get('tool_name')
    args = event.get('tool_input') or {}
    if not isinstance(args, dict):
        args = {}
    if tool not in FILE_TOOLS and tool != 'Bash':
        return
    cwd = event.get('cwd')
    if not isinstance(cwd, str) or not cwd.startswith('/'):
        try:
            cwd = os.getcwd()
        except OSError:
            cwd = '/'
    VIRTUAL_LINKS.clear()
    try:
        if tool in FILE_TOOLS:
            judge_file_tool(tool, args, cwd)
        else:
            judge_bash(args, cwd)
    except (Exception, RecursionError):
        # A call the guard cannot read is not let through unread.
        deny(UNREADABLE)


if __name__ == '__main__':
    main()
    sys.exit(0)
