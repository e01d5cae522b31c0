# ---- Control flow: every path through a list ------------------------------------------------------

# How many times one command is judged for the values the names it reads may hold.
MAX_FORKS = 64
# How many more times a while or until loop's condition and body are walked, once for each state a pass
# leaves (as many as a for loop's values); past them, what its passes still change is unknown, and the
# loop is walked once more from there. A loop that a comparison of numbers ends (a counter) is followed
# pass by pass for longer.
MAX_PASSES = 64
MAX_COUNTED = 1024
# What stops a loop's pass: the loop ends, or the function or the shell it runs in (which ends it too).
LEAVERS = ('break', 'exit', 'return')


def kind_of(values):
    """What a name holds in place of more values than the guard tells apart: a number when each of
    them is one, else a value the guard did not compute."""
    for value in values:
        if not (isinstance(value, str) and (value == SOME_NUMBER or re.fullmatch(r"-?[0-9]+", value))):
            return NOT_COMPUTED
    return SOME_NUMBER


class Frame(object):
    """A compound command being walked: where it began (the state then), the states its paths have
    ended in so far, and the operator before it."""
    __slots__ = ('kind', 'entry', 'outs', 'cond', 'before', 'start', 'default', 'chain', 'apart', 'traps', 'head',
                 'kept')

    def __init__(self, kind, entry, before, chain):
        self.kind = kind
        self.entry = entry
        self.outs = []
        self.cond = None
        self.before = before
        self.start = None
        self.default = False
        self.chain = chain  # the and-or list it stands in
        self.apart = before == '|'  # run in a process of its own: a pipeline's element, a coprocess
        self.traps = None  # a subshell's: the traps set when it began
        self.head = None  # a loop's: where the command that opens it stands (its condition follows)
        self.kept = None  # a while or until loop's: what the walk kept beside the state as it began


class Walk(object):
    """A list being walked: the lexer's commands its tree stands for, the input compound commands among
    them carry, and where its and-or list stands: the operator before the next node, and the states
    that skip on through it (chain: after success, after failure)."""
    __slots__ = ('cmds', 'inputs', 'chain', 'before')

    def __init__(self, cmds, inputs):
        self.cmds = cmds
        self.inputs = inputs
        self.chain = [None, None]
        self.before = None


class Reader(Resolver):
    """The Resolver walking a list the way bash runs it: after an if, a case, a loop, && or ||, each
    name (and the directory, the positional parameters, the shell's options, git's HEAD) may hold the
    value of any path through it, and a command that reads one is judged for every value it may hold;
    what a subshell, a command substitution, a pipeline's element or a command run in the background
    changes stays there."""

    def __init__(self, places, budget):
        Resolver.__init__(self, places, budget)
        self.notes = []
        self.env = Env((), self.notes)
        self.forking = False
        self.walks = 0  # how many lists are being walked, one inside another
        self.decided = False  # whether the comparison that may leave a loop's last pass was decided
        # What a trap on a signal other than EXIT changes when it runs (at any point after it is set): the
        # names it sets, and whether it moves the directory. After every command they are not known.
        self.trap_sets = {}  # name -> the values traps give it
        self.trap_moves = False

    def assign(self, assigns, cwd, assoc=False):
        Resolver.assign(self, assigns, cwd, assoc)
        for w in assigns:
            # NAME=$(mktemp): a new name in the temporary directory, or nothing when mktemp failed.
            # NAME=$(wc -l < f), NAME=$(git merge-base A B): a number or a commit name, or nothing when
            # the producer failed.
            name, _, value = w.value.partition('=')
            if not (value.startswith(TEMP_MARK) or value in STAND_INS) or not NAME.fullmatch(name) or \
                    name in self.refs or name in self.integers or dict.get(self.env, name, UNSET) is not None or \
                    self.producers_repointed():
                continue
            known = STAND_INS[value] if value in STAND_INS else self.temp_name(value, cwd)
            if known is not None:
                dict.__setitem__(self.env, name, Alts((known, '')))
                self.forking = True
                self.changes += 1

    def stand_in_outputs(self):
        """A number or a commit name inside a longer word is judged twice: with its stand-in (no slash,
        no dot) and with nothing in its place. The walk holds both under the mark's own name, which no
        shell name can spell, so a command whose word reads one is judged for each."""
        for mark, value in STAND_INS.items():
            dict.__setitem__(self.env, mark, Alts((value, '')))
        self.forking = True

    # The state: the directory, the variables, and the rest (a ShellState).
    def rest(self):
        return ShellState.of(self)

    def set_rest(self, rest):
        rest.put(self)

    # A state is (place, variables): the place is (directory, rest), or an Alts of them when paths
    # left them different; the directory the walk carries is then that Alts.
    def snapshot(self, cwd):
        place = cwd if type(cwd) is Alts else (cwd, self.rest())
        return (place, dict.copy(self.env))

    def restore(self, state):
        place, env = state
        self.env = Env(env, self.notes)
        if type(place) is Alts:
            self.set_rest(place[0][1])
            cwd = place
        else:
            cwd, rest = place
            self.set_rest(rest)
        self.forking = type(cwd) is Alts or any(type(v) is Alts for v in env.values())
        self.changes += 1
        return cwd

    def merge(self, states, cap=MAX_ALTERNATIVES):
        """One state holding, for each part, every value the states give it: a name that may hold more
        than cap values holds their kind."""
        unique = []
        for state in states:
            if not any(state is known or state == known for known in unique):
                unique.append(state)
        if len(unique) == 1:
            return unique[0]
        env = {}
        for name in set().union(*[s[1].keys() for s in unique]):
            values = alternatives([dict.get(s[1], name, UNSET) for s in unique], cap)
            if values is None:
                env[name] = kind_of(alternatives([dict.get(s[1], name, UNSET) for s in unique], len(unique) *
                                                 MAX_ALTERNATIVES) or [None])
                continue
            values.sort(key=lambda v: v is UNSET)
            if len(values) > 1:
                env[name] = Alts(values)
            elif values[0] is not UNSET:
                env[name] = values[0]
        places = alternatives([s[0] for s in unique], cap)
        if places is None:
            places = [self.blurred(alternatives([s[0] for s in unique], len(unique) * MAX_ALTERNATIVES))]
        return (places[0] if len(places) == 1 else Alts(places), env)

    def blurred(self, places):
        """One place for more than the guard tells apart: what differs among them is not known (the
        directory, the positional parameters, OLDPWD, the directory stack, HEAD), the options, disabled
        builtins, integer names and names traps read that any of them set are set; other differences are
        more than the guard judges in time."""
        cwds = set(p[0] for p in places)
        rests = [p[1] for p in places]
        first = rests[0].copy()
        for field in ShellState.FIELDS:
            value = getattr(first, field)
            if all(getattr(r, field) == value for r in rests):
                continue
            if field in ('params', 'oldpwd', 'head'):
                setattr(first, field, None)
            elif field == 'dirstack':
                first.dirstack = []
            elif field in ('shell_options', 'unknown', 'disabled', 'integers', 'trap_names'):
                setattr(first, field, frozenset().union(*[getattr(r, field) for r in rests]))
            else:
                self.budget.exceeded = True  # more paths than the guard tells apart
        return (cwds.pop() if len(cwds) == 1 else None, first)

    def forked(self, cwd, run, node=None):
        """run(cwd) once for each state the shell may be in (each value of a name the command reads,
        each place); the states it leaves merged. A simple command (node) that reads more combinations
        of names than that may be judged by the names they spell instead (fragment_sets)."""
        if not self.forking:
            return run(cwd)
        entry = self.snapshot(cwd)
        outer = self.notes
        outs = []
        queue = [()]
        tries = 0
        stops = 0
        while queue:
            pins = queue.pop(0)
            tries += 1
            if tries > MAX_FORKS or self.budget.exceeded:
                self.budget.exceeded = True
                break
            self.notes = []
            c = self.restore(entry)
            for kind, name, value in pins:
                if kind == 'place':
                    c, rest = value
                    self.set_rest(rest)
                elif value is UNSET:
                    dict.pop(self.env, name, None)
                else:
                    dict.__setitem__(self.env, name, value)
            if type(c) is Alts:
                queue.extend(pins + (('place', None, v),) for v in c)
                continue
            self.stopped = False
            c = run(c)
            if self.stopped:
                stops += 1  # this path ends here; the others go on
                continue
            pinned = set(name for kind, name, _ in pins if kind == 'env')
            name = next((n for n in self.notes if n not in pinned and type(dict.get(entry[1], n)) is Alts), None)
            if name is not None and tries == 1 and node is not None:
                judged = self.fragment_sets(node, entry, run)
                if judged is not None:
                    outs, stops = judged
                    break
            if name is not None:
                # What was judged used one of the values; the others are judged too.
                queue.extend(pins + (('env', name, v),) for v in dict.get(entry[1], name))
                continue
            outs.append(self.snapshot(c))
        self.notes = outer
        self.stopped = stops > 0 and not outs
        if not outs:
            return self.restore(entry)
        return self.restore(self.merge(outs))

    def fragment_sets(self, node, entry, run):
        """A simple command reading more combinations of names than are judged one by one, where the
        names hold pieces of file names (fragment_runs): run with the values that spell each entry of the
        folders the pieces stand in and with a new name's stand-in. (the states it left, how many
        stopped), or None when it cannot be judged so. A run that reads a name of several values it was
        not given, or changes a name, refuses the call."""
        notes = self.notes
        names = set(n for n in notes if type(dict.get(entry[1], n)) is Alts)
        combinations = 1
        for name in names:
            combinations *= len(dict.get(entry[1], name))
        cmd, words = node.cmd, node.cmd.words[node.start:]
        if combinations <= MAX_FORKS or type(entry[0]) is Alts or cmd.heredocs or self.refs or \
                'commands' in self.state.unknown or not words or words[0].value in self.functions or \
                words[0].value in self.aliases or words[0].value in self.hashed or 'PATH' in entry[1]:
            return None
        made = list(self.placed) + list(VIRTUAL_LINKS)
        if any(os.path.basename(place) == words[0].value for place in made):
            return None
        runs = fragment_runs(words, cmd.redirects, entry[1], names, entry[0][0], self.places.run_dirs, made,
                             MAX_FORKS)
        if runs is None:
            return None
        outs = []
        stops = 0
        for pins in runs:
            self.notes = []
            c = self.restore(entry)
            for name, value in pins.items():
                dict.__setitem__(self.env, name, value)
            self.stopped = False
            c = run(c)
            if any(n not in pins and type(dict.get(entry[1], n)) is Alts for n in self.notes) or any(
                    not same_value(dict.get(self.env, n, UNSET), pins.get(n, dict.get(entry[1], n, UNSET)))
                    for n in set(self.env) | set(entry[1]) if n != '_'):
                # It read another name of several values, or set a name from the values it was given ($_
                # aside, which every command sets: the runs' values of it are merged as any name's).
                self.budget.exceeded = True
            if self.budget.exceeded:
                break
            if self.stopped:
                stops += 1
                continue
            for name in pins:
                dict.__setitem__(self.env, name, dict.get(entry[1], name))
            outs.append(self.snapshot(c))
        self.notes = notes
        return outs, stops

    def trap_body(self, signal, text, cwd, depth):
        """A trap's commands read in a copy of the state; for a trap that may run at any point (on a signal
        other than EXIT), what they change is noted (trap_sets, trap_moves)."""
        if signal == 'EXIT':
            return Resolver.trap_body(self, signal, text, cwd, depth)
        entry = self.snapshot(cwd)
        left = []
        self.apart(cwd, lambda: left.append((self.body(text, cwd, depth), dict.copy(self.env))))
        if not left:
            return
        moved, env = left[0]
        for name in set(env) | set(entry[1]):
            given = dict.get(env, name, UNSET)
            if not same_value(given, dict.get(entry[1], name, UNSET)):
                self.trap_sets.setdefault(name, []).append(given)
        self.trap_moves = self.trap_moves or moved != cwd
        self.changes += 1

    def trap_effects(self, cwd):
        """What traps that may run at any point change is not known after a command: their names hold no
        value the guard computes (a number where each value they had and were given is one), and the
        directory is not known when one moves it."""
        for name, given in self.trap_sets.items():
            value = dict.get(self.env, name, UNSET)
            if value is not NOT_COMPUTED and value != SOME_NUMBER:
                dict.__setitem__(self.env, name, kind_of(alternatives([value] + given, len(given) + 1)))
                self.changes += 1
        return None if self.trap_moves else cwd

    def apart(self, cwd, run):
        """What a shell started anew (sh -c, bash script) changes stays in it; its traps run as it ends."""
        entry = self.snapshot(cwd)
        traps, names, self.traps, self.trap_names = self.traps, self.trap_names, {}, frozenset()
        run()
        if self.traps:
            self.run_traps(cwd, 0, True)
        self.traps, self.trap_names = traps, names
        self.restore(entry)

    def walk(self, cmds, cwd, depth):
        """Walks a list of commands (with the lexer's marks) in order; returns the directory after it
        (an Alts when paths through it leave different ones). When the outermost list ends, the
        shell's traps run."""
        self.walks += 1
        cwd = self.walk_list(cmds, cwd, depth)
        self.walks -= 1
        if self.walks == 0 and (self.traps or type(cwd) is Alts):  # (each path holds traps of its own)
            stopped, self.stopped = self.stopped, False
            self.forked(cwd, lambda c: self.run_traps(c, depth, True) or c)
            self.stopped = stopped
        return cwd

    def walk_list(self, cmds, cwd, depth):
        """Walks the tree of a list (syntax.py), the input compound commands carry noted by index."""
        return self.run_list(parse(cmds), cwd, depth, Walk(cmds, self.compound_inputs(cmds)))

    def run_list(self, nodes, cwd, depth, at):
        """Runs a list's nodes in order, each by the handler of its kind. The shell stops (${NAME:?},
        exit) at the first node that stops it: the handlers of what runs in a process of its own (a
        subshell, a command substitution, a pipeline's element, one in the background, a coprocess)
        end the stop there, and the rest runs on."""
        for node in nodes:
            if self.budget.exceeded or self.stopped:
                break
            handler = NODE_HANDLERS.get(node.kind)
            if handler is None:
                self.unresolved = self.unresolved or unhandled(node.kind)
                break
            cwd = handler(self, node, cwd, depth, at)
        return cwd

    def run_simple(self, node, cwd, depth, at):
        cmd = node.cmd
        has_words = node.start < len(cmd.words)
        before = None if node.tail else at.before
        saved = self.inherited
        if node.index in at.inputs:
            self.inherited = at.inputs[node.index]
        if has_words:
            cwd = self.begin(at.chain, before, cwd)
        single = Frame('', None, before, None)
        single.apart = single.apart and not self.runs_here(before, cmd.sep) or node.apart
        if single.apart or cmd.sep in ('|', '&'):
            single.entry = self.snapshot(cwd)
        cwd = self.forked(cwd, lambda c: self.step(cmd, c, depth), node)
        if self.trap_due:
            self.forked(cwd, lambda c: self.run_traps(c, depth, False) or c)
        if self.trap_sets or self.trap_moves:
            cwd = self.trap_effects(cwd)
        if single.entry is not None:
            self.stopped = False  # a stop there ends only its own process
        cwd = self.after(single, cwd, cmd.sep)
        if has_words:
            cwd = self.end(at.chain, cmd.sep, cwd)
        self.inherited = saved
        at.before = cmd.sep
        return cwd

    def run_function(self, node, cwd, depth, at):
        body = node.body
        if body is None or node.name in HANDLERS:
            # What bash runs by itself, later, or a body the guard cannot read: not followed.
            self.unresolved = self.unresolved or UNFOLLOWED_BODY
            body = []
        self.functions[node.name] = body
        self.changes += 1
        at.before = node.sep
        return cwd

    def run_keyword(self, node, cwd, depth, at):
        """A keyword with no compound command of its kind open: it ends the and-or list before it (a
        case arm's patterns start a list of their own)."""
        if node.name == 'pattern':
            at.chain = [None, None]
            at.before = None
            return cwd
        cwd = self.end(at.chain, ';', cwd)
        at.before = node.cmd.sep
        return cwd

    def run_subshell(self, node, cwd, depth, at):
        """( LIST ) and $( LIST ): what it changes stays there; the traps it sets run as it ends."""
        if node.kind == '(':
            cwd = self.begin(at.chain, at.before, cwd)
        frame = Frame(node.kind, self.snapshot(cwd), at.before, at.chain)
        frame.traps, self.traps = self.traps, dict(self.traps)
        saved = self.inherited
        if node.cmd is not None and node.cmd.fed:
            self.inherited = [None]  # >(...): what the command around it writes, text the guard cannot read
        cwd = self.run_list(node.parts[0][2], cwd, depth, Walk(at.cmds, at.inputs))
        self.inherited = saved
        if self.budget.exceeded:
            return cwd
        self.stopped = False  # a stop there ends only the subshell
        if node.closer is None:
            return cwd
        if self.traps != frame.traps or type(cwd) is Alts:
            # The subshell ends: the traps it set run, on each path through it.
            self.forked(cwd, lambda c: self.run_set_traps(frame.traps, c, depth))
        cwd = self.restore(frame.entry)
        if node.kind == '(':
            cwd = self.end(at.chain, node.closer.sep, cwd)
            at.before = node.closer.sep
        return cwd

    def run_set_traps(self, before, cwd, depth):
        """The traps set since `before` (a subshell's traps as it began) run as it ends."""
        self.traps = dict((s, t) for s, t in self.traps.items() if before.get(s) != t)
        if self.traps:
            self.run_traps(cwd, depth, True)
        return cwd

    def run_compound(self, node, cwd, depth, at):
        """if, while, until, case and { }: every path through it (Reader.ended)."""
        cwd = self.begin(at.chain, at.before, cwd)
        frame = Frame(node.kind, self.snapshot(cwd), at.before, at.chain)
        frame.apart = frame.apart and not self.runs_here(at.before, node.sep) or node.apart
        frame.head = node.index
        if node.kind in ('while', 'until'):
            frame.kept = self.kept()
        inner = Walk(at.cmds, at.inputs)
        for word, index, nodes in node.parts:
            if word == 'then':
                cwd = self.end(inner.chain, ';', cwd)
                frame.cond = self.snapshot(cwd)
            elif word in ('elif', 'else'):
                cwd = self.end(inner.chain, ';', cwd)
                if frame.cond is not None:
                    frame.outs.append(self.snapshot(cwd))
                    cwd = self.restore(frame.cond)
                    frame.cond = None if word == 'elif' else frame.cond
                    frame.default = word == 'else'
            elif word == 'do':
                cwd = self.end(inner.chain, ';', cwd)
                frame.cond = self.snapshot(cwd)
                frame.start = index
            elif word == 'pattern':
                if frame.start is not None:
                    frame.outs.append(self.snapshot(cwd))
                    # After ";&" the next arm runs on from the last; otherwise from the start.
                    states = [frame.entry, frame.outs[-1]] if inner.before == ';&' else [frame.entry]
                    cwd = self.restore(self.merge(states))
                frame.start = index
                if any(not w.quoted and w.value == '*' for w in at.cmds[index].words):
                    frame.default = True
                inner.chain = [None, None]
                inner.before = None
            cwd = self.run_list(nodes, cwd, depth, inner)
            if self.budget.exceeded:
                return cwd
            if self.stopped:
                return self.stop_at(node, frame, cwd, at)
        if node.closer is None:
            return cwd
        cwd = self.end(inner.chain, ';', cwd)
        cwd = self.ended(frame, at.cmds, node.end, cwd, depth, at.inputs)
        cwd = self.end(at.chain, node.sep, self.after(frame, cwd, node.sep))
        at.before = node.closer.sep
        return cwd

    def stop_at(self, node, frame, cwd, at):
        """A stop inside a compound command: one run in a process of its own (a pipeline's element, one
        in the background, a coprocess) ends there, and the list it stands in runs on after it."""
        sep = node.closer.sep if node.closer is not None else None
        if not (frame.apart or sep in ('|', '&')):
            return cwd
        self.stopped = False
        cwd = self.end(at.chain, sep, self.restore(frame.entry))
        at.before = sep
        return cwd

    def run_for(self, node, cwd, depth, at):
        """for and select: the body walked for each value (Resolver.loop)."""
        cmd = node.cmd
        words = cmd.words
        i, end = node.index, node.end
        cwd = self.begin(at.chain, at.before, cwd)
        frame = Frame('for', self.snapshot(cwd), at.before, at.chain)
        frame.apart = frame.apart and not self.runs_here(at.before, node.sep)
        saved = self.inherited
        self.inherited = at.inputs.get(i, saved)
        body = at.cmds[i + 1:end]
        closing = at.cmds[end - 1]
        if end > i + 1 and (closing.redirects or closing.heredocs):
            # The loop's redirections are made before its first value, and with none.
            cwd = self.forked(cwd, lambda c: self.step(closing, c, depth))
        if words[node.loop_at].value == 'select':
            # select reads each choice from its input, as typed, into REPLY.
            self.set_variable('REPLY', NOT_COMPUTED)
            self.changes += 1
        head = words[node.loop_at + 1] if node.loop_at + 1 < len(words) else None
        if head is not None and head.arith is not None:
            cwd = self.forked(cwd, lambda c: self.arithmetic_loop(head.arith, words, cmd, body, c, depth))
        else:
            cwd = self.forked(cwd, lambda c: self.loop(words[node.loop_at + 1:], body,
                                                       self.visit(words, cmd, c, depth), depth))
        self.inherited = saved
        before = node.sep
        if self.stopped and (frame.apart or before in ('|', '&')):
            self.stopped = False  # the loop ran in a process of its own
        cwd = self.end(at.chain, before, self.after(frame, cwd, before))
        at.before = before
        return cwd

    def arithmetic_loop(self, text, words, cmd, body, cwd, depth):
        """for ((INIT; TEST; STEP)): INIT once, then the body while TEST holds, STEP after each pass; followed
        pass by pass as a while loop is (a counter to its end; past 64 passes of another, what the passes
        still change holds the kind of its values, walked once more)."""
        entry = self.snapshot(cwd)
        self.visit(words, cmd, cwd, depth)  # the header as a command: what it may refuse
        cwd = self.restore(entry)
        parts = (arithmetic_parts(text) + ['', ''])[:3]
        init, test, step = parts
        if init.strip():
            Expander(self, cwd).arith(init)
        condition = Word('((\u2026))', '((\u2026))', False, False, False, '', arith=test) if test.strip() else None
        pending = [self.snapshot(cwd)]
        seen = []
        exits = []
        passes = 0
        counted = True
        leave = self.leave_test(body, 0, len(body))
        while pending and (passes < MAX_PASSES or counted and passes < MAX_COUNTED) and not self.budget.exceeded:
            state = pending.pop(0)
            if any(state == known for known in seen[-MAX_PASSES:]):
                continue
            seen.append(state)
            passes += 1
            holds = True if condition is None else self.compares([condition], state)
            if holds is not True:
                exits.append(state)
            if holds is False:
                continue
            after, left = self.arithmetic_pass(body, leave, step, self.restore(state), depth)
            (pending if left is None else exits).append(after)
            counted = counted and (condition is not None and holds is not None or leave is not None and self.decided)
        if any(not any(state == known for known in seen) for state in pending) and not self.budget.exceeded:
            state = self.merge(seen + pending, 1)
            exits.extend([state, self.arithmetic_pass(body, leave, step, self.restore(state), depth)[0]])
        if not exits:
            return self.restore(entry)  # a loop that never ends: nothing after it runs here
        return self.restore(self.merge(exits))

    def arithmetic_pass(self, body, leave, step, cwd, depth):
        """One pass of an arithmetic for loop's body, and its step after it: (the state it leaves, None),
        or (the state where it left the loop, True) (Reader.loop_pass)."""
        cwd, left = self.loop_pass(body, 0, len(body), leave, cwd, depth)
        if left is not None:
            return left, True
        if step.strip():
            Expander(self, cwd if type(cwd) is str else None).arith(step)
        return self.snapshot(cwd), None

    def begin(self, chain, before, cwd):
        """A command after && or || runs from the state the one before left, or from a state that
        skipped on to it (a failure skips to the next ||, a success to the next &&); the state before
        it also skips on past it. chain holds the skipping states, merged: [after success, after
        failure]."""
        if before not in ('&&', '||'):
            return cwd
        state = self.snapshot(cwd)
        resumes, skips = (0, 1) if before == '&&' else (1, 0)
        resumed = chain[resumes]
        chain[resumes] = None
        chain[skips] = state if chain[skips] is None else self.merge([chain[skips], state])
        if resumed is not None:
            cwd = self.restore(self.merge([state, resumed]))
        return cwd

    def end(self, chain, sep, cwd):
        """At the end of an and-or list, every state that skipped to its end is one it may leave."""
        if sep in ('&&', '||', '|') or (chain[0] is None and chain[1] is None):
            return cwd
        states = [self.snapshot(cwd)] + [state for state in chain if state is not None]
        chain[0] = chain[1] = None
        return self.restore(self.merge(states))

    def ended(self, frame, cmds, i, cwd, depth, inputs):
        """The state after a compound command: every path through it."""
        if frame.kind == 'if':
            frame.outs.append(self.snapshot(cwd))
            if not frame.default and frame.cond is not None:
                frame.outs.append(frame.cond)  # no branch taken
            return self.restore(self.merge(frame.outs))
        if frame.kind in ('while', 'until') and frame.cond is not None:
            # The body runs any number of times, and the condition again after each pass: both from every
            # state a pass of the body may leave, one state at a time, until no pass leaves a new one.
            starts = [frame.cond]  # after the condition: where the body starts
            # Where the first pass left the loop, taken before a comparison is judged in another state.
            pending = [self.snapshot(cwd)]
            # Where the loop may end: after a condition that a comparison does not show to go on.
            exits = [frame.cond] if self.loop_ends(cmds[frame.head], frame.kind, frame.entry) is not False else []
            ends = []
            leaves = []  # where a pass left the loop (break, exit, return after a comparison that held)
            saved = self.inherited
            self.inherited = inputs.get(i, saved)
            leave = self.leave_test(cmds, frame.start, i)
            passes = 0
            counted = True  # every pass so far ended or went on by a comparison of numbers
            while pending and (passes < MAX_PASSES or counted and passes < MAX_COUNTED) and \
                    not self.budget.exceeded:
                state = pending.pop(0)
                if any(state == known for known in ends[-MAX_PASSES:]):
                    continue
                ends.append(state)
                if len(ends) == 1 and state == frame.entry and frame.kept == self.kept():
                    # The first pass left the state the loop began in, and kept nothing new beside it: its
                    # condition and body were just walked from there, so a second pass would walk the same
                    # commands in the same states (a loop nested in it included, and so at every depth:
                    # twice per level).
                    continue
                passes += 1
                condition = self.walk(cmds[frame.head:frame.start], self.restore(state), depth)
                starts.append(self.snapshot(condition))
                done = self.loop_ends(cmds[frame.head], frame.kind, state)
                if done is not False:
                    exits.append(starts[-1])
                if done:
                    continue
                cwd, left = self.loop_pass(cmds, frame.start, i, leave, self.restore(starts[-1]), depth)
                if left is not None:
                    leaves.append(left)
                else:
                    pending.append(self.snapshot(cwd))
                counted = counted and (done is not None or left is not None or leave is not None and
                                       self.decided)
            if any(not any(state == known for known in ends) for state in pending) and not self.budget.exceeded:
                # Passes still leave something new: what they change is not known past here (a name holds
                # the kind of its values), and the loop is walked once more from there.
                state = self.merge(ends + pending, 1)
                condition = self.walk(cmds[frame.head:frame.start], self.restore(state), depth)
                exits.append(self.snapshot(condition))
                cwd, left = self.loop_pass(cmds, frame.start, i, leave, self.restore(exits[-1]), depth)
                exits.append(self.snapshot(cwd) if left is None else left)
            self.inherited = saved
            return self.restore(self.merge(exits + leaves))
        if frame.kind == 'case':
            if frame.start is not None:
                frame.outs.append(self.snapshot(cwd))
            if not frame.default:
                frame.outs.append(frame.entry)  # no pattern matched
            return self.restore(self.merge(frame.outs))
        return cwd

    def kept(self):
        """What the walk keeps beside the shell's state, over every path (so a state does not hold it), as
        far as it bears on how later commands are walked: a copy, to tell whether a walk changed it."""
        return (dict(self.placed), len(VIRTUAL_LINKS), len(self.loop_arithmetic), len(self.scopes), self.trap_due)

    def loop_pass(self, cmds, start, end, leave, cwd, depth):
        """One pass of a loop's body, cmds[start:end], from cwd: (the directory after it, None), or
        (None, the state where it left the loop) when the comparison before a break, exit or return at
        its top level holds there. self.decided says whether that comparison was decided."""
        self.decided = False
        if leave is None:
            return self.walk(cmds[start:end], cwd, depth), None
        test, after, holds_when = leave
        cwd = self.walk(cmds[start:test], cwd, depth)
        holds = self.compares(cmds[test].words, self.snapshot(cwd))
        if holds is None or self.budget.exceeded:
            return self.walk(cmds[test:end], cwd, depth), None
        self.decided = True
        if holds == holds_when:
            return None, self.snapshot(cwd)
        return self.walk(cmds[after:end], cwd, depth), None

    def leave_test(self, cmds, start, end):
        """The first command at the top level of a loop's body, cmds[start:end], that leaves the loop
        after a comparison: `TEST && break` (or exit, return), `TEST || break`, `if TEST; then break; fi`.
        (index of the test, index after the leaving command, whether it leaves when the test holds);
        None when there is none."""
        level = 0
        for j in range(start, end):
            cmd = cmds[j]
            top = level == 0 and cmd.mark is None and (j == start or cmds[j - 1].sep not in ('&&', '||', '|', '&'))
            for word in leading_keywords(cmd.words):
                level += -1 if word in CLOSERS else 1
            level += 1 if cmd.mark in ('(', '$(') else -1 if cmd.mark in (')', ')$') else 0
            if not top or j + 1 >= end or cmd.redirects or cmd.heredocs:
                continue
            words = [w.value if not w.quoted else None for w in cmd.words]
            stop = cmds[j + 1]
            if words[:1] == ['if'] and cmd.sep == ';' and j + 2 < end:
                closing = cmds[j + 2]
                if stop.words and not stop.words[0].quoted and stop.words[0].value == 'then' and \
                        leaves_loop(stop.words[1:]) and stop.sep == ';' and stop.mark is None and \
                        not stop.redirects and [w.value for w in closing.words] == ['fi'] and \
                        closing.sep not in ('&&', '||', '|', '&') and not closing.redirects:
                    return j, j + 3, True
            elif cmd.sep in ('&&', '||') and leaves_loop(stop.words) and not stop.redirects and \
                    stop.sep not in ('&&', '||', '|', '&') and stop.mark is None:
                return j, j + 2, cmd.sep == '&&'
        return None

    def loop_ends(self, head, kind, state):
        """Whether a loop's condition ends it in this state: the condition is one command that changes
        nothing, an arithmetic one or a comparison of two numbers with [ ], [[ ]] or test, and every
        name it reads holds one number there. None when it cannot tell."""
        if head.redirects or head.heredocs or head.sep not in (';', None):
            return None
        holds = self.compares(head.words, state)
        if holds is None:
            return None
        return not holds if kind == 'while' else holds

    def compares(self, words, state):
        """Whether a command that changes nothing holds in a state: an arithmetic command, or a
        comparison of two numbers with [ ], [[ ]] or test (the shell's own), where every name it reads
        holds one number. None when the guard cannot tell."""
        words = [w for w in words if not (not w.quoted and w.value in KEYWORDS)]
        if not words:
            return None
        env = state[1]

        def number(value):
            named = re.fullmatch(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?", value)
            if named:
                value = dict.get(env, named.group(1))
            return int(value) if isinstance(value, str) and re.fullmatch(r"-?[0-9]{1,18}", value) else None

        text = words[0].arith if len(words) == 1 else None
        if text is not None:
            if '$' in text or '`' in text or '[' in text or '++' in text or '--' in text or \
                    re.search(r"(?<![=!<>])=(?!=)", text):
                return None
            if any(number('$' + name) is None for name, _ in arithmetic_names(text)):
                return None
            self.restore(state)
            result = Expander(self, None).arith(text)
            if result is None:
                return None
            return result != 0
        values = [w.value for w in words]
        if values[0] in self.functions or values[0] in self.aliases:
            return None
        if values[0] == 'test':
            values = values[1:]
        elif (values[0], values[-1]) in (('[', ']'), ('[[', ']]')):
            values = values[1:-1]
        else:
            return None
        compare = {'-lt': int.__lt__, '-le': int.__le__, '-gt': int.__gt__, '-ge': int.__ge__,
                   '-eq': int.__eq__, '-ne': int.__ne__}
        if len(values) != 3 or values[1] not in compare:
            return None
        left, right = number(values[0]), number(values[2])
        if left is None or right is None:
            return None
        return compare[values[1]](left, right)

    def runs_here(self, before, sep):
        """Whether a pipeline's last element runs in this shell: with lastpipe, and no job control."""
        return before == '|' and sep not in ('|', '&') and 'lastpipe' in self.shell_options and \
            'monitor' not in self.shell_options

    def after(self, frame, cwd, sep):
        """What a subshell of its own changes (a pipeline's element, a command in the background) stays
        there."""
        if frame.entry is not None and (frame.apart or sep in ('|', '&')):
            if frame.kind:
                self.stopped = False  # a stop there ends only its own process
            return self.restore(frame.entry)
        return cwd

    def step(self, cmd, cwd, depth):
        if cmd.redirects or cmd.heredocs or len(cmd.words) > 64:
            return self.visit(cmd.words, cmd, cwd, depth)
        # A command seen before in the same state, reading from the same command, adds nothing new.
        source = None if cmd.source is None else tuple(w.value for w in cmd.source.words)
        params = self.params
        key = (cwd, depth, source, self.changes, self.head, self.oldpwd, len(self.dirstack), self.shell_options,
               None if params is None else tuple(params) if len(params) < 64 else (len(params), params[0]),
               len(self.fds), len(self.functions), len(self.refs), id(self.inherited),
               tuple((w.value, w.pat, w.glob, w.quoted, w.expanded, w.lead) for w in cmd.words))
        known = self.seen.get(key)
        if known is None:
            known = self.seen[key] = self.visit(cmd.words, cmd, cwd, depth)
        return known

    def compound_inputs(self, cmds):
        """For the commands inside a compound command ({ }, ( ), if, for, while...) whose end carries
        input (a here-string, a here-document, a file), the text they read from it."""
        inputs = {}
        stack = []
        for idx, cmd in enumerate(cmds):
            words = cmd.words
            start = None
            if cmd.closes is not None and cmd.closes >= 0:
                start = cmd.closes
            elif words and not words[0].quoted and words[0].value in ('}', 'fi', 'done', 'esac') and stack:
                start = stack.pop()
            if start is not None and (cmd.heredocs or any(op in ('<<<', '<', '<&') for op, _ in cmd.redirects)):
                self.budget.spend(idx - start)
                if self.budget.exceeded:
                    return inputs
                texts = self.input_texts(cmd)
                for j in range(start, idx):
                    inputs.setdefault(j, texts)
            for w in words:
                if w.quoted:
                    break
                if w.value in ('{', 'if', 'for', 'while', 'until', 'select', 'case'):
                    stack.append(idx)
                elif w.value not in ('!', 'then', 'do', 'else', 'elif'):
                    break
        return inputs


def leaves_loop(words):
    """Whether a command is break, exit or return, with a number or none."""
    return 1 <= len(words) <= 2 and not words[0].quoted and words[0].value in LEAVERS and \
        all(re.fullmatch(r"[0-9]+", w.value) for w in words[1:])


# The handler of each kind of node (syntax.py): a node of a kind with none is refused, naming it.
NODE_HANDLERS = {'simple': Reader.run_simple, 'function': Reader.run_function, 'keyword': Reader.run_keyword,
                 '(': Reader.run_subshell, '$(': Reader.run_subshell, 'if': Reader.run_compound,
                 'while': Reader.run_compound, 'until': Reader.run_compound, 'case': Reader.run_compound,
                 '{': Reader.run_compound, 'for': Reader.run_for}
