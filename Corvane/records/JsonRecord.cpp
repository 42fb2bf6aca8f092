/*
 * Turns JSON text into typed records and back, and reports what was wrong with the input. Text
 * from read_text_file goes through parse_json_text, and the resulting value is handed to
 * read_fields, which lets the codec of a field check and store it. Failures in fields do not stop
 * the reading: they collect in the shared ReadContext, whose loc tracks the current place, and
 * throw_if_failed turns them into one ValidationError. Writing runs the other way: to_json first
 * lets serialize change the record tree in place and then builds the document with to_json_value.
 * The two steps share one SerializeContext, so their order matters.
 */
#include "Corvane/records/JsonRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Corvane/support/NumberText.h"

namespace Corvane {

// ---------------------------------------------------------------- errors

std::string ValidationEntry::location() const {
    std::string out;
    for (const auto& part : loc) {
        // The test is on the text built so far, so the separator goes between parts and never in
        // front of the first one.
        if (!out.empty()) out += '.';
        if (const auto* s = std::get_if<std::string>(&part))
            out += *s;
        else
            out += std::to_string(std::get<std::size_t>(part));
    }
    return out;
}

std::string ValidationEntry::line() const {
    const std::string where = location();
    return where.empty() ? message : where + ": " + message;
}

namespace {
// One line for the count, then one per entry: a single entry gives "1 validation error for X"
// followed by its line().
std::string validation_title(const std::string& record_name, const std::vector<ValidationEntry>& entries) {
    std::string out = cat(static_cast<long long>(entries.size()),
                          entries.size() == 1 ? " validation error for " : " validation errors for ", record_name);
    for (const auto& e : entries) out += "\n" + e.line();
    return out;
}
}  // namespace

// The base class is initialised before entries_, so the title is built from the entries while they
// are still there; only then are they moved into the member.
ValidationError::ValidationError(const std::string& record_name, std::vector<ValidationEntry> entries)
    : CorvaneError(validation_title(record_name, entries)), entries_(std::move(entries)) {}

// loc is copied into the entry, so the caller can go on pushing and popping it afterwards.
void ReadContext::fail(std::string kind, std::string message, const json& input) {
    entries.push_back(ValidationEntry{loc, std::move(kind), std::move(message), input});
}

// ---------------------------------------------------------------- JSON text

namespace {
constexpr int MAX_JSON_DEPTH = 512;

// Deepest nesting of arrays and objects, strings skipped; stops past the limit.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character too, so that \" does not end the string and brackets
            // after it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // The result is therefore at most one above the limit: 512 levels pass, and anything
            // deeper returns 513.
            if (deepest > MAX_JSON_DEPTH) break;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

// The library's document builder, noting where a failed parse stopped: its
// number-overflow error (a literal such as 1e999 that no double holds) carries
// no location of its own, unlike its syntax errors.
class LocatingDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        // Must be stored before the base call, which throws the exception and so never comes back
        // here.
        stopped_at = position;
        token = last_token;
        return json_sax_dom_parser::parse_error(position, last_token, ex);
    }
    std::size_t stopped_at = 0;  // characters read when the parse failed
    std::string token;           // the text of the token it failed in
};

// Longest piece of a failing token that a parse error quotes: an unclosed
// string would otherwise put the rest of the document into the message.
constexpr std::size_t QUOTED_TOKEN_BYTES = 100;

// The library's syntax error with the token it quotes cut to QUOTED_TOKEN_BYTES.
std::string bounded_syntax_error(std::string message, const std::string& token) {
    if (token.size() <= QUOTED_TOKEN_BYTES) return message;
    const std::string quoted = "last read: '" + token + "'";
    const auto at = message.find(quoted);
    // If the library's wording does not contain the quoted token in this form, the message stays
    // whole.
    if (at != std::string::npos)
        message.replace(at, quoted.size(), "last read: '" + text_excerpt(token, QUOTED_TOKEN_BYTES) + "'");
    return message;
}

// "line L, column C" of the character before `offset`, counted as the
// library's syntax errors count them (both from 1).
std::string text_location(std::string_view text, std::size_t offset) {
    // Keeps the column inside the text when the parser reports a position past its end.
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return cat("line ", static_cast<long long>(line), ", column ", column);
}

// Drops the library's leading "[json.exception...] " tag, so that the message starts with the
// readable part. Text without such a tag is returned unchanged.
std::string strip_exception_prefix(const char* what) {
    std::string s = what;
    if (!s.empty() && s.front() == '[') {
        const auto end = s.find("] ");
        if (end != std::string::npos) s.erase(0, end + 2);
    }
    return s;
}
}  // namespace

json parse_json_text(std::string_view text, const std::string& record_name) {
    auto invalid = [&](const std::string& why) {
        // The location is empty and the input null, because no document exists yet that a place
        // could refer to.
        ValidationEntry e{{}, "json_invalid", "Invalid JSON: " + why, json(nullptr)};
        return ValidationError(record_name, {std::move(e)});
    };
    // Counted on the raw text before parsing, so a too deeply nested document is never built.
    if (nesting_depth(text) > MAX_JSON_DEPTH)
        throw invalid("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    json doc;
    LocatingDomParser builder(doc);
    try {
        // Strict mode makes any text after the first JSON value an error.
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
    } catch (const json::parse_error& e) {
        throw invalid(bounded_syntax_error(strip_exception_prefix(e.what()), builder.token));
    } catch (const json::out_of_range& e) {
        // A number overflow has no position in its message, so the place is worked out from where
        // the builder stopped.
        throw invalid(
            cat("parse error at ", text_location(text, builder.stopped_at), ": ", strip_exception_prefix(e.what())));
    }
    return doc;
}

std::string read_text_file(const std::filesystem::path& path) {
    auto failure = [&path](int error) {
        return OSError(cat("[Errno ", error, "] ", std::strerror(error), ": '", path.string(), "'"));
    };
    // A folder opens for reading but holds no text: its reason, as for a missing
    // file. A FIFO or other stream is read to its end like a file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read at once, before another call can change it.
    if (fd < 0) throw failure(errno);
    std::string text;
    struct stat info {};
    // A failed fstat or a folder sets the error here, which skips the read loop but still reaches
    // the close below.
    int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    char buffer[1 << 16];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            error = errno;
    }
    ::close(fd);
    // Thrown only after the close, so that a failed read does not leak the descriptor.
    if (error != 0) throw failure(error);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    return text;
}

// ---------------------------------------------------------------- codecs

std::string bound_text(double b) {
    // 1000.0 gives "1000", while 0.5 goes to the general form. The size limit keeps the cast to
    // long long exact and also keeps infinity, which equals its own truncation, away from it.
    if (b == std::trunc(b) && std::abs(b) < 1e15) return num_text(static_cast<long long>(b));
    return num_text(b);
}

namespace detail {

// Stops at the first broken bound, so a number adds at most one entry here. The tests are written
// as negated comparisons because a NaN fails each comparison and is then rejected by whichever
// bound is set.
bool check_number(double x, const json& input, ReadContext& ctx, const FieldOpts& o) {
    if (o.gt && !(x > *o.gt)) {
        ctx.fail("greater_than", "Input should be greater than " + bound_text(*o.gt), input);
        return false;
    }
    if (o.ge && !(x >= *o.ge)) {
        ctx.fail("greater_than_equal", "Input should be greater than or equal to " + bound_text(*o.ge), input);
        return false;
    }
    if (o.lt && !(x < *o.lt)) {
        ctx.fail("less_than", "Input should be less than " + bound_text(*o.lt), input);
        return false;
    }
    if (o.le && !(x <= *o.le)) {
        ctx.fail("less_than_equal", "Input should be less than or equal to " + bound_text(*o.le), input);
        return false;
    }
    return true;
}

bool check_listed(const json& value, ReadContext& ctx, const FieldOpts& o) {
    // An empty list means that the field has no restriction.
    if (o.one_of.empty()) return true;
    for (const auto& allowed : o.one_of)
        if (allowed == value) return true;
    std::string listed;
    for (std::size_t i = 0; i < o.one_of.size(); ++i) {
        // Puts " or " before the last value and commas before the others: 1, 2, 3 becomes "1, 2 or
        // 3".
        if (i) listed += i + 1 == o.one_of.size() ? " or " : ", ";
        listed += o.one_of[i].dump();
    }
    ctx.fail("literal_error", "Input should be " + listed, value);
    return false;
}

std::string value_error_text(const char* what) { return std::string("Value error, ") + what; }

void throw_if_failed(ReadContext& ctx, const std::string& record_name) {
    // Moves the entries into the exception, so the context is spent once this throws.
    if (!ctx.entries.empty()) throw ValidationError(record_name, std::move(ctx.entries));
}

void read_fields(JSONModel& rec, json& v, ReadContext& ctx) {
    const RecordSchema& schema = rec.schema();
    for (const auto& field : schema.fields) {
        ctx.loc.emplace_back(field->name);
        auto it = v.find(field->name);
        if (it != v.end()) {
            // The result is not needed: a failed read has added an entry, and read_record compares
            // the entry count before and after. The loop goes on so that later fields are reported
            // too.
            field->read(rec, *it, ctx);
        } else if (field->opts.required && ctx.checked) {
            // The whole object serves as the input, since there is no value to show. In an
            // unchecked reading a missing field just keeps its member default.
            ctx.fail("missing", "Field required", v);
        }
        ctx.loc.pop_back();
    }
    // Keys outside the schema are kept in extra, from where to_json_value writes them back.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (!schema.index.contains(it.key())) rec.extra[it.key()] = it.value();
}

}  // namespace detail

bool Codec<double>::read(json& v, double& out, ReadContext& ctx, const FieldOpts& o) {
    if (!v.is_number()) {
        ctx.fail("wrong_type", "Input should be a valid number", v);
        return false;
    }
    const double x = v.get<double>();
    // Bounds come first and the list is skipped once they fail, so one value does not produce two
    // entries. out is set only after both.
    if (ctx.checked && (!detail::check_number(x, v, ctx, o) || !detail::check_listed(v, ctx, o))) return false;
    out = x;
    return true;
}

bool Codec<bool>::read(json& v, bool& out, ReadContext& ctx, const FieldOpts& o) {
    if (v.is_boolean()) {
        out = v.get<bool>();
    } else if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) {
        out = v.get<long long>() == 1;
    } else {
        ctx.fail("wrong_type", "Input should be a valid boolean", v);
        return false;
    }
    // Compares the converted value, so an input of 1 matches a listed true.
    return !ctx.checked || detail::check_listed(json(out), ctx, o);
}

bool Codec<std::string>::read(json& v, std::string& out, ReadContext& ctx, const FieldOpts& o) {
    if (!v.is_string()) {
        ctx.fail("wrong_type", "Input should be a valid string", v);
        return false;
    }
    if (ctx.checked && !detail::check_listed(v, ctx, o)) return false;
    out = v.get<std::string>();
    return true;
}

bool Codec<json>::read(json& v, json& out, ReadContext& ctx, const FieldOpts& o) {
    if (ctx.checked && !detail::check_listed(v, ctx, o)) return false;
    out = v;
    return true;
}

bool Codec<ParameterType>::read(json& v, ParameterType& out, ReadContext& ctx, const FieldOpts&) {
    // Applies to unchecked readings as well, since a number without a matching type leaves nothing
    // to store.
    if (!v.is_number_integer() || !parameter_type_from_int(v.get<long long>(), out)) {
        ctx.fail("enum", "Input should be 0, 1, 2, 3, 4, 5 or 6", v);
        return false;
    }
    return true;
}

bool Codec<Array>::read(json& v, Array& out, ReadContext& ctx, const FieldOpts& o) {
    const ArrayValidator& type = o.array ? *o.array : NDArrayExcluded;
    try {
        if (ctx.checked) {
            // The second argument is false when the record's own validate_fields checks the
            // bounds.
            out = type.validate(v, !o.bounds_by_record);
        } else {
            out = type.convert(v);
        }
    } catch (const ValueError& e) {
        ctx.fail("value_error", detail::value_error_text(e.what()), v);
        return false;
    }
    return true;
}

std::optional<json> Codec<Array>::write(const Array& v, const WriteContext&, const FieldOpts& o) {
    // A field without an array type is written as a list.
    const OutputForm form = o.array ? o.array->output : OutputForm::List;
    switch (form) {
        // No value at all, unlike null: to_json_value then leaves the key out even when nulls are
        // included.
        case OutputForm::Never: return std::nullopt;
        case OutputForm::Float: return ArrayToSerializableFloat(v);
        case OutputForm::List: break;
    }
    return ArrayToSerializable(v);
}

bool Codec<BoolArray>::read(json& v, BoolArray& out, ReadContext& ctx, const FieldOpts& o) {
    const ArrayValidator& type = o.array ? *o.array : NDBoolArray;
    try {
        out = type.validate_bool(v);
    } catch (const ValueError& e) {
        ctx.fail("value_error", detail::value_error_text(e.what()), v);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- records

const FieldInfo* RecordSchema::find(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : fields[it->second].get();
}

void JSONModel::serialize(SerializeContext& ctx) {
    // Records held in fields are reached through their codec, which calls their virtual serialize,
    // so an override takes part at any level it is visited.
    for (const auto& field : schema().fields) field->walk(*this, ctx);
}

void JSONModel::serialize(const SerializationOptions& mode) {
    SerializeContext ctx{mode, {}};
    serialize(ctx);
}

// Writes declared fields, then extras, then computed fields, and a later value replaces an earlier
// one under the same key. A computed field found in a file is undeclared and lands in extra, so on
// writing the fresh value takes its place.
json JSONModel::to_json_value(const WriteContext& w) const {
    const RecordSchema& s = schema();
    json out = json::object();
    for (const auto& field : s.fields) {
        std::optional<json> value = field->write(*this, w);
        if (!value || (value->is_null() && !w.include_none)) continue;
        const std::string key = (w.use_alias && field->opts.alias) ? field->opts.alias : field->name;
        out[key] = std::move(*value);
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().is_null() && !w.include_none) continue;
        out[it.key()] = it.value();
    }
    // Schemas are matched by address, which works because each record class hands out one static
    // schema. Without a SerializeContext, as in to_map, computed fields are written.
    const bool computed_on = !w.serialize || !w.serialize->computed_off.contains(&s);
    if (computed_on) {
        for (const auto& c : s.computed) {
            json value = c.value(*this);
            if (value.is_null() && !w.include_none) continue;
            out[c.name] = std::move(value);
        }
    }
    return out;
}

std::string JSONModel::to_json(const SerializationOptions& mode) {
    SerializeContext ctx{mode, {}};
    // Has to run before to_json_value: it changes the record itself and may fill ctx.computed_off,
    // which w refers to.
    serialize(ctx);
    const bool minimal = mode == MODE_MINIMAL;
    WriteContext w{minimal, false, &ctx};
    const json doc = to_json_value(w);
    // An indent of -1 gives one compact line. Bytes that are not valid UTF-8 are written as the
    // replacement character; by default dump would throw.
    return doc.dump(minimal ? -1 : 2, ' ', false, json::error_handler_t::replace);
}

json JSONModel::to_map() const {
    // No clean-up walk is run, so the record stays unchanged and the map shows its present values.
    WriteContext w{false, true, nullptr};
    return to_json_value(w);
}

// Meant for a record that is already a shallow copy, as its shared fields are replaced in place.
// The callers enter that copy in memo first, so a record reached twice, or one that leads back to
// itself, resolves to the same copy and the recursion ends.
void JSONModel::deep_copy_fields(CopyMemo& memo) {
    for (const auto& field : schema().fields) field->copy(*this, memo);
    deep_copy_hook(memo);
}

}  // namespace Corvane
