# ---- Programs: what each reads, writes, removes, runs, sets and prints ----------------------------

def echo_outputs(values):
    """What echo writes for these words: with its options read (-n, -e, -E), and, where a backslash
    may be read either way, both ways."""
    k = 0
    while k < len(values) and re.fullmatch(r"-[neE]+", values[k]):
        k += 1
    text = ' '.join(values[k:]) + '\n'
    read = decode_escapes(text, 'echo').partition('\x00')[0]
    return [text, read] if read != text else [text]


# The producers whose output the walk computes in a command substitution.
SUBSTITUTION_PRODUCERS = ('echo', 'printf', 'dirname', 'basename', 'cat', 'find', 'git')
# The most entries the walk looks at to list what find or git prints; past it the output is not known.
MAX_LISTED = 10000
# find's tests that narrow what it prints, each with its operand, and the options that bound how deep it goes.
FIND_NARROWING = ('-name', '-iname', '-type')
FIND_DEPTHS = ('-maxdepth', '-mindepth')
# What makes find print other than the paths it finds, or do more than print them.
FIND_ACTIONS = ('-exec', '-execdir', '-ok', '-okdir', '-delete', '-printf', '-fprint', '-fprint0', '-fprintf', '-fls',
                '-ls', '-print0', '-follow', '-files0-from')


def found_paths(args, cwd, home, deadline):
    """What find prints for these words, or a list of paths that holds it: every path under each start,
    links not followed, narrowed by -name, -iname and -type where those (and -print) are its whole
    expression, and by -maxdepth and -mindepth. None where find follows links or does more than print
    paths, or where it would list more than the guard looks at."""
    k = 0
    while k < len(args) and args[k] in ('-P', '-H', '-L', '-D', '-O'):
        if args[k] in ('-H', '-L', '-D') or args[k] == '-O':
            return None
        k += 1
    starts = []
    while k < len(args) and not args[k].startswith('-') and args[k] not in ('(', '!', ','):
        starts.append(args[k])
        k += 1
    expr = args[k:]
    narrowing = []
    depth = [0, None]
    whole = True
    j = 0
    while j < len(expr):
        a = expr[j]
        if a in FIND_ACTIONS:
            return None
        if a in FIND_DEPTHS:
            if j + 1 >= len(expr) or not expr[j + 1].isdigit():
                return None
            depth[FIND_DEPTHS.index(a) ^ 1] = int(expr[j + 1])
            j += 2
        elif a in FIND_NARROWING and j + 1 < len(expr):
            narrowing.append((a, expr[j + 1]))
            j += 2
        else:
            whole = whole and a in ('-print', '-a', '-and')
            j += 1
    least, most = depth
    out = []
    looked = 0
    for start in starts or ['.']:
        top = absolute(start, cwd, home)
        pending = [(top, start, 0)]
        while pending:
            place, shown, level = pending.pop()
            looked += 1
            if looked > MAX_LISTED or deadline.passed():
                return None
            try:
                info = os.lstat(place)
            except OSError:
                continue
            if level >= least and (not whole or all(find_chooses_entry(test, value, place, info)
                                                    for test, value in narrowing)):
                out.append(shown)
            if not stat.S_ISDIR(info.st_mode) or most is not None and level >= most:
                continue
            try:
                names = sorted(os.listdir(place))
            except OSError:
                continue
            for name in reversed(names):
                pending.append((place.rstrip('/') + '/' + name, (shown if shown.endswith('/') else shown + '/') + name,
                                level + 1))
    return out


def find_chooses_entry(test, value, place, info):
    """Whether one of find's narrowing tests holds for an entry."""
    from fnmatch import fnmatchcase
    name = place.rstrip('/').rpartition('/')[2] or '/'
    if test == '-name':
        return fnmatchcase(name, value)
    if test == '-iname':
        return fnmatchcase(name.lower(), value.lower())
    kinds = {'f': stat.S_ISREG, 'd': stat.S_ISDIR, 'l': stat.S_ISLNK}
    return any(kinds.get(letter, lambda mode: True)(info.st_mode) for letter in value.split(','))


def dirname_of(path):
    """What dirname prints for a path (without the line feed)."""
    stripped = path.rstrip('/')
    if not stripped:
        return '/' if path else '.'
    at = stripped.rfind('/')
    if at < 0:
        return '.'
    return stripped[:at].rstrip('/') or '/'


def basename_of(path, suffix):
    """What basename prints for a path and a suffix to take off (without the line feed)."""
    stripped = path.rstrip('/')
    if not stripped:
        return '/' if path else ''
    name = stripped[stripped.rfind('/') + 1:]
    return name[:-len(suffix)] if suffix and name != suffix and name.endswith(suffix) else name


PRINTF_DIRECTIVE = lazy_regex(r"%(?:%|([-+ #0]*)(\*|\d+)?(?:\.(\*|\d*))?([a-zA-Z]))")


def printf_output(values):
    """What printf writes for these words: the format read for its escapes and used again while
    arguments are left; %s, %b, %c, %q and the numbers take one argument each."""
    if values and values[0] == '--':
        values = values[1:]
    if not values:
        return ''
    fmt = decode_escapes(values[0], 'format')
    args = values[1:]
    out = []
    used = 0
    size = 0
    for _ in range(len(args) + 1):
        size += len(fmt)
        if size > MAX_TEXT:
            return None  # more than the guard reads
        taken = [0]

        def next_arg():
            arg = args[used + taken[0]] if used + taken[0] < len(args) else ''
            taken[0] += 1
            return arg

        def directive(m):
            if m.group() == '%%':
                return '%'
            flags, width, precision, conversion = m.groups()
            width = next_arg() if width == '*' else width
            precision = next_arg() if precision == '*' else precision
            arg = next_arg()
            if conversion == 'b':
                arg = decode_escapes(arg, 'echo').partition('\x00')[0]
            elif conversion == 'c':
                arg = arg[:1]
            if precision is not None and conversion in 'bsq':
                arg = arg[:int(precision)] if precision.isdigit() else ''
            width = int(width) if width and width.lstrip('-').isdigit() else 0
            if abs(width) > len(arg) and abs(width) <= MAX_PATH:
                arg = arg.ljust(abs(width)) if '-' in flags or width < 0 else arg.rjust(width)
            return arg

        out.append(PRINTF_DIRECTIVE.sub(directive, fmt))
        used += taken[0]
        if not taken[0] or used >= len(args):
            break
    text = ''.join(out).partition('\x00')[0]
    return text if len(text) <= MAX_TEXT else None


# What a command writes, and the words it only prints.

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


def empty_source(value, cwd, home, written=None):
    """Whether reading a file may give nothing: /dev/null, a file that is empty now, or one the command
    wrote before (written: real path -> its text, None where it is not known) with nothing or contents not
    known: it is there whether or not it is now."""
    if value == '/dev/null':
        return True
    if not value or cwd is None or value.startswith('-') or '\x00' in value:
        return False
    path = absolute(value, cwd, home)
    if written and resolve(path) in written:
        return not (written[resolve(path)] or '').strip()
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size == 0


def reads_nothing(cmd, inherited, cwd, home, written=None):
    """Whether a command's standard input is empty: /dev/null, a command that writes nothing, or nothing
    given at all (the tool's own input is empty)."""
    if any((fd or '0') == '0' for fd in cmd.heredoc_fds) or inherited:
        return False
    given = False
    for (op, target), fd in zip(cmd.redirects, cmd.fds):
        if (fd or '0') != '0' or op not in ('<<<', '<', '<&', '<>'):
            continue
        if op != '<' or not empty_source(target.value, cwd, home, written):
            return False
        given = True
    source = cmd.source
    if source is not None and not given:
        return bool(source.words) and writes_nothing(basename(source.words[0].value), source.words[1:], source,
                                                      reads_nothing(source, (), cwd, home, written), cwd, home,
                                                      written)
    return True


def zero_count(found, counters):
    return any(opt in counters and value is not None and re.fullmatch(r"0+", value) for opt, value in found)


def writes_nothing(prog, args, cmd, nothing_in, cwd, home, written=None):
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
        return dd_copies_nothing(values, nothing_in, cwd, home, written) and \
            not any(v.startswith('of=') for v in values)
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
            return all(empty_source(v, cwd, home, written) or v == '-' and nothing_in for v in files)
        return nothing_in
    return False


def dd_copies_nothing(values, nothing_in, cwd, home, written=None):
    """Whether dd copies nothing: no blocks asked for, or an empty input (if=, else its standard input)."""
    if 'count=0' in values and not any(v.startswith('skip=') or v.startswith('seek=') for v in values):
        return True
    given = [v[3:] for v in values if v.startswith('if=')]
    return all(empty_source(v, cwd, home, written) for v in given) if given else nothing_in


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
    elif prog == 'xxd':
        # Its second operand is the file it writes (the dump, or with -r the bytes).
        operands, _ = gnu_operands(args, 'cglosnC', {})
        if len(operands) == 2 and operands[1].value != '-':
            out.append((operands[1], None))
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


def landing_places(prog, args, is_folder):
    """Where cp, install, ln and mv put what they are given when the destination is a folder (-t FOLDER,
    or a last operand is_folder says is one): the folder and each source's name."""
    spec = COPIERS.get(prog) or (COPIERS['cp'] if prog == 'mv' else None)
    if spec is None:
        return []
    operands, found = gnu_operands(args, *spec)
    options = set(opt for opt, _ in found)
    if options & {'T', 'no-target-directory'} or prog == 'install' and options & {'d', 'directory'}:
        return []
    folder = next((value for opt, value in found if opt in ('t', 'target-directory')), None)
    if folder is not None:
        sources = operands
    elif len(operands) >= 2 and not operands[-1].expanded and is_folder(operands[-1].value):
        folder, sources = operands[-1].value, operands[:-1]
    else:
        return []
    return [folder.rstrip('/') + '/' + basename(w.value.rstrip('/')) for w in sources
            if not w.expanded and basename(w.value.rstrip('/')) not in ('', '.', '..')]


def data_words(unit):
    """The words of an invocation that are only text: what echo, printf and their kin print, and the
    message git keeps (-m and --message; not a file it reads, -F). Only the shell's own echo and printf
    print their words: a program the command put under that name is judged as what it is."""
    if unit.prog in DATA_PRINTERS and unit.builtin:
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


# Invocations.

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
    unit.previous = None
    unit.push_config = None
    unit.text = prog
    unit.builtin = False
    return unit


class Unit(object):
    """One command as it runs: the names at command positions (wrappers, then the program), whether the
    program is named by a path into the run, whether it is the shell's builtin, the program's words, and
    its text (program name, then its words). For git: its subcommand, the settings given to it, the
    folders it is pointed at, and whether it is given another place to take its programs from
    (--exec-path=)."""
    __slots__ = ('names', 'args', 'prog', 'git_sub', 'git_configs', 'git_settings', 'git_dirs', 'cwd',
                 'git_cwd', 'config', 'head', 'previous', 'push_config', 'text', 'exec_path', 'local', 'builtin')


def trap_signal(name):
    """A signal as trap names it: EXIT for 0, without SIG, in capitals."""
    name = name.upper()
    name = name[3:] if name.startswith('SIG') else name
    return 'EXIT' if name == '0' else name


def python_module(words, k):
    """The module `python -m` runs as its program, from word k on (python's options): the index of the
    word that names it and the name as a word; None when python runs a script, -c text or its prompt."""
    while k < len(words):
        v = words[k].value
        if v in PYTHON_OPTS_WITH_VALUE:
            k += 2
            continue
        if v in ('-', '--') or not v.startswith('-'):
            return None
        k += 1
        if v.startswith('--'):
            continue
        for i in range(1, len(v)):
            c = v[i]
            if c == 'c':
                return None
            if c in 'mWX':
                if c == 'm':
                    if i + 1 < len(v):
                        return k - 1, Word(v[i + 1:], escape_glob(v[i + 1:]), False, True, words[k - 1].expanded, '')
                    return (k, words[k]) if k < len(words) else None
                if i + 1 == len(v):
                    k += 1  # the option's value
                break
    return None


def is_assignment(word):
    return '=' in word.lead and ASSIGNMENT.match(word.lead) is not None


def names_assignment(word):
    """An assignment a program takes as one from its words (export, declare, env), quoted or not."""
    return is_assignment(word) or '=' in word.value and ASSIGNMENT.match(word.value) is not None


def tag_words(args):
    """git tag's words in order, as (True, an option) or (False, an operand); an option's value is
    neither."""
    j = 0
    while j < len(args):
        v = args[j].value
        if v == '--':
            for w in args[j + 1:]:
                yield False, w
            return
        if v.startswith('-') and len(v) > 1:
            yield True, args[j]
            j += 2 if v in TAG_OPTS_WITH_VALUE or (OPTION_CLUSTER.fullmatch(v) and v[-1] in 'mFu') else 1
        else:
            yield False, args[j]
            j += 1


def tags_created(args):
    """The tag a git tag command creates (its first operand), unless it lists, deletes or verifies."""
    for option, w in tag_words(args):
        if not option:
            return {w.value}
        if w.value in TAG_LISTING or (OPTION_CLUSTER.fullmatch(w.value) and any(c in w.value for c in 'ldvn')):
            return set()
    return set()


# Programs whose operands are processes, jobs and signals: none of them names a place.
SIGNALLERS = ('kill',)


def place_free_words(unit):
    """The words of an invocation that name no place: a signal's targets, and the names a git tag
    command gives, lists or deletes (with the commit a new one points at). A file git tag reads its
    message from (-F) is a path."""
    if unit.prog in SIGNALLERS:
        return list(unit.args)
    if unit.prog != 'git' or unit.git_sub != 'tag':
        return []
    return [w for option, w in tag_words(unit.args[1:]) if not option]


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
                if abbreviates(name, 'include'):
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
            if abbreviates(name, 'config'):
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


# bash's shell options (shopt, set -o) by what the guard makes of them. Those it follows: the glob options,
# noglob, POSIX mode, lastpipe, job control, set -k, tracing, cdable_vars, cd's physical mode, the history
# a shell keeps (fc), and those whose effect it already takes in every case (aliases always expanded,
# traps taken to run at any point, every name taken to reach the programs started, every case arm and
# [[ ]] branch walked whatever its pattern matches, PS4 always expanded, a sourced file never read as
# found on the search path or not). Those that change nothing it judges: only a shell reading from a
# terminal uses them, or they make the shell stop sooner or do less. Any other option changes what a word
# or a command means in a way the guard does not follow: setting or unsetting it refuses the call, naming
# it.
FOLLOWED_OPTIONS = frozenset([
    'dotglob', 'extglob', 'nocaseglob', 'globstar', 'nullglob', 'failglob', 'noglob', 'posix', 'lastpipe',
    'monitor', 'keyword', 'xtrace', 'cdable_vars', 'physical', 'history', 'expand_aliases', 'functrace',
    'errtrace', 'allexport', 'nocasematch', 'promptvars', 'sourcepath'])
HARMLESS_OPTIONS = frozenset([
    'errexit', 'nounset', 'pipefail', 'verbose', 'noclobber', 'noexec', 'notify', 'hashall', 'braceexpand',
    'histexpand', 'emacs', 'vi', 'ignoreeof', 'interactive-comments', 'onecmd', 'privileged', 'nolog',
    'autocd', 'cdspell', 'checkhash', 'checkjobs', 'checkwinsize', 'cmdhist', 'complete_fullquote',
    'direxpand', 'dirspell', 'extquote', 'force_fignore', 'gnu_errfmt', 'histappend', 'histreedit',
    'histverify', 'hostcomplete', 'huponexit', 'inherit_errexit', 'interactive_comments', 'lithist',
    'login_shell', 'mailwarn', 'no_empty_cmd_completion', 'progcomp', 'progcomp_alias', 'restricted_shell',
    'shift_verbose', 'varredir_close'])


# Of those, the ones set keeps in the shell's options: by letter, and all of them by name (set -o NAME).
SET_LETTERS = {'f': 'noglob', 'k': 'keyword', 'x': 'xtrace', 'm': 'monitor', 'P': 'physical'}
SET_NAMES = frozenset(SET_LETTERS.values()) | frozenset(['posix', 'history'])


def unfollowed_option(names):
    """The first of the shell options named that the guard neither follows nor knows to change nothing
    it judges; None when there is none."""
    return next((name for name in names if name not in FOLLOWED_OPTIONS and name not in HARMLESS_OPTIONS), None)


def started_options(args):
    """The options a shell starts with that the guard follows (until its first operand): the glob
    options -O NAME, -f, -o noglob, tracing, -x or -o xtrace, and POSIX mode, --posix or -o posix."""
    opts = set()
    j = 0
    while j < len(args):
        v = args[j].value
        if v == '--posix':
            opts.add('posix')
            j += 1
            continue
        if v in ('-O', '+O', '-o', '+o') and j + 1 < len(args):
            name = args[j + 1].value
            if v[1] == 'O' or name in ('noglob', 'xtrace', 'posix', 'physical', 'history'):
                (opts.add if v[0] == '-' else opts.discard)(name)
            j += 2
            continue
        if not (v.startswith('-') or v.startswith('+')) or v in ('-', '--') or v.startswith('--'):
            break
        if 'f' in v[1:]:
            (opts.add if v[0] == '-' else opts.discard)('noglob')
        if 'x' in v[1:]:
            (opts.add if v[0] == '-' else opts.discard)('xtrace')
        if 'P' in v[1:]:
            (opts.add if v[0] == '-' else opts.discard)('physical')
        if 'c' in v[1:]:
            break
        j += 1
    return frozenset(opts)
