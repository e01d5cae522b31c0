# ---- git: its options, settings and pushes ---------------------------------------------------------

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


