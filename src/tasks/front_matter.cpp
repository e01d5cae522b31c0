/*
 * Writes a task's fields as a YAML front matter and reads one back with libyaml. Writing drives an
 * event emitter through a stream, a document and a block mapping, with one key per field in
 * for_each_field's order. It picks each string's scalar style so the value reads back as the same
 * text. Reading first tries read_plain_front_matter. Otherwise it parses the text twice: once as
 * events, to refuse deep nesting, then as a document tree whose root mapping is walked with
 * visit_field. Unknown keys are ignored, while duplicates, wrong types and out-of-range integers
 * fail with the field name and position.
 */
#include "tasks/front_matter.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tasks/plain_front_matter.h"
#include "tasks/task_fields.h"

namespace velto::tasks {

namespace {

// ---------------------------------------------------------------------------------------------------
// Scalar resolution

bool is_digit_in_base(char c, int base) {
    // Base 16 is the default case, the only other base integer_spelling passes in.
    switch (base) {
        case 2:
            return c == '0' || c == '1';
        case 8:
            return c >= '0' && c <= '7';
        case 10:
            return c >= '0' && c <= '9';
        default:
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
}

// An integer split into sign, base and digit text. The digits stay a view into the caller's text.
struct IntegerSpelling {
    bool negative = false;
    int base = 10;
    std::string_view digits;
};

// [-+]? followed by decimal digits, or 0x / 0o / 0b and digits of that base.
std::optional<IntegerSpelling> integer_spelling(std::string_view text) {
    IntegerSpelling out;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        out.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A prefix needs at least one character after it, and it must be lower case. So "0x" alone
    // stays base 10 and then fails on the x, while "0" and "007" read as decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
        out.base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!is_digit_in_base(c, out.base)) return std::nullopt;
    out.digits = text;
    return out;
}

// Empty text is false, which is what makes "1e", "." and "e5" fail in is_finite_float.
bool all_decimal_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool is_finite_float(std::string_view text) {
    // Example: for "-1.5e+3" the sign is dropped, the mantissa is "1.5" and the power is "3". "1."
    // passes with an empty fraction, ".5" passes with an empty whole, and "." fails.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    std::size_t exponent = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponent);
    if (exponent != std::string_view::npos) {
        std::string_view power = text.substr(exponent + 1);
        if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
        if (!all_decimal_digits(power)) return false;
    }
    std::size_t dot = mantissa.find('.');
    if (dot == std::string_view::npos) return all_decimal_digits(mantissa);
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view fraction = mantissa.substr(dot + 1);
    if (whole.empty()) return all_decimal_digits(fraction);
    return all_decimal_digits(whole) && (fraction.empty() || all_decimal_digits(fraction));
}

// Takes the six spellings of infinity and not-a-number. The first three entries are the inf
// spellings, so "-.inf" counts and "-.nan" does not.
bool is_special_float(std::string_view text) {
    static constexpr std::array<std::string_view, 6> spellings = {".inf", ".Inf", ".INF",
                                                                  ".nan", ".NaN", ".NAN"};
    std::string_view rest = text;
    bool signed_ = !rest.empty() && (rest[0] == '-' || rest[0] == '+');
    if (signed_) rest.remove_prefix(1);
    for (std::size_t i = 0; i < spellings.size(); ++i)
        if (rest == spellings[i]) return !signed_ || i < 3;  // nan takes no sign
    return false;
}

// The value of a plain integer within [0, max], or none.
std::optional<std::uint64_t> plain_unsigned(std::string_view text, std::uint64_t max) {
    // from_chars reports a value beyond 64 bits as an error rather than wrapping. "-0" is accepted
    // as zero and any other negative is refused. For example, "0x10" with max 255 gives 16, while
    // "-1" and "300" give none.
    auto spelling = integer_spelling(text);
    if (!spelling) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(
        spelling->digits.data(), spelling->digits.data() + spelling->digits.size(), value, spelling->base);
    if (ec != std::errc() || end != spelling->digits.data() + spelling->digits.size()) return std::nullopt;
    if (spelling->negative && value != 0) return std::nullopt;
    if (value > max) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------------
// Emitting

int append_to_string(void* data, unsigned char* buffer, std::size_t size) {
    // The emitter's write handler: appends each chunk to the string passed as `data`, and returns
    // 1 to tell the emitter the write succeeded.
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// Line breaks other than the line feed: next line (U+0085), line separator (U+2028), paragraph separator
// (U+2029). In a block scalar the emitter treats them as line ends, and one at the very end leaves the
// front matter without its final line feed.
bool has_other_line_break(std::string_view text) {
    return text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Rules are checked in order. Other line breaks force double quotes, and any line feed forces a
// literal block. A text that would read plain as null, boolean or number, or an all-digit text
// with a leading zero, is single-quoted. Otherwise the emitter chooses. For example, "true" is
// written 'true' so it reads back as text.
yaml_scalar_style_t style_for_text(std::string_view text) {
    // Double quotes write such breaks as escapes, so the text reads back exactly.
    if (has_other_line_break(text)) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    if (text.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
    if (plain_reads_as_non_text(text) || (text.size() > 1 && text[0] == '0' && all_decimal_digits(text)))
        return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    return YAML_ANY_SCALAR_STYLE;
}

// Owns a libyaml emitter writing into `out`. It keeps only the first failure and afterwards just
// frees events, so a caller can emit a whole run of events and check `failure` once at the end.
struct Emitter {
    yaml_emitter_t emitter{};
    std::string out;
    std::string failure;  // empty while all is well

    Emitter() {
        yaml_emitter_initialize(&emitter);
        yaml_emitter_set_output(&emitter, append_to_string, &out);
        yaml_emitter_set_encoding(&emitter, YAML_UTF8_ENCODING);
        // A negative width turns off line folding, so long values stay on one line.
        yaml_emitter_set_width(&emitter, -1);
        yaml_emitter_set_indent(&emitter, 2);
        // Non-ASCII characters are written as they are rather than as escapes.
        yaml_emitter_set_unicode(&emitter, 1);
        yaml_emitter_set_break(&emitter, YAML_LN_BREAK);
    }
    ~Emitter() { yaml_emitter_delete(&emitter); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // Emits an initialised event; `made` is the initialiser's result.
    void emit(int made, yaml_event_t& event, std::string_view what) {
        // After a failure nothing more is emitted. An event that was made is deleted here because
        // the emitter will not take it.
        if (!failure.empty()) {
            if (made) yaml_event_delete(&event);
            return;
        }
        // A failed initialiser made no event, so there is nothing to delete. The failure is
        // reported as invalid UTF-8 under `what`.
        if (!made) {
            failure = fmt::format("{} is not valid UTF-8", what);
            return;
        }
        if (!yaml_emitter_emit(&emitter, &event))  // the emitter frees the event either way
            failure = emitter.problem ? emitter.problem : "the YAML emitter failed";
    }

    void scalar(std::string_view value, yaml_scalar_style_t style, std::string_view what) {
        yaml_event_t event;
        // Both implicit flags are 1, so no tag is written whatever the style.
        int made = yaml_scalar_event_initialize(
            &event, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
            static_cast<int>(value.size()), 1, 1, style);
        emit(made, event, what);
    }

    void key(std::string_view name) { scalar(name, YAML_PLAIN_SCALAR_STYLE, name); }

    void text(std::string_view name, std::string_view value) {
        key(name);
        scalar(value, style_for_text(value), fmt::format("`{}`", name));
    }

    void value(std::string_view name, const std::string& text_value) { text(name, text_value); }

    void value(std::string_view name, TaskStatus status) { text(name, to_text(status)); }

    // Numbers are written plain, in decimal, through a 64-bit value.
    template <class T>
    requires std::is_unsigned_v<T>
    void value(std::string_view name, T number) {
        key(name);
        scalar(fmt::format("{}", static_cast<std::uint64_t>(number)), YAML_PLAIN_SCALAR_STYLE, name);
    }

    void value(std::string_view name, const std::vector<std::string>& items) {
        key(name);
        yaml_event_t event;
        // An empty list is written in flow style as [], so it reads back as an empty sequence.
        if (items.empty()) {
            emit(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_FLOW_SEQUENCE_STYLE),
                 event, name);
        } else {
            emit(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE),
                 event, name);
            for (const auto& item : items)
                scalar(item, style_for_text(item), fmt::format("an item of `{}`", name));
        }
        emit(yaml_sequence_end_event_initialize(&event), event, name);
    }
};

// ---------------------------------------------------------------------------------------------------
// Reading

// How deep a front matter's collections may nest; the task's own mapping is the first level.
constexpr int max_nesting = 64;

// libyaml marks count from zero; the messages count from one.
std::string at(const yaml_mark_t& mark) {
    return fmt::format("at line {} column {}", mark.line + 1, mark.column + 1);
}

// A reader error carries only a byte offset. Other errors carry a line and column mark, plus the
// context and its mark when the parser has one.
std::string parser_error(const yaml_parser_t& parser) {
    std::string problem = parser.problem ? parser.problem : "the YAML reader failed";
    std::string out;
    if (parser.error == YAML_READER_ERROR) {
        out = fmt::format("{} at byte {}", problem, parser.problem_offset);
    } else {
        out = fmt::format("{} {}", problem, at(parser.problem_mark));
    }
    if (parser.context) out += fmt::format(", {} {}", parser.context, at(parser.context_mark));
    return out;
}

std::string_view node_kind(const yaml_node_t& node) {
    switch (node.type) {
        case YAML_SEQUENCE_NODE:
            return "sequence";
        case YAML_MAPPING_NODE:
            return "mapping";
        default:
            return "scalar";
    }
}

std::string_view scalar_text(const yaml_node_t& node) {
    return {reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length};
}

// An empty plain scalar is how a key with nothing after it reads, e.g. "after:". read_list takes
// it as an empty list, and deserialize_task_document takes it as an empty front matter.
bool is_empty_plain(const yaml_node_t& node) {
    return node.type == YAML_SCALAR_NODE && node.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
           node.data.scalar.length == 0;
}

// Owns a loaded document. `loaded` guards the delete, so a failed load frees nothing.
struct Document {
    yaml_document_t doc{};
    bool loaded = false;
    ~Document() {
        if (loaded) yaml_document_delete(&doc);
    }
    // Node indices count from 1. An index out of range gives null, which callers report as broken.
    yaml_node_t* node(int index) { return yaml_document_get_node(&doc, index); }
};

struct Parser {
    yaml_parser_t parser{};
    // The input string is not copied by the parser, so `text` must outlive it.
    Parser(std::string_view text) {
        yaml_parser_initialize(&parser);
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Refuses a text whose collections nest deeper than `max_nesting` levels, reading its events only up
    // to the first collection that goes too deep. The reader's work for each token grows with the
    // depth it is at, so a deep or unclosed nest would cost far more than its size; capped, it costs
    // time linear in the size. A syntax error is left for `load` to report.
    Status check_nesting() {
        int depth = 0;
        for (;;) {
            yaml_event_t event;
            // A parse error ends the check with success. `load`, run on a fresh parser, then
            // reports the error with its position.
            if (!yaml_parser_parse(&parser, &event)) return {};
            yaml_event_type_t type = event.type;
            yaml_mark_t mark = event.start_mark;
            yaml_event_delete(&event);
            if (type == YAML_STREAM_END_EVENT) return {};
            if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
                // With 64 levels, the 65th open collection fails, so the task mapping plus 63
                // nested levels are accepted.
                if (++depth > max_nesting)
                    return fail("collections nest deeper than {} levels {}", max_nesting, at(mark));
            } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
                --depth;
            }
        }
    }

    Status load(Document& document) {
        // Each call loads the next document of the stream; at the end of the stream it yields a
        // document with no root.
        if (!yaml_parser_load(&parser, &document.doc)) return fail(parser_error(parser));
        document.loaded = true;
        return {};
    }
};

// Any scalar style is accepted, so a quoted number reads as its text.
Status read_text(const yaml_node_t& node, std::string_view name, std::string& out) {
    if (node.type != YAML_SCALAR_NODE)
        return fail("{}: invalid type: {}, expected a string {}", name, node_kind(node), at(node.start_mark));
    out.assign(scalar_text(node));
    return {};
}

Status read_list(Document& document, const yaml_node_t& node, std::string_view name,
                 std::vector<std::string>& out) {
    out.clear();
    if (is_empty_plain(node)) return {};
    if (node.type != YAML_SEQUENCE_NODE)
        return fail("{}: invalid type: {}, expected a sequence {}", name, node_kind(node),
                    at(node.start_mark));
    // Items are node indices. Each item must be a scalar, so a nested list as an item fails under
    // the field's name.
    for (yaml_node_item_t* item = node.data.sequence.items.start; item < node.data.sequence.items.top;
         ++item) {
        const yaml_node_t* element = document.node(*item);
        if (!element) return fail("{}: broken sequence {}", name, at(node.start_mark));
        std::string text;
        TRY(read_text(*element, name, text));
        out.push_back(std::move(text));
    }
    return {};
}

Result<std::uint64_t> read_unsigned(const yaml_node_t& node, std::string_view name, std::uint64_t max) {
    // Only a plain scalar can be a number. For example, 5 and 0x05 read as 5, while a quoted '5'
    // is refused as a string.
    if (node.type == YAML_SCALAR_NODE && node.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
        if (auto value = plain_unsigned(scalar_text(node), max)) return *value;
        return fail("{}: invalid value `{}`, expected an integer from 0 to {} {}", name, scalar_text(node),
                    max, at(node.start_mark));
    }
    if (node.type == YAML_SCALAR_NODE)
        return fail("{}: invalid type: quoted string \"{}\", expected an integer from 0 to {} {}", name,
                    scalar_text(node), max, at(node.start_mark));
    return fail("{}: invalid type: {}, expected an integer from 0 to {} {}", name, node_kind(node), max,
                at(node.start_mark));
}

// Reads a field's value into the task; the status into the front matter's text as written.
template <class T>
Status read_field(Document& document, FrontMatter& read, const fields::Field<T>& field,
                  const yaml_node_t& node) {
    // The status is kept as raw text, so an unknown status word is not an error here.
    // deserialize_task_document converts it afterwards.
    if constexpr (std::is_same_v<T, TaskStatus>) {
        return read_text(node, field.name, read.status);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text(node, field.name, read.task.*field.member);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return read_list(document, node, field.name, read.task.*field.member);
    } else {
        static_assert(std::is_unsigned_v<T>, "a field of a kind the reader does not know");
        // Bounding the read by T's maximum means the cast cannot truncate; for example, a uint8_t
        // field refuses 256.
        read.task.*field.member =
            static_cast<T>(TRY(read_unsigned(node, field.name, std::numeric_limits<T>::max())));
        return {};
    }
}

Result<FrontMatter> read_mapping(Document& document, const yaml_node_t& root) {
    FrontMatter read;
    // Holds one flag per known field, indexed like kFieldNames, so a second occurrence of a field
    // is refused.
    std::array<bool, fields::kFieldCount> seen{};
    for (yaml_node_pair_t* pair = root.data.mapping.pairs.start; pair < root.data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = document.node(pair->key);
        const yaml_node_t* value = document.node(pair->value);
        if (!key || !value) return fail("broken mapping {}", at(root.start_mark));
        if (key->type != YAML_SCALAR_NODE) continue;  // never one of ours
        auto index = fields::field_index(scalar_text(*key));
        // Keys that name no field are skipped without error, so extra keys never reach the task.
        if (!index) continue;
        if (seen[*index])
            return fail("duplicate field `{}` {}", fields::kFieldNames[*index], at(key->start_mark));
        seen[*index] = true;
        Status field_read;
        // visit_field hands the lambda the typed field for this index, so read_field chooses its
        // branch at compile time. The result is carried out through field_read.
        fields::visit_field(
            *index, [&](const auto& field) { field_read = read_field(document, read, field, *value); });
        TRY(std::move(field_read));
    }
    return read;
}

}  // namespace

// Lists the plain spellings read as null, boolean or number. A string equal to any of them must be
// quoted to read back as a string.
bool plain_reads_as_non_text(std::string_view text) {
    static constexpr std::array<std::string_view, 11> words = {
        "", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
    for (auto word : words)
        if (text == word) return true;
    return integer_spelling(text).has_value() || is_finite_float(text) || is_special_float(text);
}

Result<std::string> task_front_matter_yaml(const Task& task) {
    Emitter e;
    yaml_event_t event;
    e.emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event, "the stream");
    e.emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), event, "the document");
    e.emit(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE), event,
           "the mapping");
    // Fields are written in for_each_field's order. A field with empty() is skipped when empty
    // unless written_when_empty is set.
    fields::for_each_field([&](const auto& field) {
        const auto& value = task.*field.member;
        if constexpr (requires { value.empty(); })
            if (!field.written_when_empty && value.empty()) return;
        e.value(field.name, value);
    });
    e.emit(yaml_mapping_end_event_initialize(&event), event, "the mapping");
    e.emit(yaml_document_end_event_initialize(&event, 1), event, "the document");
    e.emit(yaml_stream_end_event_initialize(&event), event, "the stream");
    // Flushes only when every event went through, since the emitter may still hold buffered
    // output.
    if (e.failure.empty() && !yaml_emitter_flush(&e.emitter))
        e.failure = e.emitter.problem ? e.emitter.problem : "the YAML emitter failed";
    if (!e.failure.empty())
        return fail("the front matter of task `{}` cannot be written: {}", task.id, e.failure);
    // Both document markers were emitted as implicit, so `out` holds only the mapping, and the
    // fences are added here.
    return "---\n" + e.out + "---\n";
}

Result<FrontMatter> deserialize_task(std::string_view yaml) {
    // The plain reader is tried first, and the full YAML reader takes the text when it declines.
    // The status is turned back into text so both paths fill FrontMatter alike.
    if (auto task = read_plain_front_matter(yaml)) {
        FrontMatter read{std::move(*task)};
        read.status = to_text(read.task.status);
        return read;
    }
    return deserialize_task_document(yaml);
}

Result<FrontMatter> deserialize_task_document(std::string_view yaml) {
    // The line end before a closing fence belongs to the fence, so a front matter split from a file lacks
    // its last one; without it a block scalar at the end would lose its final line feed.
    std::string text(yaml);
    if (!text.empty() && text.back() != '\n') text += '\n';
    // A throwaway parser checks the nesting. It consumes the events, so loading needs a second
    // parser over the same text.
    TRY(Parser(text).check_nesting());
    Parser parser(text);
    Document first;
    TRY(parser.load(first));
    const yaml_node_t* root = yaml_document_get_root_node(&first.doc);
    // An empty input has no root node.
    if (!root) return fail("EOF while parsing a value");

    Document second;
    // A second document with a root means the text held more than one; the stream must end after
    // the first.
    TRY(parser.load(second));
    if (yaml_document_get_root_node(&second.doc))
        return fail("more than one YAML document {}", at(second.doc.start_mark));

    // A front matter that is a bare empty scalar yields default fields.
    if (is_empty_plain(*root)) return FrontMatter{};
    if (root->type != YAML_MAPPING_NODE)
        return fail("invalid type: {}, expected a mapping of task fields {}", node_kind(*root),
                    at(root->start_mark));
    FrontMatter read = TRY(read_mapping(first, *root));
    // An unknown status word leaves the task's default status, while read.status keeps the word
    // for the caller.
    if (auto status = parse_task_status(read.status)) read.task.status = *status;
    return read;
}

}  // namespace velto::tasks
