/*
 * Names and parses run modes, picks the assistant program from the flag or VELTO_CLAUDE_BIN, and
 * makes run ids. An id is the XOR of a process-wide counter, the pid shifted into the high half,
 * and both 64-bit halves of the clock's nanoseconds, printed as 16 lowercase hex digits. is_run_id
 * accepts exactly that form.
 */
#include "run/settings.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"

namespace velto::run {

namespace {

// Atomic, so ids made on different threads at once still draw distinct counter values.
std::atomic<std::uint64_t> run_id_counter{0};

std::optional<std::string> claude_bin_variable() {
    const char* value = std::getenv("VELTO_CLAUDE_BIN");
    // An unset or non-UTF-8 value counts as absent, so claude_bin_from falls back to "claude".
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string_view run_mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::Prompt:
            return "prompt";
        case RunMode::Task:
            return "task";
        case RunMode::Triage:
            return "triage";
        case RunMode::Fix:
            return "fix";
        case RunMode::Incident:
            return "incident";
    }
    // Reached only for a value outside the named enumerators; it reads as "prompt".
    return "prompt";
}

std::optional<RunMode> parse_run_mode(std::string_view text) {
    if (text == "prompt") return RunMode::Prompt;
    if (text == "task") return RunMode::Task;
    // "scout" is accepted on input but written back as "triage".
    if (text == "triage" || text == "scout") return RunMode::Triage;
    if (text == "fix") return RunMode::Fix;
    if (text == "incident") return RunMode::Incident;
    return std::nullopt;
}

std::string claude_bin_from(const std::optional<std::string>& env_value) {
    // A blank value such as "  " gives "claude"; any other value is kept untrimmed.
    if (env_value && !text::is_blank(*env_value)) return *env_value;
    return "claude";
}

RunSettings default_run_settings() {
    RunSettings settings;
    settings.claude_bin = claude_bin_from(claude_bin_variable());
    return settings;
}

std::string claude_binary(std::string_view flag_value) {
    // Only the exact default defers to the variable; any other flag value is used as given.
    if (flag_value == "claude") return claude_bin_from(claude_bin_variable());
    return std::string(flag_value);
}

std::string run_id_from(std::uint64_t counter, std::uint32_t pid, Uint128 nanos) {
    // XOR folds the 128-bit nanosecond count into 64 bits; for example, pid 0x10 contributes
    // 0x1000000000.
    auto high = static_cast<std::uint64_t>(nanos >> 64);
    auto low = static_cast<std::uint64_t>(nanos);
    std::uint64_t id = counter ^ (static_cast<std::uint64_t>(pid) << 32) ^ high ^ low;
    return fmt::format("{:016x}", id);
}

std::string new_run_id() {
    std::uint64_t counter = run_id_counter.fetch_add(1);
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before 1970 gives a negative count, which is clamped to 0.
    Uint128 wide = nanos < 0 ? 0 : static_cast<Uint128>(nanos);
    return run_id_from(counter, static_cast<std::uint32_t>(getpid()), wide);
}

bool is_run_id(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string now_rfc3339() {
    return time::now_rfc3339();
}

}  // namespace velto::run
