/*
 * Turns a RunRecord into pretty JSON and back, and replaces run.json through a temporary file and
 * a rename. Writing (object_of) and reading (readers_of) both walk the same field tables with
 * std::apply, so the fields written and the positions accepted in the array form come from one
 * place. Reading tries scan_run_record first; only when that fails is the text checked for UTF-8
 * and parsed by the JSON library. That parse goes through a callback that tracks nested objects
 * and arrays to catch a field named twice. read_struct then fills a default record, skipping
 * unknown members and reading forge_pushed as remote_pushed.
 */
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
#include <tuple>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/start_time.h"
#include "base/text.h"
#include "base/time.h"
#include "records/json_text.h"
#include "records/run_record_fields.h"
#include "records/run_record_scan.h"
#include "workspace/lock.h"

namespace velto::records {

namespace {

// The order must match RunStatus's enumerators: to_text indexes by the enum's value and
// parse_run_status casts the index back, so Failed (3) is "failed".
constexpr std::array<std::string_view, 6> kStatusNames = {"running", "passed",    "exhausted",
                                                          "failed",  "cancelled", "misconfigured"};

// ---- the fields ----

using fields::field_names_of;
using fields::kRecordTable;
using fields::kTurnTable;
using fields::kUsageTable;

// The duplicate check takes its field names from the same tables that reading and writing use, so
// a field added to a table is checked with no other change.
constexpr auto kUsageFields = field_names_of(kUsageTable);
constexpr auto kTurnFields = field_names_of(kTurnTable);
constexpr auto kRecordFields = field_names_of(kRecordTable);

// Returns the count of names when the name is absent; evaluated at compile time for the constants
// below.
constexpr std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return names.size();
}

// Positions of the nested members in the array form, so child_role can tell which element of an
// array-form record or turn is its usage or its turns.
constexpr std::size_t kRecordUsageIndex = index_of(kRecordFields, "usage");
constexpr std::size_t kRecordTurnsIndex = index_of(kRecordFields, "turns");
constexpr std::size_t kTurnUsageIndex = index_of(kTurnFields, "usage");

// ---- writing ----

json::Value json_of(const std::string& text) {
    return json_text(text);
}
json::Value json_of(const RecordedStatus& status) {
    return json_text(to_text(status));
}
json::Value json_of(const std::optional<std::string>& text) {
    return json_optional_text(text);
}
json::Value json_of(const std::vector<std::string>& list) {
    return json_text_list(list);
}
json::Value json_of(const std::optional<std::uint32_t>& number) {
    // An absent optional is written as null, which the optional read_into reads back as none.
    return number ? json::Value(*number) : json::Value(nullptr);
}
json::Value json_of(std::uint32_t number) {
    return number;
}
json::Value json_of(std::uint64_t number) {
    return number;
}
json::Value json_of(double number) {
    return number;
}
json::Value json_of(bool flag) {
    return flag;
}
// Declared ahead because the list of turns and object_of call them before their definitions.
json::Value json_of(const Usage& usage);
json::Value json_of(const Turn& turn);
json::Value json_of(const std::vector<Turn>& turns) {
    json::Value v = json::Value::array();
    for (const Turn& turn : turns) v.push_back(json_of(turn));
    return v;
}

template <class S, class Table>
json::Value object_of(const S& value, const Table& table) {
    json::Value v = json::Value::object();
    // Each table member carries a name and a pointer to member (`place`); the fold assigns every
    // member's JSON under its name, in table order.
    std::apply([&](const auto&... m) { ((v[std::string(m.name)] = json_of(value.*(m.place))), ...); }, table);
    return v;
}

json::Value json_of(const Usage& usage) {
    return object_of(usage, kUsageTable);
}
json::Value json_of(const Turn& turn) {
    return object_of(turn, kTurnTable);
}
json::Value record_value(const RunRecord& r) {
    return object_of(r, kRecordTable);
}

// ---- reading ----

// How a JSON value is named in messages about a wrong type.
std::string describe(const json::Value& v) {
    // Gives the texts in type errors: -3 is "integer `-3`", a string appears in its quoted compact
    // JSON form, and arrays and objects are named only as "sequence" and "map".
    switch (v.type()) {
        case json::Value::value_t::null:
            return "null";
        case json::Value::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::Value::value_t::number_float:
            return fmt::format("floating point `{}`", json::format_float(v.get<double>()));
        case json::Value::value_t::string:
            return fmt::format("string {}", json::to_compact(v));
        case json::Value::value_t::array:
            return "sequence";
        case json::Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<Error> wrong_type(const json::Value& v, std::string_view expected, std::string_view field) {
    return fail("invalid type: {}, expected {} (field `{}`)", describe(v), expected, field);
}

// A negative number is number_integer, so it fails as an invalid value rather than a wrong type.
// For u32, 5000000000 exceeds 4294967295 and fails the same way, while 1.5 is a wrong type
// ("floating point `1.5`").
template <class Int>
Result<Int> read_unsigned(const json::Value& v, std::string_view expected, std::string_view field) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<Int>::max())
            return fail("invalid value: integer `{}`, expected {} (field `{}`)", n, expected, field);
        return static_cast<Int>(n);
    }
    if (v.is_number_integer())
        return fail("invalid value: integer `{}`, expected {} (field `{}`)", v.get<std::int64_t>(), expected,
                    field);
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
// Any number is taken, integers included, with no range check.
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
// A text that names no status still reads; it is kept in `other` rather than failing.
Status read_into(const json::Value& v, RecordedStatus& out, std::string_view field) {
    std::string text;
    TRY(read_into(v, text, field));
    out = recorded_status(text);
    return {};
}
Status read_into(const json::Value& v, std::vector<std::string>& out, std::string_view field) {
    if (!v.is_array()) return wrong_type(v, "a sequence", field);
    // Cleared first so the list replaces whatever the target held. A non-string element fails the
    // whole list under the list's own field name.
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
    // Null clears the optional; any other value must read as T, and on failure `out` keeps its
    // earlier value.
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
    return FieldReader{name, required,
                       [&target, name](const json::Value& v) { return read_into(v, target, name); }};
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
            // Aliases are applied before the lookup. For a record this makes forge_pushed and
            // remote_pushed one field, so an object holding both fails as a duplicate of
            // `remote_pushed`.
            for (const auto& [alias, target] : aliases)
                if (name == alias) name = target;
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != name) ++index;
            // Members that name no field are skipped without being read.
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
        // An array longer than the field count is refused. A shorter one is accepted only when
        // every missing trailing field is optional.
        if (v.size() > fields.size())
            return fail("invalid length {}, expected struct {} with {} elements", v.size(), struct_name,
                        fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                TRY(fields[i].read(v[i]));
            } else if (fields[i].required) {
                // Reports the position of the first missing required field. When the array holds
                // two values and the third field is required, the message is "invalid length 2".
                return fail("invalid length {}, expected struct {} with {} elements", i, struct_name,
                            fields.size());
            }
        }
        return {};
    }
    return fail("invalid type: {}, expected struct {}", describe(v), struct_name);
}

// The readers of every field of a table, each filling its place in `target`.
template <class S, class Table>
auto readers_of(S& target, const Table& table) {
    // One reader per table member, each bound to that member of `target`; the array's size is the
    // member count.
    return std::apply(
        [&](const auto&... m) {
            return std::array<FieldReader, sizeof...(m)>{field(m.name, m.required, target.*(m.place))...};
        },
        table);
}

// Reads into a fresh Usage and assigns only on success, so a failed read leaves `out` as it was.
// Messages name the inner field, not the one passed in.
Status read_into(const json::Value& v, Usage& out, std::string_view) {
    Usage usage;
    TRY(read_struct(v, "Usage", readers_of(usage, kUsageTable)));
    out = usage;
    return {};
}

// Same as for Usage: `out` changes only when the whole turn reads.
Status read_into(const json::Value& v, Turn& out, std::string_view) {
    Turn turn;
    TRY(read_struct(v, "Turn", readers_of(turn, kTurnTable)));
    out = std::move(turn);
    return {};
}

// ---- duplicate fields ----

// The JSON model keeps only the last of two equal member names, so a field named twice has to be caught
// while parsing. Only the members of a record, a turn or a usage count: a member that is no field, and
// anything inside a value that is skipped, may repeat freely.

enum class Role { Other, Record, Turns, Turn, Usage };

// One object or array being parsed.
struct Frame {
    // Which struct, if any, this object or array is, so its keys are checked against that struct's
    // fields.
    Role role = Role::Other;
    bool array = false;
    std::size_t index = 0;  // elements of an array completed so far
    std::string key;        // the member of an object being read
    // The field names already met in this object, including only names that are fields of its
    // role.
    std::vector<std::string> names;
};

// Other and Turns have no fields, so their keys never count as duplicates.
std::span<const std::string_view> field_names(Role role) {
    switch (role) {
        case Role::Record:
            return kRecordFields;
        case Role::Turn:
            return kTurnFields;
        case Role::Usage:
            return kUsageFields;
        default:
            return {};
    }
}

// What the next value inside `parent` is (the whole document when there is no parent).
Role child_role(const Frame* parent) {
    // The whole document is a record. Inside an array-form record or turn the child's position
    // decides its role; inside an object form the current key does.
    if (!parent) return Role::Record;
    switch (parent->role) {
        case Role::Record:
            if (parent->array)
                return parent->index == kRecordUsageIndex   ? Role::Usage
                       : parent->index == kRecordTurnsIndex ? Role::Turns
                                                            : Role::Other;
            return parent->key == "usage" ? Role::Usage : parent->key == "turns" ? Role::Turns : Role::Other;
        case Role::Turns:
            // Only an array of turns holds Turn elements; a turns value that is an object gets no
            // checking here.
            return parent->array ? Role::Turn : Role::Other;
        case Role::Turn:
            if (parent->array) return parent->index == kTurnUsageIndex ? Role::Usage : Role::Other;
            return parent->key == "usage" ? Role::Usage : Role::Other;
        default:
            return Role::Other;
    }
}

struct DuplicateField {
    std::string name;
};

// The parser's message without the library's "[json.exception.…] " tag.
std::string parser_message(std::string_view message) {
    // Strips the tag only when a closing "] " follows it, so "[json.exception.parse_error.101]
    // parse error …" becomes "parse error …".
    if (message.starts_with("[")) {
        auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// Parses a record's text; a field named twice in the record, a turn or a usage is "duplicate field `{}`".
Result<json::Value> parse_record_json(std::string_view text) {
    std::vector<Frame> frames;
    // Counts a completed element of the enclosing array, whether a scalar (value event) or a
    // container (after its frame is popped). Object member values leave the count alone because
    // only array frames are touched.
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
                // Kept so child_role can give the member's value its role when that value opens an
                // object or array.
                frame.key = parsed.get<std::string>();
                std::string field = frame.key;
                // forge_pushed counts as remote_pushed here too, so a record naming both is a
                // duplicate at parse time.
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
            case Event::value:
                element_done();
                break;
        }
        // Every value is kept; the callback only checks.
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

// Atomic so writers on different threads of one process take distinct temporary names.
std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string_view to_text(RunStatus status) {
    // The status must be one of the enumerators; it indexes the name table directly.
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<RunStatus> parse_run_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (kStatusNames[i] == text) return static_cast<RunStatus>(i);
    return std::nullopt;
}

std::string_view to_text(const RecordedStatus& status) {
    // A default RecordedStatus has neither a known status nor a text, so it gives the empty text.
    return status.known ? to_text(*status.known) : std::string_view(status.other);
}

RecordedStatus recorded_status(std::string_view text) {
    if (auto status = parse_run_status(text)) return *status;
    RecordedStatus kept;
    kept.other = std::string(text);
    return kept;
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
    r.status = RunStatus::Running;
    r.created_at = time::now_rfc3339_precise();
    // The start text and start mark are stored beside the pid so the record names this process and
    // not just a number that may be reused.
    auto pid = static_cast<std::uint32_t>(::getpid());
    r.pid = pid;
    r.pid_started = process_start_time(pid);
    r.pid_start_mark = process_start_mark(pid);
    return r;
}

std::string render_run_record(const RunRecord& record) {
    return json::to_pretty(record_value(record));
}

Result<RunRecord> parse_run_record(std::string_view text) {
    Result<json::Value> parsed = parse_record_json(text);
    // One retry with lone surrogates replaced. If the retry also fails, `parsed` keeps the first
    // attempt's error, and that error is reported.
    if (!parsed) {
        // A \u escape of a surrogate without its pair is JSON that the parser refuses: it reads as U+FFFD.
        if (std::optional<std::string> replaced = json::replace_lone_surrogates(text))
            if (Result<json::Value> again = parse_record_json(*replaced)) parsed = std::move(again);
    }
    json::Value v = TRY(std::move(parsed));
    RunRecord r;
    auto fields = readers_of(r, kRecordTable);
    // The alias applies only at the record level; turns and usage take no aliases.
    const std::pair<std::string_view, std::string_view> aliases[] = {{"forge_pushed", "remote_pushed"}};
    TRY(read_struct(v, "RunRecord", fields, aliases));
    return r;
}

fs::path run_record_path(const fs::path& run_dir) {
    return run_dir / kRunRecordFile;
}

Status write_run_record(const RunRecord& record, const fs::path& run_dir) {
    const std::string text = render_run_record(record);
    const fs::path target = run_record_path(run_dir);
    // A name of our own per write, so two writers never share a half-written temporary file.
    const fs::path temp = run_dir / fmt::format("run.json.tmp.{}.{}", ::getpid(), temp_counter.fetch_add(1));
    if (auto written = files::write_file(temp, text); !written) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(written.error()).context(fmt::format("writing {}", temp.string())));
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        // errno is read right after the failed rename, before fs::remove can change it.
        Error error = Error::msg(os_error_text(errno));
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(
            std::move(error).context(fmt::format("renaming {} to {}", temp.string(), target.string())));
    }
    return {};
}

Result<RunRecord> read_run_record(const fs::path& run_dir) {
    const fs::path path = run_record_path(run_dir);
    std::string text = TRY_CTX(files::read_file(path), fmt::format("reading {}", path.string()));
    // A record the direct reader takes is valid UTF-8 throughout: it checks every string it reads.
    Result<RunRecord> record(std::in_place);
    if (scan_run_record(text, *record)) return record;
    // The fallback parse is given only UTF-8 text; anything else fails with the file's path for
    // context.
    if (!text::is_valid_utf8(text))
        return fail(Error::msg("stream did not contain valid UTF-8")
                        .context(fmt::format("reading {}", path.string())));
    return parse_run_record(text);
}

bool read_run_record_text(std::string_view text, RunRecord& record) {
    // Same order as read_run_record: scan first, then a UTF-8 check and a full parse. Only a
    // successful parse overwrites `record`.
    if (scan_run_record(text, record)) return true;
    if (!text::is_valid_utf8(text)) return false;
    auto parsed = parse_run_record(text);
    if (!parsed) return false;
    record = std::move(*parsed);
    return true;
}

std::optional<std::string> process_start_time(std::uint32_t pid) {
    return workspace::process_start_text(pid);
}

std::optional<std::string> process_start_mark(std::uint32_t pid) {
    return process::start_mark(pid);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the headroom left above `a` so the sum itself never overflows: max-1 plus 5
    // gives max.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

double saturating_add(double a, double b) {
    // A finite sum that rounds past the largest double clamps to it instead of becoming infinite.
    return std::clamp(a + b, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

bool work_unpushed(const RunRecord& record) {
    // Both kinds of push must be missing; either one means the work left the clone.
    return record.commits > 0 && !record.pushed && !record.remote_pushed;
}

bool failed_before_the_assistant_ran(const RunRecord& record) {
    // iteration > 0 means the first turn was reached; no assistant pid and an empty turn list mean
    // nothing was run.
    return record.status == RunStatus::Failed && record.iteration > 0 && !record.claude_pid &&
           record.turns.empty();
}

}  // namespace velto::records
