#include "records/ledger.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "records/json_text.h"
#include "workspace/layout.h"

namespace velto::records {

namespace {

constexpr std::size_t kFinalTextChars = 4000;

}  // namespace

std::vector<std::string> run_models(const RunRecord& record) {
    std::vector<std::string> models;
    for (const Turn& turn : record.turns) {
        if (turn.model.empty()) continue;
        if (!models.empty() && models.back() == turn.model) continue;
        models.push_back(turn.model);
    }
    if (models.empty() && !record.model.empty()) models.push_back(record.model);
    return models;
}

std::string render_ledger_line(const RunRecord& r) {
    // Members in the byte order of their names.
    json::Value v = json::Value::object();
    v["branch"] = json_text(r.branch);
    v["commits"] = r.commits;
    v["cost_usd"] = r.cost_usd;
    v["created_at"] = json_text(r.created_at);
    v["ended_at"] = json_optional_text(r.ended_at);
    v["escalations"] = r.escalations;
    v["final_text"] =
        json_text(text::take_chars(json_text(r.final_text).get<std::string>(), kFinalTextChars));
    v["id"] = json_text(r.id);
    v["iterations"] = r.iteration;
    v["mode"] = json_text(r.mode);
    v["models"] = json_text_list(run_models(r));
    v["next_filed"] = json_text_list(r.next_filed);
    v["pr_url"] = json_optional_text(r.pr_url);
    v["pushed"] = r.pushed;
    v["remote_pushed"] = r.remote_pushed;
    v["repo"] = json_text(r.repo);
    v["status"] = json_text(to_text(r.status));
    v["subtasks_filed"] = json_text_list(r.subtasks_filed);
    v["task"] = json_text(r.task);
    v["task_effort"] = json_text(r.task_effort);
    v["task_kind"] = json_text(r.task_kind);
    json::Value usage = json::Value::object();
    usage["cache_creation_tokens"] = r.usage.cache_creation_tokens;
    usage["cache_read_tokens"] = r.usage.cache_read_tokens;
    usage["input_tokens"] = r.usage.input_tokens;
    usage["list_usd"] = r.usage.list_usd;
    usage["output_tokens"] = r.usage.output_tokens;
    v["usage"] = std::move(usage);
    v["verdict"] = json_text(r.verdict);
    return json::to_compact(v);
}

Status append_run_ledger(const fs::path& reports_dir, const RunRecord& record) {
    // The file is named after the repository: never let a name reach outside the reports directory.
    if (!workspace::is_usable_repo_name(record.repo))
        return fail("`{}` is not a usable repository name", record.repo);
    TRY(files::create_dirs(reports_dir));
    const fs::path path = reports_dir / fmt::format("{}.jsonl", record.repo);
    // A last line cut short by a process killed while writing it is ended first, so this line stays a
    // line of its own.
    return files::append_lines(path, render_ledger_line(record) + '\n');
}

bool ledger_has_run(const fs::path& reports_dir, const RunRecord& record) {
    if (!workspace::is_usable_repo_name(record.repo)) return false;
    // A run id is plain hexadecimal: it reads the same inside JSON quotes.
    if (record.id.empty() || record.id.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    auto text = files::read_file(reports_dir / fmt::format("{}.jsonl", record.repo));
    if (!text) return false;
    // Only whole lines count: a fragment left by a write cut short (no line feed, or the next line glued
    // onto it) may hold the id and still be no line of the run. Only lines that hold the id are parsed.
    const std::string needle = fmt::format("\"id\":\"{}\"", record.id);
    std::string_view rest = *text;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        std::string_view line = rest.substr(0, end);
        if (line.find(needle) == std::string_view::npos) continue;
        auto parsed = json::parse_lossy(line);
        if (!parsed || !parsed->is_object()) continue;
        auto id = parsed->find("id");
        if (id != parsed->end() && id->is_string() && id->get<std::string>() == record.id) return true;
    }
    return false;
}

}  // namespace velto::records
