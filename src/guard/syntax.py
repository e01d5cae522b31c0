# ---- Syntax: the lexer's commands as a tree --------------------------------------------------------


KEYWORDS = ('!', '{', '}', 'then', 'do', 'else', 'elif', 'if', 'while', 'until', 'fi', 'done', 'esac', 'case',
            'for', 'select', 'function', 'coproc')


CLOSERS = ('fi', 'done', 'esac', '}')
# Functions bash calls by itself when something happens: a command not found.
HANDLERS = ('command_not_found_handle',)
COMPOUND_OPENERS = ('if', 'while', 'until', '{', 'case', 'for', 'select')


def substitution_end(cmds, j):
    """The index after the mark that closes the command substitution opened at cmds[j]."""
    depth = 0
    for k in range(j, len(cmds)):
        mark = cmds[k].mark
        if mark == '$(':
            depth += 1
        elif mark == ')$':
            depth -= 1
            if depth == 0:
                return k + 1
    return len(cmds)


def leading_keywords(words):
    """The words that open or close compound commands at the start of a command, in order (the
    name of a coprocess left out)."""
    out = []
    k = 0
    while k < len(words) and not words[k].quoted:
        word = words[k].value
        if word == 'coproc':
            k += 2 if k + 2 < len(words) and words[k + 2].value in COMPOUND_OPENERS and not words[k + 1].quoted \
                and NAME.fullmatch(words[k + 1].value) else 1
            continue
        if word in CLOSERS or word in COMPOUND_OPENERS:
            out.append(word)
            if word in ('for', 'select', 'case'):
                break
        elif word not in ('!', 'then', 'do', 'else', 'elif'):
            break
        k += 1
    return out


def compound_head(cmd):
    """The first word of a command past the keywords that open or continue a compound command, and its
    index."""
    for k, w in enumerate(cmd.words):
        if w.quoted or w.value not in ('!', 'then', 'do', 'else', 'elif', '{'):
            return (None if w.quoted else w.value), k
    return None, len(cmd.words)


def loop_end(cmds, i):
    """The index after the "done" that ends the loop whose header is cmds[i] (the end when none does)."""
    depth = 0
    for j in range(i, len(cmds)):
        words = cmds[j].words
        if words and not words[0].quoted and words[0].value == 'done':
            depth -= 1
            if depth <= 0:
                return j + 1
        if compound_head(cmds[j])[0] in ('for', 'select', 'while', 'until'):
            depth += 1
    return len(cmds)


def function_definition(cmds, i):
    """A function defined at cmds[i], in any form bash takes (NAME() BODY, function NAME BODY,
    function NAME() BODY, the body on the lines after the name, any compound command as the body):
    (name, the commands of the body with its redirections, the index after it); the body is None
    when the guard cannot read it. None when cmds[i] defines no function."""
    lead = i
    while lead < len(cmds) and cmds[lead].mark == '$(':
        lead = substitution_end(cmds, lead)  # substitutions in the command read before it
    if lead >= len(cmds) or lead > i and not (cmds[lead].words and cmds[lead].words[0].value == 'function'):
        return None
    lead, i = cmds[i:lead], lead
    words = cmds[i].words
    if not words or words[0].quoted or cmds[i].mark is not None:
        return None
    after = i + 1
    while after < len(cmds) and cmds[after].mark == '$(' and cmds[i].sep is None:
        after = substitution_end(cmds, after)
    parens = after < len(cmds) and cmds[after].closes == EMPTY_PARENS and cmds[i].sep is None
    if parens:
        lead = cmds[i + 1:after]
    if words[0].value == 'function' and len(words) > 1:
        name = words[1].value
        if len(words) > 2:
            first, start = i, 2
        elif parens:
            first, start = after, 0
        elif i + 1 < len(cmds):
            first, start = i + 1, 0  # function NAME, then its body on the next line
        else:
            return name, None, len(cmds)
    elif len(words) == 1 and parens:
        name, first, start = words[0].value, after, 0
    else:
        return None
    head_cmd = cmds[first]
    if start >= len(head_cmd.words):
        if head_cmd.words or first + 1 >= len(cmds) or cmds[first + 1].mark != '(':
            return name, None, first + 1
        # NAME() ( BODY ): a subshell, up to the mark that closes it.
        depth = 0
        for j in range(first + 1, len(cmds)):
            mark = cmds[j].mark
            depth += 1 if mark == '(' else -1 if mark == ')' else 0
            if depth == 0:
                end = j + 1
                while end < len(cmds) and cmds[end].closes is not None and cmds[end].closes >= 0 and \
                        not cmds[end].words:
                    end += 1  # the subshell's redirections
                return name, cmds[first + 1:end], end
        return name, None, len(cmds)
    word = head_cmd.words[start]
    if word.quoted or word.value not in COMPOUND_OPENERS + ('[[',):
        return name, None, first + 1
    head = Cmd()
    head.words = head_cmd.words[start:]
    head.redirects, head.heredocs, head.fds, head.heredoc_fds = (head_cmd.redirects, head_cmd.heredocs, head_cmd.fds,
                                                                 head_cmd.heredoc_fds)
    head.sep, head.source, head.closes = head_cmd.sep, head_cmd.source, head_cmd.closes
    if word.value == '[[':
        return name, lead + [head], first + 1
    level = 0
    for j in range(first, len(cmds)):
        if cmds[j].mark is not None:
            continue
        for keyword in leading_keywords(head.words if j == first else cmds[j].words):
            level += -1 if keyword in CLOSERS else 1
            if level == 0:
                return name, lead + [head] + cmds[first + 1:j + 1], j + 1
    return name, None, len(cmds)


class Node(object):
    """A node of a list's tree, one of these kinds:
      'simple'    a command (cmd, the lexer's; `start`: the index of its first word past the keywords
                  that open compound commands; `apart`: a coprocess). `tail`: the redirections or words
                  after the keyword that closed a compound command.
      'if', 'while', 'until', 'case', '{'
                  a compound command: `parts` holds (keyword, index, list) in order, each list the
                  commands after that keyword (an if's condition, then, elif, else; a loop's condition
                  and do; a case's head and each arm, 'pattern' with the arm's patterns at index);
                  `closer` the command holding the word that closed it, at index `end` (None while it
                  is open: the text ended first, or an outer command's closer ended it). `apart`: run as
                  a coprocess.
      '(', '$('   a subshell or a command substitution: parts[0] its list, `closer` the mark that ends it
                  (at `end`).
      'for'       for and select: `index` its header, `loop_at` where the keyword stands in its words,
                  `end` the index after the done that closes it.
      'function'  a function defined: `name`, `body` (the lexer's commands, or None when unreadable).
      'keyword'   a keyword with no compound command of its kind open (`name`): ends an and-or list.
    Every node keeps `index`, where it begins among the lexer's commands, and `sep`, the operator after
    it."""
    __slots__ = ('kind', 'index', 'cmd', 'sep', 'start', 'apart', 'tail', 'parts', 'closer', 'loop_at', 'end',
                 'name', 'body')

    def __init__(self, kind, index, cmd=None, sep=None):
        self.kind = kind
        self.index = index
        self.cmd = cmd
        self.sep = sep
        self.start = 0
        self.apart = False
        self.tail = False
        self.parts = None
        self.closer = None
        self.loop_at = None
        self.end = None
        self.name = None
        self.body = None


COMPOUND_KINDS = ('if', 'while', 'until', '{', 'case')
CLOSES = {'fi': ('if',), 'done': ('while', 'until'), 'esac': ('case',), '}': ('{',)}


def parse(cmds):
    """The tree of a list of the lexer's commands (with its marks): the list of its top nodes."""
    top = []
    stack = []  # the compound commands open, each with the list it stands in
    cur = top

    def innermost(kinds):
        for j in range(len(stack) - 1, -1, -1):
            if stack[j][0].kind in kinds:
                return j
        return None

    def close(j, closer, at):
        nonlocal cur
        node, outer = stack[j]
        del stack[j:]
        node.closer = closer
        node.end = at
        cur = outer
        return node

    def opened(node):
        nonlocal cur
        cur.append(node)
        stack.append((node, cur))
        cur = node.parts[-1][2]

    i = 0
    n = len(cmds)
    while i < n:
        cmd = cmds[i]
        mark = cmd.mark
        definition = function_definition(cmds, i) if mark is None or mark == '$(' and not (
            i > 0 and cmds[i - 1].mark == ')$') else None
        if definition is not None:
            node = Node('function', i)
            node.name, node.body, i = definition
            node.sep = cmds[i - 1].sep if i - 1 < n else None
            cur.append(node)
            continue
        if mark is not None:
            if mark in ('(', '$('):
                node = Node(mark, i, cmd)
                node.parts = [(mark, i, [])]
                opened(node)
            elif mark in (')', ')$'):
                j = innermost(('(', '$('))
                if j is not None:
                    node = close(j, cmd, i)
                    node.sep = cmd.sep if mark == ')' else None
            elif mark == 'pattern':
                if stack and stack[-1][0].kind == 'case':
                    stack[-1][0].parts.append(('pattern', i, []))
                    cur = stack[-1][0].parts[-1][2]
                else:
                    cur.append(Node('keyword', i, cmd))
                    cur[-1].name = 'pattern'
            i += 1
            continue
        words = cmd.words
        k = 0
        loop_at = None
        coproc = False
        tail = False
        while k < len(words) and not words[k].quoted and words[k].value in KEYWORDS:
            word = words[k].value
            if word in ('for', 'select'):
                loop_at = k
                break
            if word == 'coproc':
                # coproc [NAME] COMPOUND: the compound command runs in a process of its own.
                at = k + 2 if k + 2 < len(words) and NAME.fullmatch(words[k + 1].value) and \
                    words[k + 2].value in COMPOUND_OPENERS else k + 1
                if at < len(words) and not words[at].quoted and words[at].value in COMPOUND_KINDS:
                    coproc = True
                    k = at
                    continue
                break
            if word == 'function':
                break
            if word in COMPOUND_KINDS:
                node = Node(word, i, cmd)
                node.apart = coproc
                node.parts = [(word, i, [])]
                coproc = False
                opened(node)
                if word == 'case':
                    k = len(words)
                    break
            elif word == 'then':
                if stack and stack[-1][0].kind == 'if':
                    stack[-1][0].parts.append((word, i, []))
                    cur = stack[-1][0].parts[-1][2]
            elif word in ('elif', 'else', 'do'):
                kinds = ('if',) if word != 'do' else ('while', 'until')
                if stack and stack[-1][0].kind in kinds:
                    stack[-1][0].parts.append((word, i, []))
                    cur = stack[-1][0].parts[-1][2]
                else:
                    cur.append(Node('keyword', i, cmd))
                    cur[-1].name = word
            elif word in CLOSES:
                j = innermost(CLOSES[word])
                if j is not None:
                    node = close(j, cmd, i)
                    node.sep = cmd.sep if k + 1 >= len(words) else None
                    tail = True
                else:
                    cur.append(Node('keyword', i, cmd))
                    cur[-1].name = word
            k += 1
        if loop_at is not None and loop_at + 1 < len(words) and (NAME.fullmatch(words[loop_at + 1].value) or
                                                                 words[loop_at + 1].arith is not None):
            node = Node('for', i, cmd)
            node.loop_at = loop_at
            node.end = loop_end(cmds, i)
            node.sep = cmds[node.end - 1].sep if node.end > i + 1 else cmd.sep
            cur.append(node)
            i = node.end
            continue
        if k < len(words) or cmd.redirects or cmd.heredocs:
            node = Node('simple', i, cmd, cmd.sep)
            node.start = k
            node.tail = tail
            node.apart = k == 0 and bool(words) and not words[0].quoted and words[0].value == 'coproc'
            cur.append(node)
        i += 1
    return top
