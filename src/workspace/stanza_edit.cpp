/*
 * Shows and edits the [repos.<name>] stanzas of operator.toml. An edit takes the edit lock and
 * reads the file. It parses the file twice: once with the TOML parser, to learn current values and
 * the shape of `repos`, and once into line items, which are the only thing changed. The items are
 * then rendered back, checked with validate_operator and written over the file. The parsed table
 * is never updated during an edit, so comparisons always reflect the file as read. Removal builds
 * its new text in repo_config_removal, which remove_repo_config runs under the same lock.
 */
#include "workspace/stanza_edit.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/text.h"
#include "workspace/edit_lock.h"
#include "workspace/layout.h"
#include "workspace/toml_document.h"
#include "workspace/toml_reader.h"

namespace velto::workspace {

namespace {

namespace td = toml_doc;
namespace tr = toml_reader;
// The sentinel the toml_doc lookups answer with, so results of find_header and find_key compare
// against it.
constexpr std::size_t npos = std::string::npos;

// Joins the managed keys in kManagedRepoKeys order, for the error about an unknown key in `unset`.
std::string managed_keys_list() {
    std::vector<std::string> keys(kManagedRepoKeys.begin(), kManagedRepoKeys.end());
    return text::join(keys, ", ");
}

std::string on_off(bool value) {
    return value ? "on" : "off";
}

// The file read twice: by the TOML parser for values, and as lines for the edit.
struct EditableFile {
    fs::path path;
    // Values as the file stood when read; later item edits do not show here.
    toml::table parsed;
    // The only part that is edited and later rendered back into file text.
    td::Document document;
};

// Both readings must succeed, and either failure carries the same "parsing <path>" context; the
// TOML parser runs first, so its error is the one reported when both would fail.
Result<EditableFile> open_editable(const fs::path& path, std::string_view text) {
    auto context = fmt::format("parsing {}", path.string());
    auto parsed = TRY_CTX(tr::parse_document(text), context);
    auto document = TRY_CTX(td::read_document(text), context);
    return EditableFile{path, std::move(parsed), std::move(document)};
}

// Only trivia counts, so a comment line is never blank even when it holds only "#".
bool is_blank_line(const td::Item& item) {
    return item.kind == td::ItemKind::trivia && text::is_blank(item.text);
}

// Needed before inserting after an item: a last line with no newline, such as "loop = true" at the
// end of the file, would otherwise run into the inserted "pr = true".
void end_line(td::Item& item, std::string_view newline) {
    if (!td::ends_line(item)) item.text += newline;
}

// Whether `repos` is absent or a table written with headers: not an inline table, not another value,
// not made by dotted keys at the top of the file.
bool repos_is_header_table(const EditableFile& file) {
    const toml::node* node = file.parsed.get("repos");
    // With no `repos` at all, the header-based edit can create it by adding a stanza header.
    if (node == nullptr) return true;
    if (!node->is_table() || node->as_table()->is_inline()) return false;
    // Only items before the first header are at the top level, so a dotted `repos.x.loop = true`
    // found there means `repos` is built by keys that headers cannot extend.
    for (const auto& item : file.document.items) {
        if (item.kind == td::ItemKind::header) break;
        if (item.kind == td::ItemKind::key_value && item.keys.front() == "repos") return false;
    }
    return true;
}

// A table that holds only stanzas is written through their headers alone: a bare [repos] header line
// without keys of its own is dropped. Answers where it stood (npos when there was none to drop).
std::size_t drop_bare_repos_header(td::Document& document) {
    auto header = td::find_header(document, {"repos"});
    // A header counts as bare when no key_value item lies between it and the next header; comment
    // and blank lines under it are kept.
    if (header == npos || td::last_entry(document, header) != header) return npos;
    // After the erase, the answered index holds whatever followed the header, which is where
    // insert_stanza may place the new one.
    document.items.erase(document.items.begin() + static_cast<std::ptrdiff_t>(header));
    return header;
}

// Adds the header of a new stanza: after the last table under `repos`, else where a dropped [repos]
// header stood, else at the end of the file. Answers the header's index.
std::size_t insert_stanza(td::Document& document, std::string_view name, std::size_t dropped_repos_header) {
    td::Item header;
    header.kind = td::ItemKind::header;
    header.keys = {"repos", std::string(name)};
    // The name goes through toml_text::key so that a name that cannot be a bare key is written
    // quoted.
    header.text = fmt::format("[repos.{}]{}", toml_text::key(name), document.newline);
    // A blank trivia item, used to keep one empty line between tables.
    td::Item blank{td::ItemKind::trivia, document.newline, {}, false, 0, 0, 0};
    auto& items = document.items;

    // Any header of two or more keys under `repos` counts, including subtables such as [repos.x.y]
    // and array headers, so the new stanza lands after all of them.
    std::size_t last_table = npos;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].kind == td::ItemKind::header && items[i].keys.size() >= 2 && items[i].keys[0] == "repos")
            last_table = i;
    if (last_table != npos) {
        auto after = td::last_entry(document, last_table);
        end_line(items[after], document.newline);
        // Example: if the last table's last entry is item 10, the blank line goes to 11 and the
        // header to 12, which is why after + 2 is answered.
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(after) + 1, {blank, header});
        return after + 2;
    }
    if (dropped_repos_header != npos) {
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(dropped_repos_header), header);
        return dropped_repos_header;
    }
    if (!items.empty()) {
        end_line(items.back(), document.newline);
        // One blank line separates the new header from the end of the file unless the file already
        // ends with one.
        if (!is_blank_line(items.back())) items.push_back(blank);
    }
    items.push_back(header);
    return items.size() - 1;
}

// The names a managed key may stand under in a stanza: `triage` also under its older name `scout`.
std::vector<std::string> names_of(std::string_view key) {
    // `triage` comes first, so when both spellings are present the current name is the one found
    // and edited.
    if (key == "triage") return {"triage", "scout"};
    return {std::string(key)};
}

// Looks only between the header and the next header. A key matches only when it is exactly one
// part, so a dotted `triage.x` is never taken for `triage`.
std::size_t find_key(const td::Document& document, std::size_t header, std::string_view key) {
    auto end = td::section_end(document, header);
    for (const auto& name : names_of(key))
        for (std::size_t i = header + 1; i < end; ++i)
            if (document.items[i].kind == td::ItemKind::key_value &&
                document.items[i].keys == std::vector<std::string>{name})
                return i;
    return npos;
}

const toml::node* current_value(const toml::table* stanza, std::string_view key) {
    // A new stanza has no parsed table, so every requested value counts as a change.
    if (stanza == nullptr) return nullptr;
    for (const auto& name : names_of(key))
        if (const auto* node = stanza->get(name)) return node;
    return nullptr;
}

// Sets the key in place when the stanza has it, else adds it after the stanza's last key (indented like
// that key).
void set_value(td::Document& document, std::size_t header, std::string_view key, std::string_view value) {
    auto& items = document.items;
    // An existing key keeps its spelling: a `scout = true` line set to false becomes `scout =
    // false`, not a new `triage` line.
    if (auto at = find_key(document, header, key); at != npos) {
        td::replace_value(items[at], value);
        return;
    }
    auto after = td::last_entry(document, header);
    end_line(items[after], document.newline);
    std::string indent;
    // When the stanza has no keys yet, the last entry is the header itself and the new key is not
    // indented.
    if (after != header) {
        const auto& previous = items[after].text;
        // The leading spaces and tabs of the previous key's line; a line of only blanks gives
        // npos, and substr then takes all of it.
        indent = previous.substr(0, previous.find_first_not_of(" \t"));
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(after) + 1,
                 td::make_entry(indent + toml_text::key(key), {std::string(key)}, value, document.newline));
}

// A string as the editor writes it: a literal string when that avoids escapes, else a basic string.
std::string toml_string(std::string_view value) {
    bool needs_escapes = value.find_first_of("\"\\") != std::string_view::npos;
    bool literal_ok = std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Tab is the one control character a literal string may hold.
        return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
    });
    if (needs_escapes && literal_ok) return fmt::format("'{}'", value);
    return toml_text::basic_string(value);
}

void set_bool_key(td::Document& document, std::size_t header, const toml::table* stanza, std::string_view key,
                  std::optional<bool> wanted, std::vector<std::string>& lines) {
    if (!wanted) return;
    const auto* node = current_value(stanza, key);
    // An existing value of another type, such as the string "true", is not equal and gets
    // overwritten with a boolean.
    if (node != nullptr && node->is_boolean() && node->as_boolean()->get() == *wanted) return;
    set_value(document, header, key, *wanted ? "true" : "false");
    lines.push_back(fmt::format("{} = {}", key, *wanted ? "true" : "false"));
}

void set_string_key(td::Document& document, std::size_t header, const toml::table* stanza,
                    std::string_view key, const std::optional<std::string>& wanted,
                    std::vector<std::string>& lines) {
    if (!wanted) return;
    const auto* node = current_value(stanza, key);
    if (node != nullptr && node->is_string() && node->as_string()->get() == *wanted) return;
    set_value(document, header, key, toml_string(*wanted));
    // The change line shows the text through shown_string, not in its TOML spelling.
    lines.push_back(fmt::format("{} = {}", key, shown_string(*wanted)));
}

void set_siblings(td::Document& document, std::size_t header, const toml::table* stanza,
                  const std::optional<std::vector<std::string>>& wanted, std::vector<std::string>& lines) {
    if (!wanted) return;
    std::vector<std::string> current;
    // Only string elements are compared, so a list holding non-strings never matches and is
    // rewritten.
    if (const auto* node = current_value(stanza, "siblings"); node != nullptr && node->is_array())
        for (const auto& element : *node->as_array())
            if (element.is_string()) current.push_back(element.as_string()->get());
    if (current == *wanted) return;
    std::vector<std::string> values;
    for (const auto& sibling : *wanted) values.push_back(toml_string(sibling));
    set_value(document, header, "siblings", fmt::format("[{}]", text::join(values, ", ")));
    // The change line gives only the count, such as "siblings = [2]".
    lines.push_back(fmt::format("siblings = [{}]", wanted->size()));
}

// Renders the document and checks that the result still loads.
Result<std::string> validated_text(const fs::path& path, const td::Document& document) {
    auto text = td::render_document(document);
    // validate_operator loads the whole rendered text, so nothing is written when the edit would
    // break any part of the file.
    TRY_CTX(validate_operator(text),
            fmt::format("this edit would leave {} unloadable — nothing was written", path.string()));
    return text;
}

// The edit lock of operator.toml, held from the read to the rename.
Result<files::Descriptor> lock_operator_file(const fs::path& home) {
    // The lock is named after the operator file's file name within home.
    return lock_for_edit(home, operator_path(home).filename().string());
}

// Removes a table's header and entries (and whatever lies between them); comment and blank lines after
// its last entry stay, as they usually introduce what follows. One of two blank lines meeting is dropped,
// and so is a blank line the removal leaves at the end of the file.
void remove_section(td::Document& document, std::size_t header) {
    auto& items = document.items;
    // Erasing stops at the last key_value item, so trailing comments and blank lines stay with
    // what follows.
    auto last = td::last_entry(document, header);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(header),
                items.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    // After the erase, index header holds whatever followed. Example: blank, [a], k, blank, [b]
    // leaves blank, blank, [b], and the second blank is dropped. At index 0, a blank line that
    // follows is dropped as well.
    bool blank_before = header == 0 || is_blank_line(items[header - 1]);
    if (header < items.size() && blank_before && is_blank_line(items[header]))
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(header));
    else if (header == items.size() && header > 0 && is_blank_line(items[header - 1]))
        items.pop_back();  // the file ended with the table: no blank line is left dangling at its end
}

}  // namespace

bool repo_config_edit_is_empty(const RepoConfigEdit& edit) {
    return !edit.loop && !edit.triage && !edit.pr && !edit.merge && !edit.gate && !edit.model &&
           !edit.remote && !edit.host && !edit.siblings && edit.unset.empty();
}

std::string repo_configs_table(const Operator& config) {
    if (config.repos.empty()) return "no repositories configured — `velto config <repo> --loop`\n";
    // At least the width of the "repo" heading; names "ab" and "longname" give 8.
    std::size_t width = 4;
    for (const auto& [name, repo] : config.repos) width = std::max(width, name.size());
    std::string out = text::pad_right("repo", width) + "  loop  triage  pr   merge    siblings\n";
    // Each column is padded to its heading's width, so rows line up under "loop  triage  pr
    // merge".
    for (const auto& [name, repo] : config.repos)
        out += fmt::format("{}  {}  {}  {}  {}  {}\n", text::pad_right(name, width),
                           text::pad_right(on_off(repo.loop), 4), text::pad_right(on_off(repo.triage), 6),
                           text::pad_right(on_off(repo.pr), 3), text::pad_right(repo.merge, 7),
                           repo.siblings.size());
    return out;
}

Result<std::string> repo_config_text(const Operator& config, std::string_view name) {
    auto found = config.repos.find(std::string(name));
    if (found == config.repos.end())
        return fail("no [repos.{}] in operator.toml — create it with `velto config {} --loop`", name, name);
    const Repo& repo = found->second;
    auto line = [](std::string_view label, std::string_view value) {
        return fmt::format("  {} {}\n", text::pad_right(label, 12), value);
    };
    std::string out = fmt::format("[repos.{}]\n", name);
    out += line("loop", on_off(repo.loop));
    out += line("triage", on_off(repo.triage));
    out += line("pr", on_off(repo.pr));
    out += line("merge", repo.merge);
    // Each label is paired with a reference to the repo's text, and keys left blank are not shown.
    for (auto [label, value] : {std::pair<std::string_view, const std::string&>{"gate", repo.gate},
                                {"model", repo.model},
                                {"remote", repo.remote},
                                {"host", repo.host}})
        if (!text::is_blank(value)) out += line(label, value);
    if (!repo.siblings.empty()) out += line("siblings", text::join(repo.siblings, ", "));
    return out;
}

Result<std::vector<std::string>> edit_repo_config(const fs::path& home, std::string_view name,
                                                  const RepoConfigEdit& edit) {
    if (!is_usable_repo_name(name)) return fail("`{}` is not a usable repository name", name);
    // Every unset key is checked before the file is locked or read, so a bad key fails with
    // nothing touched.
    for (const auto& key : edit.unset)
        if (std::find(kManagedRepoKeys.begin(), kManagedRepoKeys.end(), key) == kManagedRepoKeys.end())
            return fail("`{}` is not a key of [repos.{}] — one of: {}", key, name, managed_keys_list());

    auto path = operator_path(home);
    // The returned descriptor is held in `lock` until the function returns, past the final
    // replace_home_file.
    auto lock = TRY(lock_operator_file(home));
    auto text = TRY_CTX(files::read_file(path),
                        fmt::format("no operator config at {} — write one with `velto daemon --init`, then "
                                    "configure repos here",
                                    path.string()));
    auto file = TRY(open_editable(path, text));
    if (!repos_is_header_table(file)) return fail("`repos` in {} is not a table", path.string());
    auto& document = file.document;
    // The bare [repos] header goes before a stanza is looked up or added, and its position guides
    // where a new stanza is placed.
    auto dropped = drop_bare_repos_header(document);

    const toml::table* repos = file.parsed.get_as<toml::table>("repos");
    const toml::node* existing = repos != nullptr ? repos->get(name) : nullptr;
    const toml::table* stanza = nullptr;
    if (existing != nullptr) {
        stanza = existing->as_table();
        // The stanza must exist as a header-written table; an inline table, a non-table, or one
        // made only by dotted keys has no header to edit under.
        if (stanza == nullptr || stanza->is_inline() ||
            td::find_header(document, {"repos", std::string(name)}) == npos)
            return fail("[repos.{}] is not a table", name);
    } else {
        insert_stanza(document, name, dropped);
    }
    // The header is found by its keys at each step rather than kept as an index, so it stays right
    // whatever an earlier step inserted or erased.
    auto header_of = [&]() { return td::find_header(document, {"repos", std::string(name)}); };

    std::vector<std::string> lines;
    // The order of these calls is the order of the change lines answered.
    set_bool_key(document, header_of(), stanza, "loop", edit.loop, lines);
    set_bool_key(document, header_of(), stanza, "triage", edit.triage, lines);
    set_bool_key(document, header_of(), stanza, "pr", edit.pr, lines);
    set_string_key(document, header_of(), stanza, "merge", edit.merge, lines);
    set_string_key(document, header_of(), stanza, "gate", edit.gate, lines);
    set_string_key(document, header_of(), stanza, "model", edit.model, lines);
    set_string_key(document, header_of(), stanza, "remote", edit.remote, lines);
    set_string_key(document, header_of(), stanza, "host", edit.host, lines);
    set_siblings(document, header_of(), stanza, edit.siblings, lines);
    for (const auto& key : edit.unset) {
        // Every spelling goes: a `scout` left behind `triage` would keep triage on.
        bool removed = false;
        // The search repeats after each erase, because an erase shifts later indices and a stanza
        // may hold both `triage` and `scout`.
        for (auto at = find_key(document, header_of(), key); at != npos;
             at = find_key(document, header_of(), key)) {
            document.items.erase(document.items.begin() + static_cast<std::ptrdiff_t>(at));
            removed = true;
        }
        if (removed) lines.push_back(fmt::format("{} unset", key));
    }

    // An existing stanza with no changes writes nothing. A new stanza is written even with no
    // keys, as an empty [repos.<name>].
    if (lines.empty() && existing != nullptr) return lines;
    auto rendered = TRY(validated_text(path, document));
    TRY(replace_home_file(path, rendered));
    // The creation line is added only after the write succeeds.
    if (existing == nullptr) lines.insert(lines.begin(), fmt::format("[repos.{}] created", name));
    return lines;
}

Result<std::optional<std::string>> repo_config_removal(const fs::path& home, std::string_view name) {
    if (!is_usable_repo_name(name)) return fail("`{}` is not a usable repository name", name);
    auto path = operator_path(home);
    // A missing file is nothing to remove, not an error.
    auto text = TRY_CTX(files::read_file_if_exists(path), fmt::format("reading {}", path.string()));
    if (!text) return std::nullopt;
    auto file = TRY(open_editable(path, *text));
    const toml::node* repos_node = file.parsed.get("repos");
    // An inline `repos` table is not taken apart.
    if (repos_node == nullptr || !repos_node->is_table() || repos_node->as_table()->is_inline())
        return std::nullopt;
    // Only a stanza the TOML parser sees under `repos` goes on to the item edits.
    if (!repos_node->as_table()->contains(name)) return std::nullopt;

    auto& items = file.document.items;
    auto is_stanza_key = [&](const td::Item& item, std::size_t from) {
        return item.keys.size() > from && item.keys[from] == name;
    };
    // The stanza's own table and any table below it.
    for (std::size_t i = items.size(); i-- > 0;)
        if (items[i].kind == td::ItemKind::header && items[i].keys.front() == "repos" &&
            is_stanza_key(items[i], 1))
            remove_section(file.document, i);
    // Keys that spell it: dotted `repos.<name>.…` keys before the first table, and `<name>.…` or `<name> =`
    // keys inside a [repos] table.
    for (std::size_t i = items.size(); i-- > 0;) {
        if (items[i].kind != td::ItemKind::key_value) continue;
        // The nearest header above the key tells whether the key is at the top level or inside a
        // table.
        std::size_t header = npos;
        for (std::size_t j = i; j-- > 0;)
            if (items[j].kind == td::ItemKind::header) {
                header = j;
                break;
            }
        bool top_level = header == npos && items[i].keys.front() == "repos" && is_stanza_key(items[i], 1);
        // Inside a plain [repos] table, both `name = { … }` and `name.loop = true` spell the
        // stanza; keys under other tables such as [repos.other] do not.
        bool in_repos = header != npos && items[header].keys == std::vector<std::string>{"repos"} &&
                        !items[header].array_header && is_stanza_key(items[i], 0);
        if (top_level || in_repos) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // A [repos] header emptied by these removals is dropped as well.
    drop_bare_repos_header(file.document);
    return TRY(validated_text(path, file.document));
}

Result<bool> remove_repo_config(const fs::path& home, std::string_view name) {
    if (!is_usable_repo_name(name)) return fail("`{}` is not a usable repository name", name);
    // The lock is taken before the file is read, so the removal text is computed from what it
    // replaces.
    auto lock = TRY(lock_operator_file(home));
    auto text = TRY(repo_config_removal(home, name));
    // Nothing to remove: the file is left as it is.
    if (!text) return false;
    TRY(replace_home_file(operator_path(home), *text));
    return true;
}

std::string shown_string(std::string_view value) {
    return text::quoted(value, text::Quoting::Shown);
}

}  // namespace velto::workspace
