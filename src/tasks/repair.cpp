/*
 * Scans a repository's task directory for Markdown files the store would not accept, and can
 * rewrite the ones whose fix needs no judgement. scan_task_files lists and sorts the directory,
 * skips the README (and, when an id is given, other ids' files), then reads each file, checks its
 * name and runs diagnose on it. Each problem carries a RepairFix; unreadable or badly named files
 * keep the default fix, NeedsPerson. repair_task_files takes that list, reads each file again at
 * repair time, builds the new text with repaired_text, and writes a backup before it writes the
 * replacement.
 */
#include "tasks/repair.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "tasks/store.h"
#include "tasks/task.h"
#include "tasks/task_file.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

std::string shown_name(const fs::path& path) {
    std::string name = path.filename().string();
    return text::is_valid_utf8(name) ? name : path.string();
}

// The file as text; invalid UTF-8 is a read failure like any other.
Result<std::string> read_text(const fs::path& path) {
    std::string text = TRY(files::read_file(path));
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// The first line of the text after byte order marks and leading white space, without its trailing
// white space.
std::string_view first_line(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = text::trim_start(text);
    // When there is no newline, find returns npos, and substr then keeps the whole remaining text
    // as the line.
    return text::trim_end(text.substr(0, text.find('\n')));
}

// A problem for a file that reads and is well named.
std::optional<TaskFileProblem> diagnose(const fs::path& path, const std::string& text) {
    std::string shown = path.string();
    // The parser prefixes its errors with the shown path. That prefix is stripped because
    // TaskFileProblem carries the path separately.
    auto parsed = parse_task_file(text, shown);
    if (!parsed) {
        std::string problem = parsed.error();
        std::string prefix = shown + ": ";
        if (problem.starts_with(prefix)) problem.erase(0, prefix.size());
        // A fence on the first line means a front matter that is there but broken: never put a second
        // one in front of it.
        RepairKind kind = first_line(text) == "---" ? RepairKind::NeedsPerson : RepairKind::AddFrontMatter;
        return TaskFileProblem{path, std::move(problem), RepairFix{kind, {}}};
    }
    // A file that parses is a problem only when assignee or created is blank. Keys are collected
    // in that order, so both blank gives "front matter is missing assignee, created".
    std::vector<std::string> blank;
    if (text::is_blank(parsed->assignee)) blank.emplace_back("assignee");
    if (text::is_blank(parsed->created)) blank.emplace_back("created");
    if (blank.empty()) return std::nullopt;
    std::string problem = fmt::format("front matter is missing {}", text::join(blank, ", "));
    return TaskFileProblem{path, std::move(problem), RepairFix{RepairKind::FillIn, std::move(blank)}};
}

// The backup of `0007-x.md` is `0007-x.md.bak`.
fs::path backup_path(const fs::path& path) {
    fs::path backup = path;
    backup.replace_extension("md.bak");
    return backup;
}

Result<std::string> repaired_text(const TaskFileProblem& problem, const std::string& current) {
    // The id and title come from the file name. For 0007-fix-the-login.md, the text after the
    // first dash is fix-the-login.md, the three-character cut drops ".md", and dashes become
    // spaces, giving the title "fix the login".
    if (problem.fix.kind == RepairKind::AddFrontMatter) {
        std::string name = problem.path.filename().string();
        auto id = task_id_from_file_name(name);
        if (!id) return fail("{}: no id in the file name", problem.path.string());
        // The cut relies on the name ending in ".md", as every file listed by markdown_files does.
        std::string stem = name.substr(name.find('-') + 1);
        stem.resize(stem.size() - 3);  // ".md"
        Task task = new_task(*id, text::replace_all(stem, "-", " "), current);
        // Set again after new_task, which trims leading and trailing line feeds, so the body keeps
        // the file's text exactly.
        task.body = current;
        return render_task_file(task);
    }
    // The current text is parsed again instead of reusing the scan, so a file changed since the
    // scan is filled from what it holds now. A file that no longer parses ends the repair with the
    // parser's error.
    auto parsed = parse_task_file(current, problem.path.string());
    if (!parsed) return fail(parsed.error());
    Task task = std::move(*parsed);
    if (text::is_blank(task.assignee)) task.assignee = default_assignee();
    if (text::is_blank(task.created)) task.created = time::now_rfc3339();
    return render_task_file(task);
}

}  // namespace

Result<std::vector<fs::path>> markdown_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    std::vector<fs::path> out;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        // A listing error midway stops the loop, and the entries gathered so far are returned
        // without an error.
        if (ec) break;
        // The extension is compared exactly, so "x.MD" and the backups "x.md.bak" (extension
        // ".bak") are never listed or rescanned.
        if (entries->path().extension() == ".md") out.push_back(entries->path());
    }
    return out;
}

Result<std::vector<TaskFileProblem>> scan_task_files(const fs::path& home, std::string_view repo,
                                                     const std::optional<std::string>& id) {
    fs::path dir = TRY(workspace::repo_tasks_dir(home, repo));
    std::error_code ec;
    // A missing directory has no problems. If the existence check itself fails, ec is set, and the
    // listing below reports the failure instead.
    if (!fs::exists(dir, ec) && !ec) return std::vector<TaskFileProblem>{};
    std::vector<fs::path> paths = TRY_CTX(markdown_files(dir), fmt::format("reading {}", dir.string()));
    std::sort(paths.begin(), paths.end());

    std::vector<TaskFileProblem> problems;
    for (const auto& path : paths) {
        std::string name = shown_name(path);
        if (name == "README.md") continue;
        // The id is matched as typed, followed by a dash: "7" matches only names that start with
        // "7-", not "0007-".
        if (id && !name.starts_with(fmt::format("{}-", *id))) continue;
        auto text = read_text(path);
        if (!text) {
            problems.push_back({path, fmt::format("cannot be read: {}", text.error().render()), {}});
            continue;
        }
        // The name is checked after the read, so an unreadable file is reported as unreadable even
        // when its name is also wrong.
        if (!task_id_from_file_name(path.filename().string())) {
            problems.push_back({path, "file name is not `NNNN-slug.md`, so the file has no id", {}});
            continue;
        }
        if (auto problem = diagnose(path, *text)) problems.push_back(std::move(*problem));
    }
    return problems;
}

Result<std::vector<std::string>> repair_task_files(const std::vector<TaskFileProblem>& problems, bool write) {
    std::vector<std::string> lines;
    for (const auto& problem : problems) {
        std::string name = shown_name(problem.path);
        // Files that need a person are reported and never read or written, with or without
        // `write`.
        if (problem.fix.kind == RepairKind::NeedsPerson) {
            lines.push_back(fmt::format("{}: {} — needs a person", name, problem.problem));
            continue;
        }
        std::string action = repair_action_text(problem.fix);
        if (!write) {
            lines.push_back(fmt::format("{}: {} → would {}", name, problem.problem, action));
            continue;
        }
        // The file is read at repair time rather than at scan time, so the backup holds exactly
        // the text being replaced.
        std::string current =
            TRY_CTX(read_text(problem.path), fmt::format("reading {}", problem.path.string()));
        std::string repaired = TRY(repaired_text(problem, current));
        fs::path backup = backup_path(problem.path);
        // The backup is written before the file itself, so when the second write fails, the old
        // text is already kept beside it.
        TRY_CTX(files::write_file_atomic(backup, current), fmt::format("writing {}", backup.string()));
        TRY_CTX(files::write_file_atomic(problem.path, repaired),
                fmt::format("writing {}", problem.path.string()));
        lines.push_back(
            fmt::format("{}: {} — {} (original kept at {})", name, problem.problem, action, backup.string()));
    }
    return lines;
}

// Any kind other than AddFrontMatter gives the fill-in text; repair_task_files never asks for
// NeedsPerson.
std::string repair_action_text(const RepairFix& fix) {
    if (fix.kind == RepairKind::AddFrontMatter)
        return "add a minimal front-matter block; the whole current file becomes the body";
    return fmt::format("fill in {}", text::join(fix.keys, ", "));
}

}  // namespace velto::tasks
