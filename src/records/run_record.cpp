#include "records/run_record.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "records/json_text.h"
#include "records/run_record_scan.h"

namespace velto::records {

namespace {

constexpr std::array<std::string_view, 6> kStatusNames = {"running",   "passed",    "exhausted",
                                                          "failed",    "cancelled", "misconfigured"};

// ---- writing ----

json::Value usage_value(const Usage& usage) {
    json::Value v = json::Value::object();
    v["input_tokens"] = usage.input_tokens;
    v["output_tokens"] = usage.output_tokens;
    v["cache_read_tokens"] = usage.cache_read_tokens;
    v["cache_creation_tokens"] = usage.cache_creation_tokens;
    v["list_usd"] = usage.list_usd;
    return v;
}

json::Value turn_value(const Turn& turn) {
    json::Value v = json::Value::object();
    v["n"] = turn.n;
    v["model"] = json_text(turn.model);
    v["cost_usd"] = turn.cost_usd;
    v["ok"] = turn.ok;
    v["gate"] = json_text(turn.gate);
    v["commits"] = turn.commits;
    v["usage"] = usage_value(turn.usage);
    v["context_pressure"] = turn.context_pressure;
    return v;
}

json::Value record_value(const RunRecord& r) {
    json::Value v = json::Value::object();
    v["id"] = json_text(r.id);
    v["repo"] = json_text(r.repo);
    v["mode"] = json_text(r.mode);
    v["prompt"] = json_text(r.prompt);
    v["gate"] = json_text(r.gate);
    v["branch"] = json_text(r.branch);
    v["model"] = json_text(r.model);
    v["status"] = json_text(r.status);
    v["iteration"] = r.iteration;
    v["cost_usd"] = r.cost_usd;
    v["commits"] = r.commits;
    v["pushed"] = r.pushed;
    v["detail"] = json_text(r.detail);
    v["created_at"] = json_text(r.created_at);
    v["ended_at"] = json_optional_text(r.ended_at);
    v["pid"] = r.pid ? json::Value(*r.pid) : json::Value(nullptr);
    v["pid_started"] = json_optional_text(r.pid_started);
    v["remote_pushed"] = r.remote_pushed;
    v["pr_url"] = json_optional_text(r.pr_url);
    v["task"] = json_text(r.task);
    v["task_kind"] = json_text(r.task_kind);
    v["task_effort"] = json_text(r.task_effort);
    v["escalations"] = r.escalations;
    v["context_pressure_turns"] = r.context_pressure_turns;
    v["verdict"] = json_text(r.verdict);
    v["final_text"] = json_text(r.final_text);
    v["next_filed"] = json_text_list(r.next_filed);
    v["subtasks_filed"] = json_text_list(r.subtasks_filed);
    v["usage"] = usage_value(r.usage);
    json::Value turns = json::Value::array();
    for (const Turn& turn : r.turns) turns.push_back(turn_value(turn));
    v["turns"] = std::move(turns);
    v["claude_pid"] = r.claude_pid ? json::Value(*r.claude_pid) : json::Value(nullptr);
    v["claude_pid_started"] = json_optional_text(r.claude_pid_started);
    return v;
}

// ---- reading ----

// How a JSON value is named in messages about a wrong type.
std::string describe(const json::Value& v) {
    switch (v.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::Value::value_t::number_float: return fmt::format("floating point `{}`", json::format_float(v.get<double>()));
        case json::Value::value_t::string: return fmt::format("string {}", json::to_compact(v));
        case json::Value::value_t::array: return "sequence";
        case json::Value::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<Error> wrong_type(const json::Value& v, std::string_view expected, std::string_view field) {
    return fail("invalid type: {}, expected {} (field `{}`)", describe(v), expected, field);
}

template <class Int>
Result<Int> read_unsigned(const json::Value& v, std::string_view expected, std::string_view field) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<Int>::max())
            return fail("invalid value: integer `{}`, expected {} (field `{}`)", n, expected, field);
        return static_cast<Int>(n);
    }
    if (v.is_number_integer())
        return fail("invalid value: integer `{}`, expected {} (field `{}`)", v.get<std::int64_t>(), expected, field);
    return wrong_type(v, expected, field);
}

Status read_into(const json::Value& v, std::uint32_t& out, std::string_view field) {
    out = TRY(read_unsigned<std::uint32_t>(v, "u32", field));
    return {};
}
Status read_into(const json::Value& v, std::uint64_t& out, std::string_view field) {
    out = TRY(read_unsigned<std::uint64_t>(v, "u64", field));
    return {};
}
Status read_into(const json::Value& v, double& out, std::string_view field) {
    if (!v.is_number()) return wrong_type(v, "f64", field);
    out = v.get<double>();
    return {};
}
Status read_into(const json::Value& v, bool& out, std::string_view field) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean", field);
    out = v.get<bool>();
    return {};
}
Status read_into(const json::Value& v, std::string& out, std::string_view field) {
    if (!v.is_string()) return wrong_type(v, "a string", field);
    out = v.get<std::string>();
    return {};
}
Status read_into(const json::Value& v, std::vector<std::string>& out, std::string_view field) {
    if (!v.is_array()) return wrong_type(v, "a sequence", field);
    out.clear();
    for (const json::Value& item : v) {
        std::string text;
        TRY(read_into(item, text, field));
        out.push_back(std::move(text));
    }
    return {};
}
template <class T>
Status read_into(const json::Value& v, std::optional<T>& out, std::string_view field) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    TRY(read_into(v, value, field));
    out = std::move(value);
    return {};
}

Status read_into(const json::Value& v, Usage& out, std::string_view field);
Status read_into(const json::Value& v, Turn& out, std::string_view field);
Status read_into(const json::Value& v, std::vector<Turn>& out, std::string_view field) {
    if (!v.is_array()) return wrong_type(v, "a sequence", field);
    out.clear();
    for (const json::Value& item : v) {
        Turn turn;
        TRY(read_into(item, turn, field));
        out.push_back(std::move(turn));
    }
    return {};
}

// One field of a struct read from JSON: its name, whether it must be present, and how to read it.
struct FieldReader {
    std::string_view name;
    bool required;
    std::function<Status(const json::Value&)> read;
};

template <class T>
FieldReader field(std::string_view name, bool required, T& target) {
    return FieldReader{name, required, [&target, name](const json::Value& v) { return read_into(v, target, name); }};
}

// Reads a struct from an object (unknown members skipped, a field named twice an error, required fields
// checked in field order) or from an array of its field values in order. Fields left unset keep the
// defaults the target already holds.
Status read_struct(const json::Value& v, std::string_view struct_name, std::span<const FieldReader> fields,
                   std::span<const std::pair<std::string_view, std::string_view>> aliases = {}) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, member] : v.items()) {
            std::string_view name = key;
            for (const auto& [alias, target] : aliases)
                if (name == alias) name = target;
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != name) ++index;
            if (index == fields.size()) continue;
            if (seen[index]) return fail("duplicate field `{}`", fields[index].name);
            seen[index] = true;
            TRY(fields[index].read(member));
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return fail("missing field `{}`", fields[i].name);
        return {};
    }
    if (v.is_array()) {
        if (v.size() > fields.size())
            return fail("invalid length {}, expected struct {} with {} elements", v.size(), struct_name,
                        fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                TRY(fields[i].read(v[i]));
            } else if (fields[i].required) {
                return fail("invalid length {}, expected struct {} with {} elements", i, struct_name,
                            fields.size());
            }
        }
        return {};
    }
    return fail("invalid type: {}, expected struct {}", describe(v), struct_name);
}

Status read_into(const json::Value& v, Usage& out, std::string_view) {
    Usage usage;
    const FieldReader fields[] = {
        field("input_tokens", false, usage.input_tokens),
        field("output_tokens", false, usage.output_tokens),
        field("cache_read_tokens", false, usage.cache_read_tokens),
        field("cache_creation_tokens", false, usage.cache_creation_tokens),
        field("list_usd", false, usage.list_usd),
    };
    TRY(read_struct(v, "Usage", fields));
    out = usage;
    return {};
}

Status read_into(const json::Value& v, Turn& out, std::string_view) {
    Turn turn;
    const FieldReader fields[] = {
        field("n", true, turn.n),
        field("model", true, turn.model),
        field("cost_usd", false, turn.cost_usd),
        field("ok", false, turn.ok),
        field("gate", false, turn.gate),
        field("commits", false, turn.commits),
        field("usage", false, turn.usage),
        field("context_pressure", false, turn.context_pressure),
    };
    TRY(read_struct(v, "Turn", fields));
    out = std::move(turn);
    return {};
}

// ---- duplicate fields ----

// The JSON model keeps only the last of two equal member names, so a field named twice has to be caught
// while parsing. Only the members of a record, a turn or a usage count: a member that is no field, and
// anything inside a value that is skipped, may repeat freely.

constexpr std::array<std::string_view, 32> kRecordFields = {
    "id",          "repo",          "mode",        "prompt",       "gate",        "branch",
    "model",       "status",        "iteration",   "cost_usd",     "commits",     "pushed",
    "detail",      "created_at",    "ended_at",    "pid",          "pid_started", "remote_pushed",
    "pr_url",      "task",          "task_kind",   "task_effort",  "escalations", "context_pressure_turns",
    "verdict",     "final_text",    "next_filed",  "subtasks_filed", "usage",     "turns",
    "claude_pid",  "claude_pid_started"};
constexpr std::array<std::string_view, 8> kTurnFields = {"n",    "model",   "cost_usd", "ok",
                                                         "gate", "commits", "usage",    "context_pressure"};
constexpr std::array<std::string_view, 5> kUsageFields = {"input_tokens", "output_tokens", "cache_read_tokens",
                                                          "cache_creation_tokens", "list_usd"};
constexpr std::size_t kRecordUsageIndex = 28;
constexpr std::size_t kRecordTurnsIndex = 29;
constexpr std::size_t kTurnUsageIndex = 6;

enum class Role { Other, Record, Turns, Turn, Usage };

// One object or array being parsed.
struct Frame {
    Role role = Role::Other;
    bool array = false;
    std::size_t index = 0;  // elements of an array completed so far
    std::string key;        // the member of an object being read
    std::vector<std::string> names;
};

std::span<const std::string_view> field_names(Role role) {
    switch (role) {
        case Role::Record: return kRecordFields;
        case Role::Turn: return kTurnFields;
        case Role::Usage: return kUsageFields;
        default: return {};
    }
}

// What the next value inside `parent` is (the whole document when there is no parent).
Role child_role(const Frame* parent) {
    if (!parent) return Role::Record;
    switch (parent->role) {
        case Role::Record:
            if (parent->array)
                return parent->index == kRecordUsageIndex   ? Role::Usage
                       : parent->index == kRecordTurnsIndex ? Role::Turns
                                                            : Role::Other;
            return parent->key == "usage" ? Role::Usage : parent->key == "turns" ? Role::Turns : Role::Other;
        case Role::Turns: return parent->array ? Role::Turn : Role::Other;
        case Role::Turn:
            if (parent->array) return parent->index == kTurnUsageIndex ? Role::Usage : Role::Other;
            return parent->key == "usage" ? Role::Usage : Role::Other;
        default: return Role::Other;
    }
}

struct DuplicateField {
    std::string name;
};

// The parser's message without the library's "[json.exception.…] " tag.
std::string parser_message(std::string_view message) {
    if (message.starts_with("[")) {
        auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// Parses a record's text; a field named twice in the record, a turn or a usage is "duplicate field `{}`".
Result<json::Value> parse_record_json(std::string_view text) {
    std::vector<Frame> frames;
    auto element_done = [&frames] {
        if (!frames.empty() && frames.back().array) ++frames.back().index;
    };
    json::Value::parser_callback_t check = [&](int, json::Value::parse_event_t event, json::Value& parsed) {
        using Event = json::Value::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start: {
                Frame frame;
                frame.role = child_role(frames.empty() ? nullptr : &frames.back());
                frame.array = event == Event::array_start;
                frames.push_back(std::move(frame));
                break;
            }
            case Event::key: {
                Frame& frame = frames.back();
                frame.key = parsed.get<std::string>();
                std::string field = frame.key;
                if (frame.role == Role::Record && field == "forge_pushed") field = "remote_pushed";
                std::span<const std::string_view> fields = field_names(frame.role);
                if (std::find(fields.begin(), fields.end(), field) == fields.end()) break;
                if (std::find(frame.names.begin(), frame.names.end(), field) != frame.names.end())
                    throw DuplicateField{field};
                frame.names.push_back(std::move(field));
                break;
            }
            case Event::object_end:
            case Event::array_end:
                frames.pop_back();
                element_done();
                break;
            case Event::value: element_done(); break;
        }
        return true;
    };
    try {
        return json::Value::parse(text.begin(), text.end(), check);
    } catch (const DuplicateField& duplicate) {
        return fail("duplicate field `{}`", duplicate.name);
    } catch (const json::Value::exception& e) {
        return fail(parser_message(e.what()));
    }
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string_view run_status_name(RunStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<RunStatus> parse_run_status(std::string_view name) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (kStatusNames[i] == name) return static_cast<RunStatus>(i);
    return std::nullopt;
}

RunRecord new_run_record(std::string_view id, std::string_view repo, std::string_view mode,
                         std::string_view prompt, std::string_view gate, std::string_view model) {
    RunRecord r;
    r.id = id;
    r.repo = repo;
    r.mode = mode;
    r.prompt = prompt;
    r.gate = gate;
    r.branch = "velto";
    r.model = model;
    r.status = run_status_name(RunStatus::Running);
    r.created_at = time::now_rfc3339_precise();
    auto pid = static_cast<std::uint32_t>(::getpid());
    r.pid = pid;
    r.pid_started = process_start_time(pid);
    return r;
}

std::string render_run_record(const RunRecord& record) { return json::to_pretty(record_value(record)); }

Result<RunRecord> parse_run_record(std::string_view text) {
    json::Value v = TRY(parse_record_json(text));
    RunRecord r;
    const FieldReader fields[] = {
        field("id", true, r.id),
        field("repo", true, r.repo),
        field("mode", true, r.mode),
        field("prompt", true, r.prompt),
        field("gate", true, r.gate),
        field("branch", true, r.branch),
        field("model", true, r.model),
        field("status", true, r.status),
        field("iteration", false, r.iteration),
        field("cost_usd", false, r.cost_usd),
        field("commits", false, r.commits),
        field("pushed", false, r.pushed),
        field("detail", false, r.detail),
        field("created_at", true, r.created_at),
        field("ended_at", false, r.ended_at),
        field("pid", false, r.pid),
        field("pid_started", false, r.pid_started),
        field("remote_pushed", false, r.remote_pushed),
        field("pr_url", false, r.pr_url),
        field("task", false, r.task),
        field("task_kind", false, r.task_kind),
        field("task_effort", false, r.task_effort),
        field("escalations", false, r.escalations),
        field("context_pressure_turns", false, r.context_pressure_turns),
        field("verdict", false, r.verdict),
        field("final_text", false, r.final_text),
        field("next_filed", false, r.next_filed),
        field("subtasks_filed", false, r.subtasks_filed),
        field("usage", false, r.usage),
        field("turns", false, r.turns),
        field("claude_pid", false, r.claude_pid),
        field("claude_pid_started", false, r.claude_pid_started),
    };
    const std::pair<std::string_view, std::string_view> aliases[] = {{"forge_pushed", "remote_pushed"}};
    TRY(read_struct(v, "RunRecord", fields, aliases));
    return r;
}

fs::path run_record_path(const fs::path& run_dir) { return run_dir / "run.json"; }

Status write_run_record(const RunRecord& record, const fs::path& run_dir) {
    const std::string text = render_run_record(record);
    const fs::path target = run_record_path(run_dir);
    // A name of our own per write, so two writers never share a half-written temporary file.
    const fs::path temp = run_dir / fmt::format("run.json.tmp.{}.{}", ::getpid(), temp_counter.fetch_add(1));
    if (auto written = files::write_file(temp, text, 0666); !written) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(written.error()).context(fmt::format("writing {}", temp.string())));
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        Error error = Error::msg(os_error_text(errno));
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(error).context(fmt::format("renaming {} to {}", temp.string(), target.string())));
    }
    return {};
}

Result<RunRecord> read_run_record(const fs::path& run_dir) {
    const fs::path path = run_record_path(run_dir);
    std::string text = TRY_CTX(files::read_file(path), fmt::format("reading {}", path.string()));
    // A record the direct reader takes is valid UTF-8 throughout: it checks every string it reads.
    if (auto scanned = scan_run_record(text)) return std::move(*scanned);
    if (!text::is_valid_utf8(text))
        return fail(Error::msg("stream did not contain valid UTF-8").context(fmt::format("reading {}", path.string())));
    return parse_run_record(text);
}

std::optional<std::string> process_start_time(std::uint32_t pid) {
    process::Command command;
    command.program = "ps";
    command.args = {"-o", "lstart=", "-p", std::to_string(pid)};
    command.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run(command);
    if (!output || !output->status.success()) return std::nullopt;
    std::string decoded = text::decode_lossy(output->out);
    std::string trimmed(text::trim(decoded));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace velto::records
