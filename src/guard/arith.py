# ---- Arithmetic: how bash evaluates it ------------------------------------------------------------

# How bash evaluates arithmetic: ((...)), $((...)), $[...], let, for ((...)), [[ -eq ]], the index of an
# indexed array, ${s:offset:length} and the values of integer names. A name's value is itself an
# expression, evaluated in turn, and an index in it is expanded again: a value that holds $( ) or a
# backquote in an index runs that command. Evaluation is refused where a value is not known or holds an
# expansion; else it is computed, as a 64-bit integer, where the evaluator can.
# The patterns of this part are kept as text: re compiles each at its first use, and most calls
# hold no arithmetic.
ARITH_TOKEN = (r"(0[xX][0-9a-fA-F]*|[0-9]+#[0-9A-Za-z@_]*|[0-9]+)|([A-Za-z_][A-Za-z0-9_]*)|"
               r"(\*\*=|<<=|>>=|\*\*|<<|>>|&&|\|\||\+\+|--|[-+*/%&|^<>=!]=|[-+*/%&|^~!<>=?:,()])")
ARITH_NAME = r"[0-9][0-9A-Za-z_#@]*|([A-Za-z_][A-Za-z0-9_]*)"
# How deep values that name other values are followed (bash gives up at 1024 with an error), and how
# many values one expression may read in all.
MAX_ARITH_DEPTH = 16
MAX_ARITH_READS = 4096
ARITH_ASSIGN = ('=', '*=', '/=', '%=', '+=', '-=', '<<=', '>>=', '&=', '^=', '|=')
ARITH_BINARY = [('||',), ('&&',), ('|',), ('^',), ('&',), ('==', '!='), ('<', '>', '<=', '>='), ('<<', '>>'),
                ('+', '-'), ('*', '/', '%')]


class ArithmeticRefused(Exception):
    """Evaluating would run a command, or use a value the guard does not know."""


class ArithmeticUnknown(Exception):
    """The value is not one the evaluator computes (a syntax bash refuses, or a number not known)."""


def wrap64(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >> 63 else value


def arithmetic_number(text):
    """A number as bash reads one in arithmetic: decimal, 0x hexadecimal, 0 octal, BASE#DIGITS."""
    if '#' in text:
        base, _, digits = text.partition('#')
        base = int(base)
        if not 2 <= base <= 64 or not digits:
            raise ArithmeticUnknown()
        value = 0
        for c in digits:
            d = int(c, 36) if c.isdigit() or base <= 36 else (
                '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@_'.index(c))
            if d >= base:
                raise ArithmeticUnknown()
            value = value * base + d
        return wrap64(value)
    if text[:2] in ('0x', '0X'):
        if len(text) == 2:
            raise ArithmeticUnknown()
        return wrap64(int(text[2:], 16))
    if len(text) > 1 and text[0] == '0':
        if any(c in '89' for c in text):
            raise ArithmeticUnknown()
        return wrap64(int(text, 8))
    return wrap64(int(text))


def arithmetic_parts(text):
    """The three expressions of for ((INIT; TEST; STEP)), split at the semicolons outside parentheses."""
    parts = []
    depth = 0
    start = 0
    for k, c in enumerate(text):
        depth += 1 if c in '([' else -1 if c in ')]' else 0
        if c == ';' and depth == 0:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return parts


def subscript_end(text, j):
    """The index of the "]" that closes the subscript opened at text[j], or -1."""
    depth = 0
    for k in range(j, len(text)):
        if text[k] == '[':
            depth += 1
        elif text[k] == ']':
            depth -= 1
            if depth == 0:
                return k
    return -1


def arithmetic_names(text):
    """Each name an expression reads, with its subscript as written (or None), in order; whatever else
    the text holds is passed over, as bash reads names up to the error it stops at."""
    i = 0
    n = len(text)
    while i < n:
        m = re.compile(ARITH_NAME).match(text, i)
        if not m:
            i += 1
            continue
        i = m.end()
        if m.group(1) is None:
            continue
        subscript = None
        if text.startswith('[', i):
            close = subscript_end(text, i)
            if close > 0:
                subscript = text[i + 1:close]
                i = close + 1
        yield m.group(1), subscript


class ArithmeticEvaluator(object):
    """One expression evaluated as bash does, over the values an Expander gives; names it assigns are
    set through the Resolver. Raises ArithmeticUnknown where it cannot compute the value."""

    def __init__(self, expander, depth, reads=None):
        self.expander = expander
        self.depth = depth
        self.tokens = []
        self.at = 0
        self.skip = 0  # inside the side of && || ?: that bash does not evaluate
        self.reads = reads if reads is not None else [MAX_ARITH_READS]  # shared with the values it reads

    def run(self, text):
        if self.depth > MAX_ARITH_DEPTH:
            raise ArithmeticUnknown()
        self.tokens = self.tokenize(text)
        self.at = 0
        if not self.tokens:
            return 0
        value = self.comma()
        if self.at != len(self.tokens):
            raise ArithmeticUnknown()
        return value

    def tokenize(self, text):
        tokens = []
        i = 0
        n = len(text)
        while i < n:
            if text[i] in ' \t\r\n':
                i += 1
                continue
            m = re.compile(ARITH_TOKEN).match(text, i)
            if not m:
                raise ArithmeticUnknown()
            i = m.end()
            if m.group(1) is not None:
                tokens.append(('n', arithmetic_number(m.group(1))))
            elif m.group(2) is not None:
                subscript = None
                if text.startswith('[', i):
                    close = subscript_end(text, i)
                    if close < 0:
                        raise ArithmeticUnknown()
                    subscript = text[i + 1:close]
                    i = close + 1
                tokens.append(('v', m.group(2), subscript))
            else:
                tokens.append(('o', m.group(3)))
        return tokens

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else ('', None)

    def take(self, op):
        if self.peek() == ('o', op):
            self.at += 1
            return True
        return False

    def comma(self):
        value = self.assignment()
        while self.take(','):
            value = self.assignment()
        return value

    def assignment(self):
        token = self.peek()
        if token[0] == 'v' and self.at + 1 < len(self.tokens) and self.tokens[self.at + 1][0] == 'o' and \
                self.tokens[self.at + 1][1] in ARITH_ASSIGN:
            op = self.tokens[self.at + 1][1]
            self.at += 2
            right = self.assignment()
            if op != '=':
                right = self.binary(op[:-1], self.value_of(token), right)
            self.store(token, right)
            return right
        return self.conditional()

    def conditional(self):
        value = self.binary_level(0)
        if not self.take('?'):
            return value
        self.skip += not value
        first = self.assignment()
        self.skip -= not value
        if not self.take(':'):
            raise ArithmeticUnknown()
        self.skip += bool(value)
        second = self.assignment()
        self.skip -= bool(value)
        return first if value else second

    def binary_level(self, level):
        if level == len(ARITH_BINARY):
            return self.power()
        value = self.binary_level(level + 1)
        while self.peek()[0] == 'o' and self.peek()[1] in ARITH_BINARY[level]:
            op = self.peek()[1]
            self.at += 1
            short = op == '&&' and not value or op == '||' and value
            self.skip += short
            right = self.binary_level(level + 1)
            self.skip -= short
            value = self.binary(op, value, right)
        return value

    def binary(self, op, left, right):
        if op in ('/', '%'):
            if right == 0:
                if self.skip:
                    return 0
                raise ArithmeticUnknown()  # bash stops with "division by 0"
            quotient = abs(left) // abs(right) * (1 if (left >= 0) == (right >= 0) else -1)
            return wrap64(quotient if op == '/' else left - quotient * right)
        if op == '**':
            if right < 0:
                raise ArithmeticUnknown()
            return wrap64(pow(left, right, 1 << 64))
        if op in ('<<', '>>'):
            right &= 63
            return wrap64(left << right) if op == '<<' else left >> right
        return wrap64({'||': lambda: int(bool(left) or bool(right)), '&&': lambda: int(bool(left) and bool(right)),
                       '|': lambda: left | right, '^': lambda: left ^ right, '&': lambda: left & right,
                       '==': lambda: int(left == right), '!=': lambda: int(left != right),
                       '<': lambda: int(left < right), '>': lambda: int(left > right),
                       '<=': lambda: int(left <= right), '>=': lambda: int(left >= right),
                       '+': lambda: left + right, '-': lambda: left - right, '*': lambda: left * right}[op]())

    def power(self):
        value = self.unary()
        if self.take('**'):
            return self.binary('**', value, self.power())
        return value

    def unary(self):
        token = self.peek()
        if token[0] == 'o' and token[1] in ('!', '~', '-', '+'):
            self.at += 1
            value = self.unary()
            return {'!': lambda: int(not value), '~': lambda: ~value, '-': lambda: wrap64(-value),
                    '+': lambda: value}[token[1]]()
        if token[0] == 'o' and token[1] in ('++', '--'):
            self.at += 1
            target = self.peek()
            if target[0] != 'v':
                raise ArithmeticUnknown()
            self.at += 1
            value = wrap64(self.value_of(target) + (1 if token[1] == '++' else -1))
            self.store(target, value)
            return value
        return self.postfix()

    def postfix(self):
        token = self.peek()
        self.at += 1
        if token[0] == 'n':
            return token[1]
        if token == ('o', '('):
            value = self.comma()
            if not self.take(')'):
                raise ArithmeticUnknown()
            return value
        if token[0] != 'v':
            raise ArithmeticUnknown()
        value = self.value_of(token)
        step = self.peek()
        if step[0] == 'o' and step[1] in ('++', '--'):
            self.at += 1
            self.store(token, wrap64(value + (1 if step[1] == '++' else -1)))
        return value

    def value_of(self, token):
        if self.skip:
            return 0
        self.reads[0] -= 1
        if self.reads[0] < 0:
            raise ArithmeticUnknown()
        text = self.expander.arithmetic_operand(token[1], token[2], self.depth, self.reads)
        text = text.strip()
        if SOME_COMMIT in text:
            raise ArithmeticRefused()  # a commit name is read as a variable's name, and that one's value
        if re.fullmatch(r"-?(?:0|[1-9][0-9]{0,17})", text):
            return int(text)
        return ArithmeticEvaluator(self.expander, self.depth + 1, self.reads).run(text)

    def store(self, token, value):
        if not self.skip:
            self.expander.arithmetic_store(token[1], token[2], str(value), self.depth)
