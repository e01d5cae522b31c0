# ---- The hook -------------------------------------------------------------------------------------

def main():
    begin_call()
    try:
        event = json.loads(sys.stdin.buffer.read().decode('utf-8'))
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
    main()
    sys.exit(0)
