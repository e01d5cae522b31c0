#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
#
# This file starts the guard. The guard's program is velto-guard.py beside it; compiling its quarter of
# a megabyte took most of every call, so velto compiled it once, when it prepared the run, into
# velto-guard.code. That compiled form is run only when its bytes are the ones velto wrote (their
# digest below) and this interpreter is the kind that compiled it; otherwise the program's source is
# compiled here, and only when its bytes are velto's too. When neither is, every call is denied: the
# guard's files are not what velto wrote.
import sys

INTERPRETER = '@INTERPRETER@'
CODE_DIGEST = '@CODE_DIGEST@'
SOURCE_DIGEST = '@SOURCE_DIGEST@'
CHANGED = ("velto run guardrail: every call while this run's guard files are not as velto wrote them is "
           "blocked. This run works in a throwaway clone and may push its own BRANCH back to the local "
           "origin, nothing else. If the task genuinely needs this, it needs a human \u2014 say so in the "
           "log and stop; working around the guard is never the answer.")


def _digest(data):
    try:
        from _sha2 import sha256
    except ImportError:
        try:
            from _sha256 import sha256
        except ImportError:
            from hashlib import sha256
    return sha256(data).hexdigest()


def _interpreter():
    try:
        import _frozen_importlib_external
        return '%s %s' % (sys.implementation.cache_tag, _frozen_importlib_external.MAGIC_NUMBER.hex())
    except Exception:
        return ''


def _read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError:
        return None


def _program():
    """The guard's program, as code to run: the compiled form when it is velto's and this interpreter's,
    else the source compiled now when it is velto's; None when neither is."""
    import os
    base = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'velto-guard')
    if _interpreter() == INTERPRETER:
        code = _read(base + '.code')
        if code is not None and _digest(code) == CODE_DIGEST:
            import marshal
            return marshal.loads(code)
    source = _read(base + '.py')
    if source is not None and _digest(source) == SOURCE_DIGEST:
        return compile(source, base + '.py', 'exec', dont_inherit=True, optimize=0)
    return None


# The program runs as this file's own: its names are this module's, its __file__ this file (the run's
# folder is where it stands). A program that cannot be loaded is not let through unjudged.
try:
    _code = _program()
except Exception:
    _code = None
if _code is None:
    if __name__ == '__main__':
        import json
        print(json.dumps({'hookSpecificOutput': {'hookEventName': 'PreToolUse', 'permissionDecision': 'deny',
                                                 'permissionDecisionReason': CHANGED}}))
        sys.exit(0)
    raise ImportError("the guard's files are not as velto wrote them")
exec(_code, globals())
