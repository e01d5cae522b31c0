#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
#
# This file starts the guard with this run's values. The guard's program is kept in velto's home,
# compiled once for the interpreter the hook runs (compiling its quarter of a megabyte took most of every
# call). That compiled form is run only when its bytes are the ones velto prepared (their digest below)
# and this interpreter is the kind that compiled it; otherwise the program's source is compiled here, and
# only when its bytes are velto's too. The file velto installed this hook with, unchanged since (the same
# file, size and times, its change time included, which no write can set back), needs no digest: hashing
# its half a megabyte took a fifth of a call. When neither is, every call is denied: the guard's files are not
# what velto wrote. The files are read as plain files only: a file that is something else (a pipe that
# would never end, a link, a device) or larger than any program velto writes is not read at all.
import sys

RUN_VALUES = '@RUN_VALUES@'
INTERPRETER = '@INTERPRETER@'
PROGRAM = '@PROGRAM@'
SOURCE_DIGEST = '@SOURCE_DIGEST@'
CODE = '@CODE@'
CODE_DIGEST = '@CODE_DIGEST@'
CODE_IDENTITY = '@CODE_IDENTITY@'
CHANGED = ("velto run guardrail: every call while this run's guard files are not as velto wrote them is "
           "blocked. This run works in a throwaway clone and may push its own BRANCH back to the local "
           "origin, nothing else. If the task genuinely needs this, it needs a human \u2014 say so in the "
           "log and stop; working around the guard is never the answer.")
# Far above the program and its compiled form, far below what would take the hook's time to read.
_LARGEST = 64 << 20


def _digest(data):
    # The module that holds sha256 without hashlib's start-up: _sha256 up to 3.11, _sha2 after.
    for module in ('_sha256', '_sha2') if sys.version_info < (3, 12) else ('_sha2', '_sha256'):
        try:
            return __import__(module).sha256(data).hexdigest()
        except ImportError:
            pass
    from hashlib import sha256
    return sha256(data).hexdigest()


def _interpreter():
    try:
        import _frozen_importlib_external
        return '%s %s' % (sys.implementation.cache_tag, _frozen_importlib_external.MAGIC_NUMBER.hex())
    except Exception:
        return ''


def _read(path):
    """A plain file's bytes (a view of them: slicing it copies nothing) and its identity (device, inode,
    size, modification and change times in nanoseconds), without waiting on it; (None, None) when it is
    anything else or cannot be read. The bytes are read into one buffer of the file's size and one byte
    more (a file that grew meanwhile is not read): each copy of the compiled form cost a call as much as
    two hundred page faults."""
    import os
    import stat
    if not path:
        return None, None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | getattr(os, 'O_CLOEXEC', 0))
    except OSError:
        return None, None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > _LARGEST:
            return None, None
        data = memoryview(bytearray(st.st_size + 1))
        got = 0
        while got <= st.st_size:
            count = os.readv(fd, [data[got:]])
            if not count:
                break
            got += count
        if got > st.st_size:
            return None, None
        return data[:got], (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    except OSError:
        return None, None
    finally:
        os.close(fd)


def _program():
    """The guard's program, as code to run, and the patterns prepared with it: the compiled form when it is
    velto's and this interpreter's, else the source compiled now (no patterns) when it is velto's; None when
    neither is."""
    if CODE_DIGEST and _interpreter() == INTERPRETER:
        kept, identity = _read(CODE)
        # The compiled form follows one line naming its source's digest and its own.
        if kept is not None and kept[:130] == ('%s %s\n' % (SOURCE_DIGEST, CODE_DIGEST)).encode():
            code = kept[130:]
            if identity == CODE_IDENTITY or _digest(code) == CODE_DIGEST:
                import marshal
                # The program and the patterns velto compiled with it (see prepared_patterns).
                program, patterns = marshal.loads(code)
                return program, patterns
    source = _read(PROGRAM)[0]
    if source is not None and _digest(source) == SOURCE_DIGEST:
        return compile(source.tobytes(), PROGRAM, 'exec', dont_inherit=True, optimize=0), None
    return None, None


# The program runs as this file's own: its names are this module's, its __file__ this file (the run's
# folder is where it stands). A program that cannot be loaded is not let through unjudged. The collector
# is held off while it loads: the objects loading makes are the program itself, never garbage, and passes
# over them took a sixth of a call. The program lets it run again before it judges a call.
import gc
gc.disable()
try:
    _code, PREPARED_PATTERNS = _program()
except Exception:
    _code, PREPARED_PATTERNS = None, None
if _code is None:
    if __name__ == '__main__':
        import json
        print(json.dumps({'hookSpecificOutput': {'hookEventName': 'PreToolUse', 'permissionDecision': 'deny',
                                                 'permissionDecisionReason': CHANGED}}))
        sys.exit(0)
    raise ImportError("the guard's files are not as velto wrote them")
exec(_code, globals())
gc.enable()
