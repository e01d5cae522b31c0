/*
 * Runs a configured shell command as a gate in the run's clone and turns whatever happens into a
 * GateOutcome. run_gate reads the settings from the RunContext and passes them to
 * run_gate_command. That function may first wait for a gate slot, then runs `/bin/sh -c` with a
 * time limit and keeps the tail of the combined output. classify_env_failure looks for signs of a
 * broken environment in that output. gate_runs_tests and gate_cargo_features only inspect the
 * command's text.
 */
#include "run/gate.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "run/context.h"
#include "run/run_processes.h"
#include "run/turn_checks.h"

namespace velto::run {

namespace {

// A path's components, without empty or "." parts; an absolute path keeps "/" as its first.
std::vector<std::string> path_components(std::string_view path) {
    // A relative path never gets the "/" part, so it never matches an absolute prefix. For
    // example, "/a/./b//c" gives ["/","a","b","c"].
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    for (auto& piece : text::split(path, '/'))
        if (!piece.empty() && piece != ".") parts.push_back(piece);
    return parts;
}

// Compares whole components rather than text, so "/home/u/clone2" does not start with
// "/home/u/clone". A trailing slash makes no difference.
bool path_starts_with(std::string_view path, std::string_view prefix) {
    auto whole = path_components(path);
    auto head = path_components(prefix);
    if (head.size() > whole.size()) return false;
    return std::equal(head.begin(), head.end(), whole.begin());
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Whether any of the needles is in the text as a whole word: an environment failure's words, never a
// piece of a longer one ("enotfound" is not in a Python FileNotFoundError).
bool contains_any_word(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return contains_word(haystack, n); });
}

// A read outside the clone: "failed to read" followed by a backquoted absolute path outside the clone.
bool reads_outside_clone(std::string_view line, const std::filesystem::path& clone_dir) {
    constexpr std::string_view kNeedle = "failed to read";
    auto at = line.find(kNeedle);
    if (at == std::string_view::npos) return false;
    // Only the first "failed to read" on the line is looked at. The path is the text after the
    // first backquote that follows it.
    std::string_view rest = line.substr(at + kNeedle.size());
    auto open = rest.find('`');
    if (open == std::string_view::npos) return false;
    std::string_view quoted = rest.substr(open + 1);
    auto close = quoted.find('`');
    // With no closing backquote, the path runs to the end of the line.
    if (close != std::string_view::npos) quoted = quoted.substr(0, close);
    // A relative path, or a line with nothing quoted, is never counted as a read outside the
    // clone.
    if (quoted.empty() || quoted.front() != '/') return false;
    return !path_starts_with(quoted, clone_dir.string());
}

// The gate's program name: its first word without any directory, lower-cased.
std::string gate_program_name(std::string_view gate) {
    // For example, "/usr/bin/Cargo test -q" gives "cargo". A blank gate gives "", which
    // classify_env_failure skips.
    auto words = text::split_white_space(gate);
    if (words.empty()) return "";
    std::string_view word = words.front();
    auto slash = word.rfind('/');
    if (slash != std::string_view::npos) word = word.substr(slash + 1);
    return text::to_lower_ascii(word);
}

}  // namespace

std::string keep_tail(std::string_view output) {
    // Counts and cuts with text::char_count and char_offset instead of byte size. For example,
    // 8500 characters are cut to the last 8000, starting at character 500.
    std::size_t count = text::char_count(output);
    if (count <= kGateOutputChars) return std::string(output);
    return std::string(output.substr(text::char_offset(output, count - kGateOutputChars)));
}

std::chrono::seconds gate_time_limit(std::uint64_t timeout_secs) {
    // For example, 10 gives 30s, and 120 stays 120s.
    return std::chrono::seconds(std::max(timeout_secs, kGateMinTimeoutSecs));
}

GateOutcome run_gate_command(std::string_view gate, std::chrono::milliseconds limit, GateSlots* slots,
                             const std::filesystem::path& clone_dir, const GateStarted& started,
                             const std::vector<process::EnvEdit>& env) {
    std::string_view command = text::trim(gate);
    // A blank gate passes, with placeholder output and no keeper.
    if (command.empty()) return {true, "(no gate configured)", {}};

    // Declared before the child runs, so the permit's destructor gives the slot back only after
    // the gate has ended. Without slots the permit stays empty and nothing waits.
    GatePermit permit;
    if (slots) permit = acquire_gate_slot(*slots);

    process::Command child;
    child.program = "/bin/sh";
    child.args = {"-c", std::string(command)};
    child.cwd = clone_dir;
    child.env = env;
    child.in = process::Stdio::Null;
    child.out = process::Stdio::Pipe;
    child.err = process::Stdio::Pipe;
    child.timeout = limit;
    child.own_process_group = true;
    child.keeper = true;
    // Captures `started` by reference, which is only valid while process::run below is running.
    if (started) child.on_started = [&started](pid_t pid) { started(static_cast<std::uint32_t>(pid)); };

    auto result = process::run(child);
    if (!result) return {false, fmt::format("the gate could not be run: {}", result.error().render()), {}};
    // A timeout fails whatever the exit status was, and its output is dropped. The limit is
    // reported in whole seconds, so 90500ms reads "90s".
    if (result->timed_out)
        return {false,
                fmt::format("the gate was killed after {}s — it must stay cheap",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                result->keeper};

    // Stdout comes first, then a newline, then stderr. The tail that is kept therefore favours the
    // end of stderr.
    std::string both = text::decode_lossy(result->out);
    both += '\n';
    both += text::decode_lossy(result->err);
    return {result->status.success(), keep_tail(text::trim(both)), result->keeper};
}

GateOutcome run_gate(const RunContext& context, const GateStarted& started) {
    // The only change to the environment is the run's marker for this record's id.
    return run_gate_command(context.settings.gate, gate_time_limit(context.settings.gate_timeout_secs),
                            context.settings.gate_slots.get(), context.clone_dir, started,
                            {run_marker(context.record.id)});
}

std::optional<std::string> classify_env_failure(std::string_view gate, const std::filesystem::path& clone_dir,
                                                std::string_view output) {
    // The kinds of failure are checked in order, each one over every line, and the first kind
    // found wins. A manifest error late in the output beats an earlier DNS error. The answer is
    // always the original line, trimmed.
    auto lines = text::split(output, '\n');
    auto answer = [](std::string_view line) { return std::string(text::trim(line)); };

    for (const auto& line : lines) {
        std::string lower = text::to_lower_ascii(line);
        if (contains_any_word(lower,
                              {"failed to load manifest for workspace member", "no matching package named"}))
            return answer(line);
    }
    // The original line is used here, not a lower-cased one, because paths keep their case.
    for (const auto& line : lines)
        if (reads_outside_clone(line, clone_dir)) return answer(line);
    for (const auto& line : lines) {
        std::string lower = text::to_lower_ascii(line);
        // The same line must name a sources file and also say it is missing or unresolved.
        if (contains_any_word(lower, {"sources.toml", "tool.uv.sources"}) &&
            contains_any_word(lower, {"does not exist", "no such file", "not found", "cannot resolve",
                                      "could not resolve"}))
            return answer(line);
    }
    for (const auto& line : lines) {
        std::string lower = text::to_lower_ascii(line);
        if (contains_any_word(
                lower, {"enotfound", "could not resolve host", "temporary failure in name resolution"}))
            return answer(line);
    }
    std::string program = gate_program_name(gate);
    if (!program.empty()) {
        // bash says "name: command not found"; dash (Debian's /bin/sh) says "name: not found".
        std::string dash_form = program + ": not found";
        for (const auto& line : lines) {
            std::string lower = text::to_lower_ascii(line);
            if (contains_word(lower, program) &&
                (contains_word(lower, "command not found") || contains_word(lower, dash_form)))
                return answer(line);
        }
    }
    return std::nullopt;
}

bool gate_runs_tests(std::string_view gate) {
    // "pytest" and "nextest" both contain "test".
    return contains(text::to_lower_ascii(gate), "test");
}

std::vector<std::string> gate_cargo_features(std::string_view gate,
                                             const std::vector<std::string>& features) {
    // A plain substring test, so "--all-features" anywhere in the command means no feature is
    // missing.
    if (contains(gate, "--all-features")) return {};
    std::set<std::string> enabled;
    auto enable = [&](std::string_view value) {
        for (const auto& piece : text::split(value, ',')) {
            std::string_view name = text::trim(piece);
            if (!name.empty()) enabled.emplace(name);
        }
    };
    auto words = text::split_white_space(gate);
    // For example, "cargo test --features a,b -F c --features=d" enables a, b, c and d. A final
    // "--features" with no following word enables nothing.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (text::starts_with(word, "--features=")) {
            enable(std::string_view(word).substr(std::string_view("--features=").size()));
        } else if ((word == "--features" || word == "-F") && i + 1 < words.size()) {
            enable(words[i + 1]);
            ++i;
        }
    }
    // The std::set sorts the result and keeps a feature that is listed twice only once.
    std::set<std::string> missing;
    for (const auto& feature : features)
        if (!enabled.count(feature)) missing.insert(feature);
    return {missing.begin(), missing.end()};
}

}  // namespace velto::run
