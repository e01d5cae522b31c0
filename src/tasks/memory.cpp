/*
 * Loads, serializes and saves one repository's task memory file, and records finished runs into
 * it. Reading accepts the top level and each task entry either as an object or as a positional
 * array, and refuses the whole file if any known field has the wrong type. load_task_state turns a
 * missing file into an empty state, and an unparsable file into an empty state with `unreadable`
 * set. save_task_state hard-links such a file aside before writing, and change_task_state runs
 * load, change and save under lock_task_state.
 */
#include "tasks/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "workspace/layout.h"

namespace velto::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = log::target::taskstore;

// Only JSON integers that fit in uint32 pass. Signed and unsigned values are each read through
// their own 64-bit type, so -1 is refused rather than wrapped and 4294967296 is refused as too
// large. On refusal `out` is left as it was.
[[nodiscard]] bool read_count(const json::Value& value, std::uint32_t& out) {
    if (!value.is_number_integer()) return false;  // floats and everything else
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > 4294967295u) return false;
        out = static_cast<std::uint32_t>(number);
        return true;
    }
    auto number = value.get<std::int64_t>();
    if (number < 0 || number > 4294967295) return false;
    out = static_cast<std::uint32_t>(number);
    return true;
}

[[nodiscard]] bool read_text(const json::Value& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// Any string is taken here and its meaning is left to records::recorded_status, so a status text
// alone never makes the file unreadable.
[[nodiscard]] bool read_status(const json::Value& value, records::RecordedStatus& out) {
    if (!value.is_string()) return false;
    out = records::recorded_status(value.get<std::string>());
    return true;
}

// The fields in file order, for the array form.
[[nodiscard]] bool read_memory_field(TaskMemory& memory, std::size_t position, const json::Value& value) {
    // The positions match memory_position's order, so the object and array forms fill the same
    // members.
    switch (position) {
        case 0:
            return read_count(value, memory.attempts);
        case 1:
            return read_text(value, memory.last_run);
        case 2:
            return read_status(value, memory.last_status);
        case 3:
            return read_text(value, memory.last_at);
        case 4:
            return read_text(value, memory.branch);
        case 5:
            return read_text(value, memory.verdict);
        case 6:
            return read_text(value, memory.last_model);
        default:
            return false;
    }
}

// For example, "verdict" gives 5. An unknown key gives none, and read_memory skips that key
// instead of refusing it.
std::optional<std::size_t> memory_position(std::string_view key) {
    static constexpr std::array<std::string_view, 7> order = {
        "attempts", "last_run", "last_status", "last_at", "branch", "verdict", "last_model"};
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == key) return i;
    return std::nullopt;
}

// In object form the keys may come in any order, and missing keys keep TaskMemory's defaults. In
// array form at most seven values are read by position, and a shorter array leaves the rest at
// their defaults: [3, "r1"] gives attempts 3 and last_run "r1". Any other JSON type refuses the
// entry.
std::optional<TaskMemory> read_memory(const json::Value& value) {
    TaskMemory memory;
    if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            auto position = memory_position(key);
            if (position && !read_memory_field(memory, *position, field)) return std::nullopt;
        }
        return memory;
    }
    if (value.is_array()) {
        if (value.size() > 7) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read_memory_field(memory, i, value[i])) return std::nullopt;
        return memory;
    }
    return std::nullopt;
}

// One bad entry fails the whole map, and with it the whole file, rather than that task alone being
// dropped.
[[nodiscard]] bool read_tasks_map(const json::Value& value, std::map<std::string, TaskMemory>& out) {
    if (!value.is_object()) return false;
    for (const auto& [id, entry] : value.items()) {
        auto memory = read_memory(entry);
        if (!memory) return false;
        out[id] = std::move(*memory);
    }
    return true;
}

// The state the text holds, or none when it is not a memory file.
std::optional<TaskState> read_state(std::string_view text) {
    auto parsed = json::parse(text, true);
    if (!parsed) return std::nullopt;
    TaskState state;
    const json::Value& top = *parsed;
    // Unknown top-level keys are ignored. The array form is [repo, tasks]. The repo read here is
    // later replaced by load_task_state with the requested name.
    if (top.is_object()) {
        for (const auto& [key, value] : top.items()) {
            if (key == "repo" && !read_text(value, state.repo)) return std::nullopt;
            if (key == "tasks" && !read_tasks_map(value, state.tasks)) return std::nullopt;
        }
        return state;
    }
    if (top.is_array()) {
        if (top.size() > 2) return std::nullopt;
        if (top.size() > 0 && !read_text(top[0], state.repo)) return std::nullopt;
        if (top.size() > 1 && !read_tasks_map(top[1], state.tasks)) return std::nullopt;
        return state;
    }
    return std::nullopt;
}

}  // namespace

// When the repository name yields no path, the state keeps an empty path, and save_task_state then
// refuses it. A read that succeeds with no text leaves an empty memory with `unreadable` empty.
TaskState load_task_state(const fs::path& home, std::string_view repo) {
    TaskState state;
    auto path = workspace::repo_memory_path(home, repo);
    if (path) {
        auto text = files::read_file_if_exists(*path);
        if (!text) {
            // Only a file that is there is kept from the next save: in place of a directory (or under a
            // path that is not one) the save cannot replace anything and fails by itself.
            struct stat info {};
            // stat follows symbolic links, so a link to a directory also counts as a directory and
            // leaves `unreadable` empty.
            if (::stat(path->c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
                state.unreadable = text.error().render();
        } else if (*text) {
            // The parsed state replaces the whole default state here. That is why `path` is
            // assigned after this block and not before it.
            if (auto read = read_state(**text))
                state = std::move(*read);
            else
                state.unreadable = "not a memory file";
        }
        state.path = *path;
    }
    // The file's own repo field is never kept. The requested name always wins, and it is the one
    // the next save writes.
    state.repo = std::string(repo);
    return state;
}

// This always writes the object form, with all seven keys for every entry, and the map yields the
// ids in ascending order. As a result, a file read in array form comes back in object form on its
// next save.
std::string task_state_json(const TaskState& state) {
    json::Value tasks = json::Value::object();
    for (const auto& [id, memory] : state.tasks) {
        json::Value entry = json::Value::object();
        entry["attempts"] = memory.attempts;
        entry["last_run"] = memory.last_run;
        entry["last_status"] = std::string(to_text(memory.last_status));
        entry["last_at"] = memory.last_at;
        entry["branch"] = memory.branch;
        entry["verdict"] = memory.verdict;
        entry["last_model"] = memory.last_model;
        tasks[id] = std::move(entry);
    }
    json::Value top = json::Value::object();
    top["repo"] = state.repo;
    top["tasks"] = std::move(tasks);
    return json::to_pretty(top);
}

namespace {

// The most names tried for keeping an unreadable file.
constexpr int kAsideNames = 100;

// Keeps the unreadable memory file under a free name beside it (a hard link: the file itself is not
// touched, and no other file is ever replaced); the name it is kept under.
Result<fs::path> set_aside(const TaskState& state) {
    // The names tried are `.unreadable`, then `.unreadable.2`, `.unreadable.3` and so on. link
    // refuses a name that is taken with EEXIST, so no file is ever replaced. If the first two
    // names exist, the third try gives `.unreadable.3`.
    for (int n = 1;; ++n) {
        fs::path aside = state.path;
        aside += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
        if (::link(state.path.c_str(), aside.c_str()) == 0) return aside;
        const int error = errno;
        if (error == ENOENT) return fs::path();  // gone meanwhile: nothing left to keep
        // Any error other than a taken name stops at once. When all the names up to
        // `.unreadable.100` are taken, that stops it too.
        if (error != EEXIST || n == kAsideNames)
            return fail(
                "{} could not be read ({}) and could not be kept aside as {}: {} — it is left as it "
                "is and the memory is not saved",
                state.path.string(), state.unreadable, aside.string(), os_error_text(error));
    }
}

}  // namespace

// The order matters: the unreadable file is linked aside before write_file_atomic replaces its
// path, so its content survives under the new name. An empty aside path means the file vanished in
// the meantime, so no warning is given and the new memory is still written.
Status save_task_state(const TaskState& state) {
    if (state.path.empty()) return fail("`{}` is not a usable repository name", state.repo);
    if (!state.unreadable.empty()) {
        auto aside = TRY(set_aside(state));
        if (!aside.empty())
            log::warn(log_target, fmt::format("{} could not be read ({}) — it is kept as {} and a new memory "
                                              "is started",
                                              state.path.string(), state.unreadable, aside.string()));
    }
    // The memory is advisory: its callers show the bare system error, without a context line.
    if (auto made = files::create_dirs(state.path.parent_path()); !made) return fail(made.error().root());
    if (auto written = files::write_file_atomic(state.path, task_state_json(state)); !written)
        return fail(written.error().root());
    return {};
}

Status change_task_state(const fs::path& home, std::string_view repo,
                         const std::function<void(TaskState&)>& change, const TaskStateHooks& hooks) {
    // The lock is taken before the load and held by `lock` until after the save. Another writer
    // therefore cannot land between this read and this write. A lock error returns before anything
    // is read.
    StoreLock lock = TRY(lock_task_state(home, repo, hooks.wait));
    TaskState state = load_task_state(home, repo);
    change(state);
    if (hooks.between) hooks.between();
    // Every save error, including the failure to set a file aside, gains the "writing <path>"
    // context.
    return with_context(save_task_state(state), fmt::format("writing {}", state.path.string()));
}

void record_task_outcome(const fs::path& home, std::string_view repo, std::string_view task_id,
                         const records::RunRecord& run, const TaskStateHooks& hooks) {
    // operator[] creates an empty entry for a task seen for the first time.
    auto record = [&](TaskState& state) {
        TaskMemory& memory = state.tasks[std::string(task_id)];
        // A run is one attempt however often it is recorded: the sweep records again what a driver killed
        // meanwhile may or may not have recorded.
        const bool counted = !run.id.empty() && memory.last_run == run.id;
        // Misconfigured runs, and runs that failed before the assistant ran, still update every
        // field below but add no attempt. The cap keeps the uint32 count from wrapping.
        const bool tried =
            run.status != records::RunStatus::Misconfigured && !records::failed_before_the_assistant_ran(run);
        if (tried && !counted && memory.attempts < 4294967295u) memory.attempts += 1;
        memory.last_run = run.id;
        memory.last_status = run.status;
        memory.last_at = time::now_rfc3339_precise();
        // A run that did not push clears the branch, even when an earlier run left one.
        memory.branch = run.pushed ? run.branch : std::string();
        memory.verdict = run.verdict;
        // When the run has turns, the last turn's model is used; otherwise the run's own model is.
        memory.last_model = run.turns.empty() ? run.model : run.turns.back().model;
    };
    // A failure is only logged and is not returned to the caller.
    if (auto saved = change_task_state(home, repo, record, hooks); !saved)
        log::warn(log_target,
                  fmt::format("loop memory not saved: {} — attempts will not be counted, and this "
                              "task can be picked again",
                              saved.error().render()));
}

// find is used rather than operator[], so a const state works and an unknown id inserts nothing;
// an unknown id gets a default entry.
TaskMemory task_memory_of(const TaskState& state, std::string_view task_id) {
    auto found = state.tasks.find(std::string(task_id));
    return found == state.tasks.end() ? TaskMemory{} : found->second;
}

}  // namespace velto::tasks
