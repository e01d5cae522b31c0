#pragma once
// Ties an argument's description to the record field it fills. The field's type settles the rest:
// a bool is a flag, a list collects every value, an optional text is absent when not given, and the
// numeric types are checked by the parser.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/parser.h"

namespace velto::cli::bind {

template <class R>
struct Bound {
    ArgSpec spec;
    std::function<void(R&, const ArgMatch&)> store;
};

// Settings that few arguments need.
struct Extra {
    std::string long_name;                    // when it is not the id in kebab case
    std::vector<std::string> hidden_aliases;  // further long names, not shown in the help
    std::string requires_id;
    std::string overrides_id;
};

inline Extra renamed(std::string long_name) {
    Extra extra;
    extra.long_name = std::move(long_name);
    return extra;
}
inline Extra hidden_alias(std::string alias) {
    Extra extra;
    extra.hidden_aliases.push_back(std::move(alias));
    return extra;
}
inline Extra requires_arg(std::string id) {
    Extra extra;
    extra.requires_id = std::move(id);
    return extra;
}
// One flag of a pair that override each other, optionally under another long name.
inline Extra paired_with(std::string id, std::string long_name = "") {
    Extra extra;
    extra.overrides_id = std::move(id);
    extra.long_name = std::move(long_name);
    return extra;
}

enum class Need { Required, Optional };

inline void store_value(std::string& field, const ArgMatch& m) {
    field = m.values.empty() ? "" : m.values.front();
}
inline void store_value(std::optional<std::string>& field, const ArgMatch& m) {
    if (m.present) {
        field = m.values.front();
    } else {
        field.reset();
    }
}
inline void store_value(std::vector<std::string>& field, const ArgMatch& m) {
    field = m.values;
}
inline void store_value(bool& field, const ArgMatch& m) {
    field = m.present;
}
template <class N>
void store_number(N& field, const ArgMatch& m) {
    if (m.values.empty()) return;
    if (auto n = parse_unsigned(m.values.front(), std::numeric_limits<N>::max())) field = static_cast<N>(*n);
}
inline void store_value(std::uint8_t& field, const ArgMatch& m) {
    store_number(field, m);
}
inline void store_value(std::uint32_t& field, const ArgMatch& m) {
    store_number(field, m);
}
inline void store_value(std::uint64_t& field, const ArgMatch& m) {
    store_number(field, m);
}
inline void store_value(double& field, const ArgMatch& m) {
    if (m.values.empty()) return;
    if (auto x = parse_float(m.values.front())) field = *x;
}

template <class T>
constexpr ValueType value_type_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return ValueType::U8;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return ValueType::U32;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return ValueType::U64;
    else if constexpr (std::is_same_v<T, double>)
        return ValueType::F64;
    else
        return ValueType::Text;
}

inline std::string kebab(std::string id) {
    for (char& c : id) {
        if (c == '_') c = '-';
    }
    return id;
}

inline std::string upper(std::string id) {
    for (char& c : id) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return id;
}

template <class R, class T, class Access>
Bound<R> make(ArgKind kind, std::string id, Access access, std::string help,
              std::optional<std::string> default_value, Need need, Extra extra) {
    ArgSpec spec;
    spec.kind = std::is_same_v<T, bool> ? ArgKind::Flag : kind;
    spec.long_name = spec.kind == ArgKind::Positional ? ""
                     : extra.long_name.empty()        ? kebab(id)
                                                      : extra.long_name;
    spec.value_name = spec.kind == ArgKind::Flag ? "" : upper(id);
    spec.id = std::move(id);
    spec.help = std::move(help);
    spec.default_value = std::move(default_value);
    spec.type = value_type_of<T>();
    spec.required = need == Need::Required;
    spec.multiple = std::is_same_v<T, std::vector<std::string>>;
    spec.hidden_aliases = std::move(extra.hidden_aliases);
    spec.requires_id = std::move(extra.requires_id);
    spec.overrides_id = std::move(extra.overrides_id);
    return Bound<R>{std::move(spec),
                    [access](R& record, const ArgMatch& m) { store_value(access(record), m); }};
}

// A positional argument, filled left to right.
template <class R, class T>
Bound<R> positional(std::string id, T R::*field, Need need, std::string help = "",
                    std::optional<std::string> default_value = {}) {
    return make<R, T>(ArgKind::Positional, std::move(id), [field](R& r) -> T& { return r.*field; },
                      std::move(help), std::move(default_value), need, {});
}

// An option with a value, or a flag when the field is a bool.
template <class R, class T>
Bound<R> option(std::string id, T R::*field, std::string help = "",
                std::optional<std::string> default_value = {}, Extra extra = {}) {
    return make<R, T>(
        ArgKind::Option, std::move(id), [field](R& r) -> T& { return r.*field; }, std::move(help),
        std::move(default_value), Need::Optional, std::move(extra));
}

// An option whose field sits inside a nested record of the command's record.
template <class R, class S, class T>
Bound<R> nested_option(std::string id, S R::*outer, T S::*field, std::string help = "", Extra extra = {}) {
    return make<R, T>(
        ArgKind::Option, std::move(id), [outer, field](R& r) -> T& { return (r.*outer).*field; },
        std::move(help), std::nullopt, Need::Optional, std::move(extra));
}

// A leaf command: its description and how its matches become a record wrapped by `wrap`.
template <class R, class Wrap>
CommandSpec leaf(std::string name, std::string about, std::string long_about, std::vector<Bound<R>> args,
                 Wrap wrap) {
    CommandSpec command;
    command.name = std::move(name);
    command.about = std::move(about);
    command.long_about = std::move(long_about);
    std::vector<std::function<void(R&, const ArgMatch&)>> stores;
    for (auto& arg : args) {
        command.args.push_back(std::move(arg.spec));
        stores.push_back(std::move(arg.store));
    }
    command.build = [stores = std::move(stores), wrap](const std::vector<ArgMatch>& matches) -> CliCommand {
        R record{};
        for (std::size_t i = 0; i < stores.size() && i < matches.size(); ++i) stores[i](record, matches[i]);
        return wrap(std::move(record));
    };
    return command;
}

}  // namespace velto::cli::bind
