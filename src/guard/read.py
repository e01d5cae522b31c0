# ---- Reading shell commands ------------------------------------------------------------------------

def fold(text):
    """A name as the file system compares it: without letter case, in one Unicode normal form."""
    if text.isascii():
        return text.lower()
    import unicodedata
    return unicodedata.normalize('NFC', text).lower()


# What the walk does not model, refused rather than skipped.
UNFOLLOWED_BODY = "a function body, handler or callback the guard cannot follow (run the commands themselves)"
UNKNOWN_TRAP = "a trap whose commands or values when it runs the guard cannot know (run the commands themselves)"
TOO_MANY_VALUES = "a loop over more values than the guard judges (loop over fewer, or name them plainly)"


def unhandled(kind):
    """What the walk has no handler for, named."""
    return "a shell construct the guard has no handler for (%s)" % kind


class Unread(str):
    """The text of a command substitution whose output the reader does not know, as written: the walk
    computes it where it can (Resolver.substitution_output)."""
    __slots__ = ()


class Word(object):
    """One shell word: `value` with quotes and backslashes removed (expansions kept as written),
    `pat` the same as a glob pattern (quoted special characters escaped with a backslash), and what
    the word held: unquoted glob or brace characters, quoting, expansions. A process substitution
    keeps the commands it runs in `inner`. A word with expansions keeps its pieces in `parts`, in
    order: ('', text, pattern) for what it spells, and (kind, source, quoted) for each expansion, kind
    '$' for a parameter and '(' for a command's output (the output the guard knows, or its source as
    written, an Unread). After the Reader fills a word in, `unknown` says how much of its value the guard
    could not know (KNOWN, ENVIRONMENT, OUTPUT or UNCOMPUTED). An assignment of a list, NAME=(...),
    keeps the list's words in `array`; an element of it written [KEY]=VALUE keeps its key as written
    in `key`. An arithmetic command, ((...)), is one word whose expression, as written, is `arith`; an
    arithmetic expansion, $((...)) or $[...], is a piece of kind '((' holding its expression."""
    __slots__ = ('value', 'pat', 'glob', 'quoted', 'expanded', 'lead', 'inner', 'parts', 'unknown', 'array',
                 'key', 'arith')

    def __init__(self, value, pat, glob, quoted, expanded, lead, inner=None, parts=None, unknown=0, array=None,
                 key=None, arith=None):
        self.value = value
        self.pat = pat
        self.glob = glob
        self.quoted = quoted
        self.expanded = expanded
        self.lead = lead
        self.inner = inner
        self.parts = parts
        self.unknown = unknown
        self.array = array  # NAME=(...): the words of the list
        self.key = key
        self.arith = arith


GLOB_CHARS = lazy_regex(r"[*?\[\]{},\\\x00]")
GLOB_ESCAPES = str.maketrans(dict((c, '\\' + c) for c in '*?[]{},\\\x00'))


def escape_glob(text):
    return text.translate(GLOB_ESCAPES) if GLOB_CHARS.search(text) else text


def unescape(text):
    return UNESCAPE.sub(lambda m: m.group(1), text) if '\\' in text else text


def plain_word(value):
    return Word(value, escape_glob(value), False, True, False, '')


# Where a command after ")" follows "()" with nothing inside: a function's name stands before it.
EMPTY_PARENS = -1


class Cmd(object):
    """One simple command: its words, its redirections (operator, target word) and here-documents, and
    the operator after it (`sep`: ';', '&&', '||', '&', '|', ';;', ';&' or None at the end). The lexer
    also lists marks that hold no command (`mark`): '(' and ')' around a subshell, '$(' and ')$' around
    a command or process substitution, and 'pattern' for the patterns of a case arm (in `words`). The
    '$(' of an output process substitution, >(...), is `fed`: what the command around it writes is its
    commands' input."""
    __slots__ = ('words', 'redirects', 'heredocs', 'source', 'fds', 'heredoc_fds', 'closes', 'sep', 'mark', 'fed')

    def __init__(self, source=None, mark=None):
        self.words = []
        self.redirects = []
        self.heredocs = []
        self.source = source  # the command whose output this one reads through a pipe
        self.fds = []  # the descriptor each redirection names ('' for the operator's own)
        self.heredoc_fds = []
        self.closes = None  # after ")": where the subshell's first command stands (its redirections apply)
        self.sep = None
        self.mark = mark
        self.fed = False


class Budget(object):
    """How much text the reader may still go through (bodies of sh -c and eval are read again), and
    whether a command was too deep or too long to read whole."""

    def __init__(self, limit):
        self.left = limit
        self.exceeded = False
        self.deadline = Deadline(TIME_LIMIT)

    def spend(self, amount):
        self.left -= amount
        if self.left < 0:
            self.exceeded = True


def extglob_end(s, i):
    """The end of the extglob group whose "(" is at s[i] (after its closing parenthesis), or 0."""
    depth = 0
    for j in range(i, min(len(s), i + MAX_PATH)):
        c = s[j]
        if c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
            if depth == 0:
                return j + 1
        elif c in ' \t\r\n;&<>\'"\\$`':
            return 0
    return 0


class Lexer(object):
    def __init__(self, text, depth, budget, out):
        self.s = text
        self.n = len(text)
        self.i = 0
        self.depth = depth
        self.budget = budget
        self.out = out
        self.pending = []
        self.quoted = False
        self.expanded = False
        self.spans = None
        self.cases = []  # for each case command open here: whether its next arm's patterns come next
        budget.spend(len(text))
        if depth > MAX_DEPTH or budget.exceeded:
            budget.exceeded = True
            self.i = self.n

    def finish(self, cmd, sep=None):
        if cmd.words or cmd.redirects:
            cmd.sep = sep
            self.out.append(cmd)
        elif sep is not None and self.out and self.out[-1].sep is None and self.out[-1].mark in (None, ')'):
            self.out[-1].sep = sep  # "(...) && b", "done | b": the operator after a compound command

    def mark(self, kind):
        self.out.append(Cmd(None, kind))

    def parse(self, closer=False):
        s = self.s
        n = self.n
        cmd = Cmd()
        parens = []
        cases = self.cases
        deadline = self.budget.deadline
        while self.i < n and not self.budget.exceeded:
            if deadline.passed():
                self.budget.exceeded = True
                break
            if cases and cases[-1] and not cmd.words and not cmd.redirects:
                # Where a case arm's patterns stand: they are words to match, not a command.
                self.patterns(cases)
                if self.i >= n:
                    break
            c = s[self.i]
            if c == '|' and not s.startswith('||', self.i):
                self.i += 2 if s.startswith('|&', self.i) else 1
                self.finish(cmd, '|')
                cmd = Cmd(cmd if cmd.words else None)
                continue
            if c == ';' and cases and (s.startswith(';;', self.i) or s.startswith(';&', self.i)):
                # The end of a case arm: ";;", ";&" or ";;&"; the next arm's patterns follow.
                sep = ';&' if s.startswith(';&', self.i) or s.startswith(';;&', self.i) else ';;'
                self.i += 3 if s.startswith(';;&', self.i) else 2
                self.finish(cmd, sep)
                cmd = Cmd()
                if cases:
                    cases[-1] = True
                continue
            if c == ';' or c == '|' or (c == '&' and not s.startswith('&>', self.i)):
                sep = '||' if s.startswith('||', self.i) else '&&' if s.startswith('&&', self.i) else c
                self.i += 2 if len(sep) == 2 else 1
                self.finish(cmd, sep)
                cmd = Cmd()
                continue
            if cmd.words and cmd.words[-1].value == '=~' and not cmd.words[-1].quoted and self.regex_operand(cmd):
                continue
            m = PLAIN_WORD.match(s, self.i)
            if m:
                # The common word, after its blanks: nothing quoted, expanded or globbed.
                t = m.group(1)
                if t[-1] == '=' and s.startswith('(', m.end()):
                    self.i = m.start(1)
                    cmd.words.append(self.word())  # NAME=(...)
                    continue
                self.i = m.end()
                if t in CASE_WORDS and self.case_word(cmd, t):
                    cmd = Cmd()
                    continue
                cmd.words.append(Word(t, t, False, False, False, t))
                continue
            c = s[self.i]
            if c in ' \t\r':
                self.i += 1
            elif c == '\n':
                self.i += 1
                if cmd.closes == EMPTY_PARENS and not cmd.words and not cmd.redirects:
                    continue  # "name()" and its body on the lines after it
                self.finish(cmd, ';')
                cmd = Cmd()
                self.read_heredocs()
            elif c == '#':
                j = s.find('\n', self.i)
                self.i = n if j < 0 else j
            elif c == ')':
                self.i += 1
                self.finish(cmd)
                cmd = Cmd()
                if parens:
                    start = parens.pop()
                    if start is None:
                        cmd.closes = EMPTY_PARENS
                    else:
                        self.mark(')')
                        cmd.closes = start
                elif closer:
                    return
            elif c == '(' and s.startswith('((', self.i) and all(
                    not w.quoted and (w.value in OPENERS or w.value == 'for') for w in cmd.words) and \
                    arithmetic_end(s, self.i + 2, ')') > 0:
                # ((EXPRESSION)), alone or as the head of for ((...)): one word, its expression kept.
                end = arithmetic_end(s, self.i + 2, ')')
                text = self.arithmetic_text(self.i + 2, end - 2)
                cmd.words.append(Word('((\u2026))', '((\u2026))', False, False, False, '', arith=text))
                self.i = end
            elif c == '(':
                self.i += 1
                if cmd.closes == EMPTY_PARENS and not cmd.words and not cmd.redirects:
                    self.out.append(cmd)  # "name() ( ... )": the function's body is a subshell
                self.finish(cmd)
                cmd = Cmd()
                j = self.i
                while j < n and s[j] in ' \t':
                    j += 1
                if j < n and s[j] == ')':
                    parens.append(None)  # "name()": a function's name stands before it
                else:
                    self.mark('(')
                    parens.append(len(self.out))
            elif c == '&' and s.startswith('&>', self.i):
                m = AMP_REDIRECT.match(s, self.i)
                self.redirect(cmd, m.end(), m.group())
            elif c in ';&|':
                self.i += 1
                self.finish(cmd, c)
                cmd = Cmd()
            elif c == '{' and FD_VARIABLE.match(s, self.i):
                # {name}>file: bash opens a descriptor of its own choosing and keeps its number in name.
                m = FD_VARIABLE.match(s, self.i)
                self.redirect(cmd, m.end(), m.group(2), m.group(1))
            elif c in '<>' or c.isdigit():
                m = REDIRECT.match(s, self.i)
                if m:
                    self.redirect(cmd, m.end(), m.group(2), m.group(1))
                else:
                    cmd.words.append(self.word())
            else:
                w = self.word()
                if not w.quoted and w.value in CASE_WORDS and self.case_word(cmd, w.value):
                    cmd = Cmd()
                    continue
                cmd.words.append(w)
        self.finish(cmd)

    def regex_operand(self, cmd):
        """The pattern after =~ in [[ ]]: bash reads its parentheses and bars as part of the word (a
        group, an alternative), blanks inside parentheses too. Taken as one word where it holds no quote,
        expansion or command (else read as any word is); True when it was."""
        opened = [k for k, w in enumerate(cmd.words) if not w.quoted and w.value in ('[[', ']]')]
        if not opened or cmd.words[opened[-1]].value != '[[':
            return False
        s = self.s
        j = self.i
        while j < self.n and s[j] in ' \t':
            j += 1
        start = j
        depth = 0
        while j < self.n and (depth or s[j] not in ' \t\r\n;&<>'):
            c = s[j]
            if c in '\'"`' or c == '$' and j + 1 < self.n and s[j + 1] not in ' \t)|':
                return False
            if c == '\\':
                j += 1
            elif c == '(':
                depth += 1
            elif c == ')':
                if not depth:
                    break
                depth -= 1
            elif c == '\n':
                return False
            j += 1
        text = s[start:j]
        if not text or depth or '((' in text:
            return False
        value = re.sub(r"\\(.)", r"\1", text)
        cmd.words.append(Word(value, escape_glob(value), False, True, False, ''))
        self.i = j
        return True

    def case_word(self, cmd, t):
        """Notes where a case command's arms begin and end: after "case WORD in" come the patterns of
        its first arm, and "esac" ends it. True when the word ended the command it stands in."""
        words = cmd.words
        if t == 'in' and len(words) >= 2 and words[-2].value == 'case' and not words[-2].quoted and all(
                not w.quoted and w.value in OPENERS for w in words[:-2]):
            words.append(plain_word('in'))
            self.finish(cmd, ';')
            self.cases.append(True)
            return True
        if t == 'esac' and self.cases and all(not w.quoted and w.value in OPENERS for w in words):
            self.cases.pop()
        return False

    def patterns(self, cases):
        """Reads one case arm's patterns, "(a|b*)" or "a|b*)", into a 'pattern' mark; "esac" instead
        ends the case command."""
        s = self.s
        n = self.n
        while self.i < n:
            c = s[self.i]
            if c in ' \t\r\n;':
                self.i += 1
            elif c == '#':
                j = s.find('\n', self.i)
                self.i = n if j < 0 else j
            else:
                break
        m = PLAIN_WORD.match(s, self.i)
        if m and m.group(1) == 'esac' or self.i >= n:
            cases[-1] = False
            return
        if s[self.i] == '(':
            self.i += 1
        mark = Cmd(None, 'pattern')
        while self.i < n and not self.budget.exceeded:
            c = s[self.i]
            if c in ' \t\r\n|':
                self.i += 1
            elif c == ')':
                self.i += 1
                break
            else:
                start = self.i
                mark.words.append(self.word())
                if self.i == start:
                    self.i += 1
        self.out.append(mark)
        cases[-1] = False

    def nested(self, fed=False):
        """Reads a command substitution up to its closing parenthesis (fed: an output process
        substitution, whose commands read what the command around it writes)."""
        if self.depth + 1 > MAX_DEPTH:
            self.budget.exceeded = True
            self.i = self.n
            return
        quoted, expanded, spans, cases = self.quoted, self.expanded, self.spans, self.cases
        self.depth += 1
        self.cases = []
        self.mark('$(')
        self.out[-1].fed = fed
        self.parse(closer=True)
        self.mark(')$')
        self.depth -= 1
        self.quoted, self.expanded, self.spans, self.cases = quoted, expanded, spans, cases

    def redirect(self, cmd, end, op, fd=''):
        s = self.s
        self.i = end
        if op in ('<(', '>('):
            start = len(self.out)
            self.nested(op == '>(')
            cmd.words.append(Word('<(\u2026)', '<(\u2026)', False, False, True, '', commands(self.out[start:])))
            return
        while self.i < self.n and s[self.i] in ' \t':
            self.i += 1
        if s.startswith('<(', self.i) or s.startswith('>(', self.i):
            # A process substitution as the target: the commands whose output (or input) it is.
            start = len(self.out)
            fed = s.startswith('>(', self.i)
            self.i += 2
            self.nested(fed)
            target = Word('<(\u2026)', '<(\u2026)', False, False, True, '', commands(self.out[start:]))
        elif self.i >= self.n or s[self.i] in '\r\n;&|()<>':
            return
        else:
            target = self.word()
        if op in ('<<', '<<-'):
            self.pending.append((target, op == '<<-', cmd, fd))
        else:
            cmd.redirects.append((op, target))
            cmd.fds.append(fd)

    def read_heredocs(self):
        pending, self.pending = self.pending, []
        s = self.s
        for target, strip_tabs, cmd, fd in pending:
            lines = []
            while self.i < self.n:
                j = s.find('\n', self.i)
                end = self.n if j < 0 else j
                line = s[self.i:end]
                self.i = end + 1 if j >= 0 else self.n
                if (line.lstrip('\t') if strip_tabs else line) == target.value:
                    break
                lines.append(line)
            body = '\n'.join(lines)
            cmd.heredocs.append((body, target.quoted))
            cmd.heredoc_fds.append(fd)
            if not target.quoted:
                # An unquoted delimiter lets the body's $(...) and backquotes run.
                sub = Lexer(body, self.depth + 1, self.budget, self.out)
                if sub.i < sub.n:
                    sub.double_quoted([], [], HEREDOC_RUN, None)

    def word(self):
        s = self.s
        n = self.n
        i = self.i
        val = []
        pat = []
        lead = []
        lead_open = True
        glob = False
        self.quoted = False
        self.expanded = False
        self.spans = spans = []
        while i < n:
            c = s[i]
            if c == '(' and pat and pat[-1][-1:] in ('?', '*', '+', '@', '!'):
                # An extglob group, ?(...) *(...) +(...) @(...) !(...), is part of the word.
                j = extglob_end(s, i)
                if j > 0:
                    val.append(s[i:j])
                    pat.append(s[i:j])
                    glob = True
                    lead_open = False
                    i = j
                    continue
            if c == '(' and lead_open and val and val[-1].endswith('=') and ASSIGNMENT.fullmatch(''.join(val)):
                # NAME=(...) or NAME+=(...): a list of words, one value each.
                return self.array_words(''.join(val), i + 1)
            if c == '[' and lead_open and val and NAME.fullmatch(''.join(val)):
                # NAME[SUBSCRIPT]=...: an element of an array assigned, not a pattern.
                j = s.find(']', i)
                if j > 0 and (s.startswith('=', j + 1) or s.startswith('+=', j + 1)) and not any(
                        ch in s[i:j] for ch in ' \t\r\n;&|()<>\'"`'):
                    t = s[i:j + 1]
                    val.append(t)
                    pat.append(escape_glob(t))
                    lead.append(t)
                    i = j + 1
                    continue
            if c in ' \t\r\n;&|()<>':
                break
            m = WORD_RUN.match(s, i)
            if m:
                t = m.group()
                val.append(t)
                pat.append(t)
                if lead_open:
                    lead.append(t)
                i = m.end()
                continue
            lead_open = False
            if c == '\\':
                if i + 1 < n and s[i + 1] == '\n':
                    i += 2
                    continue
                t = s[i + 1] if i + 1 < n else '\\'
                i += 2
                self.quoted = True
                val.append(t)
                pat.append(escape_glob(t))
            elif c == "'":
                j = s.find("'", i + 1)
                j = n if j < 0 else j
                t = s[i + 1:j]
                i = j + 1
                self.quoted = True
                val.append(t)
                pat.append(escape_glob(t))
            elif c == '"':
                self.i = i + 1
                self.double_quoted(val, pat, DQ_RUN, '"')
                i = self.i
                self.quoted = True
            elif c == '$':
                i = self.dollar(i, val, pat, False)
            elif c == '`':
                i = self.backquote(i, val, pat)
            else:
                m = GLOB_RUN.match(s, i)
                t = m.group() if m else c
                val.append(t)
                pat.append(t)
                glob = True
                i += len(t)
        self.i = min(i, n)
        self.spans = None
        parts = None
        if spans:
            parts = []
            at = 0
            for index, kind, source, in_quotes in spans:
                if index > at:
                    parts.append(('', ''.join(val[at:index]), ''.join(pat[at:index])))
                parts.append((kind, source, in_quotes))
                at = index + 1
            if at < len(val):
                parts.append(('', ''.join(val[at:]), ''.join(pat[at:])))
        return Word(''.join(val), ''.join(pat), glob, self.quoted, self.expanded, ''.join(lead), None, parts)

    def array_words(self, head, i):
        """The words of a list assigned by NAME=(...), from s[i] to its closing parenthesis."""
        s = self.s
        n = self.n
        elements = []
        self.i = i
        while self.i < n and not self.budget.exceeded:
            c = s[self.i]
            if c in ' \t\r\n':
                self.i += 1
            elif c == '#':
                j = s.find('\n', self.i)
                self.i = n if j < 0 else j
            elif c == ')':
                self.i += 1
                break
            else:
                start = self.i
                key = element_key(s, self.i) if c == '[' else None
                if key is not None:
                    # [KEY]=VALUE: the element KEY names (an index, or an associative array's key).
                    self.i = key[1]
                    element = self.word()
                    element.key = key[0]
                    elements.append(element)
                    continue
                elements.append(self.word())
                if self.i == start:
                    self.i += 1
        self.spans = None
        self.quoted = self.expanded = False
        text = head + '(\u2026)'
        return Word(text, escape_glob(text), False, False, False, head, None, None, 0, elements)

    def span(self, val, kind, source, in_quotes):
        """Notes that the next piece of the word being read is an expansion."""
        if self.spans is not None:
            self.spans.append((len(val), kind, source, in_quotes))

    def double_quoted(self, val, pat, run, closer):
        """Reads the inside of double quotes (or a here-document body, with no closer) from self.i."""
        s = self.s
        n = self.n
        i = self.i
        while i < n:
            c = s[i]
            if c == closer:
                i += 1
                break
            m = run.match(s, i)
            if m:
                t = m.group()
                val.append(t)
                pat.append(escape_glob(t))
                i = m.end()
            elif c == '\\':
                if i + 1 < n and s[i + 1] in '$`"\\\n':
                    if s[i + 1] != '\n':
                        val.append(s[i + 1])
                        pat.append(escape_glob(s[i + 1]))
                    i += 2
                else:
                    val.append('\\')
                    pat.append('\\\\')
                    i += 1
            elif c == '$':
                i = self.dollar(i, val, pat, True)
            elif c == '`':
                i = self.backquote(i, val, pat, True)
            else:
                val.append(c)
                pat.append(escape_glob(c))
                i += 1
        self.i = min(i, n)

    def dollar(self, i, val, pat, in_quotes):
        s = self.s
        n = self.n
        nxt = s[i + 1] if i + 1 < n else ''
        if s.startswith('((', i + 1) or nxt == '[':
            # $((EXPRESSION)) and $[EXPRESSION]: the expression is kept for the arithmetic it holds.
            start = i + (3 if nxt == '(' else 2)
            end = arithmetic_end(s, start, ')' if nxt == '(' else ']')
            if end > 0:
                text = self.arithmetic_text(start, end - (2 if nxt == '(' else 1))
                self.expanded = True
                self.span(val, '((', text, in_quotes)
                val.append('$((\u2026))')
                pat.append('$((\u2026))')
                return end
        if nxt == '(':
            self.i = i + 2
            self.nested()
            self.expanded = True
            # Substitutions whose output the guard knows: the directory, the top of the checkout, the
            # branch, mktemp's new name, and the numbers seq prints.
            spelled = ' '.join(s[i + 2:self.i - 1].split())
            known = place_substitution(spelled) or sequence_output(spelled)
            closed = s[self.i - 1:self.i] == ')'
            self.span(val, '(', known or (Unread(s[i + 2:self.i - 1]) if closed else None), in_quotes)
            val.append(known or '$(\u2026)')
            pat.append(known or '$(\u2026)')
            return self.i
        if nxt == '{':
            j = self.parameter_end(i + 2)
            t = s[i:j]
            self.expanded = True
            self.span(val, '$', t, in_quotes)
            val.append(t)
            pat.append(escape_glob(t))
            return j
        if nxt == "'" and not in_quotes:
            j, t = ansi_c_string(s, i + 2)
            self.quoted = True
            val.append(t)
            pat.append(escape_glob(t))
            return j
        if nxt == '"' and not in_quotes:
            self.i = i + 2
            self.double_quoted(val, pat, DQ_RUN, '"')
            self.quoted = True
            return self.i
        m = NAME.match(s, i + 1)
        if m:
            end = m.end()
        elif nxt and nxt in '0123456789@*#?$!-':
            end = i + 2
        else:
            val.append('$')
            pat.append('$')
            return i + 1
        self.expanded = True
        self.span(val, '$', s[i:end], in_quotes)
        val.append(s[i:end])
        pat.append(escape_glob(s[i:end]))
        return end

    def arithmetic_text(self, start, end):
        """The expression from s[start] to s[end]; the command substitutions in it are read as commands
        of their own."""
        text = self.s[start:end]
        if '$' in text or '`' in text:
            sub = Lexer(text, self.depth + 1, self.budget, self.out)
            if sub.i < sub.n:
                sub.double_quoted([], [], HEREDOC_RUN, None)
        return text

    def parameter_end(self, j):
        """The index after the brace that closes ${ ... }, reading the command substitutions inside."""
        s = self.s
        n = self.n
        inside = ['{']
        spans, self.spans = self.spans, None
        j = self.parameter_inside(j, inside)
        self.spans = spans
        return j

    def parameter_inside(self, j, inside):
        s = self.s
        n = self.n
        while j < n and inside:
            m = (PARAM_SPECIAL if inside[-1] == '{' else DQ_SPECIAL).search(s, j)
            if not m:
                return n
            j = m.start()
            c = s[j]
            if c == '\\':
                j += 2
            elif c == "'":
                k = s.find("'", j + 1)
                j = n if k < 0 else k + 1
            elif c == '"':
                if inside[-1] == '"':
                    inside.pop()
                else:
                    inside.append('"')
                j += 1
            elif c == '`':
                j = self.backquote(j, [], [])
            elif c == '$':
                if s.startswith('$((', j) and arithmetic_end(s, j + 3, ')') > 0:
                    end = arithmetic_end(s, j + 3, ')')
                    self.arithmetic_text(j + 3, end - 2)  # an expression, not a subshell
                    j = end
                elif s.startswith('$(', j):
                    self.i = j + 2
                    self.nested()
                    j = self.i
                elif s.startswith('${', j):
                    inside.append('{')
                    j += 2
                else:
                    j += 1
            elif c == '{':
                inside.append('{')
                j += 1
            else:
                inside.pop()
                j += 1
        return min(j, n)

    def backquote(self, i, val, pat, in_quotes=False):
        s = self.s
        n = self.n
        j = i + 1
        inner = []
        while j < n:
            m = BACKQUOTE_RUN.match(s, j)
            if m:
                inner.append(m.group())
                j = m.end()
                continue
            if s[j] == '`':
                break
            if j + 1 < n and s[j + 1] in '`$\\':
                inner.append(s[j + 1])
            else:
                inner.append(s[j:j + 2])
            j += 2
        self.mark('$(')
        Lexer(''.join(inner), self.depth + 1, self.budget, self.out).parse()
        self.mark(')$')
        self.expanded = True
        # The substitutions whose output the guard knows, as for $( ).
        known = place_substitution(' '.join(''.join(inner).split()))
        self.span(val, '(', known or (Unread(''.join(inner)) if j < n else None), in_quotes)
        val.append(known or '`\u2026`')
        pat.append(known or '`\u2026`')
        return min(j + 1, n)


SEQUENCE_COMMAND = r"seq((?: -?[0-9]{1,9}){1,3})"
# The most lines of seq's output the reader spells out.
MAX_SEQUENCE = 4096


def sequence_output(command):
    """What seq prints for numbers spelled out (as $( ) gives it: without the last line feed), or None."""
    m = re.fullmatch(SEQUENCE_COMMAND, command) if command.startswith('seq ') else None
    if not m:
        return None
    numbers = [int(v) for v in m.group(1).split()]
    first, step, last = (1, 1, numbers[0]) if len(numbers) == 1 else (numbers[0], 1, numbers[1]) if len(
        numbers) == 2 else numbers
    if step == 0 or (last - first) // step + 1 > MAX_SEQUENCE:
        return None
    return '\n'.join(str(v) for v in range(first, last + (1 if step > 0 else -1), step))


# The longest arithmetic expression the reader takes as one; a longer text is read as commands.
MAX_EXPRESSION = 4096


def past_quoted(s, k, quotes):
    """At s[k], the index after a backslash and the character it escapes, or after the quoted text that
    one of `quotes` opens there (-1 when it never closes); None when s[k] opens neither."""
    c = s[k]
    if c == '\\':
        return k + 2
    if c in quotes:
        close = s.find(c, k + 1)
        return -1 if close < 0 else close + 1
    return None


def arithmetic_end(s, j, closer):
    """The end (after "))" or "]") of an arithmetic expression that starts at s[j], or 0 when the text
    is not one (its parentheses close otherwise: nested subshells)."""
    depth = 0
    n = min(len(s), j + MAX_EXPRESSION)
    k = j
    while k < n:
        past = past_quoted(s, k, '\'"`')
        if past is not None:
            if past < 0:
                return 0
            k = past
            continue
        c = s[k]
        if c == '(' or (c == '[' and closer == ']'):
            depth += 1
        elif c == ')' or (c == ']' and closer == ']'):
            if depth == 0:
                if closer == ']':
                    return k + 1 if c == ']' else 0
                return k + 2 if s.startswith('))', k) else 0
            depth -= 1
        k += 1
    return 0


def element_key(s, i):
    """[KEY]= or [KEY]+= at s[i], in a list assigned by NAME=(...): (KEY as written, the index after
    the "=") or None."""
    depth = 0
    k = i
    n = len(s)
    while k < n:
        past = past_quoted(s, k, '\'"')
        if past is not None:
            if past < 0:
                return None
            k = past
            continue
        c = s[k]
        if c in ' \t\r\n;&|()<>':
            return None
        if c == '[':
            depth += 1
        elif c == ']':
            depth -= 1
            if depth == 0:
                if s.startswith('=', k + 1):
                    return s[i + 1:k], k + 2
                if s.startswith('+=', k + 1):
                    return s[i + 1:k], k + 3
                return None
        k += 1
    return None


def ansi_c_string(s, j):
    """Decodes $'...' from index j; returns the index after the closing quote and the text."""
    k = j
    n = len(s)
    while k < n and s[k] != "'":
        k += 2 if s[k] == '\\' else 1
    return min(k + 1, n), decode_escapes(s[j:min(k, n)], 'ansi')


# Which backslash escapes each reader takes: $'...' all of them; echo -e and printf's %b all but the
# quotes and the question mark, with octal only after a 0 and \c ending the output; a printf format
# like echo's, with octal from its first digit.
ESCAPE_STYLES = {'ansi': (ANSI_C, False, True), 'echo': (ECHO_ESCAPES, True, False),
                 'format': (ECHO_ESCAPES, False, False)}


def decode_escapes(text, style):
    """The text with the backslash escapes of one reader decoded (style 'ansi' for $'...', 'echo' for
    echo -e and printf's %b, 'format' for a printf format); for echo and printf a NUL marks where \\c
    ends the output."""
    if '\\' not in text:
        return text
    table, octal_after_zero, control = ESCAPE_STYLES[style]
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c != '\\' or i + 1 >= n:
            out.append(c)
            i += 1
            continue
        e = text[i + 1]
        i += 2
        if e in table:
            out.append(table[e])
        elif e in 'xuU':
            size = {'x': 2, 'u': 4, 'U': 8}[e]
            m = re.match(r"[0-9a-fA-F]{1,%d}" % size, text[i:i + size])
            if m:
                try:
                    out.append(chr(int(m.group(), 16)))
                except (ValueError, OverflowError):
                    pass
                i += m.end()
            else:
                out.append('\\' + e)
        elif e == 'c' and not control:
            out.append('\x00')
            break
        elif e == 'c':
            if i < n:
                out.append(chr(ord(text[i]) & 0x1f))
                i += 1
            else:
                out.append('\\c')
        elif e in '01234567' and not octal_after_zero:
            m = re.match(r"[0-7]{1,3}", text[i - 1:i + 2])
            out.append(chr(int(m.group(), 8) & 0xff))
            i += m.end() - 1
        elif e == '0':
            m = re.match(r"[0-7]{0,3}", text[i:i + 3])
            out.append(chr(int(m.group() or '0', 8) & 0xff))
            i += m.end()
        else:
            out.append('\\' + e)
    return ''.join(out)


def commands(cmds):
    """The commands of a list, without the marks."""
    return [c for c in cmds if c.mark is None]


def read_commands(text, depth, budget):
    out = []
    Lexer(text, depth, budget, out).parse()
    return out


