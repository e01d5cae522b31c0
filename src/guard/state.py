# ---- The shell's state: what one path through a command leaves --------------------------------

# A name no path set: unset.
UNSET = object()
# How many values one name (or the directory, or the rest of the shell's state) may hold before the
# guard stops telling them apart.
MAX_ALTERNATIVES = 16


class Alts(tuple):
    """The values a name, the directory or the rest of the shell's state may hold after a list: one
    for each path through it."""
    __slots__ = ()


class Env(dict):
    """The shell's variables. A name that may hold several values answers with its first, and notes
    that it was read, so that the command reading it is judged for each of them."""
    __slots__ = ('notes',)

    def __init__(self, items=(), notes=None):
        dict.__init__(self, items)
        self.notes = notes

    def __getitem__(self, name):
        value = dict.__getitem__(self, name)
        if type(value) is Alts:
            self.notes.append(name)
            return value[0]
        return value

    def get(self, name, default=None):
        value = dict.get(self, name, default)
        if type(value) is Alts:
            self.notes.append(name)
            return value[0]
        return value


def same_value(a, b):
    return a is b or type(a) is type(b) and a == b


def alternatives(values, cap):
    """The different values among those given, each once, in order; None when more than cap."""
    out = []
    for value in values:
        for v in (value if type(value) is Alts else (value,)):
            if not any(same_value(v, known) for known in out):
                out.append(v)
                if len(out) > cap:
                    return None
    return out


class ShellState(object):
    """What the shell holds besides its directory and variables, as one path through a list leaves
    it: namerefs, the positional parameters (None when not known) and $0, functions, aliases, names
    hash -p ties to a path, builtins enable -n turns off, names given the integer attribute, traps and
    the names they read, the history list, descriptors opened by exec, options, OLDPWD, the directory
    stack, git's HEAD, settings, worktrees' branches and the branch each had before, and what an
    unfollowed change left unknown. The Resolver holds one (its fields read as the Resolver's own,
    through state_field); the walk copies it where paths part and compares the copies where they meet,
    so what one path sets holds on that path only.
    `version` is bumped by every change the walk makes to the shell (the variables included), from a
    clock all copies share, so no two states the walk has seen share one: it keys what the walk
    remembers of a command."""
    FIELDS = ('refs', 'params', 'arg0', 'functions', 'aliases', 'hashed', 'disabled', 'integers', 'traps',
              'trap_names', 'history', 'fds', 'shell_options', 'oldpwd', 'dirstack', 'head', 'git_state',
              'worktree_heads', 'previous', 'unknown')
    __slots__ = FIELDS + ('version', 'clock')
    __hash__ = None

    @staticmethod
    def start(head, shell_options):
        """The state a command starts in: no names, the positional parameters empty, git's HEAD as given."""
        state = ShellState()
        state.refs = {}  # namerefs (declare -n): name -> the name it stands for
        state.params = []  # the positional parameters ($1...); None when not known
        state.arg0 = 'bash'
        state.functions = {}  # name -> the commands of its body
        state.aliases = {}  # name -> its text (None: a text the guard cannot compute)
        state.hashed = {}  # name -> the path hash -p ties it to
        state.disabled = frozenset()  # builtins enable -n turned off
        # Names given the integer attribute (declare -i): what is assigned to them is evaluated as arithmetic.
        state.integers = frozenset()
        state.traps = {}  # signal -> the commands its trap runs
        state.trap_names = frozenset()  # the names that the traps on signals other than EXIT read
        # The history list fc runs from: each entry's text, None where the guard cannot read it. A shell
        # that does not read commands from a terminal starts with it empty.
        state.history = ()
        state.fds = {}  # descriptors opened by exec: number -> the texts they give, or None
        state.shell_options = shell_options
        state.oldpwd = None
        state.dirstack = []
        state.head = head
        # git's state as the command changes it: each repository's settings, the branch each worktree
        # has checked out (those the command adds among them) and the one it had before.
        state.git_state = {}
        state.worktree_heads = {}
        state.previous = {}
        # What something the walk did not follow may have changed (source of a file it does not read):
        # 'names', every variable; 'commands', what a command's name runs (functions, aliases).
        state.unknown = frozenset()
        state.clock = [0]
        state.version = 0
        return state

    def copy(self):
        state = ShellState()
        state.refs = dict(self.refs)
        state.params = None if self.params is None else list(self.params)
        state.arg0 = self.arg0
        state.functions = dict(self.functions)
        state.aliases = dict(self.aliases)
        state.hashed = dict(self.hashed)
        state.disabled = self.disabled
        state.integers = self.integers
        state.traps = dict(self.traps)
        state.trap_names = self.trap_names
        state.history = self.history
        state.fds = dict(self.fds)
        state.shell_options = self.shell_options
        state.oldpwd = self.oldpwd
        state.dirstack = list(self.dirstack)
        state.head = self.head
        state.git_state = dict((k, dict(v)) for k, v in self.git_state.items())
        state.worktree_heads = dict(self.worktree_heads)
        state.previous = dict(self.previous)
        state.unknown = self.unknown
        state.clock = self.clock
        state.version = self.version
        return state

    @staticmethod
    def of(reader):
        """The reader's state now, copied."""
        return reader.state.copy()

    def put(self, reader):
        """Makes it the reader's state (a copy, which the reader changes as it goes), as a change."""
        reader.state = self.copy()
        reader.state.bump()

    def bump(self):
        """Notes a change: a version no state has had."""
        self.clock[0] += 1
        self.version = self.clock[0]

    def __eq__(self, other):
        return type(other) is ShellState and all(
            getattr(self, field) == getattr(other, field) for field in ShellState.FIELDS)

    def __ne__(self, other):
        return not self.__eq__(other)


def state_field(name):
    """A field of the ShellState an object holds as `state`, read and set as an attribute of its own."""
    return property(lambda self: getattr(self.state, name), lambda self, value: setattr(self.state, name, value),
                    doc='the shell state\'s ' + name)


def state_version(self):
    return self.state.version


def bump_version(self, value):
    """`changes += 1`: whatever the value given, the state takes a version no state has had."""
    self.state.bump()
