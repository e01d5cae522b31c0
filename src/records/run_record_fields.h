#pragma once
// The fields of a run record, a turn and a usage, listed once. Writing, both readers of run.json and the
// duplicate check all follow these tables.

#include <array>
#include <string_view>
#include <tuple>

#include "records/run_record.h"

namespace velto::records::fields {

// One field of a record, a turn or a usage: its JSON name, whether reading needs it, and where it is
// kept. These tables list each struct's fields once, in the order they are written; writing, reading and
// the duplicate check all follow them.
template <class S, class T>
struct Member {
    std::string_view name;
    bool required;
    T S::*place;
};

template <class S, class T>
constexpr Member<S, T> member(std::string_view name, bool required, T S::*place) {
    return {name, required, place};
}

inline constexpr auto kUsageTable =
    std::make_tuple(member("input_tokens", false, &Usage::input_tokens),
                    member("output_tokens", false, &Usage::output_tokens),
                    member("cache_read_tokens", false, &Usage::cache_read_tokens),
                    member("cache_creation_tokens", false, &Usage::cache_creation_tokens),
                    member("list_usd", false, &Usage::list_usd));

inline constexpr auto kTurnTable = std::make_tuple(
    member("n", true, &Turn::n), member("model", true, &Turn::model),
    member("cost_usd", false, &Turn::cost_usd), member("ok", false, &Turn::ok),
    member("gate", false, &Turn::gate), member("commits", false, &Turn::commits),
    member("usage", false, &Turn::usage), member("context_pressure", false, &Turn::context_pressure));

inline constexpr auto kRecordTable = std::make_tuple(
    member("id", true, &RunRecord::id), member("repo", true, &RunRecord::repo),
    member("mode", true, &RunRecord::mode), member("prompt", true, &RunRecord::prompt),
    member("gate", true, &RunRecord::gate), member("branch", true, &RunRecord::branch),
    member("model", true, &RunRecord::model), member("status", true, &RunRecord::status),
    member("iteration", false, &RunRecord::iteration), member("cost_usd", false, &RunRecord::cost_usd),
    member("commits", false, &RunRecord::commits), member("pushed", false, &RunRecord::pushed),
    member("detail", false, &RunRecord::detail), member("created_at", true, &RunRecord::created_at),
    member("ended_at", false, &RunRecord::ended_at), member("pid", false, &RunRecord::pid),
    member("pid_started", false, &RunRecord::pid_started),
    member("remote_pushed", false, &RunRecord::remote_pushed), member("pr_url", false, &RunRecord::pr_url),
    member("task", false, &RunRecord::task), member("task_kind", false, &RunRecord::task_kind),
    member("task_effort", false, &RunRecord::task_effort),
    member("escalations", false, &RunRecord::escalations),
    member("context_pressure_turns", false, &RunRecord::context_pressure_turns),
    member("verdict", false, &RunRecord::verdict), member("final_text", false, &RunRecord::final_text),
    member("next_filed", false, &RunRecord::next_filed),
    member("subtasks_filed", false, &RunRecord::subtasks_filed), member("usage", false, &RunRecord::usage),
    member("turns", false, &RunRecord::turns), member("claude_pid", false, &RunRecord::claude_pid),
    member("claude_pid_started", false, &RunRecord::claude_pid_started),
    member("pid_start_mark", false, &RunRecord::pid_start_mark),
    member("claude_pid_start_mark", false, &RunRecord::claude_pid_start_mark),
    member("gate_pid", false, &RunRecord::gate_pid),
    member("gate_pid_started", false, &RunRecord::gate_pid_started),
    member("gate_pid_start_mark", false, &RunRecord::gate_pid_start_mark));

// The names of a table's fields, in order.
template <class Table>
constexpr auto field_names_of(const Table& table) {
    return std::apply([](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
                      table);
}

// Whether each of a table's fields must be present, in order.
template <class Table>
constexpr auto field_required_of(const Table& table) {
    return std::apply([](const auto&... m) { return std::array<bool, sizeof...(m)>{m.required...}; }, table);
}

}  // namespace velto::records::fields
