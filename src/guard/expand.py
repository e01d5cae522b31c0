# ---- Words as bash computes them: the values a word may have -------------------------------------

# How much is known of a value: spelled out or computed (KNOWN), taken from the environment the guard
# runs in, which the shell shares, or a kind the guard stands in for (ENVIRONMENT), the output of a
# command it does not compute (OUTPUT: not known, its spelling kept in its place), or what the guard
# could not compute (UNCOMPUTED).
KNOWN, ENVIRONMENT, OUTPUT, UNCOMPUTED = 0, 1, 2, 3


# A variable whose value the guard could not compute (None is one made by a command's output).
NOT_COMPUTED = object()
# Parameters the shell keeps changing: their value is digits (or the shell's flags).
DIGIT_PARAMETERS = {'$': '1', '!': '1', '?': '0', '-': 'hB', 'RANDOM': '0', 'SRANDOM': '0', 'SECONDS': '0',
                    'LINENO': '1', 'BASHPID': '1', 'PPID': '1', 'UID': '0', 'EUID': '0', 'EPOCHSECONDS': '0',
                    'EPOCHREALTIME': '0'}
PARAMETER = lazy_regex(r"[A-Za-z_][A-Za-z0-9_]*|[0-9]+|[@*#?$!0-]")
MAX_REFS = 8
# Variables bash sets itself from what it runs, whose values the walk does not compute: the command being
# run and the shell's own text, the files and arguments of the functions called, the directory stack, the
# alias and hash tables, a completion's or the line editor's words.
BASH_TEXTS = frozenset(['BASH_COMMAND', 'BASH_EXECUTION_STRING', 'BASH_SOURCE', 'BASH_ARGV', 'BASH_ARGC',
                        'BASH_LINENO', 'BASH_ARGV0', 'DIRSTACK', 'BASH_ALIASES', 'BASH_CMDS', 'COMP_WORDS',
                        'COMP_LINE', 'COMP_CWORD', 'COMP_POINT', 'READLINE_LINE', 'READLINE_POINT',
                        'READLINE_MARK', 'FUNCNAME'])
MAX_LOOP = 64
NUMBER_SEQUENCE = lazy_regex(r"\{(-?\d{1,9})\.\.(-?\d{1,9})(?:\.\.(-?\d{1,9}))?\}")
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
        self.printing = False  # expanding a prompt: bash's own texts are only printed there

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
        if 'names' in reader.state.unknown and name not in DIGIT_PARAMETERS:
            return '', UNCOMPUTED, True  # a name something the walk did not follow may have set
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
        if name in BASH_TEXTS:
            # bash's own, from what it runs: not the environment's (in a prompt, text it only prints).
            return ('', KNOWN, True) if self.printing else ('', UNCOMPUTED, True)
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
            count = 0 if mode == '/' else 1
            replaced = rx.sub(lambda m: new, value, count=count)
            if '&' in new and rx.sub(lambda m: new.replace('&', m.group(0)), value, count=count) != replaced:
                # bash 5.2 puts the matched text where the replacement has "&" (patsub_replacement, on
                # unless turned off), older ones keep "&": which it is depends on the bash that runs it.
                return '', UNCOMPUTED
            return replaced, max(level, lv2)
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
            # bash's own texts (${BASH_SOURCE##*/}:${LINENO}) are only printed there.
            self.printing = True
            _, _, level = self.text(value, True)
            self.printing = False
            if level >= OUTPUT:
                self.reader.refuse_evaluation()
