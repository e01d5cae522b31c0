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


