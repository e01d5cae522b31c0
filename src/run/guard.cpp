#include "run/guard.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace velto::run {

namespace fs = std::filesystem;

// The script's source, its parts in src/guard/ joined into one, as the build embeds it. It is valid
// Python as it stands: each value the run fills in stands there as a string literal holding the value's
// marker ('@NAME@'), and render_deny_script replaces the whole literal, quotes and all, with the value's
// Python text.
std::string_view guard_script_source();
// The loader the hook runs when the program was compiled once (src/guard/loader.py), with its markers.
std::string_view guard_loader_source();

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

// Compiles the guard's program, read on standard input, as the loader compiles it, and writes on standard
// output three lines (the interpreter's kind as the loader names it, the digest of the source, the digest
// of the compiled form), then the compiled form.
constexpr std::string_view kCompileProgram = R"PY(
import marshal, sys, _frozen_importlib_external
from hashlib import sha256
source = sys.stdin.buffer.read()
code = marshal.dumps(compile(source, sys.argv[1], 'exec', dont_inherit=True, optimize=0))
kind = '%s %s' % (sys.implementation.cache_tag, _frozen_importlib_external.MAGIC_NUMBER.hex())
head = '%s\n%s\n%s\n' % (kind, sha256(source).hexdigest(), sha256(code).hexdigest())
sys.stdout.buffer.write(head.encode() + code)
)PY";

struct Compiled {
    std::string kind, source_digest, code_digest, code;
};

bool is_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The compiler's output taken apart; none when it is not three lines and the compiled form.
std::optional<Compiled> split_compiled(std::string_view out) {
    Compiled compiled;
    std::string* lines[] = {&compiled.kind, &compiled.source_digest, &compiled.code_digest};
    for (std::string* line : lines) {
        auto end = out.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        *line = std::string(out.substr(0, end));
        out.remove_prefix(end + 1);
    }
    if (compiled.kind.empty() || compiled.kind.find('\'') != std::string::npos ||
        compiled.kind.find('\\') != std::string::npos || !is_digest(compiled.source_digest) ||
        !is_digest(compiled.code_digest) || out.empty())
        return std::nullopt;
    compiled.code = std::string(out);
    return compiled;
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

Result<GuardInstall> install_guard(const fs::path& run_dir, std::string_view program,
                                   std::string_view python) {
    const fs::path script = run_dir / kGuardScriptName;
    const fs::path source = run_dir / kGuardProgramName;
    const fs::path code = run_dir / kGuardCodeName;

    process::Command command;
    command.program = std::string(python);
    // Isolated (-I): no module from the working directory or the user's site takes part.
    command.args = {"-I", "-c", std::string(kCompileProgram), source.string()};
    command.in = process::Stdio::Pipe;
    command.input = std::string(program);
    command.timeout = std::chrono::seconds(60);
    auto done = process::run(command);
    std::optional<Compiled> compiled;
    std::string why_not;
    if (!done)
        why_not = fmt::format("spawning {}: {}", python, done.error().render());
    else if (!done->status.success())
        why_not = fmt::format("{} {}: {}", python, done->status.describe(), text::trim(done->err));
    else if (!(compiled = split_compiled(done->out)))
        why_not = fmt::format("{} gave no compiled program", python);
    if (!compiled) {
        TRY(files::write_executable_file(script, program));
        return GuardInstall{false, why_not};
    }

    TRY_CTX(files::write_file(source, program), fmt::format("writing {}", source.string()));
    TRY_CTX(files::write_file(code, compiled->code), fmt::format("writing {}", code.string()));
    TRY(files::write_executable_file(
        script, fill_markers(guard_loader_source(),
                             {{"'@INTERPRETER@'", python_str_literal(compiled->kind)},
                              {"'@CODE_DIGEST@'", python_str_literal(compiled->code_digest)},
                              {"'@SOURCE_DIGEST@'", python_str_literal(compiled->source_digest)}})));
    return GuardInstall{true, ""};
}

std::string guard_hook_command(std::string_view script_path) {
    return text::shell_quote(script_path);
}

std::string other_store(const fs::path& home, const fs::path& usual) {
    auto tidy = [](const fs::path& path) {
        std::string text = files::absolute_or_same(path).lexically_normal().string();
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        return text;
    };
    std::string store = tidy(home);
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
