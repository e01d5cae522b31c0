# ---- Judging -------------------------------------------------------------------------------------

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


def data_words(unit):
    """The words of an invocation that are only text: what echo, printf and their kin print, and the
    message git keeps (-m and --message; not a file it reads, -F)."""
    if unit.prog in DATA_PRINTERS and not unit.names[:-1]:
        if unit.prog == 'printf':
            return [w for w in unit.args if not w.value.startswith('-v')]
        return list(unit.args)
    if unit.prog != 'git' or unit.git_sub not in GIT_MESSAGES:
        return []
    start = next((j for j, w in enumerate(unit.args) if fold(w.value) == unit.git_sub), None)
    if start is None:
        return []
    found = []
    words = unit.args[start + 1:]
    for j, w in enumerate(words):
        v = w.value
        if v == '--':
            break
        if v == '--message' or OPTION_CLUSTER.fullmatch(v) and v.endswith('m'):
            found.extend(words[j + 1:j + 2])  # -m, -am: the next word
        elif v.startswith('--message=') or v.startswith('-m') and len(v) > 2:
            found.append(w)
    return found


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
    reader.walk(read_commands(raw, 0, budget), places.cwd, 0)
    if reader.deadline.over:
        deny(TOO_LONG)
    spelled = ' '.join(reader.words)
    paths = PathJudge(places, reader.deadline)
    data = [w for w, printed in reader.data if printed not in reader.piped]
    data_ids = set(id(w) for w in data)
    for word, at, writing in reader.paths:
        if id(word) not in data_ids:
            paths.word(word, at, writing, reader.word_options.get(id(word), NO_OPTIONS))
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
    if tool in ('Write', 'Edit', 'MultiEdit') and names_task(path, full, places) and not edited_text(tool, args, full):
        deny(REMOVING_TASKS)  # an empty task file is a task removed


# ---- What a command writes --------------------------------------------------------------------------

def gnu_operands(words, short_values, long_options):
    """(operands, options) the way GNU getopt reads them: options may follow operands, up to "--"."""
    operands = []
    found = []
    stop = next((j for j, w in enumerate(words) if w.value == '--'), len(words))
    k = 0
    while k < stop:
        if words[k].value.startswith('-') and len(words[k].value) > 1:
            k, more = options(words[:stop], k, short_values, long_options)
            found.extend(more)
        else:
            operands.append(words[k])
            k += 1
    return operands + words[stop + 1:], found


def empty_source(value, cwd, home):
    """Whether reading a file gives nothing: /dev/null, or a file that is empty now."""
    if value == '/dev/null':
        return True
    if not value or cwd is None or value.startswith('-') or '\x00' in value:
        return False
    try:
        st = os.stat(absolute(value, cwd, home))
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size == 0


def reads_nothing(cmd, inherited, cwd, home):
    """Whether a command's standard input is empty: /dev/null, a command that writes nothing, or nothing
    given at all (the tool's own input is empty)."""
    if any((fd or '0') == '0' for fd in cmd.heredoc_fds) or inherited:
        return False
    given = False
    for (op, target), fd in zip(cmd.redirects, cmd.fds):
        if (fd or '0') != '0' or op not in ('<<<', '<', '<&', '<>'):
            continue
        if op != '<' or not empty_source(target.value, cwd, home):
            return False
        given = True
    source = cmd.source
    if source is not None and not given:
        return bool(source.words) and writes_nothing(basename(source.words[0].value), source.words[1:], source,
                                                      reads_nothing(source, (), cwd, home), cwd, home)
    return True


def zero_count(found, counters):
    return any(opt in counters and value is not None and re.fullmatch(r"0+", value) for opt, value in found)


def writes_nothing(prog, args, cmd, nothing_in, cwd, home):
    """Whether a command writes nothing (or a bare line break) on its standard output: its output sent
    to a file empties it. `nothing_in`: whether its standard input is empty."""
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
    if prog == 'dd':
        return dd_copies_nothing(values, nothing_in, cwd, home) and not any(v.startswith('of=') for v in values)
    if prog in PASSERS:
        short_values, long_options, counters = PASSERS[prog]
        operands, found = gnu_operands(args, short_values, long_options)
        if zero_count(found, counters):
            return True
        if any(opt in ('o', 'output') for opt, _ in found):
            return False  # it writes to a file of its own
        files = [w.value for w in operands]
        if prog == 'uniq':
            files = files[:1]
        if files and files != ['-']:
            return all(empty_source(v, cwd, home) or v == '-' and nothing_in for v in files)
        return nothing_in
    return False


def dd_copies_nothing(values, nothing_in, cwd, home):
    """Whether dd copies nothing: no blocks asked for, or an empty input (if=, else its standard input)."""
    if 'count=0' in values and not any(v.startswith('skip=') or v.startswith('seek=') for v in values):
        return True
    given = [v[3:] for v in values if v.startswith('if=')]
    return all(empty_source(v, cwd, home) for v in given) if given else nothing_in


def files_written(prog, args):
    """The files a program writes whole, each with what it writes there: the words of the files it copies,
    'input' for its standard input, None for what may rewrite it whatever it reads (sort -o)."""
    out = []
    if prog in OUTPUT_OPTIONS:
        short_values, long_options = (PASSERS[prog][:2] if prog in PASSERS else SHUF_OPTIONS)
        _, found = gnu_operands(args, short_values, long_options)
        out.extend((plain_word(value), None) for opt, value in found
                   if opt in ('o', OUTPUT_OPTIONS[prog]) and value)
    elif prog == 'dd':
        values = [w.value for w in args]
        if not any(v.startswith('conv=') and 'notrunc' in v[5:].split(',') for v in values):
            given = [plain_word(v[3:]) for v in values if v.startswith('if=')]
            content = [] if 'count=0' in values and not any(v.startswith('seek=') for v in values) else (
                given or 'input')
            out.extend((plain_word(v[3:]), content) for v in values if v.startswith('of=') and len(v) > 3)
    elif prog == 'tee':
        operands, found = gnu_operands(args, *TEE_OPTIONS)
        if not any(opt in ('a', 'append') for opt, _ in found):
            out.extend((w, 'input') for w in operands)
    elif prog == 'uniq':
        operands, _ = gnu_operands(args, *PASSERS['uniq'][:2])
        if len(operands) == 2:
            out.append((operands[1], [operands[0]] if operands[0].value != '-' else 'input'))
    elif prog in COPIERS:
        operands, found = gnu_operands(args, *COPIERS[prog])
        if prog == 'install' and any(opt in ('d', 'directory') for opt, _ in found):
            return out
        folder = next((value for opt, value in found if opt in ('t', 'target-directory')), None)
        if folder is not None:
            out.extend((plain_word(folder.rstrip('/') + '/' + basename(w.value)), [w]) for w in operands)
        elif len(operands) >= 2:
            out.append((operands[-1], operands[:-1]))
    return out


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


