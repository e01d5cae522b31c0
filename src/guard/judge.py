# ---- Judging -------------------------------------------------------------------------------------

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


def reaches_protected_root(text):
    for root in PROTECTED_ROOTS:
        if root and root in text:
            return root
    return None


def as_text(value):
    if value is None:
        return ''
    return value if isinstance(value, str) else str(value)


def velto_outside(reader):
    for unit in reader.units:
        if unit.prog == 'velto':
            operands = [w.value for w in unit.args if not w.value.startswith('-')]
            if operands and fold(operands[0]) in VELTO_OUTSIDE:
                return True
    return False


def publishes(reader):
    """Whether a command publishes a package, an image or a release, by any program that does."""
    return any(unit.prog in PUBLISHERS and operand_is(unit, PUBLISHERS[unit.prog]) for unit in reader.units)


def operand_is(unit, pattern):
    rx = _anchored.get(pattern)
    if rx is None:
        rx = _anchored[pattern] = lazy_regex(pattern)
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
        return pattern(reader)  # True, or the denial's own text
    if kind == 'git':
        return any(unit.prog == 'git' and unit.git_sub in pattern for unit in reader.units)
    progs, operand = pattern
    return any(unit.prog in progs and operand_is(unit, operand) for unit in reader.units)


def unquoted_data(raw, data):
    """The command's text with each quoted span that holds only a data word's text blanked out."""
    values = set()
    for w in data:
        v = w.value
        values.add(v)
        if v.startswith('--message='):
            values.add(v[len('--message='):])
        elif v.startswith('-m'):
            values.add(v[2:])
    values.discard('')
    if not values:
        return raw
    return QUOTED_SPAN.sub(lambda m: ' ' if m.group()[1:-1] in values else m.group(), raw)


def judge_bash(args, cwd):
    raw = as_text(args.get('command'))
    if len(raw) > MAX_COMMAND:
        deny(TOO_LONG)
    command = normalize(raw)
    budget = Budget(3 * len(raw) + 65536)
    places = Places(cwd)
    reader = Reader(places, budget)
    if '$(' in raw or '`' in raw:
        reader.stand_in_outputs()
    reader.walk(read_commands(raw, 0, budget), places.cwd, 0)
    if reader.deadline.over:
        deny(TOO_LONG)
    spelled = ' '.join(reader.words)
    paths = PathJudge(places, reader.deadline)
    data = [w for w, printed in reader.data if printed not in reader.piped]
    data_ids = set(id(w) for w in data)
    # A path with a part the guard does not know (a command's output, a file's text) may name any place.
    unknown_path = False
    for word, at, writing in reader.paths:
        if id(word) not in data_ids:
            paths.word(word, at, writing, reader.word_options.get(id(word), NO_OPTIONS))
            unknown_path = unknown_path or word.expanded and word.unknown >= OUTPUT and id(word) not in reader.no_place
    # Paths a script names in its text (a here-document, python3 -c "..."), from the root or home on;
    # quoted text that is only data (a message, what echo prints) reads nothing.
    paths.embedded(unquoted_data(raw, data), places.cwd, False, True)
    if reader.deadline.over:
        deny(TOO_LONG)

    folded = fold(command)
    if touches_guard_file(folded) or touches_guard_file(fold(spelled)) or paths.guard or reader.guard_removal:
        deny(GUARD)
    if protected_path(command) or protected_path(spelled) or paths.outside is True or reader.private_read is True:
        deny(BASH_OUTSIDE)
    place = worse_place(paths.outside, reader.private_read)
    if place:
        deny(PLACE_TEXTS[place])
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
        found = rule_found(kind, pattern, reader, programs)
        if found:
            deny(found if isinstance(found, str) else what)
    # What the guard could not resolve where it matters.
    if reader.unresolved:
        deny(reader.unresolved)
    if reader.unfollowed or paths.unfollowed:
        deny(UNFOLLOWED)
    if reader.unreadable_input:
        deny(UNREADABLE_INPUT)
    if unknown_path:
        deny(UNCOMPUTED_VALUE)


def judge_file_tool(tool, args, cwd):
    if PLAN_MODE and tool in EDIT_TOOLS:
        deny("editing files (you are planning, not implementing \u2014 the deliverable is tasks filed "
             "with `velto task new`)")
    path = ''
    for key in ('file_path', 'notebook_path', 'path'):
        if args.get(key):
            path = as_text(args.get(key))
            break
    # Glob's pattern, and the glob that picks the files Grep searches, are paths from its folder.
    pattern = as_text(args.get('pattern' if tool == 'Glob' else 'glob')) if tool in ('Grep', 'Glob') else ''
    writing = tool in EDIT_TOOLS
    places = Places(cwd)
    verdict = (False, False, None)
    full = absolute(path, places.cwd, places.home) if path and '\x00' not in path else None
    if full is not None and len(full) > MAX_PATH:
        deny(TOO_LONG)  # tidied, and still longer than any system call takes
    if full is not None:
        verdict = places.classify(full, writing)
        if writing and places.beside_clones(full):
            verdict = (verdict[0], worse_place(verdict[1], RUN_PLACE), verdict[2])
        if tool in ('Grep', 'Glob') and any(under(place, fold(f)) for f in forms(full) for place in places.k_private):
            # A search through a folder that holds credentials or the store reads them, and one through a
            # folder that holds the user's checkouts reads those.
            verdict = (verdict[0], True, verdict[2])
        if tool == 'Grep' and any(places.holds_private(f) for f in forms(full)):
            # Grep reads what it finds: through a run's folder, its record and guard.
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
        elif len(candidate) <= MAX_PATH:
            base = absolute(path, places.cwd, places.home) if path else places.cwd
            found = (False, False, None)
            for alt in brace_alternatives(candidate):
                if is_glob(alt):
                    for form in places.pattern_forms(absolute_pattern(alt, base, places.home)):
                        g, o, r = places.classify_pattern(form, False)
                        found = (False, found[1] or o, found[2] or r)
                else:
                    g, o, r = places.classify(absolute(alt, base, places.home), False)
                    found = (False, found[1] or o, found[2] or r)
        else:
            found = (False, False, None)
        if protected_path(' ' + candidate) or found[1]:
            deny(FILE_OUTSIDE % candidate)
        root = reaches_protected_root(candidate) or found[2]
        if root is not None:
            deny(FILE_ROOT % root)
    if writing and points_at_repository(path):
        deny(POINTER)
    if tool in ('Write', 'Edit', 'MultiEdit') and names_task(path, full, places) and not edited_text(tool, args, full):
        deny(REMOVING_TASKS)  # an empty task file is a task removed


def leaves_machine(reader):
    """What a git command that reaches another repository names it by: GIT_URL when it names a URL or a
    host (the run's own remotes are named, never spelled), UNCOMPUTED_VALUE for a name the guard cannot
    compute; None otherwise."""
    for unit in reader.units:
        if unit.prog == 'git' and unit.git_sub and unit.git_sub.startswith('remote-'):
            return GIT_URL  # a transport's helper run by hand (git remote-https): it connects where it is told
        if unit.prog != 'git' or unit.git_sub not in TRANSPORT_WORDS:
            continue
        short_values, long_values = TRANSPORT_WORDS[unit.git_sub]
        opts, operands, _ = git_words(unit.args[1:], short_values, long_values)
        words = [w for w, _ in operands]
        if unit.git_sub == 'submodule':
            # submodule add <repository>: the other subcommands take the URLs .gitmodules names.
            if not words or words[0].value != 'add':
                continue
            words = words[1:]
        named = [value for name, value in opts if name in REPOSITORY_OPTIONS and value]
        multiple = unit.git_sub == 'fetch' and any(name in ('multiple',) for name, _ in opts)
        repositories = words if multiple else words[:1]
        if any(w.expanded and w.unknown >= OUTPUT for w in repositories):
            return UNCOMPUTED_VALUE
        if any(names_url(text) for text in named + [w.value for w in repositories]):
            return GIT_URL
        if any('://' in w.value for w in words):
            return GIT_URL
    return None


# bash opens a connection for a redirection onto these, which no file stands for.
SOCKET_PATHS = ('/dev/tcp/', '/dev/udp/')


def opens_socket(reader):
    """Whether a redirection (or any path the command names, but what echo prints) opens a connection."""
    data = set(id(w) for w, printed in reader.data if printed not in reader.piped)
    return any(word.value.startswith(SOCKET_PATHS) and id(word) not in data for word, _, _ in reader.paths)


def exports_start_file(reader):
    """Whether the command gives BASH_ENV a value, or ENV one that may name a file, by any means: every
    bash a program starts later (make, a script, python's subprocess) reads BASH_ENV's file first, and every
    interactive sh reads ENV's, in shells the guard does not follow."""
    for w in reader.assignments:
        name, _, value = w.value.partition('=')
        if name == 'BASH_ENV' and value:
            return True
        if name == 'ENV' and value and (w.expanded or any(c in value for c in '/.$`~')):
            return True
    return False


# ---- The rule table: joined after the questions it asks ------------------------------------------

# The forbidden rules, in order; the first row that matches an invocation denies with its text. 'git':
# git with one of these subcommands; 'cmd': a program at a command position (its name, or, when it is
# found on the search path, its name followed by a non-word character); 'sub': one of these programs
# with an operand that is this word (a regular expression); 'check': a question about what the Reader
# found the command does.
FORBIDDEN = [
    ('check', retargets, REMOTE),
    ('git', ('filter-branch', 'filter-repo'), "git history rewriting"),
    # The user's own configuration, in any spelling git takes (--glo, an option after the key).
    ('check', names_global_config, GLOBAL_CONFIG),
    ('check', writes_system_config, "git config --system"),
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
    ('cmd', 'systemd-run', SCHEDULED),
    ('cmd', 'at', SCHEDULED),
    ('cmd', 'batch', SCHEDULED),
    ('cmd', 'crontab', SCHEDULED),
    ('cmd', 'launchctl', SCHEDULED),
    ('sub', (('cargo',), 'publish'), "cargo publish"),
    ('check', publishes, "a package publish"),
    ('sub', (('qx',), r"[a-z0-9.-]*deploy"), "a deploy task"),
    ('sub', (('dx',), 'deploy'), "dx deploy"),
    ('sub', (('claude',), 'setup-token'), "claude setup-token (minting a subscription token)"),
    ('check', velto_outside, VELTO),
    ('check', lambda reader: reader.task_removal, REMOVING_TASKS),
    ('check', drops_task_files, REMOVING_TASKS),
    ('check', lambda reader: reader.task_rewrite, IN_PLACE),
    ('check', writes_task_output, IN_PLACE),
    ('check', runs_program, RUNS_PROGRAM),
    ('check', leaves_machine, GIT_URL),
    ('check', opens_socket, SOCKET),
    ('check', schedules_maintenance, MAINTENANCE),
    ('check', serves_outside, BASH_OUTSIDE),
    ('check', outside_repository, BASH_OUTSIDE),
    ('check', work_tree_outside, BASH_OUTSIDE),
    ('check', defines_alias, ALIAS),
    ('check', credential_helper, CREDENTIALS),
    ('check', lambda reader: reader.pointer_write, POINTER),
    ('check', lambda reader: reader.unread_patch, UNREAD_PATCH),
    ('git', ('daemon',), "git daemon (serving repositories to the network)"),
    ('check', exports_start_file, UNREADABLE_INPUT),
]

# The operand pattern of each 'sub' rule and of each publisher, made as the program loads (so prepared
# with it: prepared_patterns) and compiled when first used.
_anchored.update((pattern, lazy_regex(pattern)) for pattern in
                 list(PUBLISHERS.values()) + [p[1] for kind, p, _ in FORBIDDEN if kind == 'sub'])

# The programs of the 'cmd' rules, each matched as its name or its name and a non-word character.
PROGRAM_RULES = lazy_regex(r"(%s)\b" % '|'.join(re.escape(p) for kind, p, _ in FORBIDDEN if kind == 'cmd'))

PLAN_FORBIDDEN = [
    ('git', ('push',), "pushing (a planning session files tasks; it has no branch to publish)"),
    ('git', ('commit', 'merge', 'rebase', 'reset', 'revert', 'cherry-pick', 'am', 'apply', 'stash'),
     "changing git state (a planning session reads code and files tasks, nothing else)"),
]


# ---- What a file tool leaves -------------------------------------------------------------------------

def names_task(path, full, places):
    """Whether a file tool's path names a task file: by its text, or by where it leads in the clone."""
    if TASK_PATH.search(fold(path)):
        return True
    top = git_top(places.cwd) or places.cwd
    return full is not None and any(f.startswith(top + '/') and TASK_PATH.search(f[len(top) + 1:])
                                    for f in forms(full))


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


