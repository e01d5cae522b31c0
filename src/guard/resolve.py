# ---- Commands as the shell runs them ---------------------------------------------------------------


def assignment_parts(text):
    """NAME=VALUE (or NAME[INDEX]=, NAME+=) as (what stands before the "=", the value): an index may hold
    "=" itself (a[i=1]=x)."""
    m = ASSIGNMENT.match(text)
    if m is None:
        name, _, value = text.partition('=')
        return name, value
    return text[:m.end() - 1], text[m.end():]


def read_line(text, given):
    """The line read takes from a text, with its options (given: letter -> value): up to the delimiter
    (-d, a newline by default), at most -n or exactly -N characters. NOT_COMPUTED where the guard does
    not take it as read would (a count that is not a number; a backslash, which read takes as an escape
    unless -r)."""
    delimiter = (given['d'][:1] or '\0') if 'd' in given else '\n'
    if 'N' in given:
        if not given['N'].isdigit():
            return NOT_COMPUTED
        line = text[:int(given['N'])]
    else:
        line = text.split(delimiter)[0]
        if 'n' in given:
            if not given['n'].isdigit():
                return NOT_COMPUTED
            line = line[:int(given['n'])] if int(given['n']) else line
    if '\\' in line and 'r' not in given:
        return NOT_COMPUTED
    return line


# bash's own variables that make a name something else when assigned: an alias, a hashed program, $0.
REPOINTING_VARIABLES = ('BASH_ALIASES', 'BASH_CMDS', 'BASH_ARGV0')

def placed_again(placed, spot, held):
    """What a file the command places holds: files outlive the paths and subshells that fill them, so a
    file filled twice with different programs (on two paths, or one after the other) holds a program
    not known."""
    if spot in placed and placed[spot] != held:
        return UNKNOWN_FILE
    return held


# The builtins whose assignments (NAME=value builtin) stay after them in POSIX mode.
SPECIAL_BUILTINS = ('break', ':', '.', 'continue', 'eval', 'exec', 'exit', 'export', 'readonly', 'return', 'set',
                    'shift', 'times', 'trap', 'unset')


# A variable that a command's own assignment (NAME=value cmd) found unset.
HELD_UNSET = object()
VARIABLE = lazy_regex(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))")


def loop_kinds(words):
    """A loop's values as the guard judges them past the limit: each different one once, every number
    (and the number kind) as the one value SOME_NUMBER."""
    return list(dict.fromkeys(loop_kind(w) for w in words))


def loop_kind(word):
    """What a loop's value counts as past the limit: a number is the number kind."""
    return SOME_NUMBER if re.fullmatch(r"-?[0-9]+", word.value) else word.value


class Resolver(HeadModel):
    """Resolves the commands of a shell text one by one (Reader, the layer after it, walks their
    control flow), following cd, the bodies of sh -c, bash -c, eval
    and env -S, text fed to a shell, and find -exec; collects the commands that run, every word that may
    be a path, every assignment, and what the commands remove or read whole."""

    # The shell's state besides its variables: a ShellState the Resolver holds, its fields read as its own.
    refs = state_field('refs')
    params = state_field('params')
    arg0 = state_field('arg0')
    functions = state_field('functions')
    aliases = state_field('aliases')
    hashed = state_field('hashed')
    disabled = state_field('disabled')
    integers = state_field('integers')
    traps = state_field('traps')
    trap_names = state_field('trap_names')
    history = state_field('history')
    fds = state_field('fds')
    shell_options = state_field('shell_options')
    oldpwd = state_field('oldpwd')
    dirstack = state_field('dirstack')
    head = state_field('head')
    git_state = state_field('git_state')
    worktree_heads = state_field('worktree_heads')
    previous = state_field('previous')
    changes = property(state_version, bump_version)

    def __init__(self, places, budget):
        self.places = places
        self.budget = budget
        self.units = []
        self.paths = []
        self.words = []
        self.assignments = []
        # Words that name no place, or whose place the walk follows itself, known or not: the shell's own
        # assignments (a name then holds what it may), the directory cd changes to (one it cannot follow
        # is a directory not known), what a test compares.
        self.no_place = set()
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
        self.word_options = {}
        self.from_braces = set()
        self.state = ShellState.start(head_branch(places.cwd), NO_OPTIONS)
        self.start_top = git_top(places.cwd)
        self.unresolved = None
        self.unfollowed = False
        self.unreadable_input = False
        self.deadline = budget.deadline
        self.inherited = []  # what a shell that reads its standard input reads here, beyond its own input
        self.held = []  # for each command being run, the values its own assignments replaced
        # The test and step of each for ((...)) met: bash evaluates them again after every pass of the
        # body, with the values the body left, so they are checked again after every later command.
        self.loop_arithmetic = []
        self.stopped = False  # a ${NAME:?} found NAME unset or empty: the shell stops
        self.last_words = ['']  # for each command being run, the last of its words as it runs ($_ after it)
        # The files the command places, which a later command may run (a copy, a move, a link, a file
        # written: absolute path -> the path of what it holds, None when that is not a program the guard
        # knows). Files outlive the subshell that made them, so they are kept over every path through
        # the command: a file two paths fill differently holds a program not known (UNKNOWN_FILE).
        self.pointer_write = False  # a gitfile, commondir or alternates written
        self.unread_patch = False  # a patch applied that the guard cannot read
        self.expanding = set()
        self.placed = {}
        # The files the command writes (real path -> their text where the walk knows it, else None): read
        # later in the command, they hold what was written, whether or not they are there now.
        self.written = {}
        self.searched = {}
        self.scopes = []  # for each function being called: its own names, with their values before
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
            kinds = set()  # the different values among them, every number one (loop_kind)
            counted = 0
            for word in words[2:]:
                m = NUMBER_SEQUENCE.fullmatch(word.value) if word.glob else None
                if m:
                    first, last, step = int(m.group(1)), int(m.group(2)), abs(int(m.group(3) or 1)) or 1
                    count = abs(last - first) // step + 1
                    values.extend(plain_word(str(first + k * step * (1 if last >= first else -1)))
                                  for k in range(min(count, MAX_LOOP + 1)))
                    if count > MAX_LOOP + 1:
                        values.append(plain_word(SOME_NUMBER))
                    kinds.update(loop_kind(w) for w in values[counted:])
                    counted = len(values)
                    if len(kinds) > MAX_LOOP:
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
                kinds.update(loop_kind(w) for w in values[counted:])
                counted = len(values)
                if len(kinds) > MAX_LOOP:
                    break
            known = None if any(w.expanded and w.unknown != ENVIRONMENT for w in values) else [w.value for w in values]
            if any(w.unknown == UNCOMPUTED for w in values):
                known = NOT_COMPUTED
        else:
            known = self.params
        if isinstance(known, list) and len(known) > MAX_LOOP:
            # Past the values the guard judges one by one, the name holds their kind: any number is one
            # value, a number; more different values than that are not walked as if they were unknown.
            kinds = loop_kinds(plain_word(v) for v in known)
            if len(kinds) > MAX_LOOP:
                self.unresolved = self.unresolved or TOO_MANY_VALUES
                return cwd
            # As many passes as the guard judges of any loop, each with one of the values in turn.
            known = [kinds[k % len(kinds)] for k in range(MAX_LOOP)]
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
        import glob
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
        """Reads a text as commands, from cwd; returns the directory after them."""
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return cwd
        return self.walk(read_commands(text, depth + 1, self.budget), cwd, depth + 1)

    def visit(self, words, cmd, cwd, depth):
        held = len(self.held)
        self.last_words.append('')
        cwd = self.run_words(words, cmd, cwd, depth)
        last = self.last_words.pop()
        for text in self.loop_arithmetic:
            Expander(self, cwd if type(cwd) is str else None).arith_checked(text)
        while len(self.held) > held:
            # A command's own assignments (NAME=value cmd) last as long as it runs.
            for name, value in self.held.pop():
                if value is HELD_UNSET:
                    self.env.pop(name, None)
                else:
                    dict.__setitem__(self.env, name, value)
        if dict.get(self.env, '_', UNSET) != last:
            # $_: the last word of the command before, as it ran (none for assignments alone).
            dict.__setitem__(self.env, '_', last)
            self.changes += 1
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
        if k < count:
            last = words[-1]
            self.last_words[-1] = NOT_COMPUTED if last.expanded and last.unknown >= OUTPUT else last.value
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
        if assigns and k < len(words) and not (prog in SPECIAL_BUILTINS and not names and not function and
                                               self.posix_mode()):
            # (In POSIX mode the assignments before a special builtin stay after it.)
            self.held.append([(name, dict.get(self.env, name, HELD_UNSET)) for name in set(
                assignment_parts(w.value)[0].rstrip('+').partition('[')[0] for w in assigns)])
        self.assign(assigns, cwd)
        for w in assigns:
            name, value = assignment_parts(w.value)
            if name in SHELL_VARIABLES:
                self.body(value, cwd, depth)
        if k < len(words) and runs and words[k].glob and real_glob(words[k].pat):
            self.unresolved = GLOB_NAME  # the shell fills a program's name with whatever files match
        if k < len(words) and runs and (words[k].unknown >= OUTPUT or words[k].unknown == KNOWN and words[k].expanded or
                                         any(c in words[k].value for c in STAND_INS.values())):
            # A program named by a value not known; a number or a commit name in it does not settle which.
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
        elif prog not in PRINTERS and any(w.unknown == UNCOMPUTED for w in words[k:]) or any(
                target.unknown == UNCOMPUTED for _, target in cmd.redirects):
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
        # A loop's words are values its name takes (a glob among them lists a folder): the walk follows them.
        looping = k < len(words) and prog in ('for', 'select') and not words[k].quoted
        # A name that something not followed may have made a function or alias of its own: its words are
        # judged as any program's, besides what the guard knows the name as (a printer's word whose value
        # that same unfollowed change left not known is still only printed, or is that change's own doing).
        name_known = not (k < len(words) and 'commands' in self.state.unknown and not function and
                     '/' not in words[k].value and not looping)
        writing_words = (prog not in READERS or not name_known) and not looping
        for j, w in enumerate(words):
            # A program's name without a slash is looked up on the search path, not in the directory.
            if not (j == k and runs and '/' not in w.value):
                self.paths.append((w, cwd, writing_words))
            if j > k and (looping or prog in PRINTERS and prog not in DATA_PRINTERS and
                          (name_known or w.unknown == UNCOMPUTED)):
                self.no_place.add(id(w))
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
        if cwd is not None:
            # A copy, move or link into a folder writes the folder's entry of each source's name; a program
            # that reads its operands may write one of them too (xxd's second).
            for landing in landing_places(prog, args, lambda value: value.endswith('/') or os.path.isdir(
                    resolve(absolute(value, cwd, self.places.home)))):
                self.paths.append((plain_word(landing), cwd, True))
            if prog in READERS:
                self.paths.extend((target, cwd, True) for target, _ in files_written(prog, args))
        unit.text = ' '.join([prog] + [w.value for w in args])
        self.units.append(unit)
        if coprocess and reads_commands(prog, args):
            # A coprocess reads what later commands write to its descriptor: text the guard cannot read.
            self.unreadable_input = True
        self.data.extend((w, id(cmd.words)) for w in data_words(unit) if name_known or w.unknown == UNCOMPUTED)
        if name_known:
            self.no_place.update(id(w) for w in place_free_words(unit))
        if cmd.source is not None:
            self.piped.add(id(cmd.source.words))  # what it prints is read by the next command
        call = Call(prog, args, written, cmd, cwd, depth, builtin)
        effect = EFFECTS.get(prog)
        if effect is not None:
            effect(self, call)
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
            return self.call(words[k].value, args, cmd, cwd, depth)
        runner = RUNNERS.get(prog)
        if runner is None:
            return cwd
        moved = runner(self, call)
        # cd that may be a function of its own leaves the directory not known.
        return moved if name_known or prog not in ('cd', 'pushd', 'popd') else None

    def posix_mode(self):
        """Whether the shell runs in POSIX mode: set -o posix, a POSIX shell or bash --posix started, or
        POSIXLY_CORRECT set (or a value the guard cannot know)."""
        if 'posix' in self.shell_options:
            return True
        _, level, is_set = Expander(self, None).variable('POSIXLY_CORRECT')
        return is_set or level >= OUTPUT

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
        # What a redirection of echo, printf or cat of a here-document writes, where the walk knows it.
        texts = self.fed_text(cmd, 0) if prog in ('echo', 'printf', 'cat') and cmd.redirects else [None]
        said = texts[0] if len(texts) == 1 and texts[0] is not None and not isinstance(texts[0], FileText) else None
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
            self.placed[spot] = placed_again(self.placed, spot, held)
            # Its contents: what the command wrote there when one redirection writes what the walk knows.
            single = len(placed) == 1 and not held and target in [t for o, t in cmd.redirects if o in ('>', '>|')]
            self.written[spot] = said if single and self.written.get(spot, said) == said else None
            if held is not None and held != UNKNOWN_FILE:
                # Into a folder (cp x bin/, or a folder made earlier in the command): the copy keeps
                # its name there.
                inside = resolve(full).rstrip('/') + '/' + basename(held)
                self.placed[inside] = placed_again(self.placed, inside, held)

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
            # What it removes holds on this path only (a name it cannot compute stays).
            k, found = options(args, 0, '', {})
            if any(opt == 'a' for opt, _ in found):
                self.aliases = {}
            for w in args[k:]:
                if not w.expanded:
                    self.aliases.pop(w.value, None)
            return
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
            self.disabled = self.disabled | frozenset(fold(w.value) for w in names)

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
        while text and text[-1] in ' \t' and rest and not rest[0].quoted and not rest[0].expanded and \
                rest[0].value in self.aliases and rest[0].value not in self.expanding:
            # An alias ending in a blank: the word after it is read as an alias too.
            text = self.aliases[rest[0].value]
            if text is None:
                self.unresolved = self.unresolved or UNCOMPUTED_VALUE
                return cwd
            parts.append(text)
            rest = rest[1:]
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
        """shopt -s/-u NAME... and set's options by letter or -o/+o NAME, as far as the guard follows them
        (FOLLOWED_OPTIONS): the options globs are matched with, set -x tracing (which prompt-expands PS4
        before each command), cd's physical mode, the history fc runs from. A shopt option it does not
        follow refuses the call."""
        opts = set(self.shell_options)
        if prog == 'shopt':
            k, found = options(args, 0, '', {})
            letters = set(opt for opt, _ in found)
            names = [w.value for w in args[k:]]
            if 's' in letters or 'u' in letters:
                unfollowed = unfollowed_option(names) if 'o' not in letters else None
                if unfollowed is not None or any(w.expanded for w in args[k:]):
                    self.unresolved = self.unresolved or unhandled('shopt option ' + (unfollowed or 'not known'))
            if 'o' in letters:
                names = [name for name in names if name in SET_NAMES]
            if 's' in letters:
                opts.update(names)
            elif 'u' in letters:
                opts.difference_update(names)
        else:
            j = 0
            while j < len(args):
                v = args[j].value
                if v in ('-o', '+o') and j + 1 < len(args):
                    if args[j + 1].value in SET_NAMES:
                        (opts.add if v == '-o' else opts.discard)(args[j + 1].value)
                    j += 2
                    continue
                if v == '--' or not (v.startswith('-') or v.startswith('+')) or len(v) < 2:
                    break
                for letter in v[1:]:
                    if letter in SET_LETTERS:
                        (opts.add if v[0] == '-' else opts.discard)(SET_LETTERS[letter])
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
            elif 'names' in self.state.unknown:
                known = NOT_COMPUTED
            else:
                known = {'HOME': self.places.home, 'PWD': cwd, 'OLDPWD': self.oldpwd}.get(name)
            if known is None or known is NOT_COMPUTED:
                missing.append(name)
                return ''
            return known

        filled = VARIABLE.sub(value_of, v)
        if any(dict.get(self.env, name) is NOT_COMPUTED or name not in self.env and 'names' in self.state.unknown
               for name in missing):
            return Word(w.value, w.pat, w.glob, w.quoted, True, w.lead, w.inner, None, UNCOMPUTED)
        if missing or '$' in VARIABLE.sub('', v) or len(filled) > MAX_TEXT:
            return Word(w.value, w.pat, w.glob, w.quoted, True, w.lead, w.inner, None, OUTPUT)
        if whole and not w.quoted:
            return [plain_word(part) for part in filled.split()]
        return Word(filled, escape_glob(filled), False, True, False, w.lead, w.inner)

    def compute(self, w, cwd):
        """A word as bash computes it: each expansion filled in (quoted: kept whole; unquoted: split
        into fields at blanks, its wildcards active). A value from a command's output the walk does not
        compute keeps its spelling and makes the word not known. Returns a Word, or a list of them."""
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
            if kind == '(' and type(text) is Unread:
                # A command's output: computed where its producer is one the walk knows, else its spelling.
                value, known = self.substitution_output(text, cwd)
            elif kind == '(':
                if self.producers_repointed():
                    text = ''  # the program the reader took it for may be another one here
                if text == PWD_MARK and cwd is not None:
                    value = cwd
                elif text == HEAD_MARK and cwd is not None and self.head_at(cwd) is not None:
                    value = self.head_at(cwd) or 'HEAD'
                elif text == TOP_MARK and cwd is not None and git_top(cwd) is not None:
                    value = git_top(cwd)
                elif text and '\x01' not in text:
                    value = text  # output the reader spelled out
                elif self.kind_of(text, w, cwd) is not None:
                    # A value the guard stands in for, as it does for one from the environment.
                    value = self.kind_of(text, w, cwd)
                    level = max(level, ENVIRONMENT)
                elif text in STAND_INS and not is_assignment(w) and self.env.get(text) is not None:
                    # A number or a commit name elsewhere in a word: its stand-in, and nothing (the
                    # producer failed), each judged in turn (the walk holds both under the mark's name).
                    value = self.env.get(text)
                    level = max(level, ENVIRONMENT)
                    if not value and not in_quotes:
                        continue  # nothing, unquoted: the word may vanish
                else:
                    value = text or '$(\u2026)'
                    level = max(level, OUTPUT)
                field[0].append(value)
                field[1].append(escape_glob(value))
                field[2] = True
                continue
            elif kind == '((':
                # A number, though the guard may not know which (or bash stops with an error), unless
                # computing it was refused.
                refused = self.unresolved
                number = expander.arith(text)
                if number is None and self.unresolved == refused:
                    value = SOME_NUMBER  # a number the guard does not know: a kind, not a refusal
                    level = max(level, ENVIRONMENT)
                else:
                    value = '$((\u2026))' if number is None else str(number)
                    level = max(level, OUTPUT if number is None else KNOWN)
                field[0].append(value)
                field[1].append(escape_glob(value))
                field[2] = True
                continue
            else:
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
                value = '$(\u2026)' if kind == '(' else text  # its spelling, as the command wrote it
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
            # An extglob group a value holds is a pattern too, where extglob is on (alternatives).
            globbed = is_glob(pattern) or EXTGLOB_OPEN.search(pattern) is not None
            out.append(Word(value, pattern, globbed, w.quoted, level > KNOWN, w.lead if not out else '',
                            w.inner, None, level))
        if level == UNCOMPUTED:
            return [Word(w.value, w.pat, False, w.quoted, True, w.lead, w.inner, None, UNCOMPUTED)]
        if not out and level == ENVIRONMENT:
            # Empty here, but the shell's environment may give it a value: it stays, as a word not known.
            return [Word('', '', False, w.quoted, True, w.lead, w.inner, None, ENVIRONMENT)]
        return out[0] if len(out) == 1 else out

    def producers_repointed(self):
        """Whether this command may have made a name whose output the reader knows by its spelling (pwd,
        mktemp, seq, wc, git...) another program: a function, an alias or a hashed path of that name, a
        file of that name it placed, or a search path it set."""
        return dict.__contains__(self.env, 'PATH') or any(
            name in self.functions or name in self.aliases or name in self.hashed for name in MARKED_PRODUCERS) or any(
            basename(place) in MARKED_PRODUCERS for place in list(self.placed) + list(VIRTUAL_LINKS))

    def kind_of(self, mark, w, cwd):
        """What a producer the table knows prints, where the word it stands in settles it: a number or a
        new name in the temporary directory, each of them or nothing (the producer failed). Nothing is
        harmless where the output is the whole word (an empty word) or follows an option's letters
        (-j$(nproc)); elsewhere, or unquoted (a word that vanishes), the word is not known (None).
        Assigned to a name, the name holds each."""
        whole = len(w.parts) == 1 and w.parts[0][2] or mark.startswith(NUMBER_MARK) and w.parts[-1][1] == mark and all(
            kind == '' for kind, _, _ in w.parts[:-1]) and w.parts[0][1].startswith('-')
        if not whole:
            return None
        if mark == NUMBER_MARK:
            return SOME_NUMBER
        if mark == COMMIT_MARK:
            return SOME_COMMIT
        if mark.startswith(TEMP_MARK):
            return self.temp_name(mark, cwd)
        return None

    def temp_name(self, mark, cwd):
        """The name mktemp makes, its X's standing for what it picks (None where the guard cannot tell
        the folder)."""
        template = mark[len(TEMP_MARK):]
        if not template or template.startswith(TEMP_FOLDER):
            value, level, is_set = Expander(self, cwd if type(cwd) is str else None).variable('TMPDIR')
            if not is_set or value == '':
                folder = '/tmp'
            elif level > ENVIRONMENT or not re.fullmatch(r"/[A-Za-z0-9_.+-]+(?:/[A-Za-z0-9_.+-]+)*/?", value) or \
                    '/../' in value + '/' or value.endswith('/..'):
                return None
            else:
                folder = value.rstrip('/')
            return folder + '/' + (template[1:] or 'tmp.XXXXXXXXXX')
        if template.startswith('/'):
            return template
        return None if type(cwd) is not str else absolute(template, cwd, self.places.home)

    def substitution_output(self, spelled, cwd):
        """What a command substitution gives, where the walk computes it: the output of echo, printf,
        dirname or basename given words it knows (the shell's own echo and printf; dirname and basename
        where nothing in the command re-points a name or fills a search path folder), and the paths find,
        git ls-files and git diff --name-only list (those the guard lists too), its last line feeds taken
        off. (value, level): the level OUTPUT when it is not computed."""
        unknown = ('', OUTPUT)
        if len(spelled) > MAX_TEXT or any(c in spelled for c in ';&|>()`') or not isinstance(cwd, str):
            return unknown
        cmds = read_commands(spelled, 1, self.budget)
        if len(cmds) != 1 or cmds[0].mark is not None or cmds[0].redirects or \
                not cmds[0].words or cmds[0].words[0].value not in SUBSTITUTION_PRODUCERS or cmds[0].words[0].expanded:
            return unknown
        cmd = cmds[0]
        if cmd.words[0].value == 'cat' or cmd.heredocs:
            # cat of a here-document on its input, and nothing else: the document's text, where it is
            # quoted or holds nothing the shell would expand.
            bodies = [(body, quoted) for (body, quoted), fd in zip(cmd.heredocs, cmd.heredoc_fds) if (fd or '0') == '0']
            if len(cmd.words) != 1 or cmd.words[0].value != 'cat' or not bodies or len(bodies) != len(cmd.heredocs):
                return unknown
            body, quoted = bodies[-1]
            if not quoted and any(c in body for c in '$`\\'):
                return unknown
            return body.rstrip('\n'), KNOWN
        if '=' in spelled or '\n' in spelled:
            return unknown
        # The command ran in a process of its own: what reading its words does (a stop) stays there.
        stopped, unresolved = self.stopped, self.unresolved
        words = self.resolve_words(cmds[0].words, cwd)
        if self.stopped or self.unresolved != unresolved:
            self.stopped, self.unresolved = stopped, unresolved
            return unknown
        if not words or any(w.unknown > ENVIRONMENT or w.glob and real_glob(w.pat) for w in words):
            return unknown
        name = words[0].value
        if name in self.functions or name in self.aliases or name in self.hashed:
            return unknown
        values = [w.value for w in words[1:]]
        texts = [None]
        if name == 'echo':
            texts = echo_outputs(values)
        elif name == 'printf' and values and values[0] != '-v':
            texts = [printf_output(values)]
        elif name in ('find', 'git') and not self.producers_repointed():
            listed = found_paths(values, cwd, self.places.home, self.deadline) if name == 'find' else \
                self.tracked_paths(values, cwd)
            texts = [None if listed is None else ''.join(p + '\n' for p in listed)]
        elif name in ('dirname', 'basename') and not self.placed and not dict.__contains__(self.env, 'PATH') and \
                values and not any(v.startswith('-') for v in values):
            if name == 'dirname':
                texts = [''.join(dirname_of(v) + '\n' for v in values)]
            elif len(values) <= 2:
                texts = [basename_of(values[0], values[1] if len(values) == 2 else '') + '\n']
        if len(texts) != 1 or texts[0] is None:
            return unknown
        return texts[0].rstrip('\n'), max(w.unknown for w in words)

    def tracked_paths(self, args, cwd):
        """What git ls-files, or git diff --name-only, prints of the paths the clone's index tracks: those
        its pathspecs choose, from where each prints them (ls-files from the folder it runs in, diff from
        the top unless --relative). None for other options, a repository found otherwise than by the
        folder's .git, or an index this call may have changed already."""
        sub = args[0] if args else ''
        allowed = {'ls-files': ('-c', '--cached', '-m', '--modified', '-d', '--deleted', '--full-name'),
                   'diff': ('--name-only', '--cached', '--staged', '--relative')}.get(sub)
        top = git_top(cwd)
        if allowed is None or top is None or not os.path.isdir(top + '/.git') or \
                any(unit.prog == 'git' and unit.git_sub in STAGERS for unit in self.units) or \
                any(name in self.env or name in os.environ for name in ('GIT_DIR', 'GIT_WORK_TREE', 'GIT_INDEX_FILE')):
            return None
        rest = args[1:]
        if sub == 'diff' and '--name-only' not in rest:
            return None
        specs = []
        dashed = False
        for v in rest:
            if v == '--' and not dashed:
                dashed = True
            elif v.startswith('-') and not dashed:
                if v not in allowed and not v.startswith('--diff-filter='):
                    return None
            elif dashed or sub == 'ls-files' or os.path.lexists(absolute(v, cwd, self.places.home)):
                specs.append(v)  # a pathspec (git diff takes an operand that is no path as a revision)
        paths = index_paths(top + '/.git')
        if paths is None:
            return None
        prefix = cwd[len(top) + 1:] + '/' if cwd != top else ''
        chosen = [p for p in paths if pathspecs_match(specs or ['.' if sub == 'ls-files' else ':/'], prefix, [p], True)]
        if sub == 'ls-files' and '--full-name' not in rest or '--relative' in rest:
            chosen = [p[len(prefix):] for p in chosen if p.startswith(prefix)]
        return chosen

    def assign(self, assigns, cwd, assoc=False):
        for w in assigns:
            self.no_place.add(id(w))
            name, value = assignment_parts(w.value)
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
                name = assignment_parts(w.value)[0].rstrip('+').partition('[')[0]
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
            name = assignment_parts(w.value)[0].rstrip('+').partition('[')[0]
            value = assignment_parts(w.value)[1]
            if w.array is None and value.startswith('(') and value.endswith(')') and (
                    'a' in flags or 'A' in flags or array_pairs(dict.get(self.env, name)) is not None):
                # declare -a NAME='(...)': a list bash reads again from the value, which the guard does not.
                self.attributes(name, flags, True)
                self.set_variable(name, NOT_COMPUTED)
                self.changes += 1
                continue
            self.attributes(name, flags, w.array is None)
            self.assign([w], cwd, 'A' in flags)

    def attributes(self, name, flags, valued=False):
        """declare's -n, -A, -a and -i given to a name: a nameref not yet naming anything, an empty
        array where the name held nothing, names whose values are arithmetic."""
        if 'i' in flags and name not in self.integers:
            self.integers = self.integers | frozenset([name])
            self.changes += 1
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
        """mapfile and readarray take the lines of a here-string or here-document spelled out; with an
        option that chooses other lines, or puts them elsewhere, the array is not computed."""
        k, found = options(args, 0, 'dnOsuCc', {})
        name = args[k].value if k < len(args) else 'MAPFILE'
        text = self.input_value(cmd)
        self.changes += 1
        if any(opt in 'dnOsu' for opt, _ in found):
            self.set_variable(name, None if text is None and not any(opt == 'u' for opt, _ in found) else
                              NOT_COMPUTED)
            return
        if text is None:
            self.set_variable(name, None)
            return
        strip = any(opt == 't' for opt, _ in found)
        lines = text.split('\n')
        if lines and lines[-1] == '':
            lines.pop()
        self.set_variable(name, [line if strip else line + '\n' for line in lines])

    def call(self, name, args, cmd, cwd, depth):
        """A function called: its body runs with the call's words as its positional parameters, and
        FUNCNAME the names of the functions being called, this one first (main at the bottom)."""
        body = self.functions[name]
        if depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            return cwd
        self.budget.spend(sum(len(w.value) for c in body for w in c.words) + 1)
        if self.budget.exceeded:
            return cwd
        saved = self.params
        self.params = None if any(w.expanded and w.unknown != ENVIRONMENT for w in args) else [w.value for w in args]
        self.changes += 1
        outer = dict.get(self.env, 'FUNCNAME', HELD_UNSET)
        self.scopes.append({'FUNCNAME': (outer, self.refs.get('FUNCNAME'))})
        dict.__setitem__(self.env, 'FUNCNAME', [name] + (outer if isinstance(outer, list) else ['main']))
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
        if name in REPOINTING_VARIABLES:
            self.unresolved = self.unresolved or unhandled('an assignment to ' + name)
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
        """read NAME... takes its line from a here-string or here-document spelled out (or from the
        descriptor -u names), up to the delimiter -d names, at most -n or exactly -N characters; a line
        the guard does not read that way leaves the names not computed."""
        k, found = options(args, 0, 'adinNptu', {})
        targets = [w.value for w in args[k:]] or ['REPLY']
        array = next((value for opt, value in found if opt == 'a'), None)
        self.changes += 1
        given = dict(found)
        if 'u' in given:
            texts = self.descriptor_texts(cmd, given['u']) if given['u'].isdigit() else [None]
            text = texts[0] if len(texts) == 1 and not isinstance(texts[0], FileText) else None
        else:
            text = self.input_value(cmd)
        line = read_line(text, given) if text is not None else None
        if line is NOT_COMPUTED:
            for name in [array] if array is not None else targets:
                self.set_variable(name, NOT_COMPUTED)
            return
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
        leads, and a relative target is taken from there. Links outlive the paths that make them, so they
        are kept over every path through the command."""
        parent = resolve(place[:place.rfind('/')] or '/').rstrip('/')
        target = expand_home(target, self.places.home)
        spot, leads = parent + '/' + basename(place), target if target.startswith('/') else parent + '/' + target
        if VIRTUAL_LINKS.get(spot, leads) != leads:
            # Made twice, leading to two places (on two paths, or one after the other): where a path
            # through it leads is not known.
            self.unresolved = self.unresolved or UNCOMPUTED_VALUE
            return
        add_link(spot, leads)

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
            self.trap_names = self.trap_names | frozenset(m.group(1) or m.group(2) for m in VARIABLE.finditer(w.value))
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
            self.trap_names = frozenset()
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
            self.trap_body(signal, text, cwd, depth)
        self.trapping = False
        self.trap_due = False

    def lose_shell_state(self):
        """Something the walk does not follow (a file sourced that the guard does not read) may have set
        any name (and the positional parameters), and made any command's name a function or alias of its
        own: no name holds a value the guard computes from here on, and a command's name is not only what
        the guard knows it as."""
        for name in list(self.env):
            dict.__setitem__(self.env, name, NOT_COMPUTED)
        self.state.unknown = self.state.unknown | frozenset(['names', 'commands'])
        self.params = None
        self.changes += 1

    def trap_body(self, signal, text, cwd, depth):
        """A trap's commands, read in a copy of the state (the Reader notes what they change)."""
        self.apart(cwd, lambda: self.body(text, cwd, depth))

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
        if word.expanded or (word.glob and real_glob(word.pat)) or SOME_NUMBER in word.value:
            return None  # (a number the guard does not know names no folder it can follow)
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
            path = absolute(w.value, cwd, self.places.home)
            if resolve(path) in self.written:
                if self.written[resolve(path)] is None:
                    return None  # a file the command wrote, with contents the guard does not know
                texts.append(self.written[resolve(path)])
                continue
            text = read_plain(path, MAX_PATCH)
            if text is None and os.path.lexists(path):
                return None  # a folder (git am reads a Maildir's mails), a FIFO or a device
            texts.append(text or '')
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
                    if form and form != '/dev/null' and any(self.names_task_file(plain_word(root + form), cwd)
                                                            for root in patch_roots(unit)):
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

    def note_history(self, args):
        """What history -s, -c, -r and -n do to the history list fc runs from."""
        k = 0
        letters = ''
        while k < len(args) and args[k].value.startswith('-') and len(args[k].value) > 1 and args[k].value != '--':
            letters += args[k].value[1:]
            k += 1
        operands = args[k + 1:] if k < len(args) and args[k].value == '--' else args[k:]
        if 'c' in letters:
            self.history = ()
        if 's' in letters and operands:
            # The words are one entry, as written; one the guard cannot compute is an entry it cannot read.
            entry = None if any(w.expanded for w in operands) else ' '.join(w.value for w in operands)
            self.history = self.history + (entry,)
        if 'r' in letters or 'n' in letters:
            self.history = self.history + (None,)  # lines from a file the guard does not read
        self.changes += 1

    def rerun_history(self, args, cwd, depth):
        """fc: runs commands from the history list again (-s, or -e - : with old=new put in; any other
        form edits them with a program first). Every entry may be the one it picks. The lines of a shell
        that keeps its own history (set -o history), entries the guard cannot read and text an editor
        makes are text it cannot read. Returns the directory after it (None when an entry moves it)."""
        k, found = options(args, 0, 'e', {})
        given = dict(found)
        if 'l' in given:
            return cwd  # it only lists them
        operands = args[k:]
        if not ('s' in given or given.get('e') == '-') or 'history' in self.shell_options or \
                None in self.history or any(w.expanded for w in operands):
            self.unreadable_input = True
            return cwd
        old, swap, new = operands[0].value.partition('=') if operands else ('', '', '')
        moved = cwd
        for entry in self.history:
            text = entry.replace(old, new, 1) if swap and old else entry
            if self.body(text, cwd, depth) != cwd:
                moved = None
        return moved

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
        nothing_in = reads_nothing(cmd, self.inherited, cwd, home, self.written)
        if writes_nothing(prog, args, cmd, nothing_in, cwd, home, self.written) and self.empties_task_file(cmd, cwd):
            return True
        if prog in EDITORS:
            operands = [w for w in args if not (w.value.startswith('-') and len(w.value) > 1)]
            return any(self.names_task_file(w, cwd) for w in operands)
        for target, content in files_written(prog, args):
            if self.names_task_file(target, cwd) and (
                    content is None or (nothing_in if content == 'input' else
                                        all(empty_source(w.value, cwd, home, self.written) for w in content))):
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
            if j + 1 < len(args) and args[j + 1].value == '--help':
                unit.git_sub = 'help'  # git COMMAND --help is git help COMMAND: it shows the manual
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
        # cd takes ".." as written unless told to take the folders as they are (-P, or set -P); the last
        # of -L and -P given decides.
        physical = 'physical' in self.shell_options
        for w in args:
            if not re.fullmatch(r"-[LPe@]+", w.value):
                break
            for letter in w.value[1:]:
                physical = letter == 'P' if letter in 'LP' else physical
        as_cd = not physical
        if not operands:
            if prog == 'pushd':
                target = self.dirstack.pop() if self.dirstack else None
            else:
                # cd alone goes where HOME leads, as the command has left it.
                home, level, _ = Expander(self, cwd).variable('HOME')
                target = None if level >= OUTPUT or not home else self.directory(plain_word(home), cwd, as_cd)
        else:
            w = operands[0]
            self.no_place.add(id(w))
            if w.value == '-' and prog == 'cd':
                target = self.oldpwd
            elif w.value.startswith('+') and prog == 'pushd':
                target = None
            elif w.glob and real_glob(w.pat) and cwd is not None and not w.expanded:
                import glob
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
                if relative and 'cdable_vars' in self.shell_options and NAME.fullmatch(value) and not w.expanded and \
                        (target is None or not os.path.isdir(target)):
                    # cdable_vars: a name that is no folder here is a variable whose value is the folder.
                    held, level, is_set = Expander(self, cwd).variable(value)
                    if is_set or level >= OUTPUT:
                        target = None if level >= OUTPUT else self.directory(plain_word(held), cwd, as_cd)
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

