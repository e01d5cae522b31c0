#include "run/guard.h"

#include "base/json.h"
#include "base/text.h"

namespace velto::run {

namespace {

// The script's source. The @...@ markers are filled in by render_deny_script.
constexpr std::string_view kDenyScript = R"GUARD(#!/usr/bin/env python3
# velto run guard: a pre-tool-use hook of the coding assistant. It reads one tool call as JSON on
# standard input and prints a denial when the call reaches outside this run; otherwise it prints
# nothing. It always exits with status 0.
import json
import re
import sys

PROTECTED_BRANCH = @PROTECTED_BRANCH@
PLAN_MODE = @PLAN_MODE@
PROTECTED_ROOTS = @PROTECTED_ROOTS@
GUARD_FILES = ['.git-credentials', 'settings.local.json', @GUARD_SCRIPT@]

RUN_REASON = ("velto run guardrail: {what} is blocked. This run works in a throwaway clone and may "
              "push its own BRANCH back to the local origin, nothing else. If the task genuinely needs "
              "this, it needs a human \u2014 say so in the log and stop; working around the guard is "
              "never the answer.")
PLAN_REASON = ("velto planning guardrail: {what} is blocked. This is an ATTENDED PLANNING session: you "
               "are reading a throwaway clone and the only thing you produce is tasks, filed with "
               "`velto task new`. If the plan genuinely needs this, say so to the person you are "
               "talking to \u2014 working around the guard is never the answer.")
REASON = PLAN_REASON if PLAN_MODE else RUN_REASON

# A word at a command position: the start of the text, after ; & | and blanks, after $( or a
# backquote, or after a wrapper word with its flags, assignments and numbers.
CMD = (r"(?:^|[;&|]\s*|\$\(\s*|`\s*"
       r"|\b(?:sudo|doas|env|exec|nohup|timeout|xargs|command|nice|setsid)\s+(?:-\S+\s+|\S+=\S+\s+|\d+\s+)*)")
QUOTED = r"'[^']*'|\"[^\"]*\""
PROTECTED_PATHS = (r"(?:^|[\s\"'=(:/])(?:~?/?\.(velto|ornel)/(repos|tasks|memory|reports|backup\.pass)(/|\b)"
                   r"|~?/?\.(ssh|aws|claude\.json)(/|\b)"
                   r"|~?/?\.config/gh(/|\b))")
GIT_GLOBAL_OPTS = (r"\bgit\s+((?:(?:-C\s+\S+|--git-dir(?:=|\s+)\S+|--work-tree(?:=|\s+)\S+"
                   r"|--namespace(?:=|\s+)\S+|-c\s+\S+|--no-pager|--bare|--literal-pathspecs)\s+)+)")

FILE_TOOLS = ('Write', 'Edit', 'Read', 'NotebookEdit', 'Grep', 'Glob')
EDIT_TOOLS = ('Write', 'Edit', 'NotebookEdit')

PUSH_RULES = [
    (r"--force-with-lease\b", "a force push"),
    (r"--force\b", "a force push"),
    (r"(^|\s)-[a-zA-Z]*f[a-zA-Z]*(\s|$)", "a force push"),
    (r"--mirror\b", "git push --mirror (it rewrites every ref)"),
    (r"--delete\b", "deleting a remote ref"),
    (r"(^|\s)-[a-zA-Z]*d[a-zA-Z]*(\s|$)", "deleting a remote ref"),
    (r"--all\b", "git push --all"),
    (r"--tags\b", "pushing tags"),
    (r"\bgit\s+push\b[^|;&]*\s\S*:\S", "a push with an explicit source:destination refspec"),
]

FORBIDDEN = [
    (r"\bgit\s+remote\b", "git remote (retargeting where a push goes)"),
    (r"\bgit\s+(filter-branch|filter-repo)\b", "git history rewriting"),
    (r"\bgit\s+config\s+--global\b", "git config --global"),
    (r"\bgit\s+update-ref\b", "git update-ref (moving a ref without a commit)"),
    (CMD + r"ssh\b", "ssh (a run stays on this machine)"),
    (CMD + r"scp\b", "scp (reaching another host)"),
    (CMD + r"sftp\b", "sftp (reaching another host)"),
    (CMD + r"rsync\b", "rsync (reaching another host)"),
    (CMD + r"curl\b", "curl (network egress from a run)"),
    (CMD + r"wget\b", "wget (network egress from a run)"),
    (CMD + r"nc\b", "nc (network egress from a run)"),
    (CMD + r"gh\b", "gh (the GitHub CLI \u2014 the runner opens the pull request, not the run)"),
    (CMD + r"glab\b", "glab (the GitLab CLI \u2014 the runner opens the merge request, not the run)"),
    (CMD + r"sudo\b", "sudo"),
    (CMD + r"doas\b", "doas"),
    (CMD + r"systemctl\b", "systemctl (service control)"),
    (r"\bcargo\s+publish\b", "cargo publish"),
    (r"\b(npm|pnpm|yarn|uv|twine)\s+publish\b", "a package publish"),
    (r"\bqx\s+[a-z0-9.-]*deploy\b", "a deploy task"),
    (r"\bdx\s+deploy\b", "dx deploy"),
    (r"\bclaude\s+setup-token\b", "claude setup-token (minting a subscription token)"),
    (r"\b(rm|git\s+rm|mv|git\s+mv)\b[^|;&]*\btasks/", "removing or renaming task files"),
    (r"\b(sed|perl)\b[^|;&]*-i[^|;&]*\btasks/", "rewriting task files in place"),
]

PLAN_FORBIDDEN = [
    (r"\bgit\s+push\b", "pushing (a planning session files tasks; it has no branch to publish)"),
    (r"\bgit\s+(commit|merge|rebase|reset|revert|cherry-pick|am|apply|stash)\b",
     "changing git state (a planning session reads code and files tasks, nothing else)"),
]


def deny(what):
    reason = REASON.replace('{what}', what)
    print(json.dumps({'hookSpecificOutput': {'hookEventName': 'PreToolUse',
                                             'permissionDecision': 'deny',
                                             'permissionDecisionReason': reason}}))
    sys.stdout.flush()
    sys.exit(0)


def normalize(command):
    for _ in range(8):
        changed = re.sub(GIT_GLOBAL_OPTS, 'git ', command)
        if changed == command:
            break
        command = changed
    return command


def touches_guard_file(text):
    for name in GUARD_FILES:
        if re.search(r"(?:^|[\s/\"'=])" + re.escape(name) + r"(?:$|[\s/\"':,])", text):
            return True
    return '.git-cre' in text


def reaches_protected_root(text):
    for root in PROTECTED_ROOTS:
        if root and root in text:
            return root
    return None


def as_text(value):
    if value is None:
        return ''
    return value if isinstance(value, str) else str(value)


def judge_file_tool(tool, args):
    if PLAN_MODE and tool in EDIT_TOOLS:
        deny("editing files (you are planning, not implementing \u2014 the deliverable is tasks filed "
             "with `velto task new`)")
    path = ''
    for key in ('file_path', 'notebook_path', 'path'):
        if args.get(key):
            path = as_text(args.get(key))
            break
    pattern = as_text(args.get('pattern')) if tool in ('Grep', 'Glob') else ''
    if touches_guard_file(path):
        deny("touching this run's own guardrail files")
    for candidate in (path, pattern):
        if not candidate:
            continue
        if re.search(PROTECTED_PATHS, ' ' + candidate):
            deny("reading or writing outside this run (%s). Your repository is the clone you are "
                 "standing in; the rest of ~/.velto and this machine's credentials are not yours" % candidate)
        root = reaches_protected_root(candidate)
        if root is not None:
            deny("reaching into %s \u2014 that is the human's own checkout, not this run's. Your "
                 "repository is the clone you are standing in" % root)


def judge_push(command):
    if not re.search(r"\bgit\s+push\b", command):
        return
    for pattern, what in PUSH_RULES:
        if re.search(pattern, command):
            deny(what)
    if PROTECTED_BRANCH and re.search(r"\b" + re.escape(PROTECTED_BRANCH) + r"\b", command):
        deny("pushing to `%s`, the default branch" % PROTECTED_BRANCH)
    if (re.search(r"\bgit\s+push\b[^|;&]*$", command)
            and not re.search(r"\bgit\s+push\b[^|;&]*\borigin\s+\S", command)):
        deny("a bare `git push` (it would follow whatever branch is checked out). Name the branch: "
             "`git push origin <branch>`")


def judge_bash(args):
    raw = as_text(args.get('command'))
    command = normalize(raw)
    if touches_guard_file(command):
        deny("touching this run's own guardrail files")
    if re.search(PROTECTED_PATHS, command):
        deny("reaching outside this run (another repo's origin, the backup passphrase, or this "
             "machine's credentials). Your repository is the clone you are standing in")
    root = reaches_protected_root(raw)
    if root is not None:
        deny("reaching into %s \u2014 those are the human's own checkouts, where a plain `git merge` "
             "would move a default branch no hook can protect. Your repository is the clone you are "
             "standing in" % root)
    if not PLAN_MODE:
        judge_push(command)
    scope = re.sub(QUOTED, ' ', command)
    rules = FORBIDDEN + PLAN_FORBIDDEN if PLAN_MODE else FORBIDDEN
    for pattern, what in rules:
        if re.search(pattern, scope):
            deny(what)


def main():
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
    if tool in FILE_TOOLS:
        judge_file_tool(tool, args)
        return
    if tool != 'Bash':
        return
    judge_bash(args)


if __name__ == '__main__':
    main()
    sys.exit(0)
)GUARD";

struct Marker {
    std::string_view name;
    std::string value;
};

// The template with each marker replaced by its value in one pass over the template, so a value that
// happens to hold a marker's text is never itself replaced.
std::string fill_markers(std::string_view text, const std::vector<Marker>& markers) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const Marker* found = nullptr;
        if (text[at] == '@')
            for (const auto& marker : markers)
                if (text.substr(at).starts_with(marker.name)) found = &marker;
        if (found) {
            out += found->value;
            at += found->name.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

}  // namespace

std::string python_str_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string render_deny_script(std::string_view branch, const std::vector<std::string>& roots) {
    std::string roots_text = "[";
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (i) roots_text += ", ";
        roots_text += python_str_literal(roots[i]);
    }
    roots_text += "]";
    return fill_markers(kDenyScript, {{"@PROTECTED_BRANCH@", python_str_literal(branch)},
                                      {"@PLAN_MODE@", "False"},
                                      {"@PROTECTED_ROOTS@", roots_text},
                                      {"@GUARD_SCRIPT@", python_str_literal(kGuardScriptName)}});
}

std::string guard_hook_command(std::string_view script_path) { return text::shell_quote(script_path); }

std::string guard_settings_json(std::string_view hook_command, bool sandbox,
                                const std::vector<std::string>& denied_paths) {
    // Members are inserted in ascending byte order of their keys: the file is written with sorted keys.
    json::Value hook = json::Value::object();
    hook["command"] = std::string(hook_command);
    hook["timeout"] = 15;
    hook["type"] = "command";

    json::Value matcher = json::Value::object();
    matcher["hooks"] = json::Value::array({hook});
    matcher["matcher"] = "^(Bash|Write|Edit|Read|NotebookEdit|Grep|Glob)$";

    json::Value root = json::Value::object();
    root["hooks"] = json::Value::object();
    root["hooks"]["PreToolUse"] = json::Value::array({matcher});

    if (sandbox) {
        json::Value files = json::Value::array();
        auto add_file = [&files](std::string path) {
            json::Value entry = json::Value::object();
            entry["mode"] = "deny";
            entry["path"] = std::move(path);
            files.push_back(std::move(entry));
        };
        for (const char* fixed : {"~/.ssh", "~/.aws", "~/.config/gh", "~/.claude/.credentials.json",
                                  "~/.velto/backup.pass", "~/.velto/tasks", "~/.velto/memory", "~/.velto/reports"})
            add_file(fixed);
        for (const auto& path : denied_paths) add_file(path);

        json::Value env_entry = json::Value::object();
        env_entry["mode"] = "deny";
        env_entry["name"] = "CLAUDE_CODE_OAUTH_TOKEN";

        json::Value credentials = json::Value::object();
        credentials["env"] = json::Value::array({env_entry});
        credentials["files"] = std::move(files);

        json::Value block = json::Value::object();
        block["credentials"] = std::move(credentials);
        block["enabled"] = true;
        root["sandbox"] = std::move(block);
    }
    return json::to_compact(root);
}

}  // namespace velto::run
