#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
#
# Shell commands are read the way the shell reads them: a small tokenizer splits the text into
# commands and words, takes quotes and backslashes out of each word, and finds every command
# position (after a separator or a line break, inside $(...) and backquotes, after wrapper programs,
# in the body of sh -c, bash -c and eval). Every step is linear in the length of the command, so no
# command can keep the guard past the hook's time limit. Names built by expansion ($x, $(...)) and
# programs that open connections themselves are not judged: this is a guard against mistakes and
# casual workarounds, not a sandbox.
import bisect
import json
import os
import re
import stat
import sys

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

QUOTED = re.compile(r"'[^']*'|\"[^\"]*\"")
# A protected place: one of these names, after the start of the text or one of the characters of
# PATH_BOUNDARY and an optional "~" and "/".
PROTECTED_NAMES = re.compile(r"\.(?:velto|ornel)/(?:repos|tasks|memory|reports|backup\.pass)(?:/|\b)"
                             r"|\.(?:ssh|aws|claude\.json)(?:/|\b)"
                             r"|\.config/gh(?:/|\b)")
PATH_BOUNDARY = re.compile(r"[\s\"'=(:/]")
GUARD_BEFORE = re.compile(r"[\s/\"'=]")
GUARD_AFTER = re.compile(r"[\s/\"':,]")
WORD_CHAR = re.compile(r"\w")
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

# The forbidden rules, in order. 're': a search in the command's text and in each command as the
# shell runs it; 'seq': the same for searches that must follow one another inside one command;
# 'cmd': a program at a command position (the name, or the name followed by a non-word character).
FORBIDDEN = [
    ('re', r"\bgit\s+remote\b", REMOTE),
    ('re', r"\bgit\s+(filter-branch|filter-repo)\b", "git history rewriting"),
    ('re', r"\bgit\s+config\s+--global\b", GLOBAL_CONFIG),
    ('re', r"\bgit\s+update-ref\b", "git update-ref (moving a ref without a commit)"),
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
    ('re', r"\bcargo\s+publish\b", "cargo publish"),
    ('re', r"\b(npm|pnpm|yarn|uv|twine)\s+publish\b", "a package publish"),
    ('re', r"\bqx\s+[a-z0-9.-]*deploy\b", "a deploy task"),
    ('re', r"\bdx\s+deploy\b", "dx deploy"),
    ('re', r"\bclaude\s+setup-token\b", "claude setup-token (minting a subscription token)"),
    ('seq', (r"\b(rm|git\s+rm|mv|git\s+mv)\b", r"\btasks/"), "removing or renaming task files"),
    ('seq', (r"\b(sed|perl)\b", r"-i", r"\btasks/"), IN_PLACE),
]

# The programs of the 'cmd' rules, each matched as its name or its name and a non-word character.
PROGRAM_RULES = re.compile(r"(%s)\b" % '|'.join(re.escape(p) for kind, p, _ in FORBIDDEN if kind == 'cmd'))

PLAN_FORBIDDEN = [
    ('re', r"\bgit\s+push\b", "pushing (a planning session files tasks; it has no branch to publish)"),
    ('re', r"\bgit\s+(commit|merge|rebase|reset|revert|cherry-pick|am|apply|stash)\b",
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

# Programs that run the command that follows their options, with the options that take a value.
WRAPPERS = {
    'sudo': ('-u', '-g', '-h', '-p', '-C', '-D', '-r', '-t', '-U', '-T', '-R', '--user', '--group',
             '--host', '--prompt', '--close-from', '--chdir', '--role', '--type', '--other-user',
             '--command-timeout', '--chroot'),
    'doas': ('-u', '-C'),
    'env': ('-u', '-C', '--unset', '--chdir'),
    'exec': ('-a',),
    'nohup': (),
    'timeout': ('-s', '-k', '--signal', '--kill-after'),
    'xargs': ('-I', '-n', '-P', '-L', '-l', '-s', '-d', '-E', '-e', '-a', '--arg-file', '--delimiter',
              '--max-args', '--max-procs', '--max-lines', '--max-chars', '--eof', '--replace'),
    'command': (),
    'nice': ('-n', '--adjustment'),
    'setsid': (),
    'time': ('-f', '-o', '--format', '--output'),
}
SHELLS = ('sh', 'bash', 'dash', 'zsh', 'ksh', 'mksh', 'ash')
OPENERS = ('!', '{', 'then', 'do', 'else', 'elif', 'if', 'while', 'until')
DECLARERS = ('export', 'declare', 'typeset', 'local', 'readonly')
READERS = ('cat', 'head', 'tail', 'less', 'more', 'grep', 'egrep', 'fgrep', 'rg', 'ag', 'diff', 'cmp',
           'wc', 'file', 'stat', 'ls', 'bat', 'od', 'xxd', 'hexdump', 'strings', 'source', '.',
           'md5sum', 'sha1sum', 'sha256sum', 'shasum', 'test', '[')
GIT_OPTS_WITH_VALUE = ('-C', '-c', '--git-dir', '--work-tree', '--namespace', '--config-env',
                       '--super-prefix', '--exec-path', '--list-cmds', '--attr-source')
GIT_PROGRAM_OPTIONS = ('--receive-pack', '--upload-pack', '--exec')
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
TASK_PATH = re.compile(r"\btasks/")
# Commands that write nothing: their output redirected onto a file empties it.
SILENT = (':', 'true', 'false')

MAX_DEPTH = 16
MAX_PATH = 4096
MAX_BRACE_WORDS = 64

PLAIN_WORD = re.compile(r"[ \t\r]*([^ \t\r\n;&|()<>'\"\\$`*?\[{#0-9][^ \t\r\n;&|()<>'\"\\$`*?\[{]*)"
                        r"(?=[ \t\r\n;&|()<>]|$)")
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
DURATION = re.compile(r"\d+(?:\.\d+)?[smhd]?")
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


class BoundedSearch(object):
    """A rule's pattern searched quickly: a leading \\b is checked by hand, so the search can run on
    the literal text that follows it."""

    def __init__(self, pattern):
        self.bounded = pattern.startswith(r"\b")
        self.rx = re.compile(pattern[2:] if self.bounded else pattern)

    def search(self, text, pos=0, endpos=None):
        end = len(text) if endpos is None else endpos
        while True:
            m = self.rx.search(text, pos, end)
            if m is None or not self.bounded:
                return m
            start = m.start()
            before = start > 0 and WORD_CHAR.match(text, start - 1) is not None
            after = start < len(text) and WORD_CHAR.match(text, start) is not None
            if before != after:
                return m
            pos = start + 1


_searches = {}


def searcher(pattern):
    hit = _searches.get(pattern)
    if hit is None:
        hit = _searches[pattern] = BoundedSearch(pattern)
    return hit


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
    the word held: unquoted glob or brace characters, quoting, expansions."""
    __slots__ = ('value', 'pat', 'glob', 'quoted', 'expanded', 'lead')

    def __init__(self, value, pat, glob, quoted, expanded, lead):
        self.value = value
        self.pat = pat
        self.glob = glob
        self.quoted = quoted
        self.expanded = expanded
        self.lead = lead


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
        while self.i < n and not self.budget.exceeded:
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
            self.nested()
            cmd.words.append(Word('<(\u2026)', '<(\u2026)', False, False, True, ''))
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
            cmd.heredocs.append(body)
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
                val.append(c)
                pat.append(c)
                glob = True
                i += 1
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
            val.append('$(\u2026)')
            pat.append('$(\u2026)')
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


def forms(path):
    """The clean absolute path and, when links change it, where it leads."""
    real = resolve(path)
    return (path,) if real == path else (path, real)


def under(path, base):
    return path == base or path.startswith(base + '/')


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


def brace_alternatives(p):
    """The words brace expansion makes of a pattern; past a handful, each list stands as a wildcard."""
    if '{' not in p:
        return [p]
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

    class TooMany(Exception):
        pass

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
        self.home_guard = set(h + '/' + rel for h in homes for rel in HOME_GUARD)
        self.roots = []
        for root in PROTECTED_ROOTS:
            if root:
                expanded = expand_home(root, self.home)
                if expanded.startswith('/'):
                    self.roots.append((root, self.both(clean(expanded))))
        self._targets = None

    @staticmethod
    def both(path):
        path = clean(os.path.abspath(path))
        return forms(path)

    def classify(self, path, writing):
        """(guard, outside, root) for one clean absolute path, judged in every form it has."""
        guard = outside = False
        root = None
        for f in forms(path):
            rest = None
            for r in self.run_dirs:
                if f.startswith(r + '/'):
                    rest = f[len(r) + 1:].split('/', 3)
                    run_dir = r
                    break
            if rest is not None:
                if len(rest) >= 2 and (rest[1] == '.claude' or (rest[1] == '.git' and len(rest) >= 3 and (
                        rest[2] == 'hooks' or (rest[2] == 'config' and writing)))):
                    guard = True
                elif len(rest) == 1:
                    if rest[0] == GUARD_FILES[2]:
                        guard = True
                    elif (rest[0] in RUN_FILES or ENV_FILE.fullmatch(rest[0]) or
                          (os.path.lexists(f) and not os.path.isdir(f))):
                        outside = True
                # The run directory lies outside every protected place: only the part below it can
                # name one.
                if protected_path(f, len(run_dir)):
                    outside = True
                continue
            for clone in self.clones:
                if (under(f, clone + '/.claude') or under(f, clone + '/.git/hooks') or
                        (writing and f == clone + '/.git/config')):
                    guard = True
            if f in self.home_guard:
                guard = True
            a = f
            while a and not outside:
                if a in self.private or (writing and a in self.write_protected):
                    outside = True
                a = a[:a.rfind('/')]
            parent, _, name = f.rpartition('/')
            if ENV_FILE.fullmatch(name) and not any(under(f, clone) for clone in self.clones):
                outside = True
            if parent in self.stores and re.match(r"repos\b", name):
                outside = True
            if f.startswith('/proc/') and re.search(r"/environ(/|$)", f):
                outside = True
            if protected_path(f):
                outside = True
            if root is None:
                for written, root_forms in self.roots:
                    if any(under(f, rf) for rf in root_forms):
                        root = written
                        break
        return guard, outside, root

    def targets(self):
        if self._targets is None:
            t = []

            def comps(path):
                return path.split('/')[1:]

            for r in self.run_dirs:
                t.append(('guard', comps(r) + [None, '.claude']))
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
                t.extend(('outside', comps(r) + [name]) for name in names)
            for clone in self.clones:
                t.append(('guard', comps(clone) + ['.claude']))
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

    def classify_pattern(self, pattern, writing):
        """(guard, outside, root) for a clean absolute glob pattern."""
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
        in_run = any(components_match(parts, r.split('/')[1:] + [None]) for r in self.run_dirs)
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
        if not outside and parts and self.env_file_outside(parts, fixed):
            outside = True
        return guard, outside, root

    def env_file_outside(self, parts, fixed):
        """Whether a pattern may name a .env file that lies outside every clone of the run."""
        last = parts[-1]
        if last == '**':
            return False
        if is_glob(last):
            if not any(glob_match(last, probe) for probe in ENV_PROBES):
                return False
        elif not ENV_FILE.fullmatch(unescape(last)):
            return False
        base = '/' + '/'.join(fixed)

        def in_a_clone(place):
            if any(under(place, clone) for clone in self.clones):
                return True
            # Below a run directory, one level down at least: a clone of the run, or a sibling.
            return any(place.startswith(r + '/') or (place == r and len(parts) > len(fixed) + 1)
                       for r in self.run_dirs)

        return not all(in_a_clone(place) for place in forms(clean(base)))


def names_guard_file(text, globbed):
    """Whether a component of a path (or of a glob pattern) names one of the guard's files; a glob
    aimed at one counts."""
    for part in text.split('/'):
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

    def __init__(self, places):
        self.places = places
        self.guard = False
        self.outside = False
        self.root = None
        self.root_rank = len(PROTECTED_ROOTS)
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
        if not text or len(text) > MAX_PATH or '\x00' in text:
            return
        key = (text, cwd, writing)
        if key in self.seen:
            return
        self.seen.add(key)
        if names_guard_file(text, False):
            self.guard = True
        self.note(self.places.classify(absolute(text, cwd, self.places.home), writing))

    def pattern(self, pat, cwd, writing):
        key = ('pattern', pat, cwd, writing)
        if key in self.seen:
            return
        self.seen.add(key)
        if names_guard_file(pat, True):
            self.guard = True
        if pat.startswith('\\~'):
            pat = pat[1:]
        self.note(self.places.classify_pattern(absolute(pat, cwd, self.places.home), writing))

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

class Unit(object):
    """One command as it runs: the names at command positions (wrappers, then the program), the
    program's words, the assignments before it, and its text (program name, then its words)."""
    __slots__ = ('names', 'args', 'assigns', 'prog', 'git_sub', 'git_configs', 'git_settings', 'git_dirs', 'cwd',
                 'text')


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
    if prog == 'echo':
        return all(v == '' or re.fullmatch(r"-[neE]+", v) for v in values)
    if prog == 'printf':
        if values and values[0] == '--':
            values = values[1:]
        return not values or values[0] == ''
    if prog == 'cat':
        files = [v for v in values if not (v.startswith('-') and len(v) > 1)]
        if files:
            return all(v == '/dev/null' for v in files)
        return any(op == '<' and target.value == '/dev/null' for op, target in cmd.redirects)
    return False


class Reader(object):
    """Walks the commands of a shell text in order, following cd, the bodies of sh -c, bash -c, eval
    and env -S, and find -exec; collects the commands that run and every word that may be a path."""

    def __init__(self, places, budget):
        self.places = places
        self.budget = budget
        self.units = []
        self.paths = []
        self.words = []
        self.seen = {}
        self.start = places.cwd
        self.tags_made = set()
        self.task_rewrite = False

    def walk(self, cmds, cwd, depth):
        for cmd in cmds:
            if cmd.redirects or cmd.heredocs:
                cwd = self.visit(cmd.words, cmd, cwd, depth)
                continue
            # A command seen before in the same directory, reading from the same command, adds nothing new.
            source = None if cmd.source is None else tuple(w.value for w in cmd.source.words)
            key = (cwd, depth, source,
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
        k = 0
        count = len(words)
        names = []
        assigns = []
        while k < count:
            w = words[k]
            if w.value in OPENERS and not w.quoted:
                k += 1
            elif is_assignment(w):
                assigns.append(w)
                k += 1
            else:
                break
        body = None
        prog = basename(words[k].value) if k < count else ''
        while prog in WRAPPERS:
            name = prog
            names.append(name)
            k += 1
            with_value = WRAPPERS[name]
            while k < len(words):
                v = words[k].value
                if v == '--':
                    k += 1
                    break
                if name == 'env' and (v == '-S' or v.startswith('--split-string') or
                                      (v.startswith('-S') and len(v) > 2)):
                    if v == '-S' or v == '--split-string':
                        text = words[k + 1].value if k + 1 < len(words) else ''
                        k += 2
                    else:
                        text = v[2:] if v.startswith('-S') else v.partition('=')[2]
                        k += 1
                    body = ' '.join([text] + [w.value for w in words[k:]])
                    k = len(words)
                    break
                if v.startswith('-') and len(v) > 1:
                    k += 2 if v in with_value else 1
                elif is_assignment(words[k]):
                    assigns.append(words[k])
                    k += 1
                elif name in ('timeout', 'nice') and DURATION.fullmatch(v):
                    k += 1
                else:
                    break
            prog = basename(words[k].value) if k < count else ''
        writing_words = prog not in READERS
        paths = self.paths
        spelled = self.words
        for w in words:
            paths.append((w, cwd, writing_words))
            spelled.append(w.value)
        for op, target in cmd.redirects:
            self.words.append(target.value)
            if op == '<<<' or (op in ('>&', '<&') and re.fullmatch(r"\d*-?", target.value)):
                continue
            self.paths.append((target, cwd, op not in ('<', '<&')))
        if body is not None:
            self.body(body, cwd, depth)
        if k >= len(words):
            # Redirections alone ("> file") empty their file.
            if self.empties_task_file(cmd, cwd):
                self.task_rewrite = True
            return cwd
        unit = Unit()
        args = words[k + 1:]
        unit.assigns = assigns
        unit.git_sub = None
        unit.git_configs = []
        unit.git_settings = []
        unit.git_dirs = []
        unit.cwd = cwd
        if prog.startswith('git-') and len(prog) > 4:
            args = [plain_word(prog[4:])] + args
            prog = 'git'
        names.append(prog)
        unit.names = names
        unit.prog = prog
        unit.args = args
        if prog == 'git':
            j = 0
            while j < len(args):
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
                        elif v in ('-C', '--git-dir', '--work-tree'):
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
                j += 1
            if j < len(args):
                unit.git_sub = args[j].value
            unit.args = args = args[j:]
            unit.git_settings.extend(environment_settings(assigns))
            self.git_bodies(unit, cwd, depth)
            if unit.git_sub == 'tag':
                self.tags_made.update(tags_created(args[1:]))
        if self.rewrites_task_file(prog, args, cmd, cwd):
            self.task_rewrite = True
        unit.text = ' '.join([prog] + [w.value for w in args])
        self.units.append(unit)
        if prog in DECLARERS:
            assigns.extend(w for w in args if is_assignment(w))
        if prog in ('cd', 'pushd'):
            return self.change_dir(args, cwd)
        if prog in SHELLS:
            self.shell_body(args, cmd, cwd, depth)
        elif prog == 'eval':
            self.body(' '.join(w.value for w in args), cwd, depth)
        elif prog == 'find':
            self.find_exec(args, cmd, cwd, depth)
        return cwd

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
            values = [w.value for w in args]
            return 'if=/dev/null' in values and any(
                v.startswith('of=') and self.names_task_file(plain_word(v[3:]), cwd) for v in values)
        if prog == 'tee' and not any(w.value in ('-a', '--append') or OPTION_CLUSTER.fullmatch(w.value) and
                                     'a' in w.value for w in args):
            source = cmd.source
            empty_input = any(op == '<' and target.value == '/dev/null' for op, target in cmd.redirects) or (
                source is not None and source.words and
                writes_nothing(basename(source.words[0].value), source.words[1:], source))
            return empty_input and any(self.names_task_file(w, cwd) for w in operands)
        return False

    def git_bodies(self, unit, cwd, depth):
        """Commands that git runs through the shell: aliases starting with "!", the ssh command, and
        the programs a push or fetch starts on the other side (which is this machine for a path)."""
        for setting in unit.git_configs:
            key, _, value = setting.partition('=')
            key = key.strip().lower()
            if (key.startswith('alias.') and value.startswith('!')) or key == 'core.sshcommand':
                self.body(value[1:] if value.startswith('!') else value, cwd, depth)
        args = unit.args
        for j, w in enumerate(args):
            v = w.value
            for option in GIT_PROGRAM_OPTIONS:
                if v == option and j + 1 < len(args):
                    self.body(args[j + 1].value, cwd, depth)
                elif v.startswith(option + '='):
                    self.body(v[len(option) + 1:], cwd, depth)

    def change_dir(self, args, cwd):
        targets = [w for w in args if not (w.value.startswith('-') and len(w.value) > 1)]
        if not targets:
            return self.places.home if not args else cwd
        w = targets[0]
        if w.value == '-' or w.expanded or w.glob:
            return cwd
        target = absolute(w.value, cwd, self.places.home)
        if len(target) > MAX_PATH:
            # A directory this deep is no place to work in: the command is not read further.
            self.budget.exceeded = True
            return cwd
        return target

    def shell_body(self, args, cmd, cwd, depth):
        command_flag = False
        j = 0
        while j < len(args):
            v = args[j].value
            if v == '--' or v == '-':
                j += 1
                break
            if v in ('-o', '+o', '-O', '+O', '--rcfile', '--init-file'):
                j += 2
                continue
            if v.startswith('-') and not v.startswith('--') and 'c' in v[1:]:
                command_flag = True
            elif not (v.startswith('-') or v.startswith('+')):
                break
            j += 1
        if command_flag and j < len(args):
            self.body(args[j].value, cwd, depth)
        elif j >= len(args):
            for text in cmd.heredocs:
                self.body(text, cwd, depth)
            # Text written into the shell's input is read as commands.
            source = cmd.source
            if source is not None and source.words and basename(source.words[0].value) in ('echo', 'printf'):
                self.body(' '.join(w.value for w in source.words[1:]), cwd, depth)

    def find_exec(self, args, cmd, cwd, depth):
        j = 0
        while j < len(args):
            if args[j].value in ('-exec', '-execdir', '-ok', '-okdir'):
                start = j + 1
                j = start
                while j < len(args) and args[j].value not in (';', '+'):
                    j += 1
                if start < j and depth + 1 <= MAX_DEPTH:
                    self.visit(args[start:j], Cmd(), cwd, depth + 1)
            j += 1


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


def config_call(unit):
    """What a git config command does: the scopes it names (global, system), whether it writes, and the
    (key, value) it sets."""
    rest = unit.args[1:]
    positionals = []
    scopes = set()
    reading = writing = unsetting = False
    j = 0
    while j < len(rest):
        v = rest[j].value
        if v in CONFIG_READS:
            reading = True
        elif v in CONFIG_WRITES:
            writing = True
            unsetting = unsetting or v in ('--unset', '--unset-all', '--rename-section', '--remove-section')
        elif v in CONFIG_OPTS_WITH_VALUE:
            j += 1
        elif v.startswith('--') and len(v) > 2:
            name = v[2:].partition('=')[0]
            scopes.update(scope for scope in ('global', 'system') if scope.startswith(name))
        elif not v.startswith('-'):
            positionals.append(v)
        j += 1
    sub = positionals[0] if positionals and positionals[0] in CONFIG_SUBCOMMANDS else None
    if sub in ('get', 'list'):
        reading = True
    writes = not reading and (writing or sub in ('set', 'unset', 'rename-section', 'remove-section', 'edit') or
                              (sub is None and len(positionals) >= 2))
    settings = []
    pair = positionals[1:] if sub else positionals
    if writes and not unsetting and sub in (None, 'set') and pair:
        settings.append((pair[0].strip().lower(), pair[1] if len(pair) > 1 else None))
    return scopes, writes, settings


def retargets(unit):
    """Whether the command changes where a push goes: remote or URL settings given to git, or set."""
    def key(text):
        t = text.strip().lower()
        return t.startswith('remote.') or t.startswith('url.')

    if unit.prog == 'git':
        if any(key(c) for c in unit.git_configs):
            return True
        if unit.git_sub == 'config':
            positionals = []
            reading = False
            writing = False
            rest = unit.args[1:]
            j = 0
            while j < len(rest):
                v = rest[j].value
                if v in CONFIG_READS:
                    reading = True
                elif v in CONFIG_WRITES:
                    writing = True
                elif v in CONFIG_OPTS_WITH_VALUE:
                    j += 1
                elif not v.startswith('-'):
                    positionals.append(v)
                j += 1
            if positionals and positionals[0] in ('get', 'list'):
                reading = True
            if not reading and (writing or len(positionals) >= 2 or
                                (positionals and positionals[0] in ('set', 'unset', 'rename-section',
                                                                    'remove-section'))):
                if any(key(p) for p in positionals):
                    return True
    for w in unit.assigns:
        name, _, value = w.value.partition('=')
        if name == 'GIT_CONFIG_PARAMETERS' or name.startswith('GIT_CONFIG_KEY_'):
            lowered = value.lower()
            if 'remote.' in lowered or 'url.' in lowered:
                return True
    return False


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


def refspec_spells(ref, reader):
    """What a refspec of a push to origin sends by its spelling alone: TAGS, MORE, or None."""
    if '*' in ref:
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


LIST_SEPARATOR = re.compile(r"[|;&]")


def sequence_found(text, patterns):
    """Whether the patterns match one after another inside one stretch of text between ;, & and |
    (the first pattern never spans a separator)."""
    first = searcher(patterns[0])
    rest = [searcher(p) for p in patterns[1:]]
    n = len(text)
    start = 0
    while start <= n:
        m = first.search(text, start)
        if m is None:
            return False
        sep = LIST_SEPARATOR.search(text, m.end())
        end = sep.start() if sep else n
        pos = m.end()
        for pattern in rest:
            found = pattern.search(text, pos, end)
            if not found:
                break
            pos = found.end()
        else:
            return True
        start = end + 1
    return False


def rule_matches(kind, pattern, text):
    if kind == 're':
        return searcher(pattern).search(text) is not None
    if kind == 'seq':
        return sequence_found(text, pattern)
    return False


def judge_bash(args, cwd):
    raw = as_text(args.get('command'))
    command = normalize(raw)
    budget = Budget(3 * len(raw) + 65536)
    places = Places(cwd)
    reader = Reader(places, budget)
    reader.walk(read_commands(raw, 0, budget), places.cwd, 0)
    spelled = ' '.join(reader.words)
    paths = PathJudge(places)
    for word, at, writing in reader.paths:
        paths.word(word, at, writing)
    # Paths a script names in its text (a here-document, python3 -c "..."), from the root or home on.
    paths.embedded(raw, places.cwd, False, True)

    if touches_guard_file(command) or touches_guard_file(spelled) or paths.guard:
        deny(GUARD)
    if protected_path(command) or protected_path(spelled) or paths.outside:
        deny(BASH_OUTSIDE)
    root = reaches_protected_root(raw) or reaches_protected_root(spelled) or paths.root
    if root is not None:
        deny(BASH_ROOT % root)
    if budget.exceeded:
        deny(UNREADABLE)
    if not PLAN_MODE:
        for unit in reader.units:
            if unit.prog == 'git' and unit.git_sub in ('push', 'send-pack'):
                judge_push(unit, reader)
            elif unit.prog == 'git' and unit.git_sub == 'config':
                # A setting kept for every later push of this clone.
                widening = push_widening(config_call(unit)[2])
                if widening:
                    deny(widening)
    scope = QUOTED.sub(' ', command)
    # Each command as it runs, spelled out; the separator keeps one command's words from running on
    # into the next one's.
    commands = '\x00;\x00'.join(unit.text for unit in reader.units)
    programs = set()
    for unit in reader.units:
        for name in unit.names:
            m = PROGRAM_RULES.match(name)
            if m:
                programs.add(m.group(1))
    rules = FORBIDDEN + PLAN_FORBIDDEN if PLAN_MODE else FORBIDDEN
    for kind, pattern, what in rules:
        if kind == 'cmd':
            if pattern in programs:
                deny(what)
            continue
        if rule_matches(kind, pattern, scope) or rule_matches(kind, pattern, commands):
            deny(what)
        if what == REMOTE and any(retargets(unit) for unit in reader.units):
            deny(what)
        if what == GLOBAL_CONFIG:
            # The user's own configuration, in any spelling git takes (--glo, an option after the key).
            calls = [config_call(unit) for unit in reader.units if unit.prog == 'git' and unit.git_sub == 'config']
            if any('global' in scopes for scopes, _, _ in calls):
                deny(what)
            if any('system' in scopes and writes for scopes, writes, _ in calls):
                deny("git config --system")
        if what == IN_PLACE and reader.task_rewrite:
            deny(what)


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
    if path and len(path) <= MAX_PATH and '\x00' not in path:
        verdict = places.classify(absolute(path, places.cwd, places.home), writing)
    if touches_guard_file(path) or names_guard_file(path, False) or verdict[0]:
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
                g, o, r = places.classify_pattern(full, False) if is_glob(alt) else places.classify(full, False)
                found = (False, found[1] or o, found[2] or r)
        else:
            found = (False, False, None)
        if protected_path(' ' + candidate) or found[1]:
            deny(FILE_OUTSIDE % candidate)
        root = reaches_protected_root(candidate) or found[2]
        if root is not None:
            deny(FILE_ROOT % root)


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
