#pragma once
// A task's front-matter fields, listed once: the key each has in a file, in the order a file holds them,
// and the member of `Task` that keeps it. The emitter, both readers of a front matter and the three-way
// merge of a save all walk this table, so a field added here is written, read and merged alike.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// The members of `Task` that are not front-matter fields.
inline constexpr auto kOtherMembers = std::make_tuple(&Task::body, &Task::path);

namespace detail {

// Converts to any type, in an unevaluated operand only: it stands for "some initializer" of any member.
struct AnyMember {
    template <class T>
    operator T() const;  // NOLINT(google-explicit-constructor)
};

template <class Aggregate, std::size_t... I>
constexpr bool initializable_with(std::index_sequence<I...>) {
    return requires {
        Aggregate{(void(I), AnyMember{})...};
    };
}

// The number of members of an aggregate: the most initializers a brace list of it accepts. Each
// `AnyMember` initializes one member whatever its type (it converts to that type, so no brace elision
// spreads one over a member's own parts), and a list longer than the members is ill-formed. Holds for an
// aggregate without bases, arrays or bit-fields, which `Task` is.
template <class Aggregate, std::size_t N = 0>
constexpr std::size_t member_count() {
    if constexpr (initializable_with<Aggregate>(std::make_index_sequence<N + 1>{}))
        return member_count<Aggregate, N + 1>();
    else
        return N;
}

template <class A, class B>
constexpr bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>)
        return a == b;
    else
        return false;  // of different types: different members
}

template <class A, class... Members>
constexpr std::size_t times_named(A member, Members... members) {
    return (std::size_t{0} + ... + (same_member(member, members) ? 1 : 0));
}

// Whether the member pointers name different members.
template <class... Members>
constexpr bool all_distinct(Members... members) {
    return ((times_named(members, members...) == 1) && ...);
}

}  // namespace detail

// The table and kOtherMembers name every member of `Task`, each once: they name different members, and as
// many as `Task` has. A member added to `Task` without a line in one of them fails the build here.
static_assert(std::apply(
                  [](const auto&... field) {
                      return std::apply(
                          [&](const auto&... other) {
                              return detail::all_distinct(field.member..., other...);
                          },
                          kOtherMembers);
                  },
                  kTaskFields),
              "a member of Task is named twice in kTaskFields and kOtherMembers");
static_assert(kFieldCount + std::tuple_size_v<decltype(kOtherMembers)> == detail::member_count<Task>(),
              "every member of Task is a field of kTaskFields or one of kOtherMembers");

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
