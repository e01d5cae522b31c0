"""Checks that a program joined from files reads as layers: no file uses a name that only a later file
defines. Each file may use its own names and those of the files before it; a name a later file defines
(and no earlier one) is an error naming the file, the line and where the name is defined.

    python3 check_layers.py [--known <list>] first.py second.py ...

Scopes are the compiler's own (symtable): a function's local that shares a later file's global name is
not a use of it. Method calls on `self` count too: a file may call `self.NAME(...)` only when a class of
its own or of an earlier file defines a method NAME (a subclass in a later file may override it). The list names uses that are known and still to be mended, one name a line (# starts a
comment): they pass, and a name on it that no file uses early any more is an error too, so the list
only shrinks. Exits 1 and prints one line per fault when there is any."""
import ast
import builtins
import symtable
import sys


def defined(table):
    """The global names a file defines: module-level bindings, and names a function declares global and
    assigns."""
    names = set()
    for symbol in table.get_symbols():
        if symbol.is_assigned() or symbol.is_imported() or symbol.is_namespace():
            names.add(symbol.get_name())
    stack = list(table.get_children())
    while stack:
        child = stack.pop()
        stack.extend(child.get_children())
        for symbol in child.get_symbols():
            if symbol.is_declared_global() and symbol.is_assigned():
                names.add(symbol.get_name())
    return names


def used(table):
    """The global names a file reads, in any scope."""
    names = set()
    stack = [table]
    while stack:
        scope = stack.pop()
        stack.extend(scope.get_children())
        for symbol in scope.get_symbols():
            if not symbol.is_referenced():
                continue
            if scope.get_type() == 'module' or symbol.is_global():
                names.add(symbol.get_name())
            elif scope.get_type() == 'class' and not symbol.is_assigned():
                names.add(symbol.get_name())
    return names


def methods(tree):
    """The names of the methods the classes of a file define."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            names.update(item.name for item in node.body if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)))
    return names


def self_calls(tree):
    """Each method called on `self` in a file: (name, line)."""
    for node in ast.walk(tree):
        func = node.func if isinstance(node, ast.Call) else None
        if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and func.value.id == 'self':
            yield func.attr, node.lineno


def first_line(tree, name):
    return min((node.lineno for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == name),
               default=0)


def main(args):
    known = {}
    if args[:1] == ['--known']:
        with open(args[1], encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                name = line.split('#', 1)[0].strip()
                if name:
                    known[name] = number
        known_path = args[1]
        args = args[2:]
    paths = args
    tables = []
    for path in paths:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        tables.append((path, text, symtable.symtable(text, path, 'exec')))
    defines = [defined(table) for _, _, table in tables]
    parsed = [ast.parse(text) for _, text, _ in tables]
    method_defines = [methods(tree) for tree in parsed]
    faults = []
    crossed = set()
    for i, (path, text, table) in enumerate(tables):
        earlier = set().union(*defines[:i + 1])
        for name in sorted(used(table) - earlier - set(dir(builtins))):
            later = [tables[j][0] for j in range(i + 1, len(tables)) if name in defines[j]]
            if later:
                crossed.add(name)
                if name not in known:
                    line = first_line(parsed[i], name)
                    faults.append(f'{path}:{line}: uses {name}, defined only later, in {later[0]}')
        earlier_methods = set().union(*method_defines[:i + 1])
        reported = set()
        for name, line in sorted(self_calls(parsed[i]), key=lambda call: call[1]):
            if name in earlier_methods or name in reported:
                continue
            later = [tables[j][0] for j in range(i + 1, len(tables)) if name in method_defines[j]]
            if later:
                reported.add(name)
                faults.append(f'{path}:{line}: calls self.{name}, a method defined only later, in {later[0]}')
    for name, number in sorted(known.items(), key=lambda item: item[1]):
        if name not in crossed:
            faults.append(f'{known_path}:{number}: {name} is used in order now: take it off the list')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
