#include "run/guard.h"

#include "base/json.h"
#include "base/text.h"

namespace velto::run {

// The script's source, its parts in src/guard/ joined into one, as the build embeds it. It is valid
// Python as it stands: each value the run fills in stands there as a string literal holding the value's
// marker ('@NAME@'), and render_deny_script replaces the whole literal, quotes and all, with the value's
// Python text.
std::string_view guard_script_source();

namespace {

struct Marker {
    std::string_view name;
    std::string value;
};

// The template with each marker (a quoted literal) replaced by its value in one pass over the template,
// so a value that happens to hold a marker's text is never itself replaced.
std::string fill_markers(std::string_view text, const std::vector<Marker>& markers) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const Marker* found = nullptr;
        if (text[at] == '\'')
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

std::string render_deny_script(std::string_view branch, std::string_view run_branch,
                               const std::vector<std::string>& roots) {
    std::string roots_text = "[";
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (i) roots_text += ", ";
        roots_text += python_str_literal(roots[i]);
    }
    roots_text += "]";
    return fill_markers(guard_script_source(), {{"'@PROTECTED_BRANCH@'", python_str_literal(branch)},
                                                {"'@RUN_BRANCH@'", python_str_literal(run_branch)},
                                                {"'@PLAN_MODE@'", "False"},
                                                {"'@PROTECTED_ROOTS@'", roots_text},
                                                {"'@GUARD_SCRIPT@'", python_str_literal(kGuardScriptName)}});
}

std::string guard_hook_command(std::string_view script_path) {
    return text::shell_quote(script_path);
}

std::string guard_settings_json(std::string_view hook_command, bool sandbox,
                                const std::vector<std::string>& denied_paths) {
    // Members are inserted in ascending byte order of their keys: the file is written with sorted keys.
    json::Value hook = json::Value::object();
    hook["command"] = std::string(hook_command);
    hook["timeout"] = 15;
    hook["type"] = "command";

    json::Value matcher = json::Value::object();
    matcher["hooks"] = json::Value::array({hook});
    matcher["matcher"] = "^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|Grep|Glob)$";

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
        for (const char* fixed :
             {"~/.ssh", "~/.aws", "~/.config/gh", "~/.claude/.credentials.json", "~/.velto/backup.pass",
              "~/.velto/tasks", "~/.velto/memory", "~/.velto/reports"})
            add_file(fixed);
        for (const auto& path : denied_paths) add_file(path);
        // The other credential files the guard keeps the assistant from: what a program reads by itself,
        // out of the hook's sight, the sandbox still denies.
        for (const char* credential : {"~/.netrc", "~/.npmrc", "~/.pypirc", "~/.docker/config.json",
                                       "~/.git-credentials", "~/.kube/config"})
            add_file(credential);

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
