# ---- Names holding pieces of a file's name: a word built from many of them, judged as a set ------

# A value that can only ever be part of one file's name: no slash, blank, wildcard or quoting character,
# not starting with a dot or a dash.
FRAGMENT = lazy_regex(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*")
# Programs whose every operand is a file they read or remove where the operand names it, and whose
# options name no file to write: a new name in a folder is to them any other new name there. (A program
# that writes one is left out: the walk would know the file it wrote only by its stand-in's name.)
FILE_OPERANDS = frozenset(('cat', 'head', 'tail', 'wc', 'ls', 'stat', 'rm', 'rmdir', 'du', 'tac', 'md5sum', 'sha1sum',
                           'sha256sum', 'sha512sum'))
# Programs whose operands are text they print, never a file's name: a name read there is data.
TEXT_OPERANDS = frozenset(('echo', ':', 'true'))
# The redirection that opens its target as a file to read.
FILE_REDIRECTS = frozenset(('<',))
# Where a name's reading stands in a word, while the word's pieces are laid out: one character each, which
# no word spells.
FIRST_PIECE = 0xE000
PLAIN_READ = lazy_regex(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))")


def fragment_runs(words, redirects, env, names, cwd, run_dirs, made, cap):
    """A simple command that reads names whose values are many pieces of file names, judged by the set of
    names they spell rather than by each combination: for every place the pieces stand in (one part of a
    path, in a folder inside the clone), each entry of that folder they can spell and one new name that
    exists nowhere (SOME_COMMIT in place of every piece); a name a printing program only prints takes the
    stand-in. Returns the values to judge the command with, one {name: value} for each run (the cross
    product over the places, at most cap), or None when the command cannot be judged so: its program may
    take an operand for anything but a file to read or remove, a name is read other than plainly or more
    than once, a piece may start a name with a dot or an option, or the folder is not one on disk inside
    the clone, outside its dotted folders. words are the command's words as written, program first; made,
    the places the call made before it (files, links), which may not be on disk."""
    values = {}
    for name in names:
        held = env.get(name)
        if type(held) is not Alts or not all(isinstance(v, str) and FRAGMENT.fullmatch(v) for v in held):
            return None
        values[name] = list(held)
    if 'IFS' in env or not words or words[0].expanded or words[0].quoted or \
            words[0].value not in FILE_OPERANDS | TEXT_OPERANDS:
        return None
    printed = words[0].value in TEXT_OPERANDS
    mentions = re.compile(r"(?<![A-Za-z0-9_])(?:" + '|'.join(re.escape(n) for n in names) + r")(?![A-Za-z0-9_])")
    order = sorted(names)
    fields = []
    targets = [target for op, target in redirects if op in FILE_REDIRECTS]
    if any(mentions.search(target.value) for op, target in redirects if op not in FILE_REDIRECTS):
        return None
    for j, w in enumerate(words + targets):
        if w.inner is not None or w.array is not None or (w.arith is not None and mentions.search(w.arith)):
            return None
        if j == 0 or w.parts is None or not w.expanded or printed and j < len(words):
            continue
        pieces = []
        reads = False
        other = False
        for kind, text, third in w.parts:
            source = str(text) if text is not None else ''
            plain = PLAIN_READ.fullmatch(source) if kind == '$' else None
            name = plain and (plain.group(1) or plain.group(2))
            if name in values:
                reads = True
                pieces.append(chr(FIRST_PIECE + order.index(name)))
            elif kind == '':
                pieces.append(source)
            elif mentions.search(source) or source.startswith('${!'):
                return None  # a name read through an operator, an expression or another's value
            else:
                other = True
        if not reads:
            continue
        field = ''.join(pieces)
        if other or w.glob or field.startswith('-') or field.startswith('~'):
            return None
        fields.append(field)
    laid = ''.join(fields)
    counts = [laid.count(chr(FIRST_PIECE + i)) for i in range(len(order))]
    if any(count > 1 or count == 0 and not printed for count in counts):
        return None
    options = []
    for field in fields:
        parts = field.split('/')
        holding = [i for i, part in enumerate(parts) if any(ord(c) >= FIRST_PIECE for c in part)]
        if len(holding) != 1 or parts[holding[0]].startswith('.'):
            return None
        at = holding[0]
        folder = '/'.join(parts[:at])
        if field.startswith('/'):
            folder = folder or '/'
        elif cwd is None:
            return None
        else:
            folder = cwd + '/' + folder if folder else cwd
        real = resolve(clean(folder))
        if not inside_clone(real, resolve(clean(cwd)) if cwd else None, run_dirs) or not os.path.isdir(real):
            return None
        segments = [(order[ord(c) - FIRST_PIECE], values[order[ord(c) - FIRST_PIECE]]) if ord(c) >= FIRST_PIECE else c
                    for c in parts[at]]
        spelled = [dict((name, SOME_COMMIT) for name, _ in [s for s in segments if type(s) is tuple])]
        for entry in folder_entries(real, made):
            pins = spelled_as(segments, entry)
            if pins is not None and pins not in spelled:
                spelled.append(pins)
        options.append(spelled)
    # A name only printed: any value prints as harmlessly as another.
    runs = [dict((name, SOME_COMMIT) for name, count in zip(order, counts) if count == 0)]
    for spelled in options:
        runs = [dict(run, **pins) for run in runs for pins in spelled]
        if len(runs) > cap:
            return None
    return runs


def inside_clone(real, here, run_dirs):
    """Whether a resolved folder lies in the clone the command runs in (here, resolved), outside its own
    dotted folders (.git among them)."""
    if here is None:
        return False
    for run_dir in run_dirs:
        key = fold(run_dir) + '/'
        if fold(here).startswith(key):
            clone = key + fold(here)[len(key):].split('/')[0]
            rest = fold(real)[len(clone):]
            return fold(real).startswith(clone) and (rest == '' or rest.startswith('/')) and '/.' not in rest
    return False


def folder_entries(real, made):
    """The names a folder holds: on disk, made by the command's call, and those the guard judges by their
    spelling wherever they are."""
    try:
        names = set(os.listdir(real))
    except OSError:
        names = set()
    names.update(os.path.basename(place) for place in made if resolve(os.path.dirname(place)) == real)
    spelled = GUARD_FILES + (RUN_FILES if type(RUN_FILES) is list else []) + STORE
    names.update(name for name in spelled if not name.startswith('.'))
    return sorted(names)


def spelled_as(segments, entry):
    """Values that spell entry, letter case aside ({name: value}), from segments (a fixed character, or
    (name, its values)); None when none do."""
    shortest = sum(1 if type(s) is not tuple else min(len(v) for v in s[1]) for s in segments)
    longest = sum(1 if type(s) is not tuple else max(len(v) for v in s[1]) for s in segments)
    if not shortest <= len(entry) <= longest:
        return None
    target = entry.lower()
    reach = {0: {}}
    for segment in segments:
        nxt = {}
        for at, pins in reach.items():
            if type(segment) is not tuple:
                if target.startswith(segment.lower(), at):
                    nxt.setdefault(at + len(segment), pins)
                continue
            name, values = segment
            for value in values:
                if target.startswith(value.lower(), at):
                    nxt.setdefault(at + len(value), dict(pins, **{name: value}))
        reach = nxt
    return reach.get(len(target))
