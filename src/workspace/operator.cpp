/*
 * Loads operator.toml into an `Operator`, starting from defaults, and then applies the program's
 * own value checks. Each config table has a function that builds its `tr::Field` list; each entry
 * binds a TOML key, and maybe an older alias, to a reader that writes into one member of a record
 * passed by reference. `operator_fields` nests these lists through `section` and the `repos` map.
 * `validate_operator` runs three steps in order: parse, strict read over `default_operator()`,
 * then `check_operator`. The first failure stops it. `section_default` builds each default section
 * by reading an empty table through the same field lists.
 */
#include "workspace/operator.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/task_values.h"
#include "base/text.h"
#include "workspace/layout.h"
#include "workspace/toml_reader.h"

namespace velto::workspace {

namespace tr = toml_reader;

namespace {

using Fields = std::vector<tr::Field>;

// Builds a field for an optional member. The value is read into a local and assigned only when the
// read succeeds, so a failed or absent key leaves `target` unchanged. The lambda holds `target` by
// reference, so the field must not outlive it.
template <class T>
tr::Field optional_field(std::string_view name, std::optional<T>& target,
                         tr::Read (*read)(const toml::node&, T&)) {
    return {name, "", [&target, read](const toml::node& n) -> tr::Read {
                T value{};
                auto done = read(n, value);
                if (!done) return done;
                target = value;
                return {};
            }};
}

// Reading a raw value cannot fail: whatever the node holds is kept as text from `tr::raw_text`.
tr::Read read_raw(const toml::node& node, RawValue& out) {
    out.text = tr::raw_text(node);
    return {};
}

tr::Field raw_field(std::string_view name, std::optional<RawValue>& target) {
    return optional_field<RawValue>(name, target, read_raw);
}

Fields daemon_fields(Daemon& d) {
    return {
        {"interval_secs", "", [&](const toml::node& n) { return tr::read_u64(n, d.interval_secs); }},
        optional_field<std::uint32_t>("max_runs_per_day", d.max_runs_per_day, tr::read_u32),
        {"turn_timeout_secs", "", [&](const toml::node& n) { return tr::read_u64(n, d.turn_timeout_secs); }},
        {"triage_hour_utc", "scout_hour_utc",
         [&](const toml::node& n) -> tr::Read {
             // Reads into a plain integer first so that the optional is set only on success; a bad
             // value leaves it unset.
             std::uint32_t hour = 0;
             auto done = tr::read_u32(n, hour);
             if (done) d.triage_hour_utc = hour;
             return done;
         }},
        {"gc_days", "", [&](const toml::node& n) { return tr::read_i64(n, d.gc_days); }},
        raw_field("config_diff_hour_utc", d.config_diff_hour_utc),
    };
}

Fields remote_fields(Remote& r) {
    return {
        {"push", "", [&](const toml::node& n) { return tr::read_bool(n, r.push); }},
        {"sync", "", [&](const toml::node& n) { return tr::read_bool(n, r.sync); }},
        raw_field("url", r.url),
        raw_field("report", r.report),
    };
}

Fields models_fields(Models& m) {
    // Builds a string field with an optional older key name. The reader writes into `target`
    // through a captured reference.
    auto text = [](std::string_view name, std::string& target, std::string_view alias = "") {
        return tr::Field{name, alias, [&target](const toml::node& n) { return tr::read_string(n, target); }};
    };
    return {
        {"ladder", "", [&](const toml::node& n) { return tr::read_strings(n, m.ladder); }},
        text("default", m.default_model),
        text("prompt", m.prompt),
        text("task", m.task),
        text("todo", m.todo),
        text("fix", m.fix),
        text("incident", m.incident),
        text("triage", m.triage, "scout"),
        text("plan", m.plan),
        text("ceiling", m.ceiling),
        {"patience", "", [&](const toml::node& n) { return tr::read_u32(n, m.patience); }},
    };
}

Fields loop_fields(Loop& l) {
    return {
        {"enabled", "", [&](const toml::node& n) { return tr::read_bool(n, l.enabled); }},
        {"interval_secs", "", [&](const toml::node& n) { return tr::read_u64(n, l.interval_secs); }},
        {"max_tasks_per_pass", "",
         [&](const toml::node& n) { return tr::read_u32(n, l.max_tasks_per_pass); }},
        {"max_attempts", "", [&](const toml::node& n) { return tr::read_u32(n, l.max_attempts); }},
        {"retry_after_secs", "", [&](const toml::node& n) { return tr::read_u64(n, l.retry_after_secs); }},
        {"triage_when_idle", "", [&](const toml::node& n) { return tr::read_bool(n, l.triage_when_idle); }},
        {"parallel", "", [&](const toml::node& n) { return tr::read_usize(n, l.parallel); }},
        {"cpu_high_water", "", [&](const toml::node& n) { return tr::read_f64(n, l.cpu_high_water); }},
        {"gate_slots", "", [&](const toml::node& n) { return tr::read_usize(n, l.gate_slots); }},
    };
}

// The parameter is `n_` so that it does not clash with the node parameter `n` inside the lambda.
Fields notify_fields(Notify& n_) {
    return {{"review_debt_hours", "",
             [&](const toml::node& n) { return tr::read_u64(n, n_.review_debt_hours); }}};
}

Fields proposals_fields(Proposals& p) {
    return {
        {"auto_promote_kinds", "",
         [&](const toml::node& n) { return tr::read_strings(n, p.auto_promote_kinds); }},
        {"auto_promote_max_effort", "",
         [&](const toml::node& n) { return tr::read_string(n, p.auto_promote_max_effort); }},
        {"stale_days", "", [&](const toml::node& n) { return tr::read_u64(n, p.stale_days); }},
        {"max_open", "", [&](const toml::node& n) { return tr::read_u32(n, p.max_open); }},
    };
}

Fields repo_fields(Repo& r) {
    // These helpers differ from the ones in `models_fields` only in the reader they bind; only
    // `flag` takes an alias.
    auto text = [](std::string_view name, std::string& target) {
        return tr::Field{name, "", [&target](const toml::node& n) { return tr::read_string(n, target); }};
    };
    auto texts = [](std::string_view name, std::vector<std::string>& target) {
        return tr::Field{name, "", [&target](const toml::node& n) { return tr::read_strings(n, target); }};
    };
    auto flag = [](std::string_view name, bool& target, std::string_view alias = "") {
        return tr::Field{name, alias, [&target](const toml::node& n) { return tr::read_bool(n, target); }};
    };
    return {
        texts("content", r.content),
        optional_field<std::uint64_t>("gate_timeout_secs", r.gate_timeout_secs, tr::read_u64),
        flag("loop", r.loop),
        flag("triage", r.triage, "scout"),
        text("merge", r.merge),
        texts("merge_kinds", r.merge_kinds),
        texts("siblings", r.siblings),
        text("gate", r.gate),
        text("model", r.model),
        text("remote", r.remote),
        text("host", r.host),
        flag("pr", r.pr),
        raw_field("app", r.app),
        raw_field("ssh", r.ssh),
        raw_field("logs_cmd", r.logs_cmd),
        raw_field("fix", r.fix),
        raw_field("deploy", r.deploy),
        raw_field("checkout", r.checkout),
        raw_field("build_cmd", r.build_cmd),
        raw_field("deploy_cmd", r.deploy_cmd),
        raw_field("clean", r.clean),
        raw_field("ci", r.ci),
        raw_field("ci_template", r.ci_template),
    };
}

// Reads a whole table into a freshly constructed `Record`, so keys the table omits take the
// struct's member defaults rather than the values `target` already held. The target is replaced
// only when the whole table reads without error, so a partial failure leaves it untouched.
template <class Record>
tr::Field section(std::string_view name, std::string_view alias, std::string_view expected, Record& target,
                  Fields (*fields)(Record&)) {
    // `expected` is the type name that `read_record` is given for this table, for example "struct
    // Daemon".
    return {name, alias, [&target, expected, fields](const toml::node& n) -> tr::Read {
                Record record{};
                auto done = tr::read_record(n, expected, fields(record));
                if (done) target = std::move(record);
                return done;
            }};
}

Fields operator_fields(Operator& o) {
    return {
        section<Daemon>("daemon", "", "struct Daemon", o.daemon, daemon_fields),
        section<Remote>("remote", "forge", "struct Remote", o.remote, remote_fields),
        section<Models>("models", "", "struct Models", o.models, models_fields),
        section<Loop>("loop", "", "struct Loop", o.loop, loop_fields),
        section<Notify>("notify", "", "struct Notify", o.notify, notify_fields),
        section<Proposals>("proposals", "", "struct Proposals", o.proposals, proposals_fields),
        {"repos", "",
         [&](const toml::node& n) {
             // Each `[repos.<name>]` entry is read into its own default `Repo`. Returning the
             // failed read stops the map walk. A successful entry is stored under its name, and a
             // name read again overwrites the earlier entry.
             return tr::read_map(n, [&](const std::string& name, const toml::node& value) -> tr::Read {
                 Repo repo{};
                 auto done = tr::read_record(value, "struct Repo", repo_fields(repo));
                 if (done) o.repos[name] = std::move(repo);
                 return done;
             });
         }},
        raw_field("sensor", o.sensor),
        raw_field("ci", o.ci),
        raw_field("logs", o.logs),
        raw_field("api", o.api),
        raw_field("plan", o.plan),
    };
}

// A section read from an empty table: the defaults of its keys.
template <class Record>
Record section_default(Fields (*fields)(Record&)) {
    // Defaults come from reading an empty table through the same field list. That list gives the
    // struct's member defaults, with every optional left unset.
    Record record{};
    toml::table empty;
    // Reading an empty table can fail only if the field list itself rejects missing input. That
    // cannot be recovered from at run time, so the process aborts.
    if (!tr::read_record(empty, "struct", fields(record))) {
        std::fputs("section defaults must deserialize from an empty table\n", stderr);
        std::abort();
    }
    return record;
}

// The forge override of a stanza: blank, github, gitlab, other or none, in any letter case and with
// surrounding blanks. A refusal names the value as compared: trimmed and lower-cased.
Status check_host(std::string_view host) {
    // Example: "  GitHub " becomes "github" and is accepted. " Bitbucket" is refused with the
    // message naming "bitbucket".
    auto word = text::to_lower_ascii(text::trim(host));
    if (word.empty() || word == "github" || word == "gitlab" || word == "other" || word == "none") return {};
    return fail("`{}` is not a known host (github, gitlab, other)", word);
}

// Runs after reading, on the merged config. Checks go proposals first, then each repo in ascending
// name order, and the first failure is returned.
Status check_operator(const Operator& config) {
    for (const auto& kind : config.proposals.auto_promote_kinds)
        if (!task_values::is_kind(kind))
            return fail("[proposals].auto_promote_kinds: `{}` is not a task kind ({})", kind,
                        task_values::joined_kinds());
    const auto& effort = config.proposals.auto_promote_max_effort;
    if (!task_values::is_effort(effort))
        return fail("[proposals].auto_promote_max_effort must be one of {}, not `{}`",
                    task_values::joined_efforts(), effort);
    for (const auto& [name, repo] : config.repos) {
        if (!is_usable_repo_name(name)) return fail("[repos.{}]: not a usable repository name", name);
        // Compared exactly: "Auto" or " auto" is refused.
        if (repo.merge != "manual" && repo.merge != "auto")
            return fail("[repos.{}].merge must be `manual` or `auto`, not `{}`", name, repo.merge);
        for (const auto& kind : repo.merge_kinds)
            if (!task_values::is_kind(kind))
                return fail("[repos.{}].merge_kinds: `{}` is not a task kind ({})", name, kind,
                            task_values::joined_kinds());
        // A host failure is wrapped with the `[repos.<name>].host` path so the message says which
        // stanza it came from.
        TRY_CTX(check_host(repo.host), fmt::format("[repos.{}].host", name));
        // Both reach git as operands (fetch and push, clone): one that git could read as an option is
        // refused here rather than trusted to a `--` everywhere.
        if (text::trim(repo.remote).starts_with('-'))
            return fail("[repos.{}].remote `{}` begins with `-` — git would take it for an option", name,
                        repo.remote);
        for (const auto& sibling : repo.siblings)
            if (text::trim(sibling).starts_with('-'))
                return fail("[repos.{}].siblings: `{}` begins with `-` — git would take it for an option",
                            name, sibling);
    }
    return {};
}

}  // namespace

// Used as the member default of `Models::ladder`.
std::vector<std::string> default_ladder_rungs() {
    return {"haiku", "sonnet", "opus"};
}

Daemon default_daemon_section() {
    return section_default<Daemon>(daemon_fields);
}
Remote default_remote_section() {
    return section_default<Remote>(remote_fields);
}
Models default_models_section() {
    return section_default<Models>(models_fields);
}
Loop default_loop_section() {
    return section_default<Loop>(loop_fields);
}
// Unlike the other sections, this returns the struct's member defaults directly instead of reading
// through `section_default`.
Proposals default_proposals_section() {
    return Proposals{};
}

// Each section starts from its default, so any table absent from the file keeps these values after
// `validate_operator` reads over them.
Operator default_operator() {
    Operator config;
    config.daemon = default_daemon_section();
    config.remote = default_remote_section();
    config.models = default_models_section();
    config.loop = default_loop_section();
    config.notify = Notify{};
    config.proposals = default_proposals_section();
    return config;
}

int effort_rank(std::string_view effort) {
    // The efforts are listed smallest first with "unknown" last, which ranks with every other text.
    auto word = text::trim(effort);
    // The loop stops one short of the end, so the last entry is never matched by name. Example: "
    // medium " trims to "medium" and ranks at its index, while "Medium" matches no earlier entry
    // and gets `efforts.size() - 1`.
    const auto& efforts = task_values::efforts;
    for (std::size_t rank = 0; rank + 1 < efforts.size(); ++rank)
        if (efforts[rank] == word) return static_cast<int>(rank);
    return static_cast<int>(efforts.size() - 1);
}

Result<Operator> validate_operator(std::string_view text) {
    // A syntax error returns here, before any key is looked at.
    auto document = TRY(tr::parse_document(text));
    Operator config = default_operator();
    // Table-level fields replace whole sections of the defaults loaded above. Reading errors are
    // mapped back onto positions in `text` by `tr::to_error`.
    auto done = tr::read_record(document, "struct Operator", operator_fields(config));
    if (!done) return fail(tr::to_error(text, done.error()));
    // Value checks run only once the whole document has been read, so a type error always takes
    // precedence over a range or name error.
    TRY(check_operator(config));
    return config;
}

Result<Operator> load_operator(const std::filesystem::path& home) {
    auto path = operator_path(home);
    // A missing file and text that is not UTF-8 both fail inside this lambda, so both get the hint
    // below about creating the file.
    auto read = [&]() -> Result<std::string> {
        auto text = TRY(files::read_file(path));
        if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        return text;
    };
    auto text = TRY_CTX(
        read(), fmt::format("no operator config at {} — write one with `velto daemon --init` and edit it",
                            path.string()));
    // Parse and check failures get a different context that names the file, not the hint.
    return with_context(validate_operator(text), fmt::format("parsing {}", path.string()));
}

}  // namespace velto::workspace
