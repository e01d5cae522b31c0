#pragma once
// When a process started, as the text `ps -o lstart=` prints for it under TZ=UTC and LC_ALL=C
// ("Mon Dec  4 19:40:45 2026"). Where the system has /proc the text is made from the process's start
// (field 22 of /proc/<pid>/stat, in clock ticks since boot) and the boot time (`btime` in /proc/stat),
// as ps itself makes it; elsewhere ps is asked. Both ways give the same text for the same process.
//
// The boot time is read afresh for every text: the kernel moves it when the wall clock is stepped, and ps
// follows it, so every process reading at the same moment gets the same text. A text recorded before a
// step no longer matches one read after it; the start mark does (the boot's id and the clock ticks since
// that boot, which no clock step moves), so identity is settled by the marks wherever both sides have one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::process {

// Gives the boot time in seconds since the epoch, none when it cannot be read.
using BootTime = std::function<std::optional<long long>()>;

// The boot time as /proc/stat says it now.
std::optional<long long> boot_time_now();

// The start text of the process; none when it does not exist or its start cannot be read. `boot_time`
// empty: boot_time_now.
std::optional<std::string> start_text(std::uint32_t pid, const BootTime& boot_time = {});

// The start text read from /proc alone; none when /proc cannot say (no /proc, no such process).
std::optional<std::string> start_text_from_proc(std::uint32_t pid, const BootTime& boot_time = {});

// The process's start mark, "<boot id>/<ticks>": the kernel's id of the running boot and the clock ticks
// since boot at which the process started. Two readings of one process give the same mark whatever the
// wall clock did meanwhile; a process of another boot has another. None without /proc (or no such process).
std::optional<std::string> start_mark(std::uint32_t pid);

// Whether the text is a start mark as start_mark makes it: the boot's id (hexadecimal digits and dashes),
// "/", and the clock ticks since boot in decimal digits. A blank, cut or otherwise garbled text is no mark.
bool is_start_mark(std::string_view text);

// The one rule for "the same process": whether a process's start read now is the recorded one. By the
// marks when both sides hold a mark, else by the texts when both sides hold one; none when neither pair can
// be compared. A mark that is not a mark (is_start_mark) counts as missing, so it never outweighs two texts
// that agree; a blank text counts as missing too.
std::optional<bool> same_start(const std::optional<std::string>& recorded_text,
                               const std::optional<std::string>& recorded_mark,
                               const std::optional<std::string>& text_now,
                               const std::optional<std::string>& mark_now);

// Reads a process's start now, by pid; none when it cannot be read.
using StartReader = std::function<std::optional<std::string>(std::uint32_t)>;

// same_start for the process `pid` against its recorded start, reading of the process only what the rule
// needs: its mark when a mark was recorded, its text when the marks do not settle it. `mark_now` empty:
// start_mark; `text_now` empty: start_text.
std::optional<bool> matches_recorded_start(std::uint32_t pid, const std::optional<std::string>& recorded_text,
                                           const std::optional<std::string>& recorded_mark,
                                           const StartReader& mark_now = {},
                                           const StartReader& text_now = {});

// The start text as ps prints it (run with TZ=UTC and LC_ALL=C), trimmed; none when ps cannot run,
// fails or prints nothing.
std::optional<std::string> start_text_from_ps(std::uint32_t pid);

// The clock ticks since boot at which the process started: field 22 of a /proc/<pid>/stat line. The
// command name in parentheses may hold spaces and parentheses of its own. None when the line does not
// read.
std::optional<std::uint64_t> start_ticks_from_stat(std::string_view stat_line);

// The boot time in seconds since the epoch: the `btime` line of /proc/stat's text. None when missing.
std::optional<long long> boot_time_from_stat(std::string_view proc_stat);

// The text for a start `seconds` after the epoch, in UTC: "%a %b %e %H:%M:%S %Y" in the C locale.
std::string format_start_text(long long seconds);

}  // namespace velto::process
