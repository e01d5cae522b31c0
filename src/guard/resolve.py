# ---- Commands as the shell runs them ---------------------------------------------------------------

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


# A variable that a command's own assignment (NAME=value cmd) found unset.
HELD_UNSET = object()
VARIABLE = re.compile(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))")




def echo_outputs(values):
    """What echo writes for these words: with its options read (-n, -e, -E), and, where a backslash
    may be read either way, both ways."""
    k = 0
    escapes = False
    while k < len(values) and re.fullmatch(r"-[neE]+", values[k]):
        escapes = 'e' in values[k] if 'e' in values[k] or 'E' in values[k] else escapes
        k += 1
    text = ' '.join(values[k:]) + '\n'
    read = decode_escapes(text, 'echo').partition('\x00')[0]
    return [text, read] if read != text else [text]


PRINTF_DIRECTIVE = re.compile(r"%(?:%|([-+ #0]*)(\*|\d+)?(?:\.(\*|\d*))?([a-zA-Z]))")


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


# ---- What a command writes, and the words it only prints -------------------------------------------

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



# ---- Invocations -----------------------------------------------------------------------------------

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


def basename(value):
    if '/' not in value:
        return value
    stripped = value.rstrip('/')
    return stripped[stripped.rfind('/') + 1:] if stripped else value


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


def started_options(args):
    """The options a shell starts with that the guard follows (until its first operand): the glob
    options -O NAME, -f, -o noglob, and tracing, -x or -o xtrace."""
    opts = set()
    j = 0
    while j < len(args):
        v = args[j].value
        if v in ('-O', '+O', '-o', '+o') and j + 1 < len(args):
            name = args[j + 1].value
            if v[1] == 'O' or name in ('noglob', 'xtrace'):
                (opts.add if v[0] == '-' else opts.discard)(name)
            j += 2
            continue
        if not (v.startswith('-') or v.startswith('+')) or v in ('-', '--') or v.startswith('--'):
            break
        if 'f' in v[1:]:
            (opts.add if v[0] == '-' else opts.discard)('noglob')
        if 'x' in v[1:]:
            (opts.add if v[0] == '-' else opts.discard)('xtrace')
        if 'c' in v[1:]:
            break
        j += 1
    return frozenset(opts)


# ---- Words as bash computes them ------------------------------------------------------------------

# How much is known of a value: spelled out or computed (KNOWN), taken from the environment the guard
# runs in, which the shell shares (ENVIRONMENT), the output of a command (OUTPUT: its spelling is kept),
# or what the guard could not compute (UNCOMPUTED).
KNOWN, ENVIRONMENT, OUTPUT, UNCOMPUTED = 0, 1, 2, 3
# A variable whose value the guard could not compute (None is one made by a command's output).
NOT_COMPUTED = object()
# Parameters the shell keeps changing: their value is digits (or the shell's flags).
DIGIT_PARAMETERS = {'$': '1', '!': '1', '?': '0', '-': 'hB', 'RANDOM': '0', 'SRANDOM': '0', 'SECONDS': '0',
                    'LINENO': '1', 'BASHPID': '1', 'PPID': '1', 'UID': '0', 'EUID': '0', 'EPOCHSECONDS': '0',
                    'EPOCHREALTIME': '0'}
PARAMETER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9]+|[@*#?$!0-]")
MAX_REFS = 8
MAX_LOOP = 64
NUMBER_SEQUENCE = re.compile(r"\{(-?\d{1,9})\.\.(-?\d{1,9})(?:\.\.(-?\d{1,9}))?\}")
BRACKET_CLASSES = {'alpha': 'a-zA-Z', 'digit': '0-9', 'alnum': 'a-zA-Z0-9', 'upper': 'A-Z', 'lower': 'a-z',
                   'space': r'\s', 'punct': r'!-/:-@\x5b-`{-~', 'xdigit': '0-9A-Fa-f', 'word': r'\w',
                   'blank': r' \t', 'print': r' -~', 'graph': r'!-~', 'cntrl': r'\x00-\x1f'}


def bash_pattern(pat):
    """A bash pattern (quoted characters escaped with a backslash) as a Python regular expression: '*'
    and '?' match any character, a slash and a leading dot included."""
    out = []
    i = 0
    n = len(pat)
    while i < n:
        c = pat[i]
        if c == '\\' and i + 1 < n:
            out.append(re.escape(pat[i + 1]))
            i += 2
        elif c == '*':
            out.append('.*')
            i += 1
        elif c == '?':
            out.append('.')
            i += 1
        elif c == '[':
            j = i + 1
            if j < n and pat[j] in '!^':
                j += 1
            if j < n and pat[j] == ']':
                j += 1
            while j < n and pat[j] != ']':
                close = pat.find(':]', j + 2) if pat.startswith('[:', j) else -1
                j = close + 2 if close >= 0 else j + 1
            if j >= n:
                out.append(re.escape(c))
                i += 1
                continue
            body = pat[i + 1:j]
            negate = body[:1] in ('!', '^')
            body = body[1:] if negate else body
            items = []
            k = 0
            while k < len(body):
                if body.startswith('[:', k) and body.find(':]', k + 2) >= 0:
                    end = body.find(':]', k + 2)
                    items.append(BRACKET_CLASSES.get(body[k + 2:end], ''))
                    k = end + 2
                elif body[k] == '\\' and k + 1 < len(body):
                    items.append(re.escape(body[k + 1]))
                    k += 2
                else:
                    items.append('-' if body[k] == '-' else re.escape(body[k]))
                    k += 1
            out.append('[' + ('^' if negate else '') + ''.join(items) + ']')
            i = j + 1
        else:
            out.append(re.escape(c))
            i += 1
    try:
        return re.compile(''.join(out), re.S)
    except re.error:
        return re.compile(re.escape(unescape(pat)), re.S)


# How bash evaluates arithmetic: ((...)), $((...)), $[...], let, for ((...)), [[ -eq ]], the index of an
# indexed array, ${s:offset:length} and the values of integer names. A name's value is itself an
# expression, evaluated in turn, and an index in it is expanded again: a value that holds $( ) or a
# backquote in an index runs that command. Evaluation is refused where a value is not known or holds an
# expansion; else it is computed, as a 64-bit integer, where the evaluator can.
# The patterns of this part are kept as text: re compiles each at its first use, and most calls
# hold no arithmetic.
ARITH_TOKEN = (r"(0[xX][0-9a-fA-F]*|[0-9]+#[0-9A-Za-z@_]*|[0-9]+)|([A-Za-z_][A-Za-z0-9_]*)|"
               r"(\*\*=|<<=|>>=|\*\*|<<|>>|&&|\|\||\+\+|--|[-+*/%&|^<>=!]=|[-+*/%&|^~!<>=?:,()])")
ARITH_NAME = r"[0-9][0-9A-Za-z_#@]*|([A-Za-z_][A-Za-z0-9_]*)"
# How deep values that name other values are followed (bash gives up at 1024 with an error), and how
# many values one expression may read in all.
MAX_ARITH_DEPTH = 16
MAX_ARITH_READS = 4096
# What the output of a counting command stands for in an expression: a number the guard does not know.
SOME_NUMBER = '\x02'
# Commands whose output is a number: wc counting its standard input, nproc, id -u or -g, date +%s,
# git rev-list --count.
COUNTING = (r"(?:[^|]*\|\s*)?(?:wc(?:\s+(?:-[clmwL]+|--(?:lines|bytes|chars|words)))+\s*(?:<\s*[^\s<>|;&]+)?"
            r"|nproc|id\s+-[ug]|date\s+\+%s|git\s+rev-list\s+--count(?:\s+[^\s|;&<>`$()]+)*)\s*")
ARITH_ASSIGN = ('=', '*=', '/=', '%=', '+=', '-=', '<<=', '>>=', '&=', '^=', '|=')
ARITH_BINARY = [('||',), ('&&',), ('|',), ('^',), ('&',), ('==', '!='), ('<', '>', '<=', '>='), ('<<', '>>'),
                ('+', '-'), ('*', '/', '%')]


class ArithmeticRefused(Exception):
    """Evaluating would run a command, or use a value the guard does not know."""


class ArithmeticUnknown(Exception):
    """The value is not one the evaluator computes (a syntax bash refuses, or a number not known)."""


def wrap64(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >> 63 else value


def arithmetic_number(text):
    """A number as bash reads one in arithmetic: decimal, 0x hexadecimal, 0 octal, BASE#DIGITS."""
    if '#' in text:
        base, _, digits = text.partition('#')
        base = int(base)
        if not 2 <= base <= 64 or not digits:
            raise ArithmeticUnknown()
        value = 0
        for c in digits:
            d = int(c, 36) if c.isdigit() or base <= 36 else (
                '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@_'.index(c))
            if d >= base:
                raise ArithmeticUnknown()
            value = value * base + d
        return wrap64(value)
    if text[:2] in ('0x', '0X'):
        if len(text) == 2:
            raise ArithmeticUnknown()
        return wrap64(int(text[2:], 16))
    if len(text) > 1 and text[0] == '0':
        if any(c in '89' for c in text):
            raise ArithmeticUnknown()
        return wrap64(int(text, 8))
    return wrap64(int(text))


def arithmetic_parts(text):
    """The three expressions of for ((INIT; TEST; STEP)), split at the semicolons outside parentheses."""
    parts = []
    depth = 0
    start = 0
    for k, c in enumerate(text):
        depth += 1 if c in '([' else -1 if c in ')]' else 0
        if c == ';' and depth == 0:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return parts


def subscript_end(text, j):
    """The index of the "]" that closes the subscript opened at text[j], or -1."""
    depth = 0
    for k in range(j, len(text)):
        if text[k] == '[':
            depth += 1
        elif text[k] == ']':
            depth -= 1
            if depth == 0:
                return k
    return -1


def arithmetic_names(text):
    """Each name an expression reads, with its subscript as written (or None), in order; whatever else
    the text holds is passed over, as bash reads names up to the error it stops at."""
    i = 0
    n = len(text)
    while i < n:
        m = re.compile(ARITH_NAME).match(text, i)
        if not m:
            i += 1
            continue
        i = m.end()
        if m.group(1) is None:
            continue
        subscript = None
        if text.startswith('[', i):
            close = subscript_end(text, i)
            if close > 0:
                subscript = text[i + 1:close]
                i = close + 1
        yield m.group(1), subscript


class ArithmeticEvaluator(object):
    """One expression evaluated as bash does, over the values an Expander gives; names it assigns are
    set through the Resolver. Raises ArithmeticUnknown where it cannot compute the value."""

    def __init__(self, expander, depth, reads=None):
        self.expander = expander
        self.depth = depth
        self.tokens = []
        self.at = 0
        self.skip = 0  # inside the side of && || ?: that bash does not evaluate
        self.reads = reads if reads is not None else [MAX_ARITH_READS]  # shared with the values it reads

    def run(self, text):
        if self.depth > MAX_ARITH_DEPTH:
            raise ArithmeticUnknown()
        self.tokens = self.tokenize(text)
        self.at = 0
        if not self.tokens:
            return 0
        value = self.comma()
        if self.at != len(self.tokens):
            raise ArithmeticUnknown()
        return value

    def tokenize(self, text):
        tokens = []
        i = 0
        n = len(text)
        while i < n:
            if text[i] in ' \t\r\n':
                i += 1
                continue
            m = re.compile(ARITH_TOKEN).match(text, i)
            if not m:
                raise ArithmeticUnknown()
            i = m.end()
            if m.group(1) is not None:
                tokens.append(('n', arithmetic_number(m.group(1))))
            elif m.group(2) is not None:
                subscript = None
                if text.startswith('[', i):
                    close = subscript_end(text, i)
                    if close < 0:
                        raise ArithmeticUnknown()
                    subscript = text[i + 1:close]
                    i = close + 1
                tokens.append(('v', m.group(2), subscript))
            else:
                tokens.append(('o', m.group(3)))
        return tokens

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else ('', None)

    def take(self, op):
        if self.peek() == ('o', op):
            self.at += 1
            return True
        return False

    def comma(self):
        value = self.assignment()
        while self.take(','):
            value = self.assignment()
        return value

    def assignment(self):
        token = self.peek()
        if token[0] == 'v' and self.at + 1 < len(self.tokens) and self.tokens[self.at + 1][0] == 'o' and \
                self.tokens[self.at + 1][1] in ARITH_ASSIGN:
            op = self.tokens[self.at + 1][1]
            self.at += 2
            right = self.assignment()
            if op != '=':
                right = self.binary(op[:-1], self.value_of(token), right)
            self.store(token, right)
            return right
        return self.conditional()

    def conditional(self):
        value = self.binary_level(0)
        if not self.take('?'):
            return value
        self.skip += not value
        first = self.assignment()
        self.skip -= not value
        if not self.take(':'):
            raise ArithmeticUnknown()
        self.skip += bool(value)
        second = self.assignment()
        self.skip -= bool(value)
        return first if value else second

    def binary_level(self, level):
        if level == len(ARITH_BINARY):
            return self.power()
        value = self.binary_level(level + 1)
        while self.peek()[0] == 'o' and self.peek()[1] in ARITH_BINARY[level]:
            op = self.peek()[1]
            self.at += 1
            short = op == '&&' and not value or op == '||' and value
            self.skip += short
            right = self.binary_level(level + 1)
            self.skip -= short
            value = self.binary(op, value, right)
        return value

    def binary(self, op, left, right):
        if op in ('/', '%'):
            if right == 0:
                if self.skip:
                    return 0
                raise ArithmeticUnknown()  # bash stops with "division by 0"
            quotient = abs(left) // abs(right) * (1 if (left >= 0) == (right >= 0) else -1)
            return wrap64(quotient if op == '/' else left - quotient * right)
        if op == '**':
            if right < 0:
                raise ArithmeticUnknown()
            return wrap64(pow(left, right, 1 << 64))
        if op in ('<<', '>>'):
            right &= 63
            return wrap64(left << right) if op == '<<' else left >> right
        return wrap64({'||': lambda: int(bool(left) or bool(right)), '&&': lambda: int(bool(left) and bool(right)),
                       '|': lambda: left | right, '^': lambda: left ^ right, '&': lambda: left & right,
                       '==': lambda: int(left == right), '!=': lambda: int(left != right),
                       '<': lambda: int(left < right), '>': lambda: int(left > right),
                       '<=': lambda: int(left <= right), '>=': lambda: int(left >= right),
                       '+': lambda: left + right, '-': lambda: left - right, '*': lambda: left * right}[op]())

    def power(self):
        value = self.unary()
        if self.take('**'):
            return self.binary('**', value, self.power())
        return value

    def unary(self):
        token = self.peek()
        if token[0] == 'o' and token[1] in ('!', '~', '-', '+'):
            self.at += 1
            value = self.unary()
            return {'!': lambda: int(not value), '~': lambda: ~value, '-': lambda: wrap64(-value),
                    '+': lambda: value}[token[1]]()
        if token[0] == 'o' and token[1] in ('++', '--'):
            self.at += 1
            target = self.peek()
            if target[0] != 'v':
                raise ArithmeticUnknown()
            self.at += 1
            value = wrap64(self.value_of(target) + (1 if token[1] == '++' else -1))
            self.store(target, value)
            return value
        return self.postfix()

    def postfix(self):
        token = self.peek()
        self.at += 1
        if token[0] == 'n':
            return token[1]
        if token == ('o', '('):
            value = self.comma()
            if not self.take(')'):
                raise ArithmeticUnknown()
            return value
        if token[0] != 'v':
            raise ArithmeticUnknown()
        value = self.value_of(token)
        step = self.peek()
        if step[0] == 'o' and step[1] in ('++', '--'):
            self.at += 1
            self.store(token, wrap64(value + (1 if step[1] == '++' else -1)))
        return value

    def value_of(self, token):
        if self.skip:
            return 0
        self.reads[0] -= 1
        if self.reads[0] < 0:
            raise ArithmeticUnknown()
        text = self.expander.arithmetic_operand(token[1], token[2], self.depth, self.reads)
        text = text.strip()
        if re.fullmatch(r"-?(?:0|[1-9][0-9]{0,17})", text):
            return int(text)
        return ArithmeticEvaluator(self.expander, self.depth + 1, self.reads).run(text)

    def store(self, token, value):
        if not self.skip:
            self.expander.arithmetic_store(token[1], token[2], str(value), self.depth)


DEFAULT_IFS = ' \t\n'


def ifs_split(value, ifs, count=0):
    """A value split into fields at the characters of IFS, as bash splits an unquoted expansion (or,
    with a count, as read fills that many names: the last takes the rest): (fields, whether a
    separator led, whether one ended it)."""
    if ifs == '':
        return ([value] if value else []), False, False
    blanks = ''.join(c for c in ifs if c in ' \t\n')
    others = ''.join(c for c in ifs if c not in ' \t\n')
    stripped = value.strip(blanks) if blanks else value
    leading = stripped != value[:len(stripped)] or (stripped[:1] != '' and stripped[:1] in others)
    trailing = bool(value) and value[-1] in ifs
    if not stripped:
        return [], bool(value), bool(value)
    blank = '[' + re.escape(blanks) + ']*' if blanks else ''
    sep = re.compile(blank + '[' + re.escape(others) + ']' + blank + ('|[' + re.escape(blanks) + ']+' if blanks else '')
                     if others else '[' + re.escape(blanks) + ']+')
    if count:
        fields = sep.split(stripped, max(count - 1, 0))
    else:
        fields = sep.split(stripped)
        if fields and fields[-1] == '' and others and stripped[-1] in others:
            fields.pop()  # a separator at the end ends the last field; it starts no new one
    return fields, leading, trailing


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class FileText(str):
    """The text of a file a command reads: nothing for a shell to read (it runs the file by its name),
    and not known as a value."""
    __slots__ = ()


FILE_TEXT = FileText('')


class Assoc(dict):
    """An associative array (declare -A): its elements by key, as text."""
    __slots__ = ()


# An array is a list (indexed from 0, no gaps), a dict of numbers (an indexed array with gaps) or an
# Assoc. A nameref whose target the guard cannot compute names this.
UNKNOWN_REF = '\x01'
# ${NAME[@]}, ${NAME[*]}, ${!NAME[@]} (its keys), $@, $*, with a slice :OFFSET[:LENGTH].
ARRAY_ALL = r"\$\{(!?)([A-Za-z_][A-Za-z0-9_]*)\[([@*])\](?::([^:}]*)(?::([^}]*))?)?\}"
PARAMS_ALL = r"\$([@*])|\$\{([@*])(?::([^:}]*)(?::([^}]*))?)?\}"


def array_pairs(value):
    """(key, element) of an array in bash's order, or None for a value that is not an array."""
    if isinstance(value, list):
        return list(enumerate(value))
    if isinstance(value, Assoc):
        return list(value.items())
    if isinstance(value, dict):
        return sorted(value.items())
    return None


def indexed_array(pairs):
    """An indexed array of these (index, element) pairs: a list where it has no gaps."""
    elements = dict(pairs)
    if sorted(elements) == list(range(len(elements))):
        return [elements[k] for k in range(len(elements))]
    return elements


def array_element(value, key):
    """One element of an array (a scalar is element 0), or None when unset. A negative index counts
    from the end."""
    if isinstance(value, Assoc):
        return value.get(key)
    if isinstance(value, str):
        return value if key in (0, -1) else None
    pairs = array_pairs(value)
    if pairs is None:
        return None
    if key < 0 and pairs:
        key += pairs[-1][0] + 1
    return dict(pairs).get(key)


class Expander(object):
    """Computes parameter expansions the way bash does, from what the Reader knows: the variables the
    command set (and HOME, PWD, OLDPWD), the positional parameters, and, for names the command never
    set, the environment the guard runs in (unset there: unset)."""

    def __init__(self, reader, cwd):
        self.reader = reader
        self.cwd = cwd

    def variable(self, name):
        """(value, how much is known, whether it is set) of one parameter."""
        reader = self.reader
        for _ in range(MAX_REFS):
            target = reader.refs.get(name)
            if target is None:
                break
            name = target
        else:
            return '', UNCOMPUTED, True
        if name == UNKNOWN_REF:
            return '', UNCOMPUTED, True
        if name.isdigit():
            params = reader.params
            if name == '0':
                return reader.arg0, KNOWN, True
            if params is None:
                return '', OUTPUT, True
            k = int(name)
            return (params[k - 1], KNOWN, True) if k <= len(params) else ('', KNOWN, False)
        if name in ('@', '*'):
            if reader.params is None:
                return '', OUTPUT, True
            ifs, _, ifs_set = self.variable('IFS') if name == '*' else (' ', KNOWN, True)
            return (ifs[:1] if ifs_set else ' ').join(reader.params), KNOWN, bool(reader.params)
        if name == '#':
            if reader.params is None:
                return '0', OUTPUT, True
            return str(len(reader.params)), KNOWN, True
        if name in reader.env:
            value = reader.env[name]
            if value is NOT_COMPUTED:
                return '', UNCOMPUTED, True
            if value is None:
                return '', OUTPUT, True
            if array_pairs(value) is not None:
                element = array_element(value, '0' if isinstance(value, Assoc) else 0)
                return (element or ''), KNOWN, element is not None
            return value, KNOWN, True
        if name == 'HOME':
            return reader.places.home, KNOWN, True
        if name == 'PWD':
            return (self.cwd, KNOWN, True) if self.cwd is not None else ('', OUTPUT, True)
        if name == 'OLDPWD':
            return (reader.oldpwd, KNOWN, True) if reader.oldpwd is not None else ('', ENVIRONMENT, False)
        if name in DIGIT_PARAMETERS:
            return DIGIT_PARAMETERS[name], KNOWN, True
        if name == 'IFS':
            return DEFAULT_IFS, KNOWN, True  # bash sets it at start, whatever the environment holds
        value = os.environ.get(name)
        return (value or ''), ENVIRONMENT, value is not None

    def text(self, raw, in_quotes=False):
        """(value, pattern, how much is known) of the text of an operator's word: quotes removed,
        parameters and a leading ~ expanded."""
        val = []
        pat = []
        level = KNOWN
        i = 0
        n = len(raw)
        if raw.startswith('~') and not in_quotes and (n == 1 or raw[1] == '/'):
            val.append(self.reader.places.home)
            pat.append(escape_glob(self.reader.places.home))
            i = 1
        while i < n:
            c = raw[i]
            if c == '\\' and i + 1 < n:
                if in_quotes and raw[i + 1] not in '$`"\\':
                    val.append(c)
                    pat.append('\\\\')
                    i += 1
                    continue
                val.append(raw[i + 1])
                pat.append(escape_glob(raw[i + 1]))
                i += 2
            elif c == "'" and not in_quotes:
                j = raw.find("'", i + 1)
                j = n if j < 0 else j
                val.append(raw[i + 1:j])
                pat.append(escape_glob(raw[i + 1:j]))
                i = j + 1
            elif c == '"':
                j = i + 1
                depth = 0
                while j < n and (raw[j] != '"' or depth):
                    if raw[j] == '\\':
                        j += 1
                    elif raw.startswith('${', j):
                        depth += 1
                        j += 1
                    elif raw[j] == '}' and depth:
                        depth -= 1
                    j += 1
                v, _, lv = self.text(raw[i + 1:j], True)
                val.append(v)
                pat.append(escape_glob(v))
                level = max(level, lv)
                i = j + 1
            elif (raw.startswith('$((', i) or raw.startswith('$[', i)) and arithmetic_end(
                    raw, i + (2 if raw[i + 1] == '[' else 3), ']' if raw[i + 1] == '[' else ')') > 0:
                square = raw[i + 1] == '['
                end = arithmetic_end(raw, i + (2 if square else 3), ']' if square else ')')
                number = self.arith(raw[i + (2 if square else 3):end - (1 if square else 2)])
                if number is None:
                    return '', '', OUTPUT
                val.append(str(number))
                pat.append(str(number))
                i = end
            elif c == '$' and i + 1 < n and raw[i + 1] in '({`':
                if raw[i + 1] != '{':
                    return '', '', OUTPUT
                j = i + 2
                depth = 1
                while j < n and depth:
                    if raw[j] == '\\':
                        j += 1
                    elif raw[j] == '{':
                        depth += 1
                    elif raw[j] == '}':
                        depth -= 1
                    j += 1
                v, lv = self.parameter(raw[i:j])
                level = max(level, lv)
                val.append(v)
                pat.append(escape_glob(v) if in_quotes else v)
                i = j
            elif c == '$' and i + 1 < n and PARAMETER.match(raw, i + 1):
                m = PARAMETER.match(raw, i + 1)
                v, lv = self.parameter('$' + m.group())
                level = max(level, lv)
                val.append(v)
                pat.append(escape_glob(v) if in_quotes else v)
                i = m.end()
            elif c == '`':
                return '', '', OUTPUT
            else:
                val.append(c)
                pat.append(escape_glob(c) if in_quotes else c)
                i += 1
        return ''.join(val), ''.join(pat), level

    def parameter(self, source):
        """(value, how much is known) of one parameter expansion as written ($x, ${x}, ${x:-word}...)."""
        if not source.startswith('${'):
            value, level, _ = self.variable(source[1:])
            return value, level
        body = source[2:-1] if source.endswith('}') else source[2:]
        if body in ('#', '@', '*', '!', '$', '?', '-') or PARAMETER.fullmatch(body):
            value, level, _ = self.variable(body)
            return value, level
        items = self.items(source)
        if items is not None:
            joiner = ' '
            if re.fullmatch(ARRAY_ALL, source) and re.fullmatch(ARRAY_ALL, source).group(3) == '*' or \
                    re.fullmatch(PARAMS_ALL, source) and '*' in source[:4]:
                ifs, _, ifs_set = self.variable('IFS')
                joiner = ifs[:1] if ifs_set else ' '
            return joiner.join(items), KNOWN
        if body.startswith('#') and len(body) > 1:
            inner = body[1:]
            if inner in ('@', '*'):
                if self.reader.params is None:
                    return '0', OUTPUT
                return str(len(self.reader.params)), KNOWN
            name = PARAMETER.fullmatch(inner)
            if name:
                value, level, _ = self.variable(inner)
                return str(len(value)), level
            m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\[([@*])\]", inner)
            if m:
                array = self.reader.env.get(m.group(1)) if m.group(1) in self.reader.env else []
                if array_pairs(array) is not None:
                    return str(len(array)), KNOWN
                if isinstance(array, str):
                    return '1', KNOWN
                return '', UNCOMPUTED
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*\[[^\]]*\]", inner):
                value, level = self.parameter('${' + inner + '}')
                return (str(len(value)), level) if level < OUTPUT else ('', level)
            return '', UNCOMPUTED
        indirect = body.startswith('!')
        if indirect:
            body = body[1:]
        m = PARAMETER.match(body)
        if not m:
            return '', UNCOMPUTED
        name = m.group()
        rest = body[m.end():]
        if rest.startswith('['):
            close = subscript_end(rest, 0)
            if close < 0:
                return '', UNCOMPUTED
            index = rest[1:close]
            rest = rest[close + 1:]
            value, level, is_set = self.element(name, index)
        else:
            value, level, is_set = self.variable(name)
        if indirect:
            if rest[:1] in ('*', '@') or not PARAMETER.fullmatch(value):
                return '', UNCOMPUTED  # names with a prefix, or a value that names nothing
            if level >= OUTPUT:
                return '', level
            value, level2, is_set = self.variable(value)
            level = max(level, level2)
        if not rest:
            return value, level
        if level >= OUTPUT:
            return '', level
        return self.operator(name, value, level, is_set, rest)

    def element(self, name, index):
        """(value, how much is known, whether it is set) of ${NAME[INDEX]}: an associative array's key is
        text, any other index an arithmetic expression."""
        for _ in range(MAX_REFS):
            target = self.reader.refs.get(name)
            if target is None:
                break
            name = target
        if name not in self.reader.env:
            if index in ('@', '*'):
                return self.variable(name)
            k = self.arith(index)
            if k is None:
                return '', UNCOMPUTED, True
            return self.variable(name) if k in (0, -1) else ('', KNOWN, False)
        array = self.reader.env.get(name)
        if isinstance(array, Assoc):
            key, _, level = self.text(index)
            if level >= OUTPUT:
                return '', level, True
            element = array.get(key)
            return (element or ''), KNOWN, element is not None
        if array is None:
            return '', OUTPUT, True
        if array_pairs(array) is None and not isinstance(array, str):
            return '', UNCOMPUTED, True
        k = self.arith(index)
        if k is None:
            return '', UNCOMPUTED, True
        element = array_element(array, k)
        return (element or ''), KNOWN, element is not None

    def items(self, source):
        """The words of ${NAME[@]}, ${NAME[*]}, ${!NAME[@]} (the keys), $@ and $*, with a slice
        :OFFSET[:LENGTH] taken as bash takes it; None where they are not known."""
        if '@' not in source and '*' not in source:
            return None
        m = re.fullmatch(ARRAY_ALL, source)
        if m:
            keys, name, _, offset, length = m.groups()
            if name not in self.reader.env:
                value, level, is_set = self.variable(name)
                pairs = [(0, value)] if is_set and level < OUTPUT else [] if level < OUTPUT else None
            else:
                pairs = array_pairs(self.reader.env.get(name))
                if pairs is None and isinstance(self.reader.env.get(name), str):
                    pairs = [(0, self.reader.env.get(name))]
            if pairs is None:
                return None
            if offset is not None:
                if offset[:1] in ('-', '=', '?', '+'):
                    return None  # ${NAME[@]:-word}: an operator, not a slice
                pairs = self.slice(pairs, offset, length, not isinstance(self.reader.env.get(name), Assoc))
                if pairs is None:
                    return None
            return [str(k) for k, _ in pairs] if keys else [v for _, v in pairs]
        m = re.fullmatch(PARAMS_ALL, source)
        if m:
            params = self.reader.params
            if params is None:
                return None
            offset, length = m.group(3), m.group(4)
            if offset is None:
                return list(params)
            if offset[:1] in ('-', '=', '?', '+'):
                return None
            # Positional parameters are numbered from 1; $0 comes before them.
            pairs = self.slice([(0, self.reader.arg0)] + [(k + 1, v) for k, v in enumerate(params)], offset,
                               length, True)
            return None if pairs is None else [v for _, v in pairs]
        return None

    def slice(self, pairs, offset, length, indexed):
        """The elements a slice :OFFSET[:LENGTH] takes: from the first whose index is at least OFFSET (a
        negative one counts back from the end), LENGTH of them (a negative one stops that many before
        the end)."""
        start = self.arith(offset) if offset.strip() else 0
        count = self.arith(length) if length is not None else len(pairs)
        if start is None or count is None:
            return None
        if indexed:
            if start < 0:
                start += (pairs[-1][0] + 1) if pairs else 0
            chosen = [p for p in pairs if p[0] >= start]
        else:
            chosen = pairs[start:] if start >= 0 else pairs[max(len(pairs) + start, 0):]
        if count < 0:
            return chosen[:max(len(chosen) + count, 0)]
        return chosen[:count]

    def operator(self, name, value, level, is_set, rest):
        op = rest[0]
        if op == ':' and rest[1:2] in ('-', '=', '?', '+'):
            colon, op, word = True, rest[1], rest[2:]
        elif op in '-=?+':
            colon, word = False, rest[1:]
        else:
            colon, word = None, rest
        if colon is not None:
            empty = not is_set or (colon and value == '')
            if op == '+':
                if empty:
                    return '', level
                text, _, lv = self.text(word)
                return text, max(level, lv)
            if not empty:
                return value, level
            text, _, lv = self.text(word)
            if op == '=' and NAME.fullmatch(name):
                self.reader.set_variable(name, text if lv < OUTPUT else (None if lv == OUTPUT else NOT_COMPUTED))
                self.reader.changes += 1
            if op == '?':
                self.reader.stopped = True  # bash reports the name and stops
                return '', level
            return text, max(level, lv)
        if len(value) > MAX_PATH:
            return '', UNCOMPUTED
        if op == ':':
            parts = rest[1:].split(':', 1)
            offset = self.arith(parts[0]) if parts[0].strip() else 0
            length = self.arith(parts[1]) if len(parts) > 1 else len(value)
            if offset is None or length is None:
                return '', UNCOMPUTED
            if offset < 0:
                offset = max(len(value) + offset, 0) if len(value) + offset >= 0 else len(value)
            end = offset + length if length >= 0 else len(value) + length
            return value[offset:max(end, offset)], level
        if op in '#%':
            longest = rest[1:2] == op
            text, pattern, lv = self.text(rest[2 if longest else 1:])
            if lv >= OUTPUT:
                return '', lv
            rx = bash_pattern(pattern)
            n = len(value)
            # The shortest match is tried first for # and %, the longest for ## and %%.
            ends = range(n, -1, -1) if longest else range(0, n + 1)
            for k in (ends if op == '#' else reversed(ends)):
                if op == '#' and rx.fullmatch(value, 0, k):
                    return value[k:], level
                if op == '%' and rx.fullmatch(value, k):
                    return value[:k], level
            return value, level
        if op == '/':
            spec = rest[1:]
            mode = ''
            if spec[:1] in ('/', '#', '%'):
                mode, spec = spec[0], spec[1:]
            pattern_text, _, replacement = spec.partition('/')
            _, pattern, lv = self.text(pattern_text)
            new, _, lv2 = self.text(replacement)
            if max(lv, lv2) >= OUTPUT:
                return '', max(lv, lv2)
            if not pattern:
                return value, level
            rx = bash_pattern(pattern).pattern
            rx = re.compile(('^(?:%s)' if mode == '#' else '(?:%s)$' if mode == '%' else '(?:%s)') % rx, re.S)
            return rx.sub(lambda m: new, value, count=0 if mode == '/' else 1), max(level, lv2)
        if op in '^,~':
            every = rest[1:2] == op
            _, pattern, lv = self.text(rest[2 if every else 1:])
            if lv >= OUTPUT:
                return '', lv
            rx = bash_pattern(pattern) if pattern else None
            out = []
            for k, ch in enumerate(value):
                if (every or k == 0) and (rx is None or rx.fullmatch(ch)):
                    ch = ch.upper() if op == '^' else ch.lower() if op == ',' else ch.swapcase()
                out.append(ch)
            return ''.join(out), level
        if op == '@' and len(rest) == 2:
            form = rest[1]
            if form == 'U':
                return value.upper(), level
            if form == 'u':
                return value[:1].upper() + value[1:], level
            if form == 'L':
                return value.lower(), level
            if form == 'Q':
                return shell_quote(value), level
            if form == 'E':
                return decode_escapes(value, 'ansi'), level
            if form == 'P':
                self.prompt(value)
        return '', UNCOMPUTED

    # ---- Arithmetic and prompt expansion ----

    def arith(self, raw, expanded=False):
        """The value of an arithmetic expression as written (its parameters and command substitutions
        expanded first, as bash does) or, expanded, of a text already expanded; None where the guard
        cannot compute it. Evaluating a value the guard does not know, or one that would run a command,
        is refused."""
        try:
            return self.evaluate(raw, expanded)
        except ArithmeticRefused:
            self.reader.refuse_evaluation()
        except (ArithmeticUnknown, ValueError, OverflowError, RecursionError):
            pass
        return None

    def arith_checked(self, raw):
        """Refuses an expression as arith does, without evaluating it (nothing it assigns changes)."""
        try:
            self.arithmetic_check(self.arithmetic_expand(raw), 0)
        except ArithmeticRefused:
            self.reader.refuse_evaluation()
        except (ArithmeticUnknown, ValueError, OverflowError, RecursionError):
            pass

    def evaluate(self, raw, expanded):
        text = raw if expanded else self.arithmetic_expand(raw)
        self.arithmetic_check(text, 0)
        return ArithmeticEvaluator(self, 0).run(text)

    def arithmetic_expand(self, raw):
        """An expression with its parameters, command substitutions and inner arithmetic expanded, and
        its quotes removed. The output of a command other than a counting one is refused."""
        out = []
        i = 0
        n = len(raw)
        while i < n:
            c = raw[i]
            if c == '\\' and i + 1 < n:
                out.append(raw[i + 1])
                i += 2
            elif c == '"':
                i += 1
            elif c == "'":
                j = raw.find("'", i + 1)
                j = n if j < 0 else j
                out.append(raw[i + 1:j])
                i = j + 1
            elif raw.startswith('$((', i) or raw.startswith('$[', i):
                square = raw[i + 1] == '['
                end = arithmetic_end(raw, i + (2 if square else 3), ']' if square else ')')
                if end <= 0:
                    raise ArithmeticUnknown()
                try:
                    out.append(str(self.evaluate(raw[i + (2 if square else 3):end - (1 if square else 2)], False)))
                except ArithmeticUnknown:
                    out.append(SOME_NUMBER)
                i = end
            elif raw.startswith('$(', i) or c == '`':
                if c == '`':
                    end = raw.find('`', i + 1)
                    inner = raw[i + 1:end] if end > 0 else None
                    end += 1
                else:
                    depth = 0
                    end = -1
                    for j in range(i + 1, n):
                        depth += 1 if raw[j] == '(' else -1 if raw[j] == ')' else 0
                        if depth == 0:
                            end = j + 1
                            break
                    inner = raw[i + 2:end - 1] if end > 0 else None
                if inner is None or not re.fullmatch(COUNTING, inner):
                    raise ArithmeticRefused()  # the output of a command, evaluated in turn
                out.append(SOME_NUMBER)
                i = end
            elif c == '$' and raw.startswith('${', i):
                depth = 0
                end = n
                for j in range(i + 1, n):
                    depth += 1 if raw[j] == '{' else -1 if raw[j] == '}' else 0
                    if depth == 0:
                        end = j + 1
                        break
                value, level = self.parameter(raw[i:end])
                if level >= OUTPUT:
                    raise ArithmeticRefused()
                out.append(value)
                i = end
            elif c == '$' and PARAMETER.match(raw, i + 1):
                m = PARAMETER.match(raw, i + 1)
                value, level = self.parameter('$' + m.group())
                if level >= OUTPUT:
                    raise ArithmeticRefused()
                out.append(value)
                i = m.end()
            else:
                out.append(c)
                i += 1
        return ''.join(out)

    def arithmetic_check(self, text, depth, checked=None):
        """Refuses an expression that reads a value the guard does not know, or whose values (each read
        as an expression in turn, its indexes expanded again) hold an expansion. Each name is looked
        into once (checked)."""
        checked = set() if checked is None else checked
        if depth > MAX_ARITH_DEPTH or '$' in text or '`' in text or len(checked) > MAX_ARITH_READS:
            raise ArithmeticRefused()
        for name, subscript in arithmetic_names(text):
            if subscript is not None:
                self.arithmetic_check(subscript, depth + 1, checked)
            if name in checked:
                continue
            checked.add(name)
            for value in self.arithmetic_values(name):
                value = value.strip()
                if value and not re.fullmatch(r"-?[0-9]+", value):
                    self.arithmetic_check(value, depth + 1, checked)

    def arithmetic_values(self, name):
        """Every value an expression may read from a name: its value, or each element of an array."""
        for _ in range(MAX_REFS):
            target = self.reader.refs.get(name)
            if target is None:
                break
            name = target
        if name == UNKNOWN_REF:
            raise ArithmeticRefused()
        if name not in self.reader.env:
            value, level, _ = self.variable(name)
            if level >= OUTPUT:
                raise ArithmeticRefused()
            return [value]
        value = self.reader.env.get(name)
        if isinstance(value, str):
            return [value]
        pairs = array_pairs(value)
        if pairs is None:
            raise ArithmeticRefused()
        return [v for _, v in pairs]

    def arithmetic_operand(self, name, subscript, depth, reads):
        """The text of a name or an element an expression reads."""
        if subscript is None:
            value, level, _ = self.variable(name)
        else:
            if not isinstance(self.reader.env.get(name) if name in self.reader.env else None, Assoc):
                # An index: evaluated here, so that what it names comes from this expression's depth.
                subscript = str(ArithmeticEvaluator(self, depth + 1, reads).run(subscript))
            value, level, _ = self.element(name, subscript)
        if level >= OUTPUT:
            raise ArithmeticUnknown()
        return value

    def arithmetic_store(self, name, subscript, value, depth):
        """A name or element an expression assigns."""
        if subscript is None:
            self.reader.set_variable(name, value)
        else:
            self.reader.set_element(name, subscript, value, self.cwd)
        self.reader.changes += 1

    def prompt(self, value):
        """Prompt expansion (${NAME@P}, PS4 before each traced command): refused where the value would
        run a command, or holds an expansion the guard cannot compute."""
        if '`' in value or '$(' in value or '$[' in value or re.search(r"\\[0-7]", value):
            # (an octal escape may spell the "$" or backquote that starts one)
            self.reader.refuse_evaluation()
            return
        if '$' in value:
            _, _, level = self.text(value, True)
            if level >= OUTPUT:
                self.reader.refuse_evaluation()


class Resolver(object):
    """Resolves the commands of a shell text one by one (Reader, the layer after it, walks their
    control flow), following cd, the bodies of sh -c, bash -c, eval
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
        self.data = []  # words a program only prints or keeps as text (echo's, a commit's message)
        self.piped = set()
        self.private_read = False
        self.env = {}
        self.shell_options = NO_OPTIONS
        self.word_options = {}
        self.from_braces = set()
        self.changes = 0
        self.oldpwd = None
        self.dirstack = []
        self.head = head_branch(places.cwd)
        # git's state as the command changes it: each repository's settings, the branch each worktree
        # has checked out (those the command adds among them) and the one it had before.
        self.git_state = {}
        self.start_top = git_top(places.cwd)
        self.worktree_heads = {}
        self.previous = {}
        self.unresolved = None
        self.unfollowed = False
        self.unreadable_input = False
        self.deadline = budget.deadline
        self.refs = {}  # namerefs (declare -n): name -> the name it stands for
        self.params = []  # the positional parameters ($1...); None when not known
        self.arg0 = 'bash'
        self.functions = {}  # name -> the commands of its body
        self.fds = {}  # descriptors opened by exec: number -> the texts they give, or None
        self.inherited = []  # what a shell that reads its standard input reads here, beyond its own input
        self.held = []  # for each command being run, the values its own assignments replaced
        # Names given the integer attribute (declare -i) anywhere in the command: what is assigned to
        # them is evaluated as arithmetic. Kept for the whole command, whichever path set it.
        self.integers = set()
        # The test and step of each for ((...)) met: bash evaluates them again after every pass of the
        # body, with the values the body left, so they are checked again after every later command.
        self.loop_arithmetic = []
        self.stopped = False  # a ${NAME:?} found NAME unset or empty: the shell stops
        # What the command makes of a program's name besides its functions: aliases (name -> text),
        # names hash -p ties to a path, builtins enable -n turns off, and the files it places (a copy,
        # a move, a link, a file written: absolute path -> the path of what it holds, None when that
        # is not a program the guard knows). Kept over every path through the command: a name that
        # any path re-points is judged as re-pointed.
        self.pointer_write = False  # a gitfile, commondir or alternates written
        self.unread_patch = False  # a patch applied that the guard cannot read
        self.aliases = {}
        self.expanding = set()
        self.hashed = {}
        self.disabled = set()
        self.placed = {}
        self.searched = {}
        self.scopes = []  # for each function being called: its own names, with their values before
        self.traps = {}  # signal -> the commands its trap runs
        self.trap_names = set()  # the names that the traps on signals other than EXIT read
        self.trap_due = False
        self.trapping = False
        self.traps_judged = set()

    def walk(self, cmds, cwd, depth):
        """Resolves a list's commands one after another, each from where the one before left the
        directory (the Reader, the layer after this one, follows its control flow)."""
        for cmd in commands(cmds):
            if self.budget.exceeded or self.stopped:
                break
            cwd = self.visit(cmd.words, cmd, cwd, depth)
        return cwd

    def loop(self, words, body, cwd, depth):
        """for NAME in WORDS; do BODY; done (and select): the body judged for each value, in order."""
        name = words[0].value
        if len(words) > 1 and words[1].value == 'in' and not words[1].quoted:
            values = []
            for word in words[2:]:
                m = NUMBER_SEQUENCE.fullmatch(word.value) if word.glob else None
                if m:
                    first, last, step = int(m.group(1)), int(m.group(2)), abs(int(m.group(3) or 1)) or 1
                    count = abs(last - first) // step + 1
                    values.extend(plain_word(str(first + k * step * (1 if last >= first else -1)))
                                  for k in range(min(count, MAX_LOOP + 1)))
                    if len(values) > MAX_LOOP:
                        break
                    continue
                for w in self.resolve_words([word], cwd):
                    if word.glob and '{' in word.pat and (ANY_NAME in w.pat or is_glob(w.pat)) and \
                            not is_glob(word.pat.replace('{', '').replace('}', '').replace(',', '')):
                        # A brace list the guard does not expand: a value not known, not names of files.
                        w = Word(w.value, w.pat, False, True, True, '', None, None, OUTPUT)
                    if w.glob and real_glob(w.pat) and not w.expanded:
                        values.extend(self.glob_values(w, cwd))
                    else:
                        values.append(w)
                if len(values) > MAX_LOOP:
                    break
            known = None if any(w.expanded and w.unknown != ENVIRONMENT for w in values) else [w.value for w in values]
            if any(w.unknown == UNCOMPUTED for w in values):
                known = NOT_COMPUTED
        else:
            known = self.params
        if isinstance(known, list) and len(known) > MAX_LOOP:
            # More values than the guard judges one by one: not walked as if they were unknown.
            self.unresolved = self.unresolved or TOO_MANY_VALUES
            return cwd
        if not isinstance(known, list):
            self.loop_value(name, known)
            return self.walk(body, cwd, depth)
        size = sum(len(w.value) for c in body for w in c.words) + 1
        for value in known:
            self.budget.spend(size)
            if self.budget.exceeded or self.deadline.passed():
                break
            self.loop_value(name, value)
            cwd = self.walk(body, cwd, depth)
        return cwd

    def loop_value(self, name, value):
        """The loop's name takes a value; a nameref takes it as the name it stands for."""
        if name in self.refs:
            self.refs[name] = value if isinstance(value, str) and (NAME.fullmatch(value) or value == '') \
                else UNKNOWN_REF
        else:
            self.env[name] = self.integer_value(value, None) if name in self.integers else value
        self.changes += 1

    def glob_values(self, w, cwd):
        """The names a wildcard word stands for, as bash sorts them; the word itself when none match."""
        if cwd is None:
            return [Word(w.value, w.pat, True, w.quoted, True, w.lead, None, None, OUTPUT)]
        pattern = unescape_pattern(w.pat[1:] if w.pat.startswith('\\~') else w.pat)
        try:
            if pattern.startswith('/') or pattern.startswith('~'):
                found = glob.glob(expand_home(pattern, self.places.home))
            else:
                found = glob.glob(pattern, root_dir=cwd)
        except (OSError, ValueError, re.error):
            found = []
        if not found:
            return [w]
        return [plain_word(name) for name in sorted(found)[:MAX_LOOP + 1]]

    def body(self, text, cwd, depth):
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return
        self.walk(read_commands(text, depth + 1, self.budget), cwd, depth + 1)

    def visit(self, words, cmd, cwd, depth):
        held = len(self.held)
        cwd = self.run_words(words, cmd, cwd, depth)
        for text in self.loop_arithmetic:
            Expander(self, cwd if type(cwd) is str else None).arith_checked(text)
        while len(self.held) > held:
            # A command's own assignments (NAME=value cmd) last as long as it runs.
            for name, value in self.held.pop():
                if value is HELD_UNSET:
                    self.env.pop(name, None)
                else:
                    dict.__setitem__(self.env, name, value)
        return cwd

    def run_words(self, words, cmd, cwd, depth):
        if self.deadline.passed():
            self.budget.exceeded = True
            return cwd
        written = words
        words = self.resolve_words(words, cwd)
        if self.stopped:
            return cwd  # ${NAME:?} with NAME unset: the shell stops before running it
        if 'xtrace' in self.shell_options:
            # set -x: PS4 is prompt-expanded before each command runs.
            Expander(self, cwd).prompt(Expander(self, cwd).variable('PS4')[0])
        cmd = self.with_targets(cmd, cwd)
        k = 0
        count = len(words)
        names = []
        assigns = []
        coprocess = False
        while k < count:
            w = words[k]
            keyword = not w.quoted and w.value
            if keyword == 'function':
                k += 2  # the keyword and the function's name; its body follows
            elif keyword == 'coproc':
                coprocess = True
                k += 1
                if k + 1 < count and words[k + 1].value == '{' and not words[k + 1].quoted:
                    k += 1  # the coprocess's name, before a compound command
            elif keyword in OPENERS or keyword in ('}', 'fi', 'done', 'esac') and k == 0:
                k += 1  # a compound command's redirections stand after the word that closes it
            elif w.arith is not None or keyword == 'for' and k + 1 < count and words[k + 1].arith is not None:
                # ((EXPRESSION)) and for ((INIT; TEST; STEP)): arithmetic, in order.
                parts = arithmetic_parts(words[k + 1].arith) if w.arith is None else [w.arith]
                for text in parts:
                    Expander(self, cwd).arith(text)
                if len(parts) > 1 and len(self.loop_arithmetic) < MAX_REFS:
                    self.loop_arithmetic.extend(parts[1:])
                words = words[:k]
                count = k
            elif is_assignment(w):
                assigns.append(w)
                k += 1
            else:
                break
        if (k < count and not words[k].quoted and words[k].value in self.aliases and
                words[k].value not in self.expanding):
            return self.expand_alias(words, k, assigns, cmd, cwd, depth)
        body = None
        runs = True
        prog = fold(basename(words[k].value)) if k < count else ''
        # A function takes its name before a builtin does: cd, command, exec... may be the command's own.
        function = k < count and words[k].value in self.functions and '/' not in words[k].value
        while prog in WRAPPERS and runs and not function:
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
                while k < len(words) and (names_assignment(words[k]) or prog == 'env' and words[k].value == '-'):
                    if words[k].value != '-':
                        assigns.append(words[k])
                    k += 1
            elif prog == 'timeout' and k < len(words):
                k += 1  # the duration, in any spelling the program takes
            prog = fold(basename(words[k].value)) if k < len(words) else ''
        if runs and PYTHON.fullmatch(prog):
            # python -m runs its module as the program it is: its words are that program's.
            module = python_module(words, k + 1)
            if module is not None:
                names.append(prog)
                k, named = module
                words = words[:k] + [named] + words[k + 1:]
                name = named.value[:-len('.__main__')] if named.value.endswith('.__main__') else named.value
                prog = fold(name)
        if 'keyword' in self.shell_options and k < len(words):
            # set -k: every NAME=value word is the command's environment, not its argument.
            given = [w for w in words[k + 1:] if is_assignment(w)]
            if given:
                assigns.extend(given)
                words = words[:k + 1] + [w for w in words[k + 1:] if not is_assignment(w)]
        if assigns and k < len(words):
            self.held.append([(name, dict.get(self.env, name, HELD_UNSET)) for name in set(
                w.value.partition('=')[0].rstrip('+').partition('[')[0] for w in assigns)])
        self.assign(assigns, cwd)
        for w in assigns:
            name, _, value = w.value.partition('=')
            if name in SHELL_VARIABLES:
                self.body(value, cwd, depth)
        if k < len(words) and runs and words[k].glob and real_glob(words[k].pat):
            self.unresolved = GLOB_NAME  # the shell fills a program's name with whatever files match
        if k < len(words) and runs and (words[k].unknown >= OUTPUT or words[k].unknown == KNOWN and words[k].expanded):
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE  # a program named by a value not known
        elif prog not in PRINTERS and any(w.unknown == UNCOMPUTED for w in words[k:]) or any(
                target.unknown == UNCOMPUTED for _, target in cmd.redirects):
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
        writing_words = prog not in READERS
        for j, w in enumerate(words):
            # A program's name without a slash is looked up on the search path, not in the directory.
            if not (j == k and runs and '/' not in w.value):
                self.paths.append((w, cwd, writing_words))
            self.words.append(w.value)
            if w.glob:
                self.note_options(w)
        for op, target in cmd.redirects:
            self.words.append(target.value)
            if target.glob:
                self.note_options(target)
            if op == '<<<' or (op in ('>&', '<&') and re.fullmatch(r"\d*-?", target.value)):
                continue
            self.paths.append((target, cwd, op not in ('<', '<&')))
        if body is not None:
            self.body(body, cwd, depth)
        if not runs:
            return cwd
        if k >= len(words):
            if names == ['exec']:
                self.open_descriptors(cmd)
            if names:
                self.units.append(invocation(names, '', [], cwd, False))  # sudo -s: a shell, no program named
            self.note_placed('', [], cmd, cwd)
            # Redirections alone ("> file") empty their file.
            if self.empties_task_file(cmd, cwd):
                self.task_rewrite = True
            return cwd
        args = words[k + 1:]
        prog, local, builtin = self.program_of(words[k], prog, names, cwd)
        if prog.startswith('git-') and len(prog) > 4:
            args = [plain_word(prog[4:])] + args
            prog = 'git'
        names.append(prog)
        unit = invocation(names, prog, args, cwd, local)
        unit.builtin = builtin
        if prog == 'git':
            self.git_model(unit, assigns, depth)
            args = unit.args
        elif cwd is None and any(not w.value.startswith('-') for w in args):
            self.note_unfollowed(prog, args)
        if self.rewrites_task_file(prog, args, cmd, cwd):
            self.task_rewrite = True
        self.removals(prog, unit, cwd, cmd)
        self.note_placed(prog, args, cmd, cwd)
        unit.text = ' '.join([prog] + [w.value for w in args])
        self.units.append(unit)
        if coprocess and reads_commands(prog, args):
            # A coprocess reads what later commands write to its descriptor: text the guard cannot read.
            self.unreadable_input = True
        self.data.extend((w, id(cmd.words)) for w in data_words(unit))
        if cmd.source is not None:
            self.piped.add(id(cmd.source.words))  # what it prints is read by the next command
        if prog in ('shopt', 'set'):
            self.set_options(prog, args)
        if prog in DECLARERS:
            self.declare(prog, args, cwd)
        elif prog == 'set':
            self.set_parameters(args)
        elif prog == 'shift':
            count = int(args[0].value) if args and args[0].value.isdigit() else None if args else 1
            self.changes += 1
            if self.params is not None:
                self.params = self.params[count:] if count is not None else None
        elif prog in ('mapfile', 'readarray'):
            self.map_lines(args, cmd)
            _, found = options(args, 0, 'dnOsuCc', {})
            for opt, value in found:
                if opt == 'C':
                    # Its callback is run as "CALLBACK INDEX LINE", in this shell, as the lines are read.
                    self.callback(args, opt, value + ' 0 line', cmd, cwd, depth)
        elif prog == 'let':
            for w in args:
                self.evaluate_word(w, cwd)
        elif prog == '[[':
            self.test_arithmetic(written, cwd)
        elif prog == 'getopts':
            self.getopts(args, cwd)
        elif prog == 'unset':
            self.unset_functions(args)  # before the names go: unset NAME of no variable is a function's
            self.unset(args, cwd)
        elif prog == 'history':
            if self.history_writes(args, cwd):
                self.task_rewrite = True
        elif prog == 'compgen':
            _, found = options(args, 0, 'oAGWFCXPS', {})
            for opt, value in found:
                if opt in ('C', 'F'):
                    # A command or function it runs to make the words, in a shell of its own.
                    self.apart(cwd, lambda: self.callback(args, opt, value + ' compgen word', cmd, cwd, depth))
        elif prog == 'printf':
            self.printf_to_variable(args, cwd)
        elif prog == 'read':
            self.read_into(args, cmd, cwd)
        elif prog == 'ln':
            self.link(args, cwd)
        elif prog in SEDS or prog in AWK_PROGRAMS:
            # sed's e and awk's system() and pipes run shell text: judged as commands, and refused where the
            # guard cannot compute it (guard: git.shell_text_runs).
            self.feed(shell_text_runs(prog, args, cwd, self.places.home, self.placed), cwd, depth)
        elif prog in ('alias', 'unalias', 'hash', 'enable') and builtin:
            self.repoint(prog, args, cwd)
        if prog in LINKER_OPTIONS and cwd is not None:
            # Hard links and cp's links lead where their sources do; a link to a source the guard cannot
            # compute holds a program it does not know (guard: paths.links_made, UNKNOWN_FILE).
            for place, target in links_made(prog, args, cwd, self.places.home):
                if target is None:
                    self.placed[resolve(place)] = UNKNOWN_FILE
                elif len(VIRTUAL_LINKS) < MAX_LINKS:
                    self.made_link(place, target)
                else:
                    self.budget.exceeded = True
        if function and len(names) == 1:
            return self.call(self.functions[words[k].value], args, cmd, cwd, depth)
        if prog in ('cd', 'pushd', 'popd'):
            return self.change_dir(prog, args, cwd)
        if prog in SHELLS:
            # A shell started anew does not keep this one's options: only those it is given.
            outer = self.shell_options
            self.shell_options = started_options(args)
            self.changes += 1
            self.apart(cwd, lambda: self.shell_body(args, cmd, cwd, depth))
            self.stopped = False
            self.shell_options = outer
            self.changes += 1
        elif prog in ('source', '.'):
            args = args[1:] if args and args[0].value == '--' else args
            if args:
                self.feed(self.script_texts(args[0], cmd, cwd), cwd, depth)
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

    def program_of(self, word, prog, names, cwd):
        """What a command's name runs: (program, whether it is the run's own script, whether it is the
        shell's builtin). A name is the builtin only when nothing in this command re-points it (a
        function, hash -p, enable -n); a path, or a name found on the search path in a folder this
        command filled, is the program the file holds: links followed, copies and moves made in this
        command traced to what they copied."""
        value = word.value
        home = self.places.home
        path = None
        if '/' in value:
            path = absolute(value, cwd, home) if cwd is not None else None
        elif value in self.hashed:
            path = self.hashed[value]
        elif not names and prog in self.functions:
            return prog, False, False
        elif prog in SHELL_BUILTINS and prog not in self.disabled:
            return prog, False, not names
        elif cwd is not None and (self.placed or VIRTUAL_LINKS):
            path = self.search_path(value, cwd)
        if path is None:
            return prog, False, False
        held = self.program_file(path)
        if held == UNKNOWN_FILE:
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE  # a copy or link of a program not known
            return prog, False, False
        if held is None:
            # A file whose content the guard does not know (written here, or the run's own): judged
            # by its name, as the run's own script when it lies in the run.
            return prog, self.places.in_run(path), False
        if fold(basename(held)) in MULTI_CALL:
            return prog, False, False  # it acts as the name it is called by
        return fold(basename(held)), self.places.in_run(held), False

    def program_file(self, path):
        """The program a file at a path holds, following links and the copies this command made: its
        real path, or None when this command wrote it with content the guard does not know."""
        real = resolve(path)
        for _ in range(MAX_LINKS):
            if real not in self.placed:
                return real
            source = self.placed[real]
            if source is None or source == UNKNOWN_FILE:
                return source
            real = resolve(source)
        return None

    def search_path(self, name, cwd):
        """Where bash finds a name on the search path when a folder on it holds a file this command
        placed (the first folder that holds the name wins); None when the real program is found
        first, or nothing this command placed is named so."""
        value, level, _ = Expander(self, cwd).variable('PATH')
        home = self.places.home
        if level >= OUTPUT:
            # A search path the guard cannot compute: a file placed under this name may be what runs.
            if any(basename(p) == name for p in list(self.placed) + list(VIRTUAL_LINKS)):
                self.unresolved = self.unresolved or UNCOMPUTED_VALUE
            return None
        key = (name, value, cwd, len(self.placed), len(VIRTUAL_LINKS))
        if key not in self.searched:
            self.searched[key] = None
            for entry in value.split(':'):
                place = absolute(entry or '.', cwd, home)
                candidate = resolve(place).rstrip('/') + '/' + name
                if candidate in self.placed or candidate in VIRTUAL_LINKS:
                    self.searched[key] = candidate
                    break
                if os.path.exists(candidate):
                    break
        return self.searched[key]

    def note_placed(self, prog, args, cmd, cwd):
        """Files this command places that a later command may run: copies, moves and hard links (what
        they copied), files written by a redirection or tee (content the guard does not know; cat of
        one file copies it)."""
        if cwd is None:
            return
        home = self.places.home
        placed = []
        # A folder copied makes a folder, beside the clones as anywhere.
        folder_copy = prog == 'cp' and bool(set('rRa') & split_options(args, ())[1])
        for target, content in files_written(prog, args):
            sources = content if isinstance(content, list) else []
            placed.append((target, sources[0] if len(sources) == 1 else None))
        if prog == 'mv':
            operands, _ = split_options(args, REMOVERS['mv'])
            if len(operands) >= 2:
                placed.extend((operands[-1], w if len(operands) == 2 else None) for w in operands[:-1])
        copied = None
        if prog == 'cat':
            files = [w for w in args if not w.value.startswith('-')]
            copied = files[0] if len(files) == 1 else None
        for (op, target), fd in zip(cmd.redirects, cmd.fds):
            if op in ('>', '>>', '>|', '&>', '<>') or (op == '>&' and not re.fullmatch(r"\d*-?", target.value)):
                placed.append((target, copied if (fd or '1') == '1' else None))
        if prog == 'ln':
            operands = [w for w in args if not w.value.startswith('-')]
            if len(operands) == 1:
                placed.append((plain_word(basename(operands[0].value)), operands[0]))
        if prog in EDITORS or (prog in IN_PLACE_SWITCHES or prog in AWKS) and edits_in_place(prog, args):
            placed.extend((w, None) for w in args if not w.value.startswith('-'))
        for target, source in placed:
            if points_at_repository(target.value):
                self.pointer_write = True
            if target.expanded or not target.value:
                continue
            full = absolute(target.value, cwd, home)
            if self.places.beside_clones(full) and not folder_copy:
                self.private_read = worse_place(self.private_read, RUN_PLACE)
            if len(self.placed) >= MAX_PLACED:
                self.budget.exceeded = True  # more files than the guard follows
                return
            spot = resolve(full[:full.rfind('/')] or '/').rstrip('/') + '/' + basename(full)
            # A copy of a source the guard cannot compute is a program it does not know (UNKNOWN_FILE).
            held = None if source is None else UNKNOWN_FILE if source.expanded else absolute(source.value, cwd, home)
            self.placed[spot] = held
            if held is not None and held != UNKNOWN_FILE:
                # Into a folder (cp x bin/, or a folder made earlier in the command): the copy keeps
                # its name there.
                self.placed[resolve(full).rstrip('/') + '/' + basename(held)] = held

    def repoint(self, prog, args, cwd):
        """alias, unalias, hash -p/-d/-r and enable -n/-f: what they make of a name."""
        self.changes += 1
        if prog == 'alias':
            for w in args:
                name, eq, value = w.value.partition('=')
                if eq and not name.startswith('-'):
                    self.aliases[name] = None if w.expanded else value
            return
        if prog == 'unalias':
            return  # an alias removed on one path may stay on another: kept
        k, found = options(args, 0, 'pdt' if prog == 'hash' else 'fdps', {})
        letters = dict(found)
        names = [w for w in args[k:]]
        if prog == 'hash':
            if 'p' in letters and names:
                place = letters['p']
                path = absolute(place, cwd, self.places.home) if cwd is not None and place else None
                for w in names:
                    self.hashed[w.value] = path
            return
        if 'f' in letters:
            # A builtin loaded from a shared object: a program the guard knows nothing of.
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
        if 'n' in letters or 'f' in letters:
            self.disabled.update(fold(w.value) for w in names)

    def expand_alias(self, words, k, assigns, cmd, cwd, depth):
        """A command whose name is an alias: the alias's text takes the name's place, and the command
        is read again (its own words and redirections after it)."""
        name = words[k].value
        text = self.aliases[name]
        rest = words[k + 1:]
        if text is None or any(w.unknown >= OUTPUT for w in rest) or cmd.heredocs:
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
            return cwd
        parts = []
        for w in assigns:
            key, _, value = w.value.partition('=')
            parts.append(key + '=' + shell_quote(value))
        parts.append(text)
        parts.extend(shell_quote(w.value) for w in rest)
        for (op, target), fd in zip(cmd.redirects, cmd.fds):
            parts.append((fd or '') + op + ' ' + shell_quote(target.value))
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return cwd
        self.expanding.add(name)
        try:
            return self.walk(read_commands(' '.join(parts), depth + 1, self.budget), cwd, depth + 1)
        finally:
            self.expanding.discard(name)

    def apart(self, cwd, run):
        """Runs what a shell of its own runs (the Reader keeps its changes there)."""
        run()

    def glob_options(self):
        """The shell options that decide what a glob matches here: those the command set, and dotglob
        while GLOBIGNORE holds a value (or one the guard cannot compute)."""
        opts = self.shell_options
        if 'GLOBIGNORE' in self.env and self.env['GLOBIGNORE'] != '':
            opts = opts | {'dotglob'}
        return opts

    def note_options(self, word):
        """Keeps the options a glob word is expanded with, for the paths judged after the walk; a word
        read more than once keeps every option it met, and noglob only when it always held."""
        opts = self.glob_options()
        if id(word) in self.from_braces:
            opts = opts | {BRACES_ONLY}
        known = self.word_options.get(id(word))
        if known is not None and known != opts:
            opts = (known | opts) - ({'noglob'} - (known & opts))
        self.word_options[id(word)] = opts

    def set_options(self, prog, args):
        """shopt -s/-u NAME... and set -f/+f, -o/+o noglob: the options globs are matched with; set -x
        and -o xtrace: tracing, which prompt-expands PS4 before each command."""
        opts = set(self.shell_options)
        if prog == 'shopt':
            k, found = options(args, 0, '', {})
            letters = set(opt for opt, _ in found)
            names = [w.value for w in args[k:]]
            if 'o' in letters:
                names = [name for name in names if name in ('noglob', 'xtrace')]
            if 's' in letters:
                opts.update(names)
            elif 'u' in letters:
                opts.difference_update(names)
        else:
            j = 0
            while j < len(args):
                v = args[j].value
                if v in ('-o', '+o') and j + 1 < len(args):
                    if args[j + 1].value in ('noglob', 'keyword', 'xtrace'):
                        (opts.add if v == '-o' else opts.discard)(args[j + 1].value)
                    j += 2
                    continue
                if v == '--' or not (v.startswith('-') or v.startswith('+')) or len(v) < 2:
                    break
                if 'f' in v[1:]:
                    (opts.add if v[0] == '-' else opts.discard)('noglob')
                if 'k' in v[1:]:
                    (opts.add if v[0] == '-' else opts.discard)('keyword')
                if 'x' in v[1:]:
                    (opts.add if v[0] == '-' else opts.discard)('xtrace')
                j += 1
        self.shell_options = frozenset(opts)
        self.changes += 1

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
                            made = self.fill(Word(unescape(alt), alt, globbed, True, w.expanded, w.lead,
                                                  w.inner), cwd)
                            if globbed and not is_glob(w.pat) and isinstance(made, Word):
                                # Its wildcard stands for a brace list too large to expand: no file names.
                                self.from_braces.add(id(made))
                            out.append(made)
                    continue
            filled = self.fill(w, cwd)
            if isinstance(filled, list):
                out.extend(filled)
            else:
                out.append(filled)
        return out

    def with_targets(self, cmd, cwd):
        """The command with its redirections' targets computed as any word is (a here-string's text and
        a process substitution stay as they are). A target that becomes several words or none is kept as
        each of them (bash refuses the command), or as written."""
        if not any(target.expanded and op != '<<<' and target.inner is None for op, target in cmd.redirects):
            return cmd
        done = Cmd(cmd.source)
        done.words, done.heredocs, done.heredoc_fds, done.closes = cmd.words, cmd.heredocs, cmd.heredoc_fds, cmd.closes
        for (op, target), fd in zip(cmd.redirects, cmd.fds):
            computed = [target]
            if target.expanded and op != '<<<' and target.inner is None:
                computed = self.resolve_words([target], cwd) or [target]
            for word in computed:
                done.redirects.append((op, word))
                done.fds.append(fd)
        return done

    def fill(self, w, cwd):
        if w.parts is not None and w.expanded:
            return self.compute(w, cwd)
        v = w.value
        if v.startswith('~+') or v.startswith('~-'):
            # bash reads them from PWD and OLDPWD, which an assignment may have set since the last cd.
            name = 'PWD' if v[1] == '+' else 'OLDPWD'
            place = self.env.get(name) if name in self.env else cwd if v[1] == '+' else self.oldpwd
            place = expand_home(place, self.places.home) if isinstance(place, str) else None
            place = place if place and place.startswith('/') else None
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
            return Word(w.value, w.pat, w.glob, w.quoted, True, w.lead, w.inner, None, OUTPUT)
        if whole and not w.quoted:
            return [plain_word(part) for part in filled.split()]
        return Word(filled, escape_glob(filled), False, True, False, w.lead, w.inner)

    def compute(self, w, cwd):
        """A word as bash computes it: each expansion filled in (quoted: kept whole; unquoted: split
        into fields at blanks, its wildcards active). A value from a command's output keeps its
        spelling. Returns a Word, or a list of them."""
        expander = Expander(self, cwd)
        fields = [[[], [], False]]
        level = KNOWN
        size = 0
        for part in w.parts:
            kind, text, third = part
            field = fields[-1]
            if kind == '':
                field[0].append(text)
                field[1].append(third)
                field[2] = True
                continue
            in_quotes = third
            if kind == '(':
                if text == PWD_MARK and cwd is not None:
                    value = cwd
                elif text == HEAD_MARK and cwd is not None and self.head_at(cwd) is not None:
                    value = self.head_at(cwd) or 'HEAD'
                elif text == TOP_MARK and cwd is not None and git_top(cwd) is not None:
                    value = git_top(cwd)
                elif text and '\x01' not in text:
                    value = text  # output the reader spelled out
                else:
                    value = text or '$(\u2026)'
                    level = max(level, OUTPUT)
                field[0].append(value)
                field[1].append(escape_glob(value))
                field[2] = True
                continue
            if kind == '((':
                number = expander.arith(text)
                value = '$((\u2026))' if number is None else str(number)
                level = max(level, OUTPUT if number is None else KNOWN)
                field[0].append(value)
                field[1].append(escape_glob(value))
                field[2] = True
                continue
            items = expander.items(text)
            every = text in ('$@', '${@}') or '[@]' in text or text.startswith('${@:')
            if items is not None and (in_quotes and every or not in_quotes and not is_assignment(w)):
                # "$@" and "${NAME[@]}": one word each. Unquoted, each of them (and of $* and
                # ${NAME[*]}) is split at IFS in turn; an empty IFS splits none of them.
                ifs = expander.variable('IFS')
                ifs = ifs[0] if ifs[2] else DEFAULT_IFS
                for k, param in enumerate(items):
                    pieces = [param] if in_quotes else ifs_split(param, ifs)[0] if ifs else [param] if param else []
                    if k and (in_quotes or pieces):
                        fields.append([[], [], in_quotes])
                    for j, piece in enumerate(pieces):
                        if j:
                            fields.append([[], [], False])
                        fields[-1][0].append(piece)
                        fields[-1][1].append(escape_glob(piece) if in_quotes else piece)
                        fields[-1][2] = True
                continue
            value, known = expander.parameter(text)
            level = max(level, known)
            if known >= OUTPUT:
                value = text  # its spelling, as the command wrote it
            size += len(value)
            if size > MAX_TEXT:
                level = UNCOMPUTED
                break
            if in_quotes or known >= OUTPUT or is_assignment(w):
                field[0].append(value)
                field[1].append(escape_glob(value))
                field[2] = True
                continue
            ifs = expander.variable('IFS')
            pieces, leading, trailing = ifs_split(value, ifs[0] if ifs[2] else DEFAULT_IFS)
            if leading and field[2]:
                fields.append([[], [], False])
            for k, piece in enumerate(pieces):
                if k:
                    fields.append([[], [], False])
                fields[-1][0].append(piece)
                fields[-1][1].append(piece)
                fields[-1][2] = True
            if pieces and trailing:
                fields.append([[], [], False])
        out = []
        for val, pat, content in fields:
            if not content and not (w.quoted and len(fields) == 1):
                continue
            value = ''.join(val)
            pattern = ''.join(pat)
            out.append(Word(value, pattern, is_glob(pattern), w.quoted, level > KNOWN, w.lead if not out else '',
                            w.inner, None, level))
        if level == UNCOMPUTED:
            return [Word(w.value, w.pat, False, w.quoted, True, w.lead, w.inner, None, UNCOMPUTED)]
        if not out and level == ENVIRONMENT:
            # Empty here, but the shell's environment may give it a value: it stays, as a word not known.
            return [Word('', '', False, w.quoted, True, w.lead, w.inner, None, ENVIRONMENT)]
        return out[0] if len(out) == 1 else out

    def assign(self, assigns, cwd, assoc=False):
        for w in assigns:
            name, _, value = w.value.partition('=')
            append = name.endswith('+')
            name, bracket, index = name.rstrip('+').partition('[')
            target = self.refs.get(name)
            if target == '' and not bracket and w.array is None:
                # A nameref given no name yet: the value assigned is the name it stands for.
                self.refs[name] = value if not w.expanded or w.unknown == ENVIRONMENT else UNKNOWN_REF
                self.changes += 1
                continue
            if w.array is not None:
                old = self.env.get(name) if name in self.env else None
                keyed = assoc or isinstance(old, Assoc)
                start = []
                if append:
                    start = [(0, old)] if isinstance(old, str) else array_pairs(old) if name in self.env else []
                value = self.array_value(w.array, cwd, keyed, start)
            elif bracket:
                if w.expanded and w.unknown != ENVIRONMENT:
                    value = NOT_COMPUTED if w.unknown == UNCOMPUTED else None
                elif append:
                    old = Expander(self, cwd).parameter('${' + name + '[' + index)
                    value = old[0] + value if old[1] < OUTPUT else None
                if name in self.integers and isinstance(value, str):
                    value = self.integer_value(value, cwd)
                self.set_element(name, index[:-1], value, cwd)
                continue
            elif w.expanded and w.unknown != ENVIRONMENT:
                value = NOT_COMPUTED if w.unknown == UNCOMPUTED else None
            elif append:
                old = self.env.get(name, '') if name in self.env else Expander(self, cwd).variable(name)[0]
                if name in self.integers and isinstance(old, str):
                    value = (old or '0') + '+(' + value + ')'
                else:
                    value = old + value if isinstance(old, str) else old
            name = target if target is not None and NAME.fullmatch(target) else name
            if name in self.integers and array_pairs(value) is not None:
                # declare -ai: each element is evaluated as arithmetic.
                pairs = [(k, self.integer_value(v, cwd)) for k, v in array_pairs(value)]
                value = Assoc(pairs) if isinstance(value, Assoc) else indexed_array(pairs)
                if any(v is NOT_COMPUTED for _, v in pairs):
                    value = NOT_COMPUTED
            elif name in self.integers:
                value = self.integer_value(value, cwd)
            self.env[name] = value
            self.note_assignment(name, value, w)
            self.changes += 1

    def array_value(self, elements, cwd, assoc=False, start=()):
        """The array NAME=(...) makes (after the elements it had, for +=): each word as the shell
        computes it, a wildcard filled with the names it matches; an element written [KEY]=VALUE at its
        key (an associative array's text, else an index computed as arithmetic), the others at the
        index after the last. None or NOT_COMPUTED when one is not known."""
        pairs = list(start)
        expander = Expander(self, cwd)
        loose = []
        for element in elements:
            if element.key is not None:
                words = self.resolve_words([element], cwd) if element.value or element.parts else [element]
                if any(v.expanded and v.unknown != ENVIRONMENT for v in words):
                    return NOT_COMPUTED if any(v.unknown == UNCOMPUTED for v in words) else None
                value = ' '.join(v.value for v in words)
                if assoc:
                    key, _, level = expander.text(element.key)
                    if level >= OUTPUT:
                        return NOT_COMPUTED
                else:
                    key = expander.arith(element.key)
                    if key is None:
                        return NOT_COMPUTED
                    if key < 0:
                        key += (max(k for k, _ in pairs) + 1) if pairs else 0
                pairs = [p for p in pairs if p[0] != key] + [(key, value)]
                continue
            for w in self.resolve_words([element], cwd):
                if w.glob and real_glob(w.pat) and not w.expanded:
                    found = self.glob_values(w, cwd)
                else:
                    found = [w]
                for v in found:
                    if v.expanded and v.unknown == UNCOMPUTED:
                        return NOT_COMPUTED
                    if v.expanded and v.unknown != ENVIRONMENT:
                        return None
                    if assoc:
                        loose.append(v.value)
                    else:
                        key = (max(k for k, _ in pairs) + 1) if pairs else 0
                        pairs.append((key, v.value))
        if assoc:
            # bash 5.1 on: a list without keys holds key, value, key, value...
            loose.append('') if len(loose) % 2 else None
            pairs = [p for p in pairs] + [(loose[k], loose[k + 1]) for k in range(0, len(loose), 2)]
            return Assoc(pairs)
        return indexed_array(pairs)

    def evaluate_word(self, w, cwd):
        """A word evaluated as arithmetic after its expansion (let's, [[ ]]'s operands)."""
        if w.expanded and w.unknown != ENVIRONMENT:
            self.refuse_evaluation()
        else:
            Expander(self, cwd).arith(w.value, True)

    def test_arithmetic(self, written, cwd):
        """[[ A -eq B ]] and the other numeric comparisons evaluate both operands as arithmetic, and
        [[ -v NAME[INDEX] ]] an indexed array's index."""
        for j in range(1, len(written) - 1):
            w = written[j]
            if not w.quoted and w.value == '-v':
                for v in self.resolve_words([written[j + 1]], cwd):
                    element = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\[(.*)\]", v.value, re.S)
                    if v.expanded and v.unknown != ENVIRONMENT:
                        self.refuse_evaluation()
                    elif element and not isinstance(self.env.get(element.group(1)), Assoc):
                        Expander(self, cwd).arith(element.group(2), True)
            if not w.quoted and w.value in ('-eq', '-ne', '-lt', '-le', '-gt', '-ge'):
                for operand in (written[j - 1], written[j + 1]):
                    if not operand.quoted and operand.value in ('[[', ']]', '!', '&&', '||'):
                        continue
                    computed = self.resolve_words([operand], cwd)
                    if any(v.expanded and v.unknown != ENVIRONMENT for v in computed):
                        self.refuse_evaluation()
                    else:
                        Expander(self, cwd).arith(' '.join(v.value for v in computed), True)

    def unset(self, args, cwd):
        """unset NAME and unset 'NAME[INDEX]' (an indexed array's index is arithmetic); a nameref's
        target unless -n. Functions (-f) are left to the walk."""
        k, found = options(args, 0, '', {})
        letters = set(opt for opt, _ in found)
        if 'f' in letters:
            return
        for w in args[k:]:
            name, bracket, index = w.value.partition('[')
            if not NAME.fullmatch(name) or w.expanded and w.unknown != ENVIRONMENT:
                continue
            if 'n' not in letters or bracket:
                target = self.refs.get(name)
                name = target if target is not None and NAME.fullmatch(target) else name
            elif name in self.refs:
                del self.refs[name]
                self.changes += 1
                continue
            self.changes += 1
            if not bracket:
                dict.pop(self.env, name, None)
                continue
            old = self.env.get(name) if name in self.env else None
            index = index[:-1] if index.endswith(']') else index
            if isinstance(old, Assoc):
                new = Assoc((key, v) for key, v in old.items() if key != index)
            else:
                at = Expander(self, cwd).arith(index, True)
                pairs = [(0, old)] if isinstance(old, str) else array_pairs(old)
                if pairs is None:
                    continue
                if at is not None and at < 0:
                    at += (pairs[-1][0] + 1) if pairs else 0
                new = NOT_COMPUTED if at is None else indexed_array([p for p in pairs if p[0] != at])
            if name in self.env:
                self.env[name] = new

    def getopts(self, args, cwd):
        """getopts OPTSTRING NAME [WORDS]: the next option of the words (or of the positional parameters)
        from OPTIND on, into NAME, with its argument in OPTARG."""
        if len(args) < 2:
            return
        spec, name = args[0].value, args[1].value
        words = None if any(w.expanded and w.unknown != ENVIRONMENT for w in args[2:]) else [
            w.value for w in args[2:]] if len(args) > 2 else self.params
        optind = Expander(self, cwd).variable('OPTIND')
        optind = optind[0] if 'OPTIND' in self.env else '1'
        self.changes += 1
        if args[0].expanded or words is None or not optind.isdigit() or int(optind) < 1:
            for target in (name, 'OPTARG', 'OPTIND'):
                self.set_variable(target, NOT_COMPUTED)
            return
        at = int(optind) - 1
        word = words[at] if at < len(words) else ''
        if word == '--' or not word.startswith('-') or word == '-':
            self.set_variable(name, '?')
            self.set_variable('OPTIND', str(at + 1 + (word == '--')))
            return
        letter = word[1]
        takes = letter != ':' and letter in spec and spec[spec.index(letter) + 1:].startswith(':')
        if len(word) > 2 and not takes:
            # Options clustered in one word (-ab): bash keeps its place inside the word to itself.
            for target in (name, 'OPTARG', 'OPTIND'):
                self.set_variable(target, NOT_COMPUTED)
            return
        if letter == ':' or letter not in spec:
            self.set_variable(name, '?')
            self.set_variable('OPTARG', letter if spec.startswith(':') else '')
            self.set_variable('OPTIND', str(at + 2))
            return
        if takes:
            argument = word[2:] if len(word) > 2 else words[at + 1] if at + 1 < len(words) else None
            self.set_variable(name, letter if argument is not None else ':' if spec.startswith(':') else '?')
            self.set_variable('OPTARG', argument if argument is not None else letter)
            self.set_variable('OPTIND', str(at + 2 + (len(word) == 2)))
            return
        self.set_variable(name, letter)
        self.env.pop('OPTARG', None)
        self.set_variable('OPTIND', str(at + 2))

    def refuse_evaluation(self):
        """Arithmetic or prompt expansion of a value the guard cannot compute, or that would run a
        command."""
        self.unresolved = self.unresolved or UNCOMPUTED_EVALUATION

    def integer_value(self, value, cwd):
        """What a name with the integer attribute holds when this value is assigned to it."""
        number = Expander(self, cwd).arith(value, True) if isinstance(value, str) else None
        if not isinstance(value, str):
            self.refuse_evaluation()
        return NOT_COMPUTED if number is None else str(number)

    def set_element(self, name, key, value, cwd):
        """NAME[KEY]=VALUE: KEY as an associative array takes it (text) or as an indexed one does (an
        arithmetic expression); the array is copied, never changed where another state holds it."""
        target = self.refs.get(name)
        name = target if target is not None and NAME.fullmatch(target) else name
        old = self.env.get(name) if name in self.env else None
        expander = Expander(self, cwd)
        if isinstance(old, Assoc):
            text, _, level = expander.text(key)
            new = NOT_COMPUTED if level >= OUTPUT or not isinstance(value, str) else Assoc(old)
            if new is not NOT_COMPUTED:
                new[text] = value
        else:
            k = expander.arith(key)
            pairs = [] if name not in self.env else [(0, old)] if isinstance(old, str) else array_pairs(old)
            if pairs is not None and k is not None and k < 0:
                k += (pairs[-1][0] + 1) if pairs else 0
            if pairs is None or k is None or k < 0 or not isinstance(value, str):
                new = NOT_COMPUTED
            else:
                new = indexed_array(pairs + [(k, value)])
        self.env[name] = new
        self.note_assignment(name, new)
        self.changes += 1

    def declare(self, prog, args, cwd):
        """export, declare, typeset, local, readonly: the assignments among their words, quoted or not;
        with -n, namerefs. Inside a function, local, declare and typeset (without -g) make each name the
        function's own: its value before is back when the function returns."""
        flags = set(''.join(w.value[1:] for w in args
                            if OPTION_CLUSTER.fullmatch(w.value) and w.value.startswith('-')))
        nameref = 'n' in flags
        if self.scopes and prog in ('local', 'declare', 'typeset') and 'g' not in flags:
            scope = self.scopes[-1]
            for w in args:
                if OPTION_CLUSTER.fullmatch(w.value):
                    continue
                name = w.value.partition('=')[0].rstrip('+').partition('[')[0]
                if not NAME.fullmatch(name) or name in scope:
                    continue
                scope[name] = (dict.get(self.env, name, HELD_UNSET), self.refs.get(name))
                self.changes += 1
                if '=' not in w.value:
                    self.env.pop(name, None)  # declared here without a value: none of the caller's
        for w in args:
            if not names_assignment(w):
                if NAME.fullmatch(w.value) and not w.quoted:
                    self.attributes(w.value, flags)
                continue
            if nameref:
                name, _, target = w.value.partition('=')
                self.refs[name] = target if not w.expanded or w.unknown == ENVIRONMENT else UNKNOWN_REF
                self.changes += 1
                continue
            name = w.value.partition('=')[0].rstrip('+').partition('[')[0]
            self.attributes(name, flags, w.array is None)
            self.assign([w], cwd, 'A' in flags)

    def attributes(self, name, flags, valued=False):
        """declare's -n, -A, -a and -i given to a name: a nameref not yet naming anything, an empty
        array where the name held nothing, names whose values are arithmetic."""
        if 'i' in flags:
            self.integers.add(name)
        if valued:
            return
        if 'n' in flags:
            self.refs.setdefault(name, '')
        elif 'A' in flags and not isinstance(self.env.get(name), Assoc):
            self.env[name] = Assoc()
        elif 'a' in flags and name not in self.env:
            self.env[name] = []
        else:
            return
        self.changes += 1

    def set_parameters(self, args):
        """set -- WORDS (or set WORDS after its options) makes them the positional parameters."""
        k = 0
        given = False
        while k < len(args):
            v = args[k].value
            if v == '--':
                k += 1
                given = True
                break
            if v in ('-o', '+o'):
                k += 2
            elif (v.startswith('-') or v.startswith('+')) and v != '-':
                k += 1
            else:
                given = True
                break
        if given:
            words = args[k:]
            self.params = None if any(w.expanded and w.unknown != ENVIRONMENT for w in words) else [
                w.value for w in words]
            self.changes += 1

    def map_lines(self, args, cmd):
        """mapfile and readarray take the lines of a here-string or here-document spelled out."""
        k, found = options(args, 0, 'dnOsuCc', {})
        name = args[k].value if k < len(args) else 'MAPFILE'
        text = self.input_value(cmd)
        self.changes += 1
        if text is None:
            self.set_variable(name, None)
            return
        strip = any(opt == 't' for opt, _ in found)
        lines = text.split('\n')
        if lines and lines[-1] == '':
            lines.pop()
        self.set_variable(name, [line if strip else line + '\n' for line in lines])

    def call(self, body, args, cmd, cwd, depth):
        """A function called: its body runs with the call's words as its positional parameters."""
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return cwd
        self.budget.spend(sum(len(w.value) for c in body for w in c.words) + 1)
        if self.budget.exceeded:
            return cwd
        saved = self.params
        self.params = None if any(w.expanded and w.unknown != ENVIRONMENT for w in args) else [w.value for w in args]
        self.changes += 1
        self.scopes.append({})
        cwd = self.walk(body, cwd, depth + 1)
        for name, (value, ref) in self.scopes.pop().items():
            # The function's own names end with it.
            if value is HELD_UNSET:
                self.env.pop(name, None)
            else:
                dict.__setitem__(self.env, name, value)
            if ref is None:
                self.refs.pop(name, None)
            else:
                self.refs[name] = ref
        self.params = saved
        self.changes += 1
        return cwd

    def note_assignment(self, name, value, word=None):
        """Keeps every assignment, by any means (NAME=value, +=, declare, printf -v, read, mapfile,
        ${NAME:=value}, a nameref's target), as one word NAME=value for the rules that ask which
        variables a command sets (those git reads among them)."""
        if name in self.trap_names:
            self.trap_due = True  # a trap that reads it may run with its new value
        pairs = array_pairs(value)
        if pairs is not None and all(isinstance(v, str) for _, v in pairs):
            value = ' '.join(v for _, v in pairs)
        if isinstance(value, str):
            self.assignments.append(plain_word(name + '=' + value))
        else:
            text = name + '=' + (word.value.partition('=')[2] if word is not None else '$(\u2026)')
            self.assignments.append(Word(text, escape_glob(text), False, True, True, '', None, None, OUTPUT))

    def set_variable(self, name, value):
        """A variable set by a builtin (printf -v, read, mapfile), through a nameref."""
        target = self.refs.get(name)
        name = target if target is not None and NAME.fullmatch(target) else name
        element = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\[(.*)\]", name, re.S)
        if element:
            # printf -v 'a[i]', read 'a[i]': an element, at an index bash evaluates.
            self.set_element(element.group(1), element.group(2), value, None)
            return
        if not NAME.fullmatch(name):
            return
        if name in self.integers and array_pairs(value) is None:
            value = self.integer_value(value, None)
        self.env[name] = value
        self.note_assignment(name, value)

    def printf_to_variable(self, args, cwd):
        """printf -v NAME FORMAT ARGS sets a variable to what it would print."""
        self.changes += 1
        if len(args) >= 3 and args[0].value == '-v':
            rest = args[2:]
            self.set_variable(args[1].value, None if any(w.expanded for w in rest) else printf_output(
                [w.value for w in rest]))
        elif args and args[0].value.startswith('-v') and len(args[0].value) > 2:
            rest = args[1:]
            self.set_variable(args[0].value[2:], None if any(w.expanded for w in rest) else printf_output(
                [w.value for w in rest]))

    def read_into(self, args, cmd, cwd):
        """read NAME... takes its line from a here-string or here-document spelled out."""
        k, found = options(args, 0, 'adinNptu', {})
        targets = [w.value for w in args[k:]] or ['REPLY']
        array = next((value for opt, value in found if opt == 'a'), None)
        self.changes += 1
        text = self.input_value(cmd)
        line = text.split('\n')[0] if text is not None else None
        ifs = Expander(self, cwd).variable('IFS')
        ifs = ifs[0] if ifs[2] else DEFAULT_IFS
        if array is not None:
            self.set_variable(array, None if line is None else ifs_split(line, ifs)[0])
            return
        fields = ifs_split(line, ifs, len(targets))[0] if line is not None else []
        for j, name in enumerate(targets):
            self.set_variable(name, None if line is None else (fields[j] if j < len(fields) else ''))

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
        home = self.places.home
        if directory is not None:
            sources, place = operands, absolute(directory, cwd, home)
        elif len(operands) == 1:
            sources, place = operands, cwd
        else:
            sources, place = operands[:-1], absolute(operands[-1].value, cwd, home)
            if len(operands) == 2 and not os.path.isdir(resolve(place)):
                if not operands[0].expanded:
                    self.made_link(place, operands[0].value)
                return
        for w in sources:
            if not w.expanded:  # a source the guard cannot compute: links_made notes it
                self.made_link(place.rstrip('/') + '/' + basename(w.value), w.value)

    def made_link(self, place, target):
        """A link at a place (an absolute path) to a target as written: it is found where its folder
        leads, and a relative target is taken from there."""
        parent = resolve(place[:place.rfind('/')] or '/').rstrip('/')
        target = expand_home(target, self.places.home)
        add_link(parent + '/' + basename(place), target if target.startswith('/') else parent + '/' + target)

    def trap(self, args, cwd, depth):
        """trap ACTION SIGNAL...: the action is read when the signal comes, with the values then: on
        EXIT when the shell ends, on any other signal at any point after this one (judged now, after
        every change of a name it reads, and at the end). An action whose text the guard cannot
        compute now is not followed."""
        k, found = options(args, 0, '', {})
        if any(opt in ('p', 'l') for opt, _ in found) or k >= len(args) - 1:
            return
        w = args[k]
        signals = [trap_signal(s.value) for s in args[k + 1:]]
        self.changes += 1
        if w.value == '-' and not w.quoted or w.value == '' and not w.expanded:
            for signal in signals:
                self.traps.pop(signal, None)  # reset, or ignored
            return
        if w.expanded:
            self.unresolved = self.unresolved or UNKNOWN_TRAP
            return
        for signal in signals:
            self.traps[signal] = w.value
        if any(signal != 'EXIT' for signal in signals):
            self.trap_names.update(m.group(1) or m.group(2) for m in VARIABLE.finditer(w.value))
            self.run_traps(cwd, depth, False)

    def callback(self, args, opt, text, cmd, cwd, depth):
        """A builtin's callback (the value of its option opt), read as commands; one the guard cannot
        compute is not followed."""
        given = next((w for w in args if w.value.startswith('-' + opt)), None)
        if given is not None and given.value == '-' + opt:
            given = args[args.index(given) + 1] if args.index(given) + 1 < len(args) else None
        if given is None or given.expanded:
            self.unresolved = self.unresolved or UNFOLLOWED_BODY
            return
        self.feed([text], cwd, depth)

    def run_traps(self, cwd, depth, ending):
        """Reads the traps' commands with the values of now, each in a copy of the state: those on
        signals other than EXIT, or every one when the shell ends (they are spent then)."""
        if self.trapping:
            return
        traps = self.traps
        if ending:
            self.traps = {}
            self.trap_names = set()
        self.trapping = True
        for signal, text in list(traps.items()):
            if not ending and signal == 'EXIT':
                continue
            # A trap judged before with the same values it reads, from the same place, adds nothing.
            key = (text, repr(cwd), self.shell_options, tuple(repr(dict.get(self.env, name)) for name in sorted(
                self.trap_names)))
            if not ending and key in self.traps_judged:
                continue
            self.traps_judged.add(key)
            self.apart(cwd, lambda: self.body(text, cwd, depth))
        self.trapping = False
        self.trap_due = False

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

    def directory(self, word, cwd, as_cd=False):
        """Where a directory operand leads from cwd (for bash's cd, with ".." taken as written, as cd
        takes it; else as the kernel takes it); None when the guard cannot follow it."""
        if word.expanded or (word.glob and real_glob(word.pat)):
            return None
        place = logical if as_cd else absolute
        if word.value.startswith('/') or word.value.startswith('~'):
            return place(word.value, cwd or '/', self.places.home)
        if cwd is None:
            return None
        target = place(word.value, cwd, self.places.home)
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

    def removals(self, prog, unit, cwd, cmd=None):
        """Notes what a command removes, renames or reads whole: task files or their folder, the guard's
        own files or a folder that holds them, and places outside the run that hold private files."""
        if prog == 'git':
            # Pathspecs, as git matches them, from the folder git works in.
            tasks, guard = git_removes(self, unit)
            self.task_removal = self.task_removal or tasks
            self.guard_removal = self.guard_removal or guard
            cwd = unit.git_cwd
        if cwd is None:
            return
        if prog in REMOVERS or (prog == 'git' and unit.git_sub in GIT_REMOVERS and not dry_run(unit.args[1:])):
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
            destination = None
            if prog == 'mv':
                # What mv moves away are its sources; the folder it moves them into is written, not
                # removed (a file it replaces there is judged as a path written).
                _, found = options(args, 0, 'tS', {'target-directory': True, 'suffix': True,
                                                   'no-target-directory': False})
                if not any(opt in ('t', 'target-directory') for opt, _ in found) and len(operands) > 1:
                    destination = operands[-1]
                    operands = operands[:-1]
                    if self.reaches_tasks(destination, cwd, False):
                        self.task_removal = True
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
            if reads:
                for w in starts:
                    self.private_read = worse_place(self.private_read, self.reads_private(w, cwd))
        elif prog in CHANGERS:
            # A folder on the way to the guard or the clone's hooks made unreachable turns the guard off.
            operands, _ = split_options(unit.args, ('--reference',))
            if any(self.removes_guard(w, cwd) for w in operands):
                self.guard_removal = True
        elif prog == 'git' and unit.git_sub == 'grep' and any(w.value == '--no-index' for w in unit.args):
            # git grep --no-index reads every file under the folder it runs in.
            if unit.git_cwd:
                kind = self.reads_private(plain_word(unit.git_cwd), '/')
                self.private_read = worse_place(self.private_read, kind)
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
                for w in operands:
                    self.private_read = worse_place(self.private_read, self.reads_private(w, cwd))
        if (prog == 'patch' or prog == 'git' and unit.git_sub in ('apply', 'am')) and cmd is not None:
            texts = self.patch_texts(prog, unit, cmd, cwd)
            if texts is None:
                self.unread_patch = True
            elif any(self.patch_removes_tasks(text, unit, cwd) for text in texts):
                self.task_removal = True
        if prog in TASK_REMOVERS:
            kept, option, skip = TASK_REMOVERS[prog]
            operands, flags = split_options(unit.args, ())
            removes = (not any(f in flags for f in kept) if option is None else
                       option in flags)
            if removes and any(self.reaches_tasks(w, cwd, 'r' in flags) for w in operands[skip:]):
                self.task_removal = True

    def patch_texts(self, prog, unit, cmd, cwd):
        """The patches git apply, git am or patch applies: the files it is given, else what it reads on
        its standard input; [] when it only reports (--check, --stat, --dry-run), None when the guard
        cannot read them."""
        args = unit.args[1:] if prog == 'git' else unit.args
        if prog == 'git':
            k, found = options(args, 0, 'pC', {'check': False, 'stat': False, 'numstat': False, 'summary': False,
                                               'apply': False, 'directory': True, 'include': True,
                                               'exclude': True, 'build-fake-ancestor': True})
            named = [opt for opt, _ in found]
            if any(opt in named for opt in ('check', 'stat', 'numstat', 'summary')) and 'apply' not in named:
                return []
            files = args[k:]
        else:
            k, found = options(args, 0, 'pFBDdiorVYzgx', {'input': True, 'dry-run': False, 'directory': True,
                                                          'output': True, 'reject-file': True, 'strip': True,
                                                          'prefix': True, 'suffix': True, 'basename-prefix': True})
            if any(opt == 'dry-run' for opt, _ in found):
                return []
            files = [plain_word(value) for opt, value in found if opt in ('i', 'input')] + args[k:][1:2]
        if not files:
            files = [target for (op, target), fd in zip(cmd.redirects, cmd.fds) if op == '<' and (fd or '0') == '0']
        source = cmd.source
        if not files and source is not None and source.words and fold(basename(source.words[0].value)) == 'cat':
            # cat of files piped in: the patch is those files.
            files = [w for w in self.resolve_words(source.words[1:], cwd) if not w.value.startswith('-')]
        if not files:
            texts = self.input_texts(cmd)
            return None if any(text is None for text in texts) else texts
        texts = []
        for w in files:
            if w.expanded or cwd is None:
                return None
            texts.append(read_plain(absolute(w.value, cwd, self.places.home), MAX_PATCH) or '')
        return texts

    def patch_removes_tasks(self, text, unit, cwd):
        """Whether a patch removes, renames or empties a task file: a file whose new side is /dev/null or
        empty (@@ ... +0,0 @@), or renamed away; with -R (--reverse) the sides swap."""
        reverse = any(w.value in ('-R', '--reverse') or OPTION_CLUSTER.fullmatch(w.value) and 'R' in w.value
                      for w in unit.args)
        gone = PATCH_ADDS if reverse else PATCH_REMOVES
        sections = [[]]
        lines = text.splitlines()
        for j, line in enumerate(lines):
            # A file's part opens at its diff line, or at a --- line after the hunks of the one before.
            if line.startswith('diff ') or (line.startswith('--- ') and j + 1 < len(lines) and
                                            lines[j + 1].startswith('+++ ') and
                                            any(x.startswith('@@') for x in sections[-1])):
                sections.append([])
            sections[-1].append(line)
        for section in sections:
            if not any(gone.match(line) for line in section):
                continue
            names = []
            for line in section:
                m = PATCH_NAME.match(line)
                if m:
                    names.extend(m.group(1).split('\t')[0].strip().split(' ') if line.startswith('diff ') else
                                 [m.group(1).split('\t')[0].strip()])
            for name in names:
                for form in (name, name[2:] if name[:2] in ('a/', 'b/') else name):
                    if form and form != '/dev/null' and self.names_task_file(plain_word(form), cwd):
                        return True
        return False

    def alternatives(self, word, cwd):
        """(path, globbed) for each path a word may stand for: an absolute path in each form it has (as
        written, and where its links lead), or a glob pattern with its special characters escaped
        together with the paths it matches here (as bash expands it with the options in effect)."""
        opts = self.glob_options() if word.glob else NO_OPTIONS
        # Links the command makes change where a word leads: the count of them is part of the key.
        key = (word.value, word.pat, word.glob, cwd, opts, len(VIRTUAL_LINKS))
        out = self.spelled_paths.get(key)
        if out is None:
            out = self.spelled_paths[key] = []
            home = self.places.home
            if not word.glob or 'noglob' in opts:
                if word.value and len(word.value) <= MAX_PATH:
                    out.extend((f, False) for f in forms(absolute(word.value, cwd, home)))
            else:
                for text in brace_alternatives(word.pat):
                    if not text or len(text) > MAX_PATH:
                        continue
                    if is_pattern(text, opts):
                        pattern = absolute_pattern(text[1:] if text.startswith('\\~') else text, cwd, home)
                        out.append((pattern, True))
                        for match in expand_glob(pattern, opts, self.deadline) if id(word) not in self.from_braces else ():
                            out.extend((f, False) for f in forms(walk(match)))
                    else:
                        out.extend((f, False) for f in forms(absolute(unescape(text), cwd, home)))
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
                if self.places.pattern_above(path, ('guard', 'write-guard'), self.glob_options()):
                    return True
            elif any(self.places.holds_guard(f) for f in forms(path)):
                return True
        return False

    def reads_private(self, word, cwd):
        """Whether reading a word's whole tree reads a private place (credentials, the store, a run's
        record): the place's kind, as Places.holds_private gives it, or None."""
        found = None
        for path, globbed in self.alternatives(word, cwd):
            if globbed:
                for kind in ('outside', OTHER_RUNS_PLACE, RUN_PLACE):
                    if self.places.pattern_above(path, (kind,), self.glob_options()):
                        found = worse_place(found, True if kind == 'outside' else kind)
                        break
            else:
                found = worse_place(found, self.places.holds_private(path))
        return found

    def names_task_file(self, word, cwd):
        """Whether a word names a file under a tasks/ folder: by its text, or by where it leads inside the
        directory the command started in (after a cd, through a link, as a glob matches)."""
        value = word.value
        if TASK_PATH.search(value):
            return True
        if not value or value.startswith('-') or cwd is None:
            return False
        start = self.start
        return any(path.startswith(start + '/') and TASK_PATH.search(path[len(start) + 1:])
                   for path, globbed in self.alternatives(word, cwd) if not globbed)

    def empties_task_file(self, cmd, cwd):
        """Whether a redirection that truncates (">", ">|", "&>") lands on a task file."""
        return any((op in ('>', '>|', '&>') or op == '>&' and not re.fullmatch(r"\d*-?", target.value)) and
                   self.names_task_file(target, cwd) for op, target in cmd.redirects)

    def unset_functions(self, args):
        """unset -f NAME, or unset NAME where no variable has that name: the function is gone, and the
        name is a builtin's or a program's again."""
        flags = ''.join(w.value[1:] for w in args if OPTION_CLUSTER.fullmatch(w.value))
        for w in args:
            if OPTION_CLUSTER.fullmatch(w.value) or w.value not in self.functions:
                continue
            if 'f' in flags or 'v' not in flags and w.value not in self.env:
                del self.functions[w.value]
                self.changes += 1

    def history_writes(self, args, cwd):
        """Whether history -w or -a writes a task file: the file named, or else HISTFILE."""
        flags = ''.join(w.value[1:] for w in args if w.value.startswith('-') and len(w.value) > 1)
        if 'w' not in flags and 'a' not in flags:
            return False
        operands = [w for w in args if not w.value.startswith('-')]
        if operands:
            return self.names_task_file(operands[0], cwd)
        value = self.env.get('HISTFILE')
        if value is None and 'HISTFILE' in self.env or value is NOT_COMPUTED:
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
            return False
        return isinstance(value, str) and self.names_task_file(plain_word(value), cwd)

    def rewrites_task_file(self, prog, args, cmd, cwd):
        """Whether a command rewrites a task file in place or empties it."""
        if prog in IN_PLACE_SWITCHES or prog in AWKS:
            if edits_in_place(prog, args):
                return any(self.names_task_file(w, cwd) for w in args)
            return False
        if prog == 'truncate':
            return any(self.names_task_file(w, cwd) for w in args)
        home = self.places.home
        nothing_in = reads_nothing(cmd, self.inherited, cwd, home)
        if writes_nothing(prog, args, cmd, nothing_in, cwd, home) and self.empties_task_file(cmd, cwd):
            return True
        if prog in EDITORS:
            operands = [w for w in args if not (w.value.startswith('-') and len(w.value) > 1)]
            return any(self.names_task_file(w, cwd) for w in operands)
        for target, content in files_written(prog, args):
            if self.names_task_file(target, cwd) and (
                    content is None or (nothing_in if content == 'input' else
                                        all(empty_source(w.value, cwd, home) for w in content))):
                return True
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
                        unit.git_dirs.append((v, None if args[j + 1].unknown >= OUTPUT else value))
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
                unit.git_dirs.append((option, None if args[j].unknown >= OUTPUT else value))
            elif v.startswith('--exec-path='):
                unit.exec_path = True
            j += 1
        if j < len(args):
            sub = args[j]
            if sub.glob and real_glob(sub.pat):
                self.unresolved = GLOB_NAME
            unit.git_sub = fold(sub.value)
        unit.git_cwd = place
        # The repository git finds through the environment, as the command has left it.
        for name in ('GIT_DIR', 'GIT_COMMON_DIR'):
            value, level, is_set = Expander(self, place).variable(name)
            if level >= OUTPUT or is_set and value:
                unit.git_dirs.insert(0, (name, value if level < OUTPUT else None))
        unit.head = self.head_at(place)
        unit.previous = self.previous_at(place)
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
        if unit.git_sub in ('push', 'send-pack'):
            unit.push_config = dict(repo_config(self, unit))
        self.git_runs(unit, depth)
        if unit.git_sub == 'tag':
            self.tags_made.update(tags_created(args[1:]))
        self.follow_head(unit)
        note_settings(self, unit)
        if unit.git_sub not in GIT_READERS:
            self.changes += 1  # git's settings, refs or HEAD may have changed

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
                    if any(abbreviates(name, o) for o in longs):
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

    def top_of(self, place):
        """The top of the worktree a folder lies in: one the command added, or one on disk."""
        for top in self.worktree_heads:
            if under(place, top):
                return top
        return git_top(place)

    def head_at(self, place):
        """The branch checked out in the worktree git works in (None: the guard cannot tell)."""
        if place is None:
            return None
        top = self.top_of(place)
        if top is None or top == self.start_top:
            return self.head
        if top not in self.worktree_heads:
            self.worktree_heads[top] = worktree_head(top)
        return self.worktree_heads[top]

    def previous_at(self, place):
        """The branch checked out before the last checkout in that worktree (None: unknown)."""
        top = self.top_of(place) if place is not None else None
        if top is not None and top not in self.previous:
            self.previous[top] = previous_branch(top) if top == self.start_top else None
        return self.previous.get(top)

    def set_head(self, unit, branch):
        place = unit.git_cwd
        top = self.top_of(place) if place is not None else None
        if top is not None:
            self.previous[top] = unit.head
        if top is None or top == self.start_top:
            self.head = branch
        else:
            self.worktree_heads[top] = branch

    def follow_head(self, unit):
        """The branch HEAD names after a checkout, a switch, a rename of the current branch, symbolic-ref
        or a worktree added; and the upstreams those and git branch set."""
        sub = unit.git_sub
        rest = unit.args[1:]
        if sub == 'symbolic-ref':
            k, found = options(rest, 0, 'm', {'message': True})
            operands = rest[k:]
            if len(operands) == 2 and operands[0].value == 'HEAD':
                ref = operands[1]
                known = not ref.expanded and ref.value.startswith('refs/heads/')
                self.set_head(unit, ref.value[len('refs/heads/'):] if known else None)
            return
        if sub == 'worktree':
            if rest and rest[0].value == 'add' and unit.git_cwd is not None:
                k, found = options(rest, 1, 'bB', {'detach': False, 'reason': True})
                operands = rest[k:]
                if operands:
                    path = absolute(operands[0].value, unit.git_cwd, self.places.home)
                    new = next((value for opt, value in found if opt in ('b', 'B')), None)
                    if new is None and any(opt == 'detach' for opt, _ in found):
                        new = ''
                    elif new is None:
                        new = operands[1].value if len(operands) > 1 else basename(path)
                        new = '' if branch_of(new) is not None else new
                    expanded = any(w.expanded for w in operands)
                    self.worktree_heads[path] = None if expanded else new
            return
        if sub == 'rebase':
            new = rebase_checks_out(unit)
            if new is not None:
                self.set_head(unit, None if new.expanded or (new.glob and real_glob(new.pat)) else new.value)
            return
        if sub not in ('checkout', 'switch', 'branch'):
            return
        values = [w.value for w in rest]
        if '--' in values:
            at = values.index('--')
            if at + 1 < len(rest):
                return  # files checked out, HEAD stays
            rest = rest[:at]  # git checkout main --
        k, found = options(rest, 0, 'bBcCmMu' if sub != 'branch' else 'u',
                           {'orphan': True, 'create': True, 'force-create': True, 'detach': False,
                            'move': False, 'track': False, 'no-track': False, 'set-upstream-to': True,
                            'guess': False})
        operands = [w for w in rest[k:]]
        named = [opt for opt, _ in found]
        tracks = 't' in named or 'track' in named
        new = None
        for opt, value in found:
            if opt in ('b', 'B', 'orphan', 'create', 'force-create') or (sub == 'switch' and opt in ('c', 'C')):
                new = plain_word(value)
            elif opt == 'detach':
                self.set_head(unit, '')
                return
        if sub == 'branch':
            upstream = next((value for opt, value in found if opt in ('u', 'set-upstream-to')), None)
            if upstream is not None:
                name = operands[0].value if operands else unit.head
                set_upstream(self, unit, name, branch_of(upstream) or upstream)
                return
            if not any(opt in ('m', 'M', 'move') for opt, _ in found) or not operands:
                if len(operands) == 2 and 'no-track' not in named and (tracks or branch_of(operands[1].value)):
                    set_upstream(self, unit, operands[0].value, branch_of(operands[1].value) or operands[1].value)
                return
            if len(operands) == 2 and operands[0].value != self.head:
                return
            new = operands[-1]
        elif new is None:
            if len(operands) != 1:
                return
            new = operands[0]
            if new.value == '-' or new.value == '@{-1}':
                self.set_head(unit, unit.previous)
                return
            if tracks and branch_of(new.value):
                # git checkout -t origin/main makes main, tracking origin's main, and checks it out.
                name = branch_of(new.value)
                set_upstream(self, unit, name, name)
                new = plain_word(name)
            elif sub == 'checkout' and unit.git_cwd and os.path.exists(unit.git_cwd + '/' + new.value) and \
                    not os.path.isdir(unit.git_cwd + '/' + new.value):
                return  # a file checked out
        elif operands and 'no-track' not in named and (tracks or branch_of(operands[0].value)):
            set_upstream(self, unit, new.value, branch_of(operands[0].value) or operands[0].value)
        self.set_head(unit, None if new.expanded or (new.glob and real_glob(new.pat)) else new.value)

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
        # cd takes ".." as written unless told to take the folders as they are (-P).
        as_cd = not any(re.fullmatch(r"-[LPe@]*P[LPe@]*", w.value) for w in args)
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
                            base = self.directory(plain_word(entry or '.'), cwd, as_cd)
                            if base is not None and os.path.isdir(base + '/' + value):
                                target = clean(base + '/' + value)
                                break
                if target is None and relative is not None:
                    target = self.directory(w, cwd, as_cd)
                if target is not None:
                    self.paths.append((plain_word(target), '/', False))
        if prog == 'pushd':
            self.dirstack.append(cwd)
        self.oldpwd = cwd
        for name in ('PWD', 'OLDPWD'):
            self.env.pop(name, None)  # cd sets both anew
        return target

    def shell_body(self, args, cmd, cwd, depth):
        """What a shell reads as commands: its -c text (with the words after it as $0, $1...), its script
        operand, or its standard input; and the files and commands its start runs (--rcfile,
        --init-file, BASH_ENV, ENV, PROMPT_COMMAND)."""
        command_flag = False
        stdin_flag = False
        start_files = []
        j = 0
        while j < len(args):
            v = args[j].value
            if v == '--' or v == '-':
                j += 1
                stdin_flag = stdin_flag or v == '-'
                break
            if v in ('--rcfile', '--init-file'):
                start_files.append(args[j + 1] if j + 1 < len(args) else plain_word(''))
                j += 2
                continue
            if v.startswith('--rcfile=') or v.startswith('--init-file='):
                start_files.append(plain_word(v.partition('=')[2]) if not args[j].expanded else args[j])
            elif (v.startswith('-') or v.startswith('+')) and len(v) > 1 and not v.startswith('--'):
                letters = v[1:]
                if v[0] == '-':
                    command_flag = command_flag or 'c' in letters
                    stdin_flag = stdin_flag or 's' in letters
                j += 1 + sum(1 for c in letters if c in 'oO')  # -o and -O take the following word
                continue
            elif not v.startswith('--'):
                break
            j += 1
        for name in SHELL_START_FILES:
            if name in self.env:
                value = self.env[name]
                start_files.append(plain_word(value) if isinstance(value, str) else
                                   Word('$' + name, '$' + name, False, False, True, '', None, None, OUTPUT))
        for w in start_files:
            texts = self.script_texts(w, cmd, cwd)
            self.feed(texts if texts else None, cwd, depth)  # a file of commands the guard does not read
        if 'PROMPT_COMMAND' in self.env:
            value = self.env['PROMPT_COMMAND']
            self.feed([value] if isinstance(value, str) else None, cwd, depth)
        if command_flag and j < len(args):
            saved = self.params, self.arg0, self.inherited
            rest = args[j + 1:]
            self.arg0 = rest[0].value if rest else self.arg0
            self.params = None if any(w.expanded and w.unknown != ENVIRONMENT for w in rest) else [
                w.value for w in rest[1:]]
            self.inherited = self.input_texts(cmd)
            self.changes += 1
            self.feed(None if args[j].expanded else [args[j].value], cwd, depth)
            self.params, self.arg0, self.inherited = saved
            self.changes += 1
        elif stdin_flag or j >= len(args):
            texts = self.input_texts(cmd)
            saved = self.inherited
            self.inherited = []  # the rest of its input is read as commands already
            self.feed(texts, cwd, depth)
            self.inherited = saved
        else:
            texts = self.script_texts(args[j], cmd, cwd)
            if texts:
                self.feed(texts, cwd, depth)

    def open_descriptors(self, cmd):
        """exec with redirections alone opens descriptors for the commands after it."""
        for fd, (op, target) in zip(cmd.fds, cmd.redirects):
            if fd.startswith('{'):
                # bash's own choice, from 10 up, kept in the variable named
                number = next(str(n) for n in range(10, 10 + len(self.fds) + 2) if str(n) not in self.fds)
                self.env[fd[1:-1]] = number
                self.fds[number] = self.descriptor_texts(cmd, fd) if op in ('<<<', '<', '<&', '<>') else []
            elif fd and op in ('<<<', '<', '<&', '<>'):
                self.fds[fd] = self.descriptor_texts(cmd, fd)
        for fd in cmd.heredoc_fds:
            if fd:
                self.fds[fd] = self.descriptor_texts(cmd, fd)
        self.changes += 1

    def descriptor_texts(self, cmd, fd):
        """The text a command reads on descriptor fd: its own redirections of it, or one exec opened;
        None when the guard cannot read it, [] when nothing is given."""
        fd = fd or '0'
        texts = []
        given = False
        # Of several redirections of one descriptor the last counts: the last here-document, and the
        # last of the others (which of those two comes last is not kept: both are read).
        heredocs = [(body, quoted) for (body, quoted), at in zip(cmd.heredocs, cmd.heredoc_fds) if (at or '0') == fd]
        for body, quoted in heredocs[-1:]:
            given = True
            texts.append(body if quoted or ('$(' not in body and '`' not in body) else None)
        redirects = [(op, target) for (op, target), at in zip(cmd.redirects, cmd.fds)
                     if (at or '0') == fd and op in ('<<<', '<', '<&', '<>')]
        for op, target in redirects[-1:]:
            given = True
            if op == '<<<':
                texts.append(None if target.expanded else target.value)
            elif op == '<&':
                if target.value == fd or not target.value.isdigit():
                    texts.append(None if target.value != '-' else '')
                else:
                    texts.extend(self.descriptor_texts(Cmd(), target.value))
            elif target.inner is not None:
                for inner in target.inner:
                    texts.extend(self.fed_text(inner, 0))
            elif target.value != '/dev/null':
                descriptor = self.descriptor_of(target.value, self.places.cwd)
                if descriptor is not None and descriptor != fd:
                    texts.extend(self.descriptor_texts(Cmd(), descriptor))
                else:
                    texts.append(None if target.expanded else FILE_TEXT)
        if given:
            return texts
        if fd in self.fds:
            return self.fds[fd] if self.fds[fd] is not None else [None]
        if fd == '0':
            if cmd.source is not None:
                return self.fed_text(cmd.source, 0)
            return list(self.inherited)
        return [None]

    def descriptor_of(self, value, cwd):
        """The descriptor a path names (/dev/stdin, /dev/fd/N, /proc/self/fd/N, in any spelling and
        through links), or None."""
        if value == '-':
            return '0'
        if not value or len(value) > MAX_PATH:
            return None
        path = absolute(value, cwd or '/', self.places.home)
        for _ in range(MAX_LINKS):
            m = DESCRIPTOR_PATH.fullmatch(path)
            if m:
                return {'stdin': '0', 'stdout': '1', 'stderr': '2'}.get(m.group(1), m.group(2))
            # One step at a time, so a link that leads to a descriptor's name is seen before the kernel's
            # own links take that name on to whatever the descriptor is open on.
            parent, _, name = path.rpartition('/')
            real_parent = resolve(parent or '/')
            via = (real_parent if real_parent != '/' else '') + '/' + name
            if via == path:
                target, _ = link_at(path)
                if target is None:
                    return None
                via = walk(target)
            if via == path:
                return None
            path = via
        return None

    def input_value(self, cmd):
        """The text read or mapfile takes from standard input: the last redirection of it counts (where
        here-documents and other redirections both give it, the guard cannot tell which is last); a file's
        text is not known. None where the guard cannot know it."""
        redirects = [(op, target) for (op, target), at in zip(cmd.redirects, cmd.fds)
                     if (at or '0') == '0' and op in ('<<<', '<', '<&', '<>')]
        heredocs = [body for (body, _), at in zip(cmd.heredocs, cmd.heredoc_fds) if (at or '0') == '0']
        if redirects and heredocs:
            return None
        if redirects:
            op, target = redirects[-1]
            if op == '<<<':
                words = self.resolve_words([target], self.places.cwd) if target.expanded else [target]
                if any(w.expanded and w.unknown != ENVIRONMENT for w in words):
                    return None
                return ' '.join(w.value for w in words) + '\n'
            if op == '<' and target.value == '/dev/null':
                return ''
            if op == '<&' or target.inner is not None or self.descriptor_of(target.value, self.places.cwd):
                texts = self.descriptor_texts(cmd, '0')
                return texts[0] if len(texts) == 1 and not isinstance(texts[0], FileText) else None
            return None
        texts = self.descriptor_texts(cmd, '0')
        return texts[0] if len(texts) == 1 and not isinstance(texts[0], FileText) else None

    def input_texts(self, cmd):
        """The text a command reads on its standard input: its here-documents and here-strings, what
        echo, printf or cat writes into its pipe, the input of the compound command or shell around it;
        None for text the guard cannot read (made by another program, or by a name built at run
        time)."""
        return self.descriptor_texts(cmd, '0')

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
            return [FILE_TEXT]  # a script file, as sh would read it by name
        return [None]

    def script_texts(self, word, cmd, cwd=None):
        """The commands a shell or source reads from its script operand, where the command line spells
        them out: a process substitution that writes them, or a descriptor by name (/dev/stdin,
        /dev/fd/N, a link to one)."""
        if word.inner is not None:
            texts = []
            for inner in word.inner:
                texts.extend(self.fed_text(inner, 0))
            return texts
        if word.expanded and word.unknown != ENVIRONMENT:
            return []  # a file named at run time, as a script file
        fd = self.descriptor_of(word.value, cwd or self.places.cwd)
        if fd is not None:
            return self.descriptor_texts(cmd, fd)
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


