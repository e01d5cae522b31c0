# ---- Paths -----------------------------------------------------------------------------------------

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


def clean(path):
    path = os.path.normpath(path)
    return '/' + path.lstrip('/') if path.startswith('//') else path


_resolved = {}


def link_at(path):
    """(where a link at this resolved place leads, whether anything is there): a link this command
    makes first, then one on disk. The target is as written, taken from the folder the link is in."""
    target = VIRTUAL_LINKS.get(path) if VIRTUAL_LINKS else None
    if target is not None:
        return target, True
    if path.startswith('/proc/'):
        # A process by its number ($$, $BASHPID, $PPID, digits) is judged as the shell's own: its root,
        # its working directory and its descriptors lead where the guard's own do.
        if PROCESS_FOLDER.fullmatch(path):
            return '/proc/self', True
        if path in ('/proc/self', '/proc/thread-self'):
            return None, True
    try:
        if not stat.S_ISLNK(os.lstat(path).st_mode):
            return None, True
        target = os.readlink(path)
    except (OSError, ValueError):
        return None, False
    return (target if target.startswith('/') else path[:path.rfind('/')] + '/' + target), True


def add_link(place, target):
    """A symbolic link the command makes: later paths lead through it."""
    VIRTUAL_LINKS[place] = target
    _resolved.clear()
    _listings.clear()
    _expansions.clear()


def resolve(path, hops=0):
    """Where an absolute path leads, as the kernel walks it: component by component from the root, a
    link replaced by where it leads before the next component is taken, so a ".." after a link goes to
    the parent of the link's target. A component that does not exist is taken as a plain folder."""
    hit = _resolved.get(path)
    if hit is not None:
        return hit
    if len(path) > MAX_PATH:
        # No system call takes a longer path: only its beginning can lead through a link.
        cut = path.rfind('/', 0, MAX_PATH)
        return resolve(path[:cut], hops) + path[cut:] if cut > 0 else path
    # Start below the deepest beginning of the path already walked.
    cut = len(path)
    cur = ''
    while True:
        cut = path.rfind('/', 0, cut)
        if cut <= 0:
            cut = 0
            break
        known = _resolved.get(path[:cut])
        if known is not None:
            cur = '' if known == '/' else known
            break
    start = cut
    missing = False
    while start < len(path):
        end = path.find('/', start + 1)
        end = len(path) if end < 0 else end
        part = path[start + 1:end]
        start = end
        if not part or part == '.':
            continue
        if part == '..':
            cur = cur[:cur.rfind('/')] if cur else ''
            missing = False
        else:
            nxt = cur + '/' + part
            target = None
            if hops > 40:
                pass  # the kernel gives up here; the rest is taken as written
            elif not missing:
                target, there = link_at(nxt)
                missing = not there  # nothing on disk lies below it
            elif VIRTUAL_LINKS:
                target = VIRTUAL_LINKS.get(nxt)
            if target is not None:
                cur = resolve(target, hops + 1)
                cur = '' if cur == '/' else cur
                missing = False
            else:
                cur = nxt
        _resolved[path[:end]] = cur or '/'
    return cur or '/'


def walk(path, pattern=False):
    """An absolute path with its "." and ".." components taken as the kernel takes them: a ".." goes to
    the parent of where the folder before it leads (through its links); the other components are kept
    as written. For a glob pattern (special characters escaped), a ".." after a wildcard drops it."""
    if '/.' not in path and '//' not in path and not path.endswith('/'):
        return path
    out = []
    for part in path.split('/'):
        if not part or part == '.':
            continue
        if part != '..':
            out.append(part)
            continue
        if not out:
            continue
        before = '/' + '/'.join(out)
        if pattern:
            if is_glob(before):
                out.pop()
                continue
            real = escape_glob(resolve(unescape(before)))
        else:
            real = resolve(before)
        out = real.split('/')[1:] if real != '/' else []
        if out:
            out.pop()
    return '/' + '/'.join(out)


def forms(path):
    """An absolute path as written (its ".." taken as the kernel takes them) and, when links change it,
    where it leads."""
    real = resolve(path)
    return (path,) if real == path else (path, real)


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
    """A path as the kernel takes it from a folder (see walk)."""
    text = expand_home(text, home)
    return walk(text if text.startswith('/') else cwd + '/' + text)


def absolute_pattern(text, cwd, home):
    """A glob pattern (special characters escaped) from a folder, as absolute (see walk)."""
    text = expand_home(text, home)
    return walk(text if text.startswith('/') else escape_glob(cwd) + '/' + text, True)


def logical(text, cwd, home):
    """A folder as bash's cd takes it: ".." drops the component before it as written."""
    text = expand_home(text, home)
    return clean(text if text.startswith('/') else cwd + '/' + text)


# Glob patterns, one path component at a time, as bash matches them: '*' and '?' never match a leading
# dot unless dotglob is on, ANY_NAME (left by a brace list) matches anything; a bracket takes ranges,
# POSIX classes ([:alpha:]) and "!" or "^" to negate; with extglob, ?(...) *(...) +(...) @(...) !(...).
# The shell options in effect are a set of their names (dotglob, extglob, nocaseglob, globstar,
# nullglob, failglob, noglob).
NO_OPTIONS = frozenset()
# Marks a word whose wildcards only stand for brace lists too large to expand: it names no files.
BRACES_ONLY = 'braces-only'
STAR = object()
ANY_CHAR = object()
POSIX_CLASSES = {
    'alpha': str.isalpha, 'digit': lambda c: c in '0123456789', 'alnum': str.isalnum, 'upper': str.isupper,
    'lower': str.islower, 'space': str.isspace, 'blank': lambda c: c in ' \t', 'xdigit': lambda c: c in
    '0123456789abcdefABCDEF', 'punct': lambda c: c.isprintable() and not c.isalnum() and not c.isspace(),
    'print': str.isprintable, 'graph': lambda c: c.isprintable() and not c.isspace(),
    'cntrl': lambda c: not c.isprintable(), 'word': lambda c: c.isalnum() or c == '_'}
EXTGLOB_OPEN = lazy_regex(r"(?<!\\)(?:\\\\)*[?*+@!]\(")
_tokens = {}


def bracket(p, i):
    """The bracket expression that opens at p[i]: ((negate, chars, classes), index after it), or None
    when it has no closing bracket (then "[" is a plain character)."""
    n = len(p)
    j = i + 1
    negate = j < n and p[j] in '!^'
    if negate:
        j += 1
    chars = set()
    classes = []
    first = True
    while j < n and (p[j] != ']' or first):
        first = False
        if p.startswith('[:', j):
            end = p.find(':]', j + 2)
            if end > 0 and p[j + 2:end] in POSIX_CLASSES:
                classes.append(POSIX_CLASSES[p[j + 2:end]])
                j = end + 2
                continue
        c = p[j]
        if c == '\\' and j + 1 < n:
            c = p[j + 1]
            j += 1
        j += 1
        if j + 1 < n and p[j] == '-' and p[j + 1] != ']':
            hi = p[j + 2] if p[j + 1] == '\\' and j + 2 < n else p[j + 1]
            j += 3 if p[j + 1] == '\\' else 2
            if ord(hi) - ord(c) < 256:
                chars.update(chr(x) for x in range(ord(c), ord(hi) + 1))
            else:
                chars.add(None)
        else:
            chars.add(c)
    if j >= n:
        return None
    return (negate, frozenset(chars), tuple(classes)), j + 1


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
            found = bracket(p, i)
            if found is None:
                no_close = True
                toks.append('[')
                i += 1
                continue
            toks.append(found[0])
            i = found[1]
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
        negate, chars, classes = tok
        return (ch in chars or None in chars or any(test(ch) for test in classes)) != negate
    return tok == ch


def glob_match(p, name, opts=NO_OPTIONS):
    if 'nocaseglob' in opts:
        p, name = p.lower(), name.lower()
    if 'extglob' in opts and EXTGLOB_OPEN.search(p):
        return ExtGlob.of(p).matches(name, 'dotglob' in opts)
    toks, fixed, wild, _ = glob_tokens(p)
    if fixed > len(name) or (not wild and fixed != len(name)):
        return False
    if (name.startswith('.') and toks and toks[0] != '.' and toks[0] != ANY_NAME and
            ('dotglob' not in opts or name in ('.', '..'))):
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


class ExtGlob(object):
    """A pattern with extglob groups. Matching keeps, for each place in the pattern and each position in
    the name, the set of positions where a match of the rest of its sequence can end, so no shape makes it
    backtrack: ?(a|b) matches zero or one, *() any number, +() one or more, @() exactly one of the
    alternatives, and !() any text that none of them matches."""
    _cache = {}

    @classmethod
    def of(cls, p):
        hit = cls._cache.get(p)
        if hit is None:
            hit = cls._cache[p] = cls(p)
        return hit

    def __init__(self, p):
        self.p = p
        self.seq, _ = self.parse(0, False)

    def parse(self, i, inner):
        p = self.p
        n = len(p)
        seq = []
        while i < n:
            c = p[i]
            if inner and c in '|)':
                break
            if c in '?*+@!' and i + 1 < n and p[i + 1] == '(':
                alts = []
                i += 2
                while True:
                    sub, i = self.parse(i, True)
                    alts.append(sub)
                    if i < n and p[i] == '|':
                        i += 1
                        continue
                    i += 1
                    break
                seq.append(('group', c, tuple(alts)))
            elif c == '\\' and i + 1 < n:
                seq.append(p[i + 1])
                i += 2
            elif c == '*' or c == ANY_NAME:
                seq.append(STAR)
                i += 1
            elif c == '?':
                seq.append(ANY_CHAR)
                i += 1
            elif c == '[' and bracket(p, i) is not None:
                tok, i = bracket(p, i)
                seq.append(tok)
            else:
                seq.append(c)
                i += 1
        return tuple(seq), i

    def matches(self, name, dotglob):
        if name.startswith('.') and (not dotglob or name in ('.', '..')):
            first = self.seq[0] if self.seq else None
            if not (first == '.' or isinstance(first, tuple) and first[0] == 'group' and first[1] != '!' and
                    any(alt and alt[0] == '.' for alt in first[2])):
                return False
        self.name = name
        self.memo = {}
        return len(name) in self.ends(self.seq, 0, 0)

    def ends(self, seq, k, i):
        """The positions where seq[k:] can end when it starts at position i of the name."""
        key = (id(seq), k, i)
        hit = self.memo.get(key)
        if hit is not None:
            return hit
        name = self.name
        if k == len(seq):
            out = {i}
        else:
            node = seq[k]
            out = set()
            if node is STAR:
                for j in range(i, len(name) + 1):
                    out |= self.ends(seq, k + 1, j)
            elif isinstance(node, tuple) and node[0] == 'group':
                for j in self.spans(node, i):
                    out |= self.ends(seq, k + 1, j)
            elif i < len(name) and token_matches(node, name[i]):
                out = self.ends(seq, k + 1, i + 1)
        self.memo[key] = out
        return out

    def spans(self, node, i):
        """The positions where a group that starts at position i can end."""
        _, op, alts = node
        once = set()
        for alt in alts:
            once |= self.ends(alt, 0, i)
        if op == '@':
            return once
        if op == '?':
            return once | {i}
        if op == '!':
            return set(range(i, len(self.name) + 1)) - once
        reached = set(once)
        todo = list(once)
        while todo:
            j = todo.pop()
            for alt in alts:
                for e in self.ends(alt, 0, j):
                    if e not in reached:
                        reached.add(e)
                        todo.append(e)
        return reached | {i} if op == '*' else reached


def is_glob(p):
    return UNESCAPED_GLOB.search(p) is not None


def is_pattern(p, opts):
    """Whether a word's text is matched against file names with these options: a wildcard, or an
    extglob group under extglob."""
    return UNESCAPED_GLOB.search(p) is not None or ('extglob' in opts and EXTGLOB_OPEN.search(p) is not None)


def aimed_at(p, name):
    """A glob that spells most of a name and matches it is aimed at that name wherever it stands."""
    _, _, _, literal = glob_tokens(p)
    return literal * 2 >= len(name) and glob_match(p, name)


def components_match(pattern, target, opts=NO_OPTIONS):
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
                if name is None or not name.startswith('.') or 'dotglob' in opts:
                    following.add(i)
                    following.add(i + 1)
            elif name is None or glob_match(pattern[i], name, opts):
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


def sequence_values(text):
    """The words a brace sequence makes as bash makes them ({1..3}, {01..10..2}, {a..e}), or None for a
    sequence bash leaves as written or one longer than the guard expands."""
    m = re.fullmatch(r"(-?\d{1,9})\.\.(-?\d{1,9})(?:\.\.(-?\d{1,9}))?", text)
    if m:
        first, last = int(m.group(1)), int(m.group(2))
        step = abs(int(m.group(3) or 1)) or 1
        if abs(last - first) // step + 1 > MAX_BRACE_WORDS:
            return None
        padded = any(re.fullmatch(r"-?0\d+", g) for g in (m.group(1), m.group(2)))
        width = max(len(m.group(1)), len(m.group(2))) if padded else 0
        numbers = range(first, last + 1, step) if last >= first else range(first, last - 1, -step)
        return [('-' + str(-k).zfill(width - 1)) if k < 0 else str(k).zfill(width) for k in numbers]
    m = re.fullmatch(r"([A-Za-z])\.\.([A-Za-z])(?:\.\.(-?\d{1,9}))?", text)
    if m:
        first, last = ord(m.group(1)), ord(m.group(2))
        step = abs(int(m.group(3) or 1)) or 1
        letters = [chr(k) for k in (range(first, last + 1, step) if last >= first else range(first, last - 1, -step))]
        return letters if all(c.isalpha() for c in letters) else None
    return None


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
        import bisect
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
                alts = sequence_values(p[o + 1:close[o]]) or ['*']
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


# The most names one glob word is expanded to, and the most folders a "**" walks through.
MAX_MATCHES = 4096
_listings = {}
_folders = {}
_expansions = {}


def entries(folder):
    """The names in a folder (an absolute path), where it leads, with the links this command made in it."""
    real = resolve(folder)
    hit = _listings.get(real)
    if hit is None:
        try:
            hit = os.listdir(real)
        except (OSError, ValueError):
            hit = []
        base = real.rstrip('/') + '/'
        hit = sorted(set(hit).union(link[len(base):] for link in VIRTUAL_LINKS
                                    if link.startswith(base) and '/' not in link[len(base):]))
        _listings[real] = hit
    return hit


def subfolders(folder):
    """The names of the folders in a folder (an absolute path), where it leads: those a "**" walks
    into (a link to a folder is not walked)."""
    real = resolve(folder)
    hit = _folders.get(real)
    if hit is None:
        hit = []
        try:
            with os.scandir(real) as found:
                hit = sorted(entry.name for entry in found if entry.is_dir(follow_symlinks=False))
        except (OSError, ValueError):
            pass
        _folders[real] = hit
    return hit


def expand_glob(pattern, opts, deadline):
    """The paths bash makes of an absolute glob pattern (special characters escaped) with these shell
    options, over the names in the folders it walks (links this command made among them): each
    component matched in turn, "**" under globstar walking every folder below. An empty list when it
    matches nothing. Each path comes once (bash may give one several times, as "**/**" does; they are
    judged alike), and each folder a "**" reaches is walked once. The walk keeps the deadline: once it
    has passed, what was found so far is returned and the call is denied as too long."""
    key = (pattern, opts, len(VIRTUAL_LINKS))
    hit = _expansions.get(key)
    if hit is not None:
        return hit
    found = ['']
    parts = pattern.split('/')[1:]
    for k, part in enumerate(parts):
        if not found or deadline.passed():
            break
        nxt = []
        if not part:
            if k == len(parts) - 1:
                nxt = [f + '/' for f in found if os.path.isdir(resolve(f or '/'))]
            else:
                nxt = found
        elif not is_pattern(part, opts):
            name = unescape(part)
            nxt = [f + '/' + name for f in found]
        elif part == '**' and 'globstar' in opts:
            walked = set()
            for f in found:
                todo = [f]
                while todo and len(walked) < MAX_MATCHES and not deadline.passed():
                    d = todo.pop()
                    if d in walked:
                        continue
                    walked.add(d)
                    nxt.append(d)
                    todo.extend(d + '/' + name for name in subfolders(d or '/')
                                if not name.startswith('.') or 'dotglob' in opts)
        else:
            for f in found:
                if deadline.passed():
                    break
                nxt.extend(f + '/' + name for name in entries(f or '/') if glob_match(part, name, opts))
        found = list(dict.fromkeys(nxt))[:MAX_MATCHES]
    out = []
    for f in found:
        if deadline.passed():
            break
        parent = resolve(f[:f.rfind('/')] or '/').rstrip('/')
        there = parent + '/' + f[f.rfind('/') + 1:]
        if f.endswith('/') or os.path.lexists(there) or there in VIRTUAL_LINKS:
            out.append(f or '/')
    if not deadline.over:
        _expansions[key] = out
    return out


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
        # Where runs are kept: every other run's folder (its record, transcript, cancel flag, clone) lies
        # outside this run.
        self.runs_roots = set(os.path.dirname(r) for r in self.run_dirs
                              if os.path.basename(os.path.dirname(r)) == 'runs')
        self.runs_roots.update(base + '/runs' for base in self.stores)
        self.write_protected = set(h + '/' + rel for h in homes for rel in HOME_WRITE_PROTECTED)
        self.write_protected.update(base + '/operator.toml' for base in self.stores)
        self.home_guard = set(h + '/' + rel for h in homes for rel in HOME_GUARD)
        self.home_guard.update(base + '/' + GUARD_CACHE for base in self.stores)
        # Written, the installation of the interpreter that runs the guard changes the guard.
        self.interpreter = [f for place in GUARD_INTERPRETER for f in self.both(place)]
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
        self.k_interpreter = [fold(p) for p in self.interpreter]
        self.k_private = set(fold(p) for p in self.private)
        self.k_write_protected = set(fold(p) for p in self.write_protected)
        self.k_stores = set(fold(p) for p in self.stores)
        self.k_runs_roots = set(fold(p) for p in self.runs_roots)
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
                        rest[2] == 'hooks' or (rest[2] in CLONE_CONFIGS and writing)))):
                    guard = True
                elif len(rest) == 1:
                    if rest[0] in GUARD_FILES[2:]:
                        guard = True
                    elif ENV_FILE.fullmatch(rest[0]):
                        outside = True
                    elif rest[0] in RUN_FILES or (os.path.lexists(real) and not os.path.isdir(real)):
                        outside = worse_place(outside, RUN_PLACE)
                # The run directory lies outside every protected place: only the part below it can
                # name one.
                if protected_path(f, len(run_dir)):
                    outside = True
                continue
            if self.in_other_run(f):
                outside = worse_place(outside, OTHER_RUNS_PLACE)
            for clone in self.k_clones:
                if ((under(f, clone + '/.claude') and (writing or f.startswith(clone + '/.claude/settings'))) or
                        under(f, clone + '/.git/hooks') or
                        (writing and any(f == clone + '/.git/' + name for name in CLONE_CONFIGS))):
                    guard = True
            if any(under(f, g) for g in self.k_home_guard) or (
                    writing and any(under(f, p) for p in self.k_interpreter)):
                guard = True
            a = f
            while a and outside is not True:
                if a in self.k_private or (writing and a in self.k_write_protected):
                    outside = True
                a = a[:a.rfind('/')]
            if writing and outside is not True and any(under(f, base) and not under(f, base + '/runs')
                                                       for base in self.k_stores):
                outside = True  # velto's records beside the runs: its locks, registry, daemon state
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
                t.extend(('write-guard', comps(r) + [None, '.git', name]) for name in CLONE_CONFIGS)
                t.extend(('guard', comps(r) + [name]) for name in GUARD_FILES[2:])
                names = set(RUN_FILES)
                try:
                    for entry in os.listdir(r):
                        if not os.path.isdir(r + '/' + entry):
                            names.add(entry)
                except OSError:
                    pass
                t.extend(('outside' if ENV_FILE.fullmatch(name) else RUN_PLACE, comps(r) + [fold(name)])
                         for name in names)
            for clone in self.clones:
                t.append(('write-guard', comps(clone) + ['.claude']))
                t.append(('guard', comps(clone) + ['.claude', 'settings.json']))
                t.append(('guard', comps(clone) + ['.claude', 'settings.local.json']))
                t.append(('guard', comps(clone) + ['.git', 'hooks']))
                t.extend(('write-guard', comps(clone) + ['.git', name]) for name in CLONE_CONFIGS)
            t.extend(('guard', comps(p)) for p in self.home_guard)
            t.extend(('write-guard', comps(p)) for p in self.interpreter)
            t.extend(('outside', comps(p)) for p in self.private)
            for runs in self.runs_roots:
                try:
                    names = os.listdir(runs)
                except OSError:
                    names = []
                t.extend((OTHER_RUNS_PLACE, comps(runs) + [fold(name)]) for name in names
                         if fold(runs + '/' + name) not in self.k_run_dirs)
            t.extend(('outside', comps(base) + ['repos.toml']) for base in self.stores)
            for base in self.stores:
                try:
                    names = os.listdir(base)
                except OSError:
                    names = []
                t.extend(('write', comps(base) + [fold(name)]) for name in names if fold(name) != 'runs')
            t.extend(('write', comps(p)) for p in self.write_protected)
            t.append(('outside', ['proc', None, 'environ']))
            t.append(('outside', ['proc', None, 'task', None, 'environ']))
            for written, root_forms in self.roots:
                t.extend((('root', written), comps(rf)) for rf in root_forms)
            self._targets = t
        return self._targets

    def in_other_run(self, f):
        """Whether a folded absolute path is another run's folder or lies in one."""
        for runs in self.k_runs_roots:
            if f.startswith(runs + '/'):
                slash = f.find('/', len(runs) + 1)
                if (f if slash < 0 else f[:slash]) not in self.k_run_dirs:
                    return True
        return False

    def holds_private(self, path):
        """Whether reading a folder's whole tree (an absolute path) reads what lies outside this run:
        credentials or the store (True), other runs' folders (a folder of them, or one in one), this
        run's record and guard (the run's folder or one above it); None when it reads none of them."""
        f = fold(path)
        if any(under(p, f) for p in self.k_private):
            return True
        if self.in_other_run(f) or any(under(runs, f) for runs in self.k_runs_roots):
            return OTHER_RUNS_PLACE
        return RUN_PLACE if any(under(r, f) for r in self.k_run_dirs) else None

    def beside_clones(self, path):
        """Whether a file written at an absolute path lands in a run's folder beside its clones: that is
        the run's record, the files velto writes there later (what it pushed, its lease) as much as
        those there now. A folder made there is a clone's sibling."""
        return any(f.startswith(r + '/') and '/' not in f[len(r) + 1:] and not os.path.isdir(real)
                   for real in forms(path) for f in (fold(real),) for r in self.k_run_dirs)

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
            under(g, path) for g in self.k_home_guard) or any(under(p, path) for p in self.k_interpreter)

    def pattern_forms(self, pattern, opts=NO_OPTIONS):
        """A clean absolute glob pattern and, when links change the folder its fixed part names, the
        pattern from where that folder leads."""
        parts = pattern.split('/')
        k = 1
        while k < len(parts) and not is_pattern(parts[k], opts):
            k += 1
        fixed = unescape('/'.join(parts[:k])) or '/'
        real = resolve(fixed)
        if real == fixed:
            return (pattern,)
        return (pattern, escape_glob(real).rstrip('/') + '/' + '/'.join(parts[k:]))

    def pattern_above(self, pattern, kinds, opts=NO_OPTIONS):
        """Whether a clean absolute glob pattern may name one of the targets of these kinds or a folder
        above one, with these shell options."""
        for form in self.pattern_forms(pattern, opts):
            parts = [part for part in fold(form).split('/')[1:] if part]
            for kind, target in self.targets():
                if kind in kinds and len(parts) <= len(target) and components_match(parts, target[:len(parts)], opts):
                    return True
        return False

    def classify_pattern(self, pattern, writing, opts=NO_OPTIONS):
        """(guard, outside, root) for a clean absolute glob pattern, with these shell options."""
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
            if part == '**' or is_pattern(part, opts):
                break
            fixed.append(unescape(part))
        in_run = any(components_match(parts, r.split('/')[1:] + [None]) for r in self.k_run_dirs)
        for kind, target in self.targets():
            if kind in ('guard', 'write-guard') and guard or kind in OUTSIDE_KINDS and outside is True:
                continue
            common = min(len(fixed), len(target))
            if any(t is not None and t != f for f, t in zip(fixed[:common], target[:common])):
                continue
            if isinstance(kind, tuple) and (root is not None or in_run):
                continue
            if kind in ('write', 'write-guard') and not writing:
                continue
            if components_match(parts, target, opts):
                if kind in ('guard', 'write-guard'):
                    guard = True
                elif isinstance(kind, tuple):
                    root = kind[1]
                else:
                    outside = worse_place(outside, kind if kind in (RUN_PLACE, OTHER_RUNS_PLACE) else True)
        if outside is not True and parts and self.env_file_outside(parts, fixed, real_pattern):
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


def worse_place(a, b):
    """Of two verdicts on a place outside the run, the one to report: credentials and the store (True)
    before other runs' folders, before this run's own record; None or False for none."""
    return a if PLACE_RANK.get(a, 0) >= PLACE_RANK.get(b, 0) else b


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
        self.outside = worse_place(self.outside, outside)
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

    def pattern(self, pat, cwd, writing, opts=NO_OPTIONS, expand=True):
        """A glob pattern: what it may name (with these shell options), and, unless its wildcards only
        stand for brace lists, each path bash expands it to here; a pattern that matches nothing stays
        as written, unless nullglob or failglob drop it."""
        key = ('pattern', pat, cwd, writing, opts, expand)
        if key in self.seen:
            return
        self.seen.add(key)
        if names_guard_file(pat, True):
            self.guard = True
        if pat.startswith('\\~'):
            pat = pat[1:]
        full = absolute_pattern(pat, cwd, self.places.home)
        for form in self.places.pattern_forms(full, opts):
            self.note(self.places.classify_pattern(form, writing, opts))
        if not expand:
            return
        matches = expand_glob(full, opts, self.deadline)
        if not matches and not ('nullglob' in opts or 'failglob' in opts):
            matches = [unescape(full)]
        for match in matches:
            if self.deadline.passed():
                return
            self.literal(match, '/', writing)

    def inside_a_clone(self, cwd):
        hit = self.clone_dirs.get(cwd)
        if hit is None:
            hit = any(cwd.startswith(r + '/') and '/.' not in cwd[len(r):] for r in self.places.run_dirs)
            self.clone_dirs[cwd] = hit
        return hit

    def word(self, word, cwd, writing, opts=NO_OPTIONS):
        value = word.value
        if value.startswith('-') and '=' not in value:
            # A short option's value given in the same word (grep -f/path, cc -I../x) is a path too.
            attached = ATTACHED_PATH.fullmatch(value)
            path = attached.group(1) if attached is not None else None
            if path is not None and not self.deadline.passed() and (cwd is not None or path.startswith('/')):
                self.literal(path, cwd or '/', writing)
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
        key = (value, word.pat, cwd, writing, opts)
        if key in self.seen:
            return
        self.seen.add(key)
        # A plain name inside a clone stays there unless it is a link.
        if (not word.glob and SIMPLE_NAME.fullmatch(value) and value not in GUARD_FILES
                and self.inside_a_clone(cwd) and not VIRTUAL_LINKS and not os.path.islink(cwd + '/' + value)):
            return
        texts = [word.pat] if word.glob else [word.value]
        if word.glob:
            texts = brace_alternatives(word.pat)
        for text in texts:
            globbed = word.glob and is_pattern(text, opts) and 'noglob' not in opts
            plain = text if not word.glob else (text if globbed else unescape(text))
            candidates = [] if plain.startswith('-') else [plain]
            eq = plain.find('=')
            if 0 <= eq < len(plain) - 1:
                candidates.append(plain[eq + 1:])
            for candidate in candidates:
                if globbed and is_pattern(candidate, opts):
                    self.pattern(candidate, cwd, writing, opts, BRACES_ONLY not in opts)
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


def basename(value):
    if '/' not in value:
        return value
    stripped = value.rstrip('/')
    return stripped[stripped.rfind('/') + 1:] if stripped else value


# ---- Links a command makes -------------------------------------------------------------------------

# Stands for what a file holds when the command placed it there from a source the guard cannot compute
# (ln -s "$(command -v ssh)" s): run by its path, it is a program the guard does not know.
UNKNOWN_FILE = '\x00unknown'
# ln's and cp's options that take the following word (short letters, long names), and cp's that make it
# link in place of copying (l: hard links, s: symbolic ones; r, R, a: a folder's whole tree).
LINKER_OPTIONS = {'ln': ('St', ('target-directory', 'suffix')),
                  'cp': ('St', ('target-directory', 'suffix', 'sparse', 'reflink', 'backup', 'preserve',
                                'no-preserve', 'context'))}


def links_made(prog, args, cwd, home):
    """The links ln or cp makes (cp only with -l, --link, -s or --symbolic-link), each as (where it stands,
    as an absolute path; the absolute path it leads to, or None when the guard cannot compute its source).
    A hard link is the file itself: writing through it writes the file, as through a symbolic one.
    Symbolic links ln makes with known sources are left to the shell walk, which follows them already."""
    short_values, long_values = LINKER_OPTIONS[prog]
    letters = set()
    folder = None
    operands = []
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
            full = [o for o in long_values if o.startswith(name)]
            if len(full) == 1 and full[0] in ('target-directory', 'suffix') and not eq:
                value = args[j].value if j < len(args) else ''
                j += 1
            if len(full) == 1 and full[0] == 'target-directory':
                folder = value
            for long_name, letter in (('link', 'l'), ('symbolic-link', 's'), ('symbolic', 's')):
                if name and long_name.startswith(name):
                    letters.add(letter)
            continue
        if v.startswith('-') and len(v) > 1:
            for at in range(1, len(v)):
                if v[at] in short_values:
                    value = v[at + 1:] or (args[j].value if j < len(args) else '')
                    j += 0 if v[at + 1:] else 1
                    if v[at] == 't':
                        folder = value
                    break
                letters.add(v[at])
            continue
        operands.append(w)
    symbolic = 's' in letters
    if prog == 'cp' and not letters & {'l', 's'} or not operands:
        return []
    if folder is not None:
        sources, place, into = operands, absolute(folder, cwd, home), True
    elif prog == 'ln' and len(operands) == 1:
        sources, place, into = operands, cwd, True
    else:
        sources, place = operands[:-1], absolute(operands[-1].value, cwd, home)
        into = len(sources) > 1 or os.path.isdir(resolve(place))
    out = []
    for w in sources:
        if prog == 'ln' and symbolic and not w.expanded:
            continue
        spot = place.rstrip('/') + '/' + w.value.rstrip('/').rpartition('/')[2] if into else place
        out.append((spot, None if w.expanded else absolute(w.value, cwd, home)))
    return out
