/*
 * Builds Markdown tables that describe the fields of JSON records and puts them into a template in
 * place of its placeholder lines. A fixed list ties each record's schema to its field types in
 * words and to a maker of a default record; the hand-kept notes supply the rest. compose_reference
 * first checks notes and schemas against each other, then walks the template line by line, and
 * table_row relies on that check having passed. Cell texts come from the schema options, from a
 * default record written to JSON and from the note, whose non-empty key, type and required texts
 * take precedence.
 */
#include "CorvaneInversion/FormatsReference.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/NumberText.h"

namespace Corvane::formats {

namespace {

// ---------------------------------------------------------------- value types in words

template <class T>
struct TypeText;
template <>
struct TypeText<int> {
    static std::string text(const FieldOpts&) { return "integer"; }
};
// Inherits the int wording, so both integer widths read the same in the tables.
template <>
struct TypeText<std::int64_t> : TypeText<int> {};
template <>
struct TypeText<double> {
    static std::string text(const FieldOpts&) { return "number"; }
};
template <>
struct TypeText<bool> {
    static std::string text(const FieldOpts&) { return "true or false"; }
};
template <>
struct TypeText<std::vector<std::string>> {
    static std::string text(const FieldOpts&) { return "list of texts"; }
};
template <>
struct TypeText<Array> {
    // The one array type has two wordings: convert_to_list marks a field where a single number is
    // also described as allowed.
    static std::string text(const FieldOpts& o) {
        return o.array && o.array->convert_to_list ? "number (or a one-value list)" : "list of numbers";
    }
};
template <>
struct TypeText<ForwardResponses> {
    static std::string text(const FieldOpts&) { return "list of lists of numbers, or one list"; }
};
template <>
struct TypeText<std::vector<ParameterType>> {
    static std::string text(const FieldOpts&) { return "list of integers"; }
};
template <>
struct TypeText<WaveformWeights> {
    static std::string text(const FieldOpts&) { return "run-time only"; }
};
// An optional field is worded as its inner type, with the options passed on; whether it may be
// left out shows in the Required and Default columns instead.
template <class X>
struct TypeText<std::optional<X>> {
    static std::string text(const FieldOpts& o) { return TypeText<X>::text(o); }
};
template <class R>
struct TypeText<std::shared_ptr<R>> {
    static std::string text(const FieldOpts&) { return "object: " + R::record_schema().name; }
};
template <class R>
struct TypeText<std::vector<std::shared_ptr<R>>> {
    static std::string text(const FieldOpts&) { return "list of " + R::record_schema().name + " objects"; }
};

using TypeTextFn = std::string (*)(const FieldOpts&);
// Expanded once per entry of a record's field list macro, giving a pair of field name and text
// function. TypeText has no general definition, so a field of a new type fails to compile here
// until it gets a specialization.
#define CORVANE_FIELD_TYPE_TEXT(name, type, ...) {#name, &TypeText<type>::text},

// One documented record: its schema, its fields' types in words and a maker
// of a record of defaults.
struct DocumentedRecord {
    // Points at the schema that R::record_schema() returns by reference; compose_reference
    // compares this address to recognise the settings record.
    const RecordSchema* schema;
    std::map<std::string, TypeTextFn> types;
    std::function<std::shared_ptr<JSONModel>()> make_default;
};

template <class R>
DocumentedRecord documented(std::map<std::string, TypeTextFn> types) {
    return {&R::record_schema(), std::move(types),
            [] { return std::static_pointer_cast<JSONModel>(std::make_shared<R>()); }};
}

// Built on the first call and kept for the program's life, so pointers to its elements stay valid.
// A placeholder can only name a record listed here.
const std::vector<DocumentedRecord>& documented_records() {
    static const std::vector<DocumentedRecord> records = {
        documented<ModelCollection>({CORVANE_MODELCOLLECTION_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<ModelPosition_1D>({CORVANE_MODELPOSITION_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<ModelIteration_1D>({CORVANE_MODELITERATION_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<TEMData>({CORVANE_TEMDATA_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<LPFilter>({CORVANE_LPFILTER_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<TxWaveform>({CORVANE_TXWAVEFORM_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<RxTxGeometry>({CORVANE_RXTXGEOMETRY_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<InversionSettings>({CORVANE_INVERSION_SETTINGS_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
        documented<InversionResult>({CORVANE_INVERSIONRESULT_FIELDS(CORVANE_FIELD_TYPE_TEXT)}),
    };
    return records;
}

// A setting's note must carry one of these names, otherwise compose_reference throws.
const char* const SETTINGS_GROUPS[] = {"forward", "inversion", "constraints", "doi", "server"};

// ---------------------------------------------------------------- texts

// A JSON value on one line with a space after each comma of a list.
std::string value_text(const json& v) {
    // Recurses so that nested lists get the same spacing: [1,[2,3]] becomes "[1, [2, 3]]".
    // Anything else, objects included, keeps the compact form of dump(), with strings in quotes.
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + value_text(v[i]);
        return out + "]";
    }
    return v.dump();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    // The separator depends on the text so far being non-empty, so callers leave out empty parts
    // rather than pass them.
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// A table cell: no line breaks, no unescaped column separators.
std::string cell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    // An empty text becomes a dash, which is how a missing unit, type or check shows in the table.
    return out.empty() ? "—" : out;
}

// Compares by content, as one side is a std::string. With duplicate notes the first one wins; the
// result points into `notes` and is null when nothing matches.
const FieldNote* find_note(const std::vector<FieldNote>& notes, const std::string& record, const std::string& field) {
    for (const auto& n : notes)
        if (record == n.record && field == n.field) return &n;
    return nullptr;
}

std::string table_row(const DocumentedRecord& rec, const FieldInfo& f, const FieldNote& note,
                      const JSONModel& defaults) {
    const auto type = rec.types.find(f.name);
    std::string default_text = "—";
    // A required field has no default to show. For the others the field is written from a record
    // of defaults, and both no value and a JSON null read as "absent".
    if (!f.opts.required) {
        WriteContext w;
        const std::optional<json> v = f.write(defaults, w);
        default_text = !v || v->is_null() ? "absent" : "`" + value_text(*v) + "`";
    }
    std::string meaning = note.meaning;
    if (f.opts.alias) meaning += cat(" Key `", f.opts.alias, "` in the compact result.");
    // The note's optional texts are C strings, so testing the first character tells an empty one
    // from a given one.
    const std::string key = *note.key ? cat("`", note.key, "` (read into `", f.name, "`)") : cat("`", f.name, "`");
    const std::string type_text = *note.type ? note.type : type == rec.types.end() ? "" : type->second(f.opts);
    const std::string required = *note.required ? note.required : f.opts.required ? "yes" : "no";
    return cat("| ", key, " | ", cell(type_text), " | ", cell(note.unit), " | ", required, " | ", cell(default_text),
               " | ", cell(describe_checks(f.opts)), " | ", cell(meaning), " |\n");
}

// The argument of a placeholder line "@<kind> <argument>@", or none.
std::optional<std::string> placeholder_argument(const std::string& line, std::string_view kind) {
    const std::string head = cat("@", kind, " ");
    if (!line.starts_with(head) || !line.ends_with("@")) return std::nullopt;
    return line.substr(head.size(), line.size() - head.size() - 1);
}

const char* const TABLE_HEAD =
    "| Key | Type | Unit | Required | Default | Checks and allowed values | Meaning |\n"
    "|---|---|---|---|---|---|---|\n";

}  // namespace

std::string describe_array(const ArrayValidator& t) {
    std::vector<std::string> parts;
    // min_length is a flag that turns the same number from an exact count into a lower limit:
    // length 3 reads "at least 3 values" with it and "exactly 3 values" without.
    if (t.length) {
        const int n = *t.length;
        const std::string values = n == 1 ? " value" : " values";
        parts.push_back(t.min_length ? cat("at least ", n, values) : cat("exactly ", n, values));
    }
    // min_max_inclusive: a value equal to a bound is refused.
    const char* lower = t.min_max_inclusive ? "> " : ">= ";
    const char* upper = t.min_max_inclusive ? "< " : "<= ";
    if (t.min && t.max)
        parts.push_back(cat("each ", lower, bound_text(t.min->value), " and ", upper, bound_text(t.max->value)));
    else if (t.min)
        parts.push_back(cat("each ", lower, bound_text(t.min->value)));
    else if (t.max)
        parts.push_back(cat("each ", upper, bound_text(t.max->value)));
    if (!t.zerro_valid) parts.emplace_back("no value 0");
    if (t.increasing) parts.emplace_back("each at most the next");
    return joined(parts);
}

std::string describe_checks(const FieldOpts& o) {
    std::vector<std::string> parts;
    // Each bound is tested by itself, so a field with both gt and le gets two parts, joined by ";
    // ".
    if (o.gt) parts.push_back("> " + bound_text(*o.gt));
    if (o.ge) parts.push_back(">= " + bound_text(*o.ge));
    if (o.lt) parts.push_back("< " + bound_text(*o.lt));
    if (o.le) parts.push_back("<= " + bound_text(*o.le));
    if (!o.one_of.empty()) {
        std::string listed = "one of ";
        for (std::size_t i = 0; i < o.one_of.size(); ++i) listed += (i ? ", " : "") + value_text(o.one_of[i]);
        parts.push_back(listed);
    }
    if (o.array) {
        const std::string a = describe_array(*o.array);
        // An array type without checks gives an empty text, which would leave a stray separator in
        // the joined result.
        if (!a.empty()) parts.push_back(a);
    }
    if (o.not_null && !o.required) parts.emplace_back("not null");
    return joined(parts);
}

std::string compose_reference(std::string_view template_text, const std::vector<FieldNote>& notes) {
    // Every note names a field, every field of a documented record has a note.
    std::set<std::string> seen;
    // Runs over all documented records before any output, even those the template does not
    // mention, so a missing note fails at once and the later lookups cannot return null.
    for (const auto& rec : documented_records()) {
        for (const auto& f : rec.schema->fields) {
            const FieldNote* note = find_note(notes, rec.schema->name, f->name);
            if (!note) throw ValueError(cat(rec.schema->name, ".", f->name, " has no note in field_notes()"));
            // Only settings are grouped, so notes of other records may leave the group empty. The
            // group is wrapped in std::string to compare characters rather than pointers.
            if (rec.schema == &InversionSettings::record_schema() &&
                std::find(std::begin(SETTINGS_GROUPS), std::end(SETTINGS_GROUPS), std::string(note->group)) ==
                    std::end(SETTINGS_GROUPS))
                throw ValueError(cat("setting ", f->name, " has no known group: \"", note->group, "\""));
            seen.insert(cat(rec.schema->name, ".", f->name));
        }
    }
    // The reverse check finds notes left behind after a field was renamed or removed.
    for (const auto& n : notes)
        if (!seen.count(cat(n.record, ".", n.field)))
            throw ValueError(cat("field_notes() names ", n.record, ".", n.field, ", which is no field"));

    std::string out;
    std::istringstream lines{std::string(template_text)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto record = placeholder_argument(line, "fields");
        const auto group = record ? std::nullopt : placeholder_argument(line, "settings");
        if (!record && !group) {
            // getline drops the line break, so it is put back here; the output's last line ends in
            // one even if the template's does not.
            out += line + "\n";
            continue;
        }
        const DocumentedRecord* rec = nullptr;
        // A settings placeholder names a group, not a record, so its record is always
        // InversionSettings.
        for (const auto& r : documented_records())
            if (r.schema->name == (record ? *record : "InversionSettings")) rec = &r;
        if (!rec) throw ValueError(cat("placeholder ", line, " names no documented record"));
        // One record of defaults serves all rows of this table.
        const auto defaults = rec->make_default();
        out += TABLE_HEAD;
        bool any = false;
        for (const auto& f : rec->schema->fields) {
            const FieldNote& note = *find_note(notes, rec->schema->name, f->name);
            if (group && *group != note.group) continue;
            out += table_row(*rec, *f, note, *defaults);
            any = true;
        }
        // Reached, for example, when a settings placeholder names a group that no note uses;
        // without this the reference would hold a table head with no rows.
        if (!any) throw ValueError(cat("placeholder ", line, " gives no field"));
    }
    return out;
}

}  // namespace Corvane::formats
