# ---- Builtins: what each one does to the shell, one entry a name ----------------------------------

class Call(object):
    """One command as run_words has resolved it, for a builtin's entry: the program, its words after
    the name (args) and as written (written: the whole command before expansion), the command with its
    redirections, the directory, how deep the text it came from is nested, and whether the name is the
    shell's builtin (nothing in the command re-pointed it)."""
    __slots__ = ('prog', 'args', 'written', 'cmd', 'cwd', 'depth', 'builtin')

    def __init__(self, prog, args, written, cmd, cwd, depth, builtin):
        self.prog = prog
        self.args = args
        self.written = written
        self.cmd = cmd
        self.cwd = cwd
        self.depth = depth
        self.builtin = builtin


# What a builtin changes in the shell as it runs: each entry takes the Resolver and the Call. They run
# before a function of the same name is called (the shell's own state is noted for either).
def set_builtin(r, c):
    r.set_options(c.prog, c.args)
    r.set_parameters(c.args)


def shopt_builtin(r, c):
    r.set_options(c.prog, c.args)


def declare_builtin(r, c):
    r.declare(c.prog, c.args, c.cwd)


def shift_builtin(r, c):
    args = c.args
    count = int(args[0].value) if args and args[0].value.isdigit() else None if args else 1
    r.changes += 1
    if r.params is not None:
        r.params = r.params[count:] if count is not None else None


def mapfile_builtin(r, c):
    r.map_lines(c.args, c.cmd)
    _, found = options(c.args, 0, 'dnOsuCc', {})
    for opt, value in found:
        if opt == 'C':
            # Its callback is run as "CALLBACK INDEX LINE", in this shell, as the lines are read.
            r.callback(c.args, opt, value + ' 0 line', c.cmd, c.cwd, c.depth)


def let_builtin(r, c):
    for w in c.args:
        r.evaluate_word(w, c.cwd)


def test_builtin(r, c):
    r.test_arithmetic(c.written, c.cwd)
    if any(w.value == '=~' and not w.quoted for w in c.written):
        # What the regular expression matched: bash's own reading of it, which the guard does not compute.
        r.set_variable('BASH_REMATCH', NOT_COMPUTED)
        r.changes += 1


def getopts_builtin(r, c):
    r.getopts(c.args, c.cwd)


def unset_builtin(r, c):
    r.unset_functions(c.args)  # before the names go: unset NAME of no variable is a function's
    r.unset(c.args, c.cwd)


def history_builtin(r, c):
    if r.history_writes(c.args, c.cwd):
        r.task_rewrite = True
    r.note_history(c.args)


def compgen_builtin(r, c):
    _, found = options(c.args, 0, 'oAGWFCXPS', {})
    for opt, value in found:
        if opt in ('C', 'F'):
            # A command or function it runs to make the words, in a shell of its own.
            r.apart(c.cwd, lambda: r.callback(c.args, opt, value + ' compgen word', c.cmd, c.cwd, c.depth))


def printf_builtin(r, c):
    r.printf_to_variable(c.args, c.cwd)


def read_builtin(r, c):
    r.read_into(c.args, c.cmd, c.cwd)


def ln_program(r, c):
    r.link(c.args, c.cwd)


def shell_text_program(r, c):
    # sed's e and awk's system() and pipes run shell text: judged as commands, and refused where the guard
    # cannot compute it. The files their scripts name to write are written paths (one named at run time is
    # a file the program opens by itself).
    writes = []
    r.feed(shell_text_runs(c.prog, c.args, c.cwd, r.places.home, r.placed, writes), c.cwd, c.depth)
    for name in writes:
        if name:
            target = plain_word(name)
            r.paths.append((target, c.cwd, True))
            if r.names_task_file(target, c.cwd):
                r.task_rewrite = True


def repoint_builtin(r, c):
    if c.builtin:
        r.repoint(c.prog, c.args, c.cwd)


EFFECTS = dict([('set', set_builtin), ('shopt', shopt_builtin), ('shift', shift_builtin),
                ('mapfile', mapfile_builtin), ('readarray', mapfile_builtin), ('let', let_builtin),
                ('[[', test_builtin), ('getopts', getopts_builtin), ('unset', unset_builtin),
                ('history', history_builtin), ('compgen', compgen_builtin), ('printf', printf_builtin),
                ('read', read_builtin), ('ln', ln_program), ('alias', repoint_builtin),
                ('unalias', repoint_builtin), ('hash', repoint_builtin), ('enable', repoint_builtin)] +
               [(name, declare_builtin) for name in DECLARERS] +
               [(name, shell_text_program) for name in SEDS + AWK_PROGRAMS])


# What runs other commands or moves the shell, when no function of the name is called instead: each
# entry takes the Resolver and the Call and returns the directory after it.
def cd_builtin(r, c):
    return r.change_dir(c.prog, c.args, c.cwd)


def shell_program(r, c):
    # A shell started anew does not keep this one's options: only those it is given (a POSIX shell runs in
    # POSIX mode).
    outer = r.shell_options
    r.shell_options = started_options(c.args) | (frozenset(['posix']) if c.prog in POSIX_SHELLS else frozenset())
    unfollowed = unfollowed_option(c.args[j + 1].value for j in range(len(c.args) - 1)
                                   if c.args[j].value in ('-O', '+O'))
    if unfollowed is not None:
        r.unresolved = r.unresolved or unhandled('shopt option ' + unfollowed)
    r.changes += 1
    r.apart(c.cwd, lambda: r.shell_body(c.args, c.cmd, c.cwd, c.depth))
    r.stopped = False
    r.shell_options = outer
    r.changes += 1
    return c.cwd


def source_builtin(r, c):
    # The commands it reads run in this shell: what they change stays. A file whose text the guard does not
    # read may change any name, function, alias and the directory.
    args = c.args[1:] if c.args and c.args[0].value == '--' else c.args
    if not args:
        return c.cwd
    texts = r.script_texts(args[0], c.cmd, c.cwd)
    if not texts:
        r.lose_shell_state()
        return None
    if any(text is None for text in texts):
        r.feed(texts, c.cwd, c.depth)
        return c.cwd
    cwd = c.cwd
    for text in texts:
        cwd = r.body(text, cwd, c.depth)
    return cwd


def eval_builtin(r, c):
    args = c.args[1:] if c.args and c.args[0].value == '--' else c.args
    r.feed([' '.join(w.value for w in args)] if not any(w.expanded for w in args) else None, c.cwd, c.depth)
    return c.cwd


def trap_builtin(r, c):
    r.trap(c.args, c.cwd, c.depth)
    return c.cwd


def fc_builtin(r, c):
    return r.rerun_history(c.args, c.cwd, c.depth)


def find_program(r, c):
    r.find_exec(c.args, c.cmd, c.cwd, c.depth)
    return c.cwd


def make_program(r, c):
    r.directory_chain(c.args, c.cwd, ('-C', '--directory'))
    return c.cwd


POSIX_SHELLS = ('sh', 'dash', 'ash', 'ksh', 'mksh')
RUNNERS = dict([('cd', cd_builtin), ('pushd', cd_builtin), ('popd', cd_builtin), ('source', source_builtin),
                ('.', source_builtin), ('eval', eval_builtin), ('trap', trap_builtin), ('fc', fc_builtin),
                ('find', find_program), ('make', make_program)] + [(name, shell_program) for name in SHELLS])
