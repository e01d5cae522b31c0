/*
 * Produces the text of the assistant's settings file. guard_hook_command builds the shell command
 * the hook runs. other_store decides whether a second store location must be denied.
 * guard_settings_json registers that command as a PreToolUse hook for eight tool names and, with
 * sandbox on, adds a credentials block that denies a list of files and one environment variable.
 */
#include "run/assistant_settings.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace velto::run {

namespace fs = std::filesystem;

std::string guard_hook_command(const fs::path& interpreter, std::string_view script_path) {
    return fmt::format("{} -I -S {}", text::shell_quote(interpreter.string()),
                       text::shell_quote(script_path));
}

std::string other_store(const fs::path& home, const fs::path& usual) {
    // Normalises each side before comparing and strips trailing slashes but keeps a lone "/". So
    // "/home/u/.velto/" and "/home/u/.velto" compare equal and yield an empty result.
    auto tidy = [](const fs::path& path) {
        std::string text = files::absolute_or_same(path).lexically_normal().string();
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        return text;
    };
    std::string store = tidy(home);
    // An empty result tells guard_settings_json to add no store entries, since the fixed
    // "~/.velto" entries already cover the usual place.
    return store == tidy(usual) ? std::string() : store;
}

std::string guard_settings_json(std::string_view hook_command, bool sandbox,
                                const std::vector<std::string>& denied_paths, std::string_view store) {
    // Members are inserted in ascending byte order of their keys: the file is written with sorted keys.
    json::Value hook = json::Value::object();
    hook["command"] = std::string(hook_command);
    hook["timeout"] = 15;
    hook["type"] = "command";

    json::Value matcher = json::Value::object();
    matcher["hooks"] = json::Value::array({hook});
    // The pattern is anchored at both ends, so only these exact tool names trigger the guard;
    // "BashOutput", for example, does not match.
    matcher["matcher"] = "^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|Grep|Glob)$";

    json::Value root = json::Value::object();
    root["hooks"] = json::Value::object();
    root["hooks"]["PreToolUse"] = json::Value::array({matcher});

    // Without sandbox, the output holds only the hooks member.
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
        // Extra paths are appended as given, after the fixed eight and before the store entries.
        // Nothing here expands "~" or removes duplicates.
        for (const auto& path : denied_paths) add_file(path);
        // The fixed eight name the usual store; the one in use (VELTO_HOME) is denied too.
        if (!store.empty())
            for (const char* place : {"backup.pass", "tasks", "memory", "reports"})
                add_file(fmt::format("{}/{}", store, place));
        // The other credential files the guard keeps the assistant from: what a program reads by itself,
        // out of the hook's sight, the sandbox still denies.
        for (const char* credential : {"~/.netrc", "~/.npmrc", "~/.pypirc", "~/.docker/config.json",
                                       "~/.git-credentials", "~/.kube/config", "~/.gnupg"})
            add_file(credential);

        json::Value env_entry = json::Value::object();
        env_entry["mode"] = "deny";
        // Denies the assistant's OAuth token variable alongside the denied files.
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
