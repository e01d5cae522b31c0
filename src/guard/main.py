# ---- The hook -------------------------------------------------------------------------------------

class _EventDecoding:
    """What json.loads decodes with by default, as its C scanner reads it."""
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = float  # NaN, Infinity, -Infinity
    memo = {}


def read_event(text):
    """The event, decoded as json.loads decodes it, by the scanner json.loads uses (importing json, its
    encoder and its patterns, took a tenth of a call that allows); json.loads itself where that scanner
    is not there. Raises on what json.loads refuses."""
    try:
        from _json import make_scanner
    except ImportError:
        import json
        return json.loads(text)
    if text.startswith('\ufeff'):
        raise ValueError('Unexpected UTF-8 BOM')
    blanks = ' \t\n\r'
    value, end = make_scanner(_EventDecoding)(text, len(text) - len(text.lstrip(blanks)))
    if text[end:].strip(blanks):
        raise ValueError('Extra data')
    return value


def main():
    begin_call()
    try:
        event = read_event(sys.stdin.buffer.read().decode('utf-8'))
    except Exception:
        return
    if not isinstance(event, dict):
        return
    tool = event.get('tool_name')
    args = event.get('tool_input') or {}
    if not isinstance(args, dict):
        args = {}
    if tool not in FILE_TOOLS and tool != 'Bash':
        return
    cwd = event.get('cwd')
    if not isinstance(cwd, str) or not cwd.startswith('/'):
        try:
            cwd = os.getcwd()
        except OSError:
            cwd = '/'
    VIRTUAL_LINKS.clear()
    _resolved.clear()
    _listings.clear()
    _folders.clear()
    _expansions.clear()
    try:
        if tool in FILE_TOOLS:
            judge_file_tool(tool, args, cwd)
        else:
            judge_bash(args, cwd)
    except (Exception, RecursionError):
        # A call the guard cannot read is not let through unread.
        deny(UNREADABLE)


if __name__ == '__main__':
    # What the program made as it loaded lives as long as the call: the collector leaves it alone, and
    # collects what judging makes.
    import gc
    if hasattr(gc, 'freeze'):
        gc.freeze()
    gc.enable()
    try:
        main()
    except SystemExit:
        pass
    # The answer is printed; nothing is left to tear down (freeing every object of the program one by one
    # took a twentieth of a call).
    try:
        sys.stdout.flush()
    finally:
        os._exit(0)
