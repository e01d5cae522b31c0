#pragma once
// A task's front-matter fields, listed once: the key each has in a file, in the order a file holds them,
// and the member of `Task` that keeps it. The emitter, both readers of a front matter and the three-way
// merge of a save all walk this table, so a field added here is written, read and merged alike.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "tasks/task.h"

namespace velto::tasks::fields {

// How the merge of a save settles a field that someone else changed while the writer worked.
enum class Merge {
    Theirs,  // their value stands (a task closed meanwhile stays closed)
    Later,   // a time both may move: the later of the two
};

template <class T>
struct Field {
    std::string_view name;
    T Task::*member;
    bool written_when_empty = true;  // false: the key is left out of a file while the value is empty
    Merge merge = Merge::Theirs;
};

template <class T>
constexpr Field<T> field(std::string_view name, T Task::*member, bool written_when_empty = true,
                         Merge merge = Merge::Theirs) {
    return {name, member, written_when_empty, merge};
}

inline constexpr auto kTaskFields = std::make_tuple(
    field("id", &Task::id), field("title", &Task::title), field("status", &Task::status),
    field("kind", &Task::kind), field("priority", &Task::priority), field("effort", &Task::effort),
    field("author", &Task::author), field("assignee", &Task::assignee), field("parent", &Task::parent, false),
    field("after", &Task::after, false), field("created", &Task::created),
    field("updated", &Task::updated, true, Merge::Later), field("labels", &Task::labels),
    field("gate", &Task::gate), field("model", &Task::model), field("attempts", &Task::attempts),
    field("run", &Task::run), field("branch", &Task::branch), field("note", &Task::note));

inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kTaskFields)>;

// The keys, in the table's order.
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, kTaskFields);

// Calls `visit` with each field of the table, in order.
template <class Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, kTaskFields);
}

// Calls `visit` with the field at `index` (below kFieldCount).
template <class Visit>
void visit_field(std::size_t index, Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (visit(std::get<I>(kTaskFields)), true) : false) || ...);
    }
    (std::make_index_sequence<kFieldCount>{});
}

// The index of the field whose key is exactly `key`; none for a key the table does not name. The search
// starts at `hint`, where a text written in the table's order has its next key.
constexpr std::optional<std::size_t> field_index(std::string_view key, std::size_t hint = 0) {
    if (hint < kFieldCount && kFieldNames[hint] == key) return hint;
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (kFieldNames[i] == key) return i;
    return std::nullopt;
}

}  // namespace velto::tasks::fields
