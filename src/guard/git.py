# ---- git: its options, settings and pushes ---------------------------------------------------------

def abbreviates(given, option):
    """Whether a long option's name as given (without "--" and any "=value") stands for this option: the
    option itself or any start of its name. git and getopt take an unambiguous start; one they refuse as
    ambiguous runs nothing, so judging it as each option it starts is safe."""
    return bool(given) and option.startswith(given)


def long_options(given, options):
    """The long options a name as given may stand for: the one it names exactly, else each it starts."""
    if given in options:
        return [given]
    return [o for o in options if abbreviates(given, o)]


def options(words, k, short_values, long_option_table):
    """A program's options from word k on, the way getopt reads them: returns the index of its first
    operand (past "--") and the options found, as (letter or full long name, value or None). A long
    option may be any unambiguous start of its name; long_option_table maps each name to True when it takes
    a value (in the following word when none follows "=")."""
    found = []
    n = len(words)
    while k < n:
        v = words[k].value
        if v == '--':
            return k + 1, found
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            full = long_options(name, long_option_table)
            name = full[0] if len(full) == 1 else name
            k += 1
            if long_option_table.get(name) and not eq:
                value = words[k].value if k < n else ''
                k += 1
            found.append((name, value if eq or long_option_table.get(name) else None))
            continue
        if v.startswith('-') and len(v) > 1:
            k += 1
            for i in range(1, len(v)):
                c = v[i]
                if c in short_values:
                    value = v[i + 1:]
                    if not value:
                        value = words[k].value if k < n else ''
                        k += 1
                    found.append((c, value))
                    break
                found.append((c, None))
            continue
        return k, found
    return k, found


def names_program(sub, args):
    """Whether a git command that talks to another repository is told which program to start for it
    (--receive-pack, --upload-pack, --exec in any spelling git takes, clone's -u), or where to take the
    new repository's hooks from (--template)."""
    for w in args:
        v = w.value
        if v == '--':
            break
        if v.startswith('--') and len(v) > 2:
            name = v[2:].partition('=')[0]
            if sub in TRANSPORTS and any(abbreviates(name, option) for option in PROGRAM_OPTIONS):
                return True
            if sub in ('clone', 'init') and abbreviates(name, 'template'):
                return True
        elif sub == 'clone' and v.startswith('-') and len(v) > 1:
            for c in v[1:]:
                if c == 'u':
                    return True
                if c in CLONE_OPTS_WITH_VALUE:
                    break
    return False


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


GIT_CONFIG_PAIR = lazy_regex(r"'([^']*)'(?:='([^']*)')?")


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
            scopes.update(scope for scope in ('global', 'system') if abbreviates(name, scope))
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
    if git_program_commands(reader) or writes_exec_lines(reader):
        return True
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
            names = long_options(name, PUSH_OPTIONS)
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


_repositories = {}
# A repository a git command names by a value the guard cannot compute.
UNKNOWN_REPOSITORY = ('', '')


def read_plain(path, limit=MAX_PATH + 16):
    """A small file's text, read only when it is a plain file (a FIFO or a device is never opened to
    wait on); None when there is none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except (OSError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.read(fd, limit).decode('utf-8', 'replace')
    except OSError:
        return None
    finally:
        os.close(fd)


def shell_text_runs(prog, args, cwd, home, placed, writes=None):
    """The shell commands sed (its e) or awk (system(), pipes) runs for its scripts, each a text or None
    where the guard cannot compute it: a script named by a value not computed, or in a file this command
    wrote or that cannot be read. The files its scripts write (sed's w, awk's print > "file") are added to
    writes (when given): each name, or None for one built at run time."""
    def text_of(w):
        return None if w.expanded else w.value

    def file_text(w):
        if w.expanded or cwd is None:
            return None
        path = absolute(w.value, cwd, home)
        return None if resolve(path) in placed else read_plain(path, MAX_PATCH)

    if prog in SEDS:
        return sed_runs(args, text_of, file_text, writes)
    program = awk_program(args, text_of, file_text)
    if writes is not None:
        writes.extend(awk_writes(program))
    return awk_runs(program)


def repository_of(unit, home):
    """(git directory, common directory) of the repository a git command works in, found as git finds it:
    --git-dir, else GIT_DIR, else from the folder it works in upwards, the first that holds a .git
    folder, a .git file naming one ("gitdir: ..."), or is a bare repository; then GIT_COMMON_DIR, else
    the git directory's commondir, names the common one. Links are followed, those the command made
    too. None when git finds no repository; UNKNOWN_REPOSITORY when the guard cannot tell."""
    key = (unit.git_cwd, tuple(unit.git_dirs), tuple(VIRTUAL_LINKS.items()))
    if key not in _repositories:
        _repositories[key] = find_repository(unit.git_cwd, dict(unit.git_dirs), home)
    return _repositories[key]


def find_repository(base, given, home):
    if base is None or any(value is None for value in given.values()):
        return UNKNOWN_REPOSITORY
    named = given.get('--git-dir', given.get('GIT_DIR'))
    git_dir = absolute(named, base, home) if named else None
    d = base
    while git_dir is None:
        dot = resolve(d.rstrip('/') + '/.git')
        if os.path.isdir(dot):
            git_dir = dot
        elif os.path.lexists(dot):
            text = read_plain(dot)
            if text is None or not text.startswith('gitdir:'):
                return None  # git stops here: not a repository
            git_dir = absolute(text[len('gitdir:'):].strip(), d, home)
        elif os.path.isfile(resolve(d.rstrip('/') + '/HEAD')) and os.path.isdir(resolve(d.rstrip('/') + '/refs')):
            git_dir = d  # a bare repository
        elif d == '/':
            return None
        else:
            d = os.path.dirname(d)
    git_dir = resolve(git_dir)
    common = given.get('GIT_COMMON_DIR')
    if not common:
        common = (read_plain(git_dir + '/commondir') or '').strip()
    return git_dir, resolve(absolute(common, git_dir, home)) if common else git_dir


def git_dir_of(unit, home):
    """The git directory a git command works in (the common one for a worktree), or None."""
    found = repository_of(unit, home)
    return found[1] if found and found != UNKNOWN_REPOSITORY else None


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
    if any(w.expanded for w in positional_words):
        deny(PUSH_UNFOLLOWED)
    config = push_settings(unit, reader)
    if positionals:
        remote = positionals[0]
    elif option_values.get('repo'):
        remote = option_values['repo'][-1]
    else:
        # The remote git chooses for a push that names none.
        head = fold(unit.head or '')
        remote = ((head and setting(config, 'branch.%s.pushremote' % head)) or setting(config, 'remote.pushdefault') or
                  (head and setting(config, 'branch.%s.remote' % head)) or 'origin')
    if remote != 'origin':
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
    sends = refs and refspec_names(refs[0], unit, reader)
    if sends:
        deny(sends)
    if refs and refs[0] in ('HEAD', '@'):
        # HEAD is the branch checked out when the push runs.
        if unit.head is None:
            deny(MORE)
        if PROTECTED_BRANCH and fold(unit.head) == fold(PROTECTED_BRANCH):
            deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
    judge_configured_push(unit, reader, refs, config)




# ---- What git removes: pathspecs as git matches them ---------------------------------------------

def pathspec_parts(text):
    """A pathspec's pattern and its magic words (top, glob, literal, icase, exclude), long or short form."""
    magic = set()
    if text.startswith(':('):
        end = text.find(')')
        if end > 0:
            magic.update(word.strip().partition(':')[0].lower() for word in text[2:end].split(','))
            text = text[end + 1:]
    elif text.startswith(':'):
        j = 1
        while j < len(text) and text[j] in '/!^':
            magic.add('top' if text[j] == '/' else 'exclude')
            j += 1
        text = text[j + 1:] if text[j:j + 1] == ':' else text[j:]
    return text, magic


def pathspec_rx(pattern, magic):
    """A pathspec's pattern (relative to the top) as a regular expression over paths: without glob magic a
    wildcard crosses "/", as git matches it; with it, "**" crosses folders and "*" does not."""
    if 'literal' in magic or not re.search(r"[*?\[]", pattern):
        return None
    out = []
    j = 0
    glob_magic = 'glob' in magic
    while j < len(pattern):
        c = pattern[j]
        if c == '\\' and j + 1 < len(pattern):
            out.append(re.escape(pattern[j + 1]))
            j += 2
            continue
        if c == '*':
            if glob_magic and pattern.startswith('**', j) and (j == 0 or pattern[j - 1] == '/'):
                if pattern.startswith('**/', j):
                    out.append('(?:.*/)?')
                    j += 3
                    continue
                if j + 2 == len(pattern):
                    out.append('.*')
                    j += 2
                    continue
            out.append('[^/]*' if glob_magic else '.*')
        elif c == '?':
            out.append('[^/]' if glob_magic else '.')
        elif c == '[':
            end = pattern.find(']', j + 2)
            if end < 0:
                out.append(re.escape(c))
            else:
                body = pattern[j + 1:end]
                out.append('[' + ('^' + body[1:] if body[:1] in '!^' else body).replace('\\', '\\\\') + ']')
                j = end
        else:
            out.append(re.escape(c))
        j += 1
    return re.compile(''.join(out), re.I | re.S)


_task_files = {}


def task_files(top, deadline):
    """The task folders under a worktree's top and the files in them, as paths from the top (a bounded
    walk: folders that are links are not followed, .git is not entered)."""
    found = _task_files.get(top)
    if found is not None:
        return found
    found = []
    queue = ['']
    seen = 0
    while queue and seen < 4096 and not deadline.passed():
        rel = queue.pop(0)
        seen += 1
        try:
            entries = list(os.scandir(top + '/' + rel if rel else top))
        except OSError:
            continue
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                continue
            path = rel + entry.name
            if not is_dir or entry.name == '.git':
                continue
            if fold(entry.name) == 'tasks':
                found.append(path)
                try:
                    found.extend(path + '/' + name for name in os.listdir(top + '/' + path)[:1024])
                except OSError:
                    pass
            queue.append(path + '/')
    _task_files[top] = found
    return found


def pathspecs_match(specs, prefix, candidates, tree):
    """Whether pathspecs given in the folder `prefix` (from the top, '' or ending in "/") choose one of the
    candidate paths: matched by one that is not an exclusion, and by no exclusion. A path names itself
    and, for a command that takes whole folders, everything under it."""
    positive = []
    negative = []
    for text in specs:
        pattern, magic = pathspec_parts(text)
        base = '' if 'top' in magic else prefix
        full = posixpath.normpath(base + pattern) if base + pattern else '.'
        full = '' if full in ('.', '/') else full.lstrip('/')
        rx = pathspec_rx(full, magic) if 'literal' not in magic else None
        (negative if 'exclude' in magic else positive).append((full, rx, 'exclude' in magic))
    if not positive:
        positive.append((prefix.rstrip('/'), None, False))

    def chooses(spec, path):
        full, rx, exclusion = spec
        if rx is not None:
            return rx.fullmatch(path) is not None or (tree or exclusion) and any(
                rx.fullmatch(path[:at]) for at in range(len(path)) if path[at] == '/')
        folded, target = fold(path), fold(full)
        return not target or folded == target or (tree or exclusion) and folded.startswith(target + '/')

    return any(any(chooses(p, c) for p in positive) and not any(chooses(n, c) for n in negative)
               for c in candidates)


GUARD_IN_WORKTREE = ('.claude/settings.local.json',)


def dry_run(args):
    """Whether git rm, mv or clean is told only to say what it would do (-n, --dry-run)."""
    _, flags = split_options(args, ('-e', '--exclude'))
    return 'n' in flags or any(abbreviates(f[2:], 'dry-run') for f in flags if f.startswith('--'))


def git_removes(reader, unit):
    """What a git command that removes files by pathspec takes: (task files, the guard's settings file).
    git rm (also --cached), git mv, git clean (the guard's file with -x or -X), update-index
    --force-remove, and git stash --all, which takes the ignored settings file as git clean -x does."""
    sub = unit.git_sub
    if sub not in GIT_REMOVERS + ('stash', 'update-index'):
        return False, False
    place = unit.git_cwd
    top = git_top(place) if place else None
    if top is None:
        return False, False
    rest = unit.args[1:]
    takes_guard = False
    if sub == 'stash':
        if rest and rest[0].value in ('push', 'save'):
            save = rest[0].value == 'save'
            rest = rest[1:]
        elif rest and not rest[0].value.startswith('-'):
            return False, False
        else:
            save = False
        operands, flags = split_options(rest, ('-m', '--message', '--pathspec-from-file'))
        if not ('a' in flags or any(abbreviates(f[2:], 'all') for f in flags if f.startswith('--'))):
            return False, False
        specs = [] if save else [w.value for w in operands]
        tree = takes_guard = True
    elif sub == 'update-index':
        if not any(w.value == '--force-remove' for w in rest):
            return False, False
        specs = [':(literal)' + w.value for w in rest if not w.value.startswith('-')]
        tree = False
        if not specs:
            return False, False
    elif sub in GIT_REMOVERS:
        if dry_run(rest):
            return False, False
        operands, flags = split_options(rest, ('-e', '--exclude'))
        specs = [w.value for w in operands]
        tree = sub != 'rm' or 'r' in flags
        takes_guard = sub == 'clean' and ('x' in flags or 'X' in flags)
        if not specs and sub != 'clean':
            return False, False
    else:
        return False, False
    # A stash with no pathspec takes the whole worktree, wherever it runs.
    prefix = place[len(top) + 1:] + '/' if place != top and (specs or sub != 'stash') else ''
    tasks = sub != 'stash' and bool(specs) and pathspecs_match(specs, prefix, task_files(top, reader.deadline), tree)
    guard = takes_guard and pathspecs_match(
        specs, prefix, [g for g in GUARD_IN_WORKTREE if os.path.exists(top + '/' + g)], True)
    return tasks, guard


# ---- Programs git runs, and what it serves --------------------------------------------------------

EXEC_LINE = lazy_regex(r"(?:^|[^\w.-])(?:exec|x)(?:\s|\\[nt])", re.I)


def writes_exec_lines(reader):
    """Whether a rebase's to-do is edited by a program whose text writes exec lines into it: git would
    then run commands the guard never sees (rebase -x names them plainly instead)."""
    rebasing = any(unit.prog == 'git' and unit.git_sub == 'rebase' for unit in reader.units)
    editors = []
    for unit in reader.units:
        if unit.prog == 'git':
            editors.extend((key, value) for key, value in unit.git_settings)
    editors.extend(environment_settings(reader.assignments))
    for call in config_calls(reader):
        editors.extend(call.settings)
    for w in reader.assignments:
        name, _, value = w.value.partition('=')
        if name in SHELL_VARIABLES:
            editors.append(('sequence.editor' if name == 'GIT_SEQUENCE_EDITOR' else 'core.editor', value))
    for key, value in editors:
        if key == 'sequence.editor' or (rebasing and key == 'core.editor'):
            if value is None or EXEC_LINE.search(value):
                return True
    return False


def git_program_commands(reader):
    """Whether git is asked to run a program the command names outside the places the guard reads: the
    ext:: transport's helper (git remote-ext), the daemon's access hook."""
    for unit in reader.units:
        if unit.prog != 'git':
            continue
        if unit.git_sub == 'remote-ext':
            return True
        if unit.git_sub == 'daemon' and any(w.value.startswith('--access-hook') for w in unit.args[1:]):
            return True
    return False


def credential_helper(reader):
    """Whether a command runs git credential or one of its helpers (credential-store, credential-cache and
    their kin, as a git command or as the program itself): each prints the credentials it is asked for."""
    return any(unit.prog == 'git' and (unit.git_sub or '').startswith('credential') for unit in reader.units)


def schedules_maintenance(reader):
    for unit in reader.units:
        if unit.prog == 'git' and unit.git_sub == 'maintenance':
            operands = [w.value for w in unit.args[1:] if not w.value.startswith('-')]
            if operands and operands[0] in ('register', 'unregister', 'start', 'stop'):
                return True
    return False


def serves_outside(reader):
    """Whether git daemon lets others push (receive-pack) into a repository outside this run: it serves
    the folders it is given, under --base-path, or any path at all when given none."""
    for unit in reader.units:
        if unit.prog != 'git' or unit.git_sub != 'daemon':
            continue
        values = [w.value for w in unit.args[1:]]
        receive = any(v.startswith('--enable=') and v[len('--enable='):] == 'receive-pack' for v in values) or any(
            key == 'daemon.receivepack' and (value is None or value.strip().lower() not in FALSE_WORDS)
            for key, value in unit.git_settings)
        if not receive:
            continue
        served = [v.partition('=')[2] for v in values if v.startswith('--base-path=')]
        if not served:
            served = [v for v in values if not v.startswith('-')]
        place = unit.git_cwd or '/'
        if not served or any(not reader.places.in_run(absolute(v, place, reader.places.home)) for v in served):
            return True
    return False


# ---- The repository as the command leaves it: settings, HEAD, upstreams ---------------------------

def config_value(text):
    """A value as git's config file spells it: quotes removed, escapes read, a comment cut off."""
    out = []
    quoted = False
    j = 0
    while j < len(text):
        c = text[j]
        if c == '"':
            quoted = not quoted
        elif c == '\\' and j + 1 < len(text):
            j += 1
            out.append({'n': '\n', 't': '\t', 'b': '\b'}.get(text[j], text[j]))
        elif c in '#;' and not quoted:
            break
        else:
            out.append(c)
        j += 1
    return ''.join(out).strip()


def read_config(git_dir):
    """The settings of a repository's config file, {lower-case key: [values]}; with
    extensions.worktreeConfig, those of config.worktree after them, as git reads them."""
    out = read_config_file(git_dir + '/config', {}) if git_dir else {}
    if fold((out.get('extensions.worktreeconfig') or ['false'])[-1] or 'false') not in FALSE_WORDS:
        read_config_file(git_dir + '/config.worktree', out)
    return out


def read_config_file(path, out):
    try:
        with open(path, 'r', errors='replace') as f:
            text = f.read(1 << 20)
    except (OSError, TypeError):
        return out
    section = ''
    for line in text.splitlines():
        line = line.strip()
        if line.startswith('['):
            end = line.find(']')
            head = line[1:end].strip() if end > 0 else ''
            m = re.match(r'([^\s"]+)\s+"(.*)"$', head)
            section = m.group(1) + '.' + m.group(2).replace('\\"', '"') if m else head
            line = line[end + 1:].strip() if end > 0 else ''
        if not line or line[0] in '#;':
            continue
        name, eq, value = line.partition('=')
        out.setdefault((section + '.' + name.strip()).lower(), []).append(config_value(value) if eq else 'true')
    return out


def repo_config(reader, unit):
    """The settings of the repository a git command works in, as the command has left them so far."""
    git_dir = git_dir_of(unit, reader.places.home) if unit.git_cwd else None
    config = reader.git_state.get(git_dir)
    if config is None:
        config = reader.git_state[git_dir] = read_config(git_dir) if git_dir else {}
    return config


def rebase_checks_out(unit):
    """The branch git rebase checks out before it replays (its <branch> operand, after <upstream>, or
    the only one with --root), or None when it names none."""
    rest = unit.args[1:]
    k, found = options(rest, 0, 'sXx', {'onto': True, 'strategy': True, 'strategy-option': True, 'exec': True,
                                         'root': False, 'interactive': False, 'continue': False, 'abort': False,
                                         'skip': False, 'quit': False, 'edit-todo': False})
    named = [opt for opt, _ in found]
    if any(opt in named for opt in ('continue', 'abort', 'skip', 'quit', 'edit-todo')):
        return None
    operands = []
    while k < len(rest):
        if rest[k].value.startswith('-') and len(rest[k].value) > 1:
            k, more = options(rest, k, 'sXx', {'onto': True, 'strategy': True, 'strategy-option': True,
                                                'exec': True})
            named += [opt for opt, _ in more]
        else:
            operands.append(rest[k])
            k += 1
    at = 0 if 'root' in named else 1
    return operands[at] if len(operands) > at else None


def outside_repository(reader):
    """What a git command's repository is, as git finds it, when it lies outside this run: the denial's
    text (a checkout, the store or credentials, a run's folder, or another repository by its place), or
    None. A scratch repository under the temporary directory, outside the home, is the model's own."""
    places = reader.places
    for unit in reader.units:
        if unit.prog != 'git' or not unit.git_sub or unit.git_sub in NO_REPOSITORY or (
                unit.git_sub == 'config' and unit.config.scopes):
            continue
        found = repository_of(unit, places.home)
        if found is None:
            continue
        if found == UNKNOWN_REPOSITORY:
            if unit.git_cwd is None:
                continue  # judged as a directory the guard cannot follow
            return UNCOMPUTED_VALUE
        for path in dict.fromkeys(found):
            if places.in_run(path) or any(under(f, c) for f in forms(path) for c in places.clones):
                continue
            _, outside, root = places.classify(path, False)
            if root is not None:
                return BASH_ROOT % root
            if outside:
                return BASH_OUTSIDE if outside is True else PLACE_TEXTS[outside]
            if not scratch(path, places):
                return REPOSITORY_OUTSIDE % path
    return None


def points_at_repository(path):
    """Whether a path written names a file that points git at a repository: a gitfile (.git), a git
    directory's commondir, or its objects' alternates."""
    return fold(path.rstrip('/').rpartition('/')[2]) in REPOSITORY_POINTERS


def scratch(path, places):
    """Whether a place lies under the temporary directory and outside the home: the model's own."""
    temporary = set()
    for t in (os.environ.get('TMPDIR'), '/tmp', '/var/tmp'):
        if t and t.startswith('/'):
            temporary.update(forms(clean(t)))
    return all(any(under(f, t) for t in temporary) and not any(under(f, h) for h in places.both(places.home))
               for f in forms(path))


def previous_branch(top):
    """The branch the last checkout in a worktree left, as its reflog tells; None when unknown."""
    try:
        with open(top + '/.git/logs/HEAD', 'rb') as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - 65536))
            lines = f.read().decode('utf-8', 'replace').splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        m = re.search(r"\tcheckout: moving from (\S+) to \S+$", line)
        if m:
            return m.group(1)
    return None


def worktree_head(top):
    """The branch a worktree's HEAD names ('' when detached), read from its git directory."""
    git_dir = top + '/.git'
    try:
        if os.path.isfile(git_dir):
            with open(git_dir, 'r', errors='replace') as f:
                line = f.read(MAX_PATH + 16).strip()
            git_dir = absolute(line[len('gitdir:'):].strip(), top, '/') if line.startswith('gitdir:') else git_dir
        with open(git_dir + '/HEAD', 'r', errors='replace') as f:
            line = f.read(4096).strip()
    except OSError:
        return ''
    return line[len('ref: refs/heads/'):] if line.startswith('ref: refs/heads/') else ''


def branch_of(ref):
    """The branch a name of a remote-tracking branch (origin/main, refs/remotes/origin/main) stands for;
    None for any other name."""
    for lead in ('refs/remotes/', 'remotes/', ''):
        if ref.startswith(lead + 'origin/') and len(ref) > len(lead + 'origin/'):
            return ref[len(lead + 'origin/'):]
    return None


def set_upstream(reader, unit, branch, upstream):
    if branch:
        config = repo_config(reader, unit)
        config['branch.%s.remote' % fold(branch)] = ['origin']
        config['branch.%s.merge' % fold(branch)] = [None if upstream is None else 'refs/heads/' + upstream]
        reader.changes += 1


MULTI_KEYS = lazy_regex(r"remote\..*\.push")


def note_settings(reader, unit):
    """What a git config command writes into the repository, and the upstream a push -u sets."""
    if unit.git_sub == 'config' and unit.config.writes and 'global' not in unit.config.scopes:
        config = repo_config(reader, unit)
        known = not any(w.expanded for w in unit.args[1:])
        for key in unit.config.changed:
            if key not in unit.config.written:
                for k in [k for k in config if k == key or key.endswith('.') and k.startswith(key)]:
                    del config[k]
        adds = any(w.value == '--add' for w in unit.args[1:])
        for key, value in unit.config.settings:
            value = value if known else None
            config[key] = (config.get(key, []) if adds else []) + [value]
        reader.changes += 1
    elif unit.git_sub == 'push':
        longs, _, positionals = push_parts(unit.args[1:])
        if 'set-upstream' in longs or any(OPTION_CLUSTER.fullmatch(w.value) and 'u' in w.value for w in unit.args[1:]):
            for w in positionals[1:]:
                name = unit.head if w.value in ('HEAD', '@') else w.value
                if ':' not in w.value and name:
                    set_upstream(reader, unit, name, None if w.expanded else name)


def push_settings(unit, reader):
    """The settings a push runs with: the repository's as the command left them, then those given to
    git (-c, the environment), a value of None where the guard cannot tell it."""
    config = dict(unit.push_config or {})
    for key, value in list(unit.git_settings) + environment_settings(reader.assignments):
        config[key] = (config.get(key, []) if MULTI_KEYS.fullmatch(key) else []) + [value]
    return config


def setting(config, key, default=None):
    values = config.get(key)
    if not values:
        return default
    if values[-1] is None:
        deny(PUSH_UNFOLLOWED)
    return values[-1]


def short_branch(ref):
    """A branch's short name from a refspec side: None for a ref that is not a branch."""
    if ref.startswith('refs/heads/'):
        return ref[len('refs/heads/'):]
    if ref.startswith('heads/'):
        return ref[len('heads/'):]
    if ref.startswith('refs/'):
        return None
    return ref


def mapped_destination(ref, config, specs):
    """Where a refspec without a destination goes: the remote's push refspecs map it, push.default =
    upstream sends it to the branch's upstream, else the branch of its own name."""
    full = ref if ref.startswith('refs/') else 'refs/heads/' + short_branch(ref)
    for spec in specs:
        source, colon, destination = spec.lstrip('+').partition(':')
        if not colon:
            continue
        if '*' in source:
            lead, _, tail = source.partition('*')
            if full.startswith(lead) and full.endswith(tail) and len(full) >= len(lead) + len(tail):
                return destination.replace('*', full[len(lead):len(full) - len(tail)], 1)
        elif source in (full, ref):
            return destination
    if setting(config, 'push.default', 'simple').lower() == 'upstream':
        merge = setting(config, 'branch.%s.merge' % fold(short_branch(ref) or ''))
        if merge:
            return merge
    return ref


def judge_destination(source, destination):
    """A branch pushed (its name, or None for another ref) to a ref of origin: only the run's own branch
    to the run's own branch."""
    target = short_branch(destination) if destination is not None else None
    if target is None or source is None or '*' in target:
        deny(MORE)
    if PROTECTED_BRANCH and fold(target) == fold(PROTECTED_BRANCH):
        deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
    if RUN_BRANCH and (fold(target) != fold(RUN_BRANCH) or fold(source) != fold(RUN_BRANCH)):
        deny(OTHER_BRANCH % RUN_BRANCH)


def judge_configured_push(unit, reader, refs, config):
    """Where a push sends what it names, or, naming nothing, what its settings choose: the remote's push
    refspecs, else push.default with the branch checked out and its upstream."""
    specs = config.get('remote.origin.push', [])
    if any(spec is None for spec in specs):
        deny(PUSH_UNFOLLOWED)
    head = unit.head
    if refs:
        for ref in refs:
            if ref.lstrip('+') == ':':
                deny(MORE)  # every branch with the same name on both sides
            if ref in ('HEAD', '@'):
                if head:
                    judge_destination(head, head)
                continue
            if re.fullmatch(r"@\{-1\}", ref):
                ref = unit.previous
                if ref is None:
                    deny(PUSH_UNFOLLOWED)
            elif '@{' in ref:
                deny(PUSH_UNFOLLOWED)
            judge_destination(short_branch(ref), mapped_destination(ref, config, specs))
        return
    if specs:
        for spec in specs:
            if spec.startswith('+'):
                deny(FORCE)
            source, colon, destination = spec.partition(':')
            if not source or '*' in spec:
                deny(MORE)
            source = head if source in ('HEAD', '@') else short_branch(source)
            if not source:
                deny(BARE_PUSH)
            judge_destination(source, destination if colon else source)
        deny(BARE_PUSH)
    mode = setting(config, 'push.default', 'simple').lower()
    if mode == 'nothing':
        deny(BARE_PUSH)
    if mode == 'matching':
        deny(MORE)
    if not head:
        deny(BARE_PUSH)
    same = setting(config, 'branch.%s.remote' % fold(head), 'origin') == 'origin'
    merge = setting(config, 'branch.%s.merge' % fold(head))
    if mode == 'current':
        destination = head
    elif mode == 'upstream':
        if not same or not merge:
            deny(BARE_PUSH)  # git refuses
        destination = merge
    else:
        autosetup = setting(config, 'push.autosetupremote', 'false').strip().lower() not in FALSE_WORDS
        if same and (merge and short_branch(merge) != head or not merge and not autosetup):
            deny(BARE_PUSH)  # git refuses
        destination = head
    judge_destination(head, destination)
    # Even where its settings send this run's branch, a push that names no branch follows whatever is
    # checked out when it runs: it is named plainly.
    deny(BARE_PUSH)


class HeadModel(object):
    """git's HEAD as the command changes it: the branch each worktree has checked out and the one it had
    before (the Resolver holds them in its ShellState)."""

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
# ---- Task files a git command drops, rewrites or reaches around --------------------------------------

MAX_INDEX = 256 << 20
_tracked = {}


def index_paths(git_dir):
    """The paths a git directory's index tracks, from the top; [] when there is no index (git then tracks
    nothing), None when the guard cannot read it (versions 2 to 4, SHA-1 or SHA-256 names)."""
    found = _tracked.get(git_dir)
    if found is not None or git_dir in _tracked:
        return found
    try:
        fd = os.open(git_dir + '/index', os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        _tracked[git_dir] = []
        return []
    except (OSError, ValueError):
        _tracked[git_dir] = None
        return None
    try:
        data = os.read(fd, MAX_INDEX + 1) if stat.S_ISREG(os.fstat(fd).st_mode) else b''
    except OSError:
        data = b''
    finally:
        os.close(fd)
    found = None
    for hash_size in (20, 32):
        found = parse_index(data, hash_size)
        if found is not None:
            break
    _tracked[git_dir] = found
    return found


def parse_index(data, hash_size):
    """The paths of an index read with object names of this size; None when it does not read so."""
    if len(data) < 12 or len(data) > MAX_INDEX or data[:4] != b'DIRC':
        return None
    version = int.from_bytes(data[4:8], 'big')
    count = int.from_bytes(data[8:12], 'big')
    if version not in (2, 3, 4):
        return None
    fixed = 40 + hash_size + 2
    at = 12
    paths = []
    previous = b''
    for _ in range(count):
        if at + fixed > len(data):
            return None
        flags = int.from_bytes(data[at + fixed - 2:at + fixed], 'big')
        start = at
        at += fixed
        if version >= 3 and flags & 0x4000:
            at += 2
        if version == 4:
            # The name is the previous one with a number of its last bytes taken off, and a suffix.
            strip = 0
            byte = 0x80
            first = True
            while byte & 0x80:
                if at >= len(data):
                    return None
                byte = data[at]
                at += 1
                strip = (byte & 0x7f) if first else ((strip + 1) << 7) | (byte & 0x7f)
                first = False
            end = data.find(b'\x00', at)
            if end < 0 or strip > len(previous):
                return None
            name = previous[:len(previous) - strip] + data[at:end]
            at = end + 1
        else:
            end = data.find(b'\x00', at)
            if end < 0:
                return None
            name = data[at:end]
            at = start + ((at - start + len(name) + 8) & ~7)
        previous = name
        paths.append(name.decode('utf-8', 'replace'))
    return paths


def task_paths(paths):
    """Of paths from a worktree's top, those in a task folder."""
    return [p for p in paths if any(fold(part) == 'tasks' for part in p.split('/')[:-1])]


# The git commands that may take the worktree's tracked files from another tree, each with its options that
# take the following word (short letters, long names); those that only end or report what is in progress.
TREE_TAKERS = {
    'checkout': ('bB', ('orphan', 'conflict', 'pathspec-from-file')),
    'switch': ('cC', ('create', 'force-create', 'orphan', 'conflict')),
    'restore': ('s', ('source', 'pathspec-from-file', 'conflict')),
    'reset': ('', ('pathspec-from-file',)),
    'read-tree': ('', ('prefix', 'index-output', 'exclude-per-directory')),
    'revert': ('msSX', ('mainline', 'strategy', 'strategy-option', 'gpg-sign', 'cleanup', 'reference')),
    'cherry-pick': ('msSX', ('mainline', 'strategy', 'strategy-option', 'gpg-sign', 'cleanup')),
    'merge': ('msSXF', ('strategy', 'strategy-option', 'message', 'file', 'gpg-sign', 'cleanup', 'into-name')),
    'rebase': ('sXxS', ('onto', 'strategy', 'strategy-option', 'exec', 'gpg-sign', 'empty', 'whitespace',
                        'rebase-merges')),
    'pull': ('sXoj', ('strategy', 'strategy-option', 'depth', 'deepen', 'shallow-since', 'shallow-exclude',
                      'server-option', 'upload-pack', 'jobs', 'cleanup', 'gpg-sign', 'negotiation-tip', 'refmap')),
    'stash': ('m', ('message', 'pathspec-from-file')),
    'sparse-checkout': ('', ()),
    'bisect': ('', ('term-old', 'term-new', 'term-bad', 'term-good')),
}
ENDING = ('abort', 'quit', 'continue', 'skip', 'edit-todo', 'show-current-patch')
# What names the commit HEAD is on.
HEAD_NAMES = ('HEAD', '@')
# git commands that put the worktree's files in the index, so the tracked files later in the same call may
# be more than the index holds now.
STAGERS = ('add', 'commit', 'update-index', 'read-tree', 'stash', 'mv', 'am', 'apply')


def git_words(args, short_values, long_values):
    """A git command's options (names, long ones as given, with their values) and operands, in order;
    operands after "--" are marked. Options and operands may come in any order, as git takes them."""
    opts = []
    operands = []
    dashed = False
    j = 0
    while j < len(args):
        w = args[j]
        v = w.value
        j += 1
        if dashed:
            operands.append((w, True))
        elif v == '--':
            dashed = True
        elif v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            full = [o for o in long_values if abbreviates(name, o)]
            if full and not eq:
                value = args[j].value if j < len(args) else ''
                j += 1
            opts.append((full[0] if len(full) == 1 else name, value if eq or full else None))
        elif v.startswith('-') and len(v) > 1:
            for at in range(1, len(v)):
                if v[at] in short_values:
                    value = v[at + 1:]
                    if not value:
                        value = args[j].value if j < len(args) else ''
                        j += 1
                    opts.append((v[at], value))
                    break
                opts.append((v[at], None))
        else:
            operands.append((w, False))
    return opts, operands, dashed


def index_taken(unit, moved):
    """Whether a git command puts another tree's files in the index without writing the worktree
    (read-tree, reset to another commit, restore --staged from another source, update-index --cacheinfo
    or --index-info), so that a later write of the worktree from the index takes that tree."""
    sub = unit.git_sub
    if sub == 'update-index':
        return any(w.value in ('--cacheinfo', '--index-info') or w.value.startswith('--cacheinfo=')
                   for w in unit.args[1:])
    if sub not in ('read-tree', 'reset', 'restore'):
        return False
    short_values, long_values = TREE_TAKERS[sub]
    opts, operands, _ = git_words(unit.args[1:], short_values, long_values)
    values = dict(opts)
    plain = [w.value for w, after in operands if not after]

    def other(rev):
        return moved or not (rev in HEAD_NAMES or unit.head and rev in (unit.head, 'refs/heads/' + unit.head))

    if sub == 'read-tree':
        return not plain or any(other(rev) for rev in plain)
    if sub == 'reset':
        # The first word names a commit when it is no file here.
        rev = plain[0] if plain and not os.path.lexists(absolute(plain[0], unit.git_cwd or '/', '/')) else 'HEAD'
        return other(rev)
    source = values.get('s', values.get('source'))
    if source is None and any(n in ('S', 'staged') for n in values):
        source = 'HEAD'  # restore --staged takes the index from HEAD, wherever an earlier command moved it
    return source is not None and other(source)


def from_index(unit):
    """The pathspecs a git command writes from the index over the worktree's files ([] for all of them;
    None for none): git checkout and git restore with pathspecs and no commit, git checkout-index --force
    in place."""
    sub = unit.git_sub
    if sub == 'checkout-index':
        short_values, long_values, _ = FILE_WRITERS[sub]
        opts, operands, _ = git_words(unit.args[1:], short_values, long_values)
        names = [name for name, _ in opts]
        if not any(n == 'f' or len(n) > 1 and abbreviates(n, 'force') for n in names):
            return None  # it writes no file that is there
        if any(n == 'prefix' and value for n, value in opts):
            return None  # elsewhere: judged as files written (index_written_over)
        if any(n in ('a', 'stdin') or len(n) > 1 and (abbreviates(n, 'all') or abbreviates(n, 'stdin'))
               for n in names):
            return []
        return [':(literal)' + w.value for w, _ in operands] or None
    if sub not in ('checkout', 'restore'):
        return None
    short_values, long_values = TREE_TAKERS[sub]
    opts, operands, dashed = git_words(unit.args[1:], short_values, long_values)
    names = [name for name, _ in opts]
    values = dict(opts)
    plain = [w.value for w, after in operands if not after]
    specs = [w.value for w, after in operands if after]
    if sub == 'restore':
        staged_only = any(n in ('S', 'staged') for n in names) and not any(n in ('W', 'worktree') for n in names)
        if values.get('s', values.get('source')) is not None or staged_only:
            return None
        return plain + specs or None
    if any(n in ('b', 'B', 'orphan', 'detach') for n in names) or plain and dashed:
        return None
    if plain and not (os.path.lexists(absolute(plain[0], unit.git_cwd or '/', '/')) or plain[0] in ('-', '.')):
        return None  # a commit first: judged as taking that commit's tree
    return plain + specs or None


def tree_taken(unit, moved):
    """What a git command takes from another tree into its worktree: None for nothing (it keeps the
    tracked files as they are, or takes them from HEAD or the index), else the pathspecs it takes ([] for
    the whole tree). `moved`: whether an earlier command of the call may have moved HEAD, so that HEAD no
    longer names the tree the files come from."""
    sub = unit.git_sub
    if sub not in TREE_TAKERS:
        return None
    short_values, long_values = TREE_TAKERS[sub]
    opts, operands, dashed = git_words(unit.args[1:], short_values, long_values)
    names = [name for name, _ in opts]
    values = dict(opts)

    def other(rev):
        """Whether a revision may name another tree than the worktree's."""
        return moved or not (rev in HEAD_NAMES or unit.head and rev in (unit.head, 'refs/heads/' + unit.head))

    if any(n in ENDING for n in names):
        return None
    if 'pathspec-from-file' in names:
        return []
    plain = [w.value for w, after in operands if not after]
    specs = [w.value for w, after in operands if after]
    if sub in ('checkout', 'switch'):
        if 'orphan' in names:
            # switch --orphan empties the worktree; checkout --orphan keeps it.
            return [] if sub == 'switch' else None
        if dashed or sub == 'switch':
            rev = plain[0] if plain else None
            specs = specs if sub == 'checkout' else []
        elif plain and not (os.path.lexists(absolute(plain[0], unit.git_cwd, '/')) or plain[0] in ('-', '.')):
            # The first word names a commit when it is no file here; the words after it are pathspecs.
            rev, specs = plain[0], plain[1:]
        else:
            rev, specs = None, plain  # pathspecs, from the index
        created = any(n in names for n in ('b', 'B', 'c', 'C', 'create', 'force-create'))
        if rev is None:
            return None
        if created and sub == 'switch' and plain[1:]:
            rev = plain[1]
        if not other(rev):
            return None
        return specs
    if sub == 'restore':
        source = values.get('s', values.get('source'))
        staged_only = any(n in ('S', 'staged') for n in names) and not any(n in ('W', 'worktree') for n in names)
        if source is None or staged_only or not other(source):
            return None
        return plain + specs or []
    if sub == 'reset':
        if not any(n in ('hard', 'keep', 'merge') for n in names):
            return None
        rev = plain[0] if plain else 'HEAD'
        return [] if other(rev) else None
    if sub == 'read-tree':
        # With -u it writes the worktree from the trees it reads, and a sparse checkout's patterns (which
        # the same call may set) decide which files stay, whatever the trees are.
        return [] if 'u' in names else None
    if sub == 'stash':
        action = plain[0] if plain else ''
        return [] if action in ('pop', 'apply', 'branch') else None
    if sub == 'sparse-checkout':
        return [] if plain and plain[0] in ('set', 'init', 'reapply') else None
    if sub == 'bisect':
        action = plain[0] if plain else ''
        return None if action in ('', 'reset', 'log', 'view', 'visualize', 'terms', 'help') else []
    # revert, cherry-pick, merge, rebase, pull: another commit's changes, deletions among them.
    if sub == 'rebase' and not plain and not any(n in ('onto', 'root') for n in names):
        return []  # onto the upstream the branch is set to follow
    return []


def drops_task_files(reader):
    """Whether a git command may take tracked task files out of the worktree, or leave other text in them,
    by taking the files from another tree (a branch switched to, a commit reset or restored from, a commit
    reverted, merged or replayed, an orphan branch, a sparse checkout, or the index once an earlier command
    of the call has put another tree in it) where the guard cannot show they stay: the repository's index
    tracks task files its pathspecs choose (a call that stages files first counts those on disk too), or
    the index cannot be read."""
    moved = False
    staged = False
    indexed = False
    for unit in reader.units:
        if unit.prog != 'git' or not unit.git_sub:
            continue
        taken = tree_taken(unit, moved)
        if taken is None and indexed:
            taken = from_index(unit)
        if taken is not None and unit.git_cwd is not None:
            found = repository_of(unit, reader.places.home)
            if found == UNKNOWN_REPOSITORY:
                return True
            top = git_top(unit.git_cwd)
            if found is not None and top is not None:
                paths = index_paths(found[0])
                if paths is None:
                    return True
                candidates = task_paths(paths)
                if staged:
                    candidates += task_files(top, reader.deadline)
                place = unit.git_cwd
                prefix = place[len(top) + 1:] + '/' if place != top else ''
                if candidates and pathspecs_match(taken, prefix, candidates, True):
                    return True
        staged = staged or unit.git_sub in STAGERS
        indexed = indexed or index_taken(unit, moved)
        moved = moved or unit.git_sub in TREE_TAKERS or unit.git_sub in ('symbolic-ref', 'update-ref')
    return False


def patch_roots(unit):
    """The folders a patch's paths are taken from: where the command works, and the folder git apply's or
    git am's --directory, or patch's -d, puts before each of them."""
    roots = ['']
    args = unit.args[1:] if unit.prog == 'git' else unit.args
    for j, w in enumerate(args):
        v = w.value
        if v == '--':
            break
        if unit.prog == 'git' and v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            if len(name) > 2 and abbreviates(name, 'directory'):
                value = value if eq else (args[j + 1].value if j + 1 < len(args) else '')
                roots.append(value.rstrip('/') + '/' if value else '')
        elif unit.prog != 'git' and v.startswith('-d') or v.startswith('--directory'):
            value = v[2:] if v.startswith('-d') and len(v) > 2 else v.partition('=')[2] if '=' in v else (
                args[j + 1].value if j + 1 < len(args) else '')
            roots.append(value.rstrip('/') + '/' if value else '')
    return roots


# The git commands that write files their caller names, each with its options that take the following word
# (short letters, long names) and those of them whose value is a file written. --output, in any command
# that takes it (the diff family, format-patch), is one too.
FILE_WRITERS = {
    'archive': ('o', ('output', 'prefix', 'format', 'remote', 'exec', 'add-file', 'add-virtual-file'), ('o',)),
    'bundle': ('', ('version',), ()),
    'index-pack': ('o', ('index-version', 'threads', 'max-input-size', 'object-format'), ('o',)),
    'read-tree': ('', ('prefix', 'index-output', 'exclude-per-directory'), ('index-output',)),
    'fast-export': ('', (), ('export-marks',)),
    'fast-import': ('', (), ('export-marks', 'export-pack-edges')),
    'pack-objects': ('', (), ()),
    'config': ('f', ('file', 'blob', 'default', 'type', 'comment', 'value'), ('f', 'file')),
    'mailinfo': ('', (), ()),
    'merge-file': ('L', (), ()),
    'format-patch': ('ov', ('output', 'output-directory', 'in-reply-to', 'subject-prefix', 'suffix', 'start-number',
                            'to', 'cc', 'from', 'interdiff', 'range-diff', 'creation-factor', 'base',
                            'signature-file', 'signature', 'add-header', 'reroll-count', 'filename-max-length'),
                     ('o', 'output-directory')),
    'checkout-index': ('', ('prefix', 'stage'), ()),
    'bugreport': ('os', ('output-directory', 'suffix'), ('o', 'output-directory')),
    'diagnose': ('os', ('output-directory', 'suffix', 'mode'), ('o', 'output-directory')),
    'mailsplit': ('o', (), ('o',)),
}
# Of those, the ones that write files of names of their own making into a folder (the option's value, else
# where they work).
FOLDER_WRITERS = ('format-patch', 'bugreport', 'diagnose', 'mailsplit')


def git_setting(reader, unit, key, default):
    """A setting as the command sees it: given with -c, else the repository's as the call left it, else
    the default; None when it is set to a value the guard cannot compute."""
    given = [value for name, value in unit.git_settings if name == key]
    if given:
        return given[-1]
    values = repo_config(reader, unit).get(key)
    return values[-1] if values else default


def git_output_files(unit, reader):
    """The files a git command writes where its caller says, as paths from the folder it works in: --output
    (any start of it git takes), each command's own options and operands for them (FILE_WRITERS), and for
    one that names its own files in a folder (FOLDER_WRITERS) a file in that folder; None for a folder the
    guard cannot compute."""
    out = []
    args = unit.args[1:]
    j = 0
    while j < len(args):
        v = args[j].value
        j += 1
        if v == '--':
            break
        if v.startswith('--') and len(v) > 2:
            name, eq, value = v[2:].partition('=')
            if name != 'output-directory' and abbreviates(name, 'output'):
                if not eq:
                    value = args[j].value if j < len(args) else ''
                    j += 1
                out.append(value)
    sub = unit.git_sub
    if sub not in FILE_WRITERS:
        return out
    short_values, long_values, writers = FILE_WRITERS[sub]
    opts, operands, _ = git_words(args, short_values, long_values)
    names = [name for name, _ in opts]
    plain = [w.value for w, _ in operands]
    if sub == 'config' and not (unit.config is not None and (unit.config.writes or unit.config.edits)):
        return out
    out += [value for name, value in opts if name in writers and value]
    if sub == 'bundle' and plain[:1] == ['create']:
        out += plain[1:2]  # git bundle create <file> <revisions>
    elif sub == 'mailinfo':
        out += plain[:2]  # the message and the patch it splits the mail into
    elif sub == 'merge-file' and not any(n in ('p', 'stdout') for n in names):
        out += plain[:1]  # the merge is written over the first file
    elif sub == 'pack-objects' and plain and not any(abbreviates(n, 'stdout') for n in names if len(n) > 1):
        out.append(plain[0] + '-pack.pack')  # <base-name>-<hash>.pack and .idx
    elif sub in FOLDER_WRITERS and not any(abbreviates(n, 'stdout') for n in names if len(n) > 1):
        # format-patch names its patches from the commits' subjects, in the folder -o names, or where
        # format.outputDirectory says, or where it works; a bug report, diagnostics and split mails are
        # named by date or number.
        folder = [value for name, value in opts if name in writers][-1:]
        out = [p for p in out if p not in folder]
        if not folder and sub == 'format-patch':
            folder = [git_setting(reader, unit, 'format.outputdirectory', '.')]
        out += [None if f is None else (f or '.') + '/0001-file' for f in folder or ['.']]
    return out


# A path that stands for any task file, where the guard cannot tell which files a command writes.
ANY_TASK_FILE = 'tasks/0001-x.md'


def index_written_over(unit, reader):
    """Where git checkout-index --force --prefix=... writes the files it checks out, over what is there: the
    prefix and each file's path from the top (every tracked path for --all; one that stands for any for
    --stdin or an index the guard cannot read), as absolute paths."""
    if unit.prog != 'git' or unit.git_sub != 'checkout-index' or unit.git_cwd is None:
        return []
    short_values, long_values, _ = FILE_WRITERS['checkout-index']
    opts, operands, _ = git_words(unit.args[1:], short_values, long_values)
    names = [name for name, _ in opts]
    prefix = [value for name, value in opts if name == 'prefix' and value]
    top = git_top(unit.git_cwd)
    if not prefix or top is None or not any(n in ('f', 'force') for n in names):
        return []  # in place, from the index (as git checkout -- <paths>), or never over a file that is there
    if any(n in ('a', 'all') for n in names):
        found = repository_of(unit, reader.places.home)
        paths = index_paths(found[0]) if found not in (None, UNKNOWN_REPOSITORY) else None
    elif 'stdin' in names:
        paths = None
    else:
        here = unit.git_cwd[len(top) + 1:] + '/' if unit.git_cwd != top else ''
        paths = [posixpath.normpath(here + w.value) for w, _ in operands]
    written = [prefix[-1] + p for p in (paths if paths is not None else [ANY_TASK_FILE])]
    return [absolute(w, top, reader.places.home) for w in written]


def writes_task_output(reader):
    """Whether a git command writes a file its caller names over a task file (git diff --output=tasks/...,
    git bundle create tasks/..., format-patch's patches into a task folder, checkout-index's prefix over a
    task file)."""
    for unit in reader.units:
        if unit.prog != 'git' or unit.git_cwd is None:
            continue
        for path in git_output_files(unit, reader):
            if path is None:
                return True
            if path and reader.names_task_file(plain_word(path), unit.git_cwd):
                return True
        start = reader.start
        if any(p.startswith(start + '/') and TASK_PATH.search(p[len(start) + 1:])
               for path in index_written_over(unit, reader)
               for p, globbed in reader.alternatives(plain_word(path), '/') if not globbed):
            return True
    return False


# The git commands that reach another repository, each with its options that take the following word; and
# the options whose value names a repository or a place git fetches from.
TRANSPORT_WORDS = {
    'clone': ('objcju', ('origin', 'branch', 'upload-pack', 'reference', 'reference-if-able', 'separate-git-dir',
                         'depth', 'shallow-since', 'shallow-exclude', 'config', 'jobs', 'template', 'filter',
                         'server-option', 'bundle-uri', 'ref-format', 'revision')),
    'fetch': ('oj', ('depth', 'deepen', 'shallow-since', 'shallow-exclude', 'refmap', 'server-option',
                     'negotiation-tip', 'jobs', 'recurse-submodules-default', 'filter', 'upload-pack',
                     'submodule-prefix')),
    'pull': TREE_TAKERS['pull'],
    'ls-remote': ('o', ('upload-pack', 'sort', 'server-option')),
    'push': ('o', ('repo', 'receive-pack', 'exec', 'push-option', 'recurse-submodules')),
    'archive': ('o', ('remote', 'exec', 'output', 'prefix', 'format', 'add-file', 'add-virtual-file')),
    'submodule': ('b', ('branch', 'name', 'reference', 'depth', 'jobs')),
    'send-pack': ('', ('receive-pack', 'exec')),
    'fetch-pack': ('', ('upload-pack', 'exec', 'depth', 'shallow-since', 'shallow-exclude')),
}
REPOSITORY_OPTIONS = ('repo', 'remote', 'bundle-uri', 'reference', 'reference-if-able')


def names_url(text):
    """Whether git takes a repository's name as a URL or a host (scheme://..., a remote helper's
    name::..., or scp's [user@]host:path, a colon before any slash) rather than a path or a remote's
    name."""
    if '://' in text or '::' in text:
        return True
    colon = text.find(':')
    slash = text.find('/')
    return colon > 0 and (slash < 0 or colon < slash)


def work_tree_outside(reader):
    """Where a git command's worktree (--work-tree, GIT_WORK_TREE, core.worktree given with it) lies when
    that is outside the run's clone: the denial's text (a checkout, the store or credentials, a run's
    folder, any other place), or None. Whatever its pathspecs say, git reads and writes the files there."""
    places = reader.places
    top = git_top(places.cwd) or places.cwd
    clone_forms = forms(top)
    given = [w.value.partition('=')[2] for w in reader.assignments if w.value.partition('=')[0] == 'GIT_WORK_TREE']
    unknown = any(w.value.partition('=')[0] == 'GIT_WORK_TREE' and w.expanded for w in reader.assignments)
    for unit in reader.units:
        if unit.prog != 'git' or unit.git_cwd is None:
            continue
        trees = [value for option, value in unit.git_dirs if option == '--work-tree']
        trees += [value for key, value in unit.git_settings if key == 'core.worktree']
        trees += given
        if unit.config is not None and unit.config.scopes:
            continue  # git config --global/--system: another file's core.worktree
        if unit.config is not None:
            # Written for the later commands of the clone; a relative value is taken from its git directory.
            top_of_unit = git_top(unit.git_cwd)
            trees += [None if value is None else absolute(value, (top_of_unit or unit.git_cwd) + '/.git', places.home)
                      for key, value in unit.config.settings if key == 'core.worktree']
        if unknown or any(value is None for value in trees):
            return UNCOMPUTED_VALUE
        for value in trees:
            if not value:
                continue
            path = absolute(value, unit.git_cwd, places.home)
            if any(under(f, c) for f in forms(path) for c in clone_forms) or scratch(path, places):
                continue
            _, outside, root = places.classify(path, True)
            if root is not None:
                return BASH_ROOT % root
            if outside and outside is not True:
                return PLACE_TEXTS[outside]
            return BASH_OUTSIDE
    return None
