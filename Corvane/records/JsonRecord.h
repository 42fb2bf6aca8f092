#pragma once
// The record base of every file record: reading from JSON through three check
// stages with all failures collected, extra keys kept and written back, the
// clean-up walk and writing in the three output modes, deep copy.
//
// A record declares its fields once, as a table:
//
//   #define MY_RECORD_FIELDS(F)  (each line continued with a backslash)
//       F(N_Filt, int,   1,       ge(0))
//       F(CutOff, Array, Array{}, NDArrayCutOff)
//   struct MyRecord : JSONRecord<MyRecord> { CORVANE_RECORD_FIELDS(MyRecord, MY_RECORD_FIELDS) };
//   CORVANE_DEFINE_RECORD_SCHEMA(MyRecord, MY_RECORD_FIELDS)   // in one .cpp
//
// Each row is: name (also the JSON key), value type, default (`required` or a
// value; `none` for an empty optional or record), then constraints: bounds
// (gt/ge/lt/le), listed values (one_of), an array type of ArrayTypes.h, an
// output alias (alias), `nullable` for a record field that may be none, and
// `bounds_by_record` for an array whose bounds the record's validate_fields
// checks itself (to name the offending values).
// Record checks are static hooks beside the record, found by name:
//   static void validate_before(json& value, const json* context);  // may change the raw object
//   void validate_after(const json* context);                         // the finished record
//   void validate_fields(ReadContext& ctx) const;  // after the fields, also when some failed:
//                                                  // adds entries at its fields' places
// A check raises ValueError to report bad input.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/support/Errors.h"
#include "Corvane/records/ParameterTypes.h"

namespace Corvane {

// Output mode of record writing: "input", "result" or "minimal".
using SerializationOptions = std::string;
inline const SerializationOptions MODE_INPUT = "input";
inline const SerializationOptions MODE_RESULT = "result";
inline const SerializationOptions MODE_MINIMAL = "minimal";

// ---------------------------------------------------------------- errors

using LocPart = std::variant<std::string, std::size_t>;

struct ValidationEntry {
    std::vector<LocPart> loc;  // field names and list positions from the root
    std::string kind;          // "missing", "wrong_type", "literal_error", "value_error", "json_invalid", ...
    std::string message;
    json input;

    std::string location() const;  // "Model_positions.0.Res"; "" at the root
    std::string line() const;      // "Model_positions.0.Res: Value error, ..."
};

// The failure of one reading: every entry of the document together.
class ValidationError : public CorvaneError {
public:
    ValidationError(const std::string& record_name, std::vector<ValidationEntry> entries);
    const std::vector<ValidationEntry>& entries() const { return entries_; }
    const char* kind() const noexcept override { return "ValidationError"; }

private:
    std::vector<ValidationEntry> entries_;
};

// A file that cannot be opened or read.
class OSError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "OSError"; }
};

// Parses one JSON value strictly: no NaN/Infinity tokens, no comments, at most
// 512 levels of nesting. A failure is a ValidationError with one entry.
json parse_json_text(std::string_view text, const std::string& record_name);
// Reads a file whole as UTF-8, without a leading byte-order mark.
std::string read_text_file(const std::filesystem::path& path);

// ---------------------------------------------------------------- contexts

class JSONModel;
struct RecordSchema;

struct ReadContext {
    const json* settings = nullptr;  // the reading context: a map, or none
    bool checked = true;             // false: no check stage runs (construct_unchecked)
    std::vector<LocPart> loc;
    std::vector<ValidationEntry> entries;
    // The records whose fields are being read, outermost first, each with the
    // length of `loc` at its place: a record's check can name what holds it.
    struct OpenRecord {
        const JSONModel* record;
        std::size_t depth;
    };
    std::vector<OpenRecord> open;

    void fail(std::string kind, std::string message, const json& input);
    // The innermost open record of type R (nullptr when none) with its depth.
    template <class R>
    std::pair<const R*, std::size_t> enclosing() const {
        for (auto it = open.rbegin(); it != open.rend(); ++it)
            if (const auto* r = dynamic_cast<const R*>(it->record)) return {r, it->depth};
        return {nullptr, 0};
    }
};

struct SerializeContext {
    SerializationOptions mode;
    // Record types whose computed fields this one write leaves out.
    std::set<const RecordSchema*> computed_off;
};

struct WriteContext {
    bool use_alias = false;
    bool include_none = false;
    const SerializeContext* serialize = nullptr;
};

using CopyMemo = std::unordered_map<const JSONModel*, std::shared_ptr<JSONModel>>;

// ---------------------------------------------------------------- field options

struct FieldOpts {
    bool required = false;
    bool nullable = false;
    bool not_null = false;          // an optional field that may be absent but not given as null
    bool bounds_by_record = false;  // the array type's bounds are left to the record's validate_fields
    const char* alias = nullptr;
    const ArrayValidator* array = nullptr;
    std::optional<double> gt, ge, lt, le;
    std::vector<json> one_of;
};

// A bound of the options as the field errors and the formats reference show
// it: a whole value without a fraction (0, 1000, -1), any other as num_text.
std::string bound_text(double bound);

struct Required {};
struct NoneDefault {};
inline constexpr Required required{};
inline constexpr NoneDefault none{};

struct GtOpt {
    double v;
};
struct GeOpt {
    double v;
};
struct LtOpt {
    double v;
};
struct LeOpt {
    double v;
};
struct AliasOpt {
    const char* name;
};
struct NullableOpt {};
struct NotNullOpt {};
struct BoundsByRecordOpt {};
struct OneOfOpt {
    std::vector<json> values;
};
inline GtOpt gt(double v) { return {v}; }
inline GeOpt ge(double v) { return {v}; }
inline LtOpt lt(double v) { return {v}; }
inline LeOpt le(double v) { return {v}; }
inline AliasOpt alias(const char* name) { return {name}; }
inline constexpr NullableOpt nullable{};
inline constexpr NotNullOpt not_null{};
inline constexpr BoundsByRecordOpt bounds_by_record{};
template <class... T>
OneOfOpt one_of(T... values) {
    return OneOfOpt{{json(values)...}};
}

inline void apply_opt(FieldOpts& o, GtOpt x) { o.gt = x.v; }
inline void apply_opt(FieldOpts& o, GeOpt x) { o.ge = x.v; }
inline void apply_opt(FieldOpts& o, LtOpt x) { o.lt = x.v; }
inline void apply_opt(FieldOpts& o, LeOpt x) { o.le = x.v; }
inline void apply_opt(FieldOpts& o, AliasOpt x) { o.alias = x.name; }
inline void apply_opt(FieldOpts& o, NullableOpt) { o.nullable = true; }
inline void apply_opt(FieldOpts& o, NotNullOpt) { o.not_null = true; }
inline void apply_opt(FieldOpts& o, BoundsByRecordOpt) { o.bounds_by_record = true; }
inline void apply_opt(FieldOpts& o, const OneOfOpt& x) { o.one_of = x.values; }
inline void apply_opt(FieldOpts& o, const ArrayValidator& a) { o.array = &a; }

// ---------------------------------------------------------------- codecs
// Codec<T> converts one field value: read (with its checks; false when an entry
// was added), write (nullopt: never written; null: none), the clean-up walk,
// and the deep-copy fix-up of shared records.

namespace detail {
// Adds an entry and returns false when a number breaks the field's bounds or listed values.
bool check_number(double x, const json& input, ReadContext& ctx, const FieldOpts& o);
bool check_listed(const json& value, ReadContext& ctx, const FieldOpts& o);
}  // namespace detail

template <class T, class Enable = void>
struct Codec;

template <class T>
concept IntegerField = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <IntegerField T>
struct Codec<T> {
    static bool read(json& v, T& out, ReadContext& ctx, const FieldOpts& o) {
        long long x;
        if (v.is_number_integer()) {
            x = v.get<long long>();
        } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
                   v.get<double>() == std::trunc(v.get<double>()) && std::abs(v.get<double>()) < 9.0e15) {
            x = static_cast<long long>(v.get<double>());  // a whole number written with a fractional part
        } else {
            ctx.fail("wrong_type", "Input should be a valid integer", v);
            return false;
        }
        if (x < static_cast<long long>(std::numeric_limits<T>::min()) ||
            x > static_cast<long long>(std::numeric_limits<T>::max())) {
            ctx.fail("wrong_type", "Input should be a valid integer within range", v);
            return false;
        }
        if (ctx.checked &&
            (!detail::check_number(static_cast<double>(x), v, ctx, o) || !detail::check_listed(json(x), ctx, o)))
            return false;
        out = static_cast<T>(x);
        return true;
    }
    static std::optional<json> write(const T& v, const WriteContext&, const FieldOpts&) { return json(v); }
    static void walk(T&, SerializeContext&) {}
    static void copy(T&, CopyMemo&) {}
};

template <>
struct Codec<double> {
    static bool read(json& v, double& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const double& v, const WriteContext&, const FieldOpts&) { return json(v); }
    static void walk(double&, SerializeContext&) {}
    static void copy(double&, CopyMemo&) {}
};

template <>
struct Codec<bool> {
    static bool read(json& v, bool& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const bool& v, const WriteContext&, const FieldOpts&) { return json(v); }
    static void walk(bool&, SerializeContext&) {}
    static void copy(bool&, CopyMemo&) {}
};

template <>
struct Codec<std::string> {
    static bool read(json& v, std::string& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const std::string& v, const WriteContext&, const FieldOpts&) { return json(v); }
    static void walk(std::string&, SerializeContext&) {}
    static void copy(std::string&, CopyMemo&) {}
};

// A map or any JSON value, kept as read.
template <>
struct Codec<json> {
    static bool read(json& v, json& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const json& v, const WriteContext&, const FieldOpts&) { return v; }
    static void walk(json&, SerializeContext&) {}
    static void copy(json&, CopyMemo&) {}
};

template <>
struct Codec<ParameterType> {
    static bool read(json& v, ParameterType& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const ParameterType& v, const WriteContext&, const FieldOpts&) {
        return json(index(v));
    }
    static void walk(ParameterType&, SerializeContext&) {}
    static void copy(ParameterType&, CopyMemo&) {}
};

template <>
struct Codec<Array> {
    static bool read(json& v, Array& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const Array& v, const WriteContext&, const FieldOpts& o);
    static void walk(Array&, SerializeContext&) {}
    static void copy(Array&, CopyMemo&) {}
};

template <>
struct Codec<BoolArray> {
    static bool read(json& v, BoolArray& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const BoolArray& v, const WriteContext&, const FieldOpts&) {
        return ArrayToSerializable(v);
    }
    static void walk(BoolArray&, SerializeContext&) {}
    static void copy(BoolArray&, CopyMemo&) {}
};

template <class X>
struct Codec<std::optional<X>> {
    static bool read(json& v, std::optional<X>& out, ReadContext& ctx, const FieldOpts& o) {
        if (v.is_null()) {
            if (o.not_null) {
                ctx.fail("wrong_type", "Input should not be null", v);
                return false;
            }
            out.reset();
            return true;
        }
        X x{};
        if (!Codec<X>::read(v, x, ctx, o)) return false;
        out = std::move(x);
        return true;
    }
    static std::optional<json> write(const std::optional<X>& v, const WriteContext& w, const FieldOpts& o) {
        if (!v) return json(nullptr);
        return Codec<X>::write(*v, w, o);
    }
    static void walk(std::optional<X>& v, SerializeContext& s) {
        if (v) Codec<X>::walk(*v, s);
    }
    static void copy(std::optional<X>& v, CopyMemo& m) {
        if (v) Codec<X>::copy(*v, m);
    }
};

template <class R>
std::shared_ptr<R> read_record(json& v, ReadContext& ctx);
template <class R>
std::shared_ptr<R> deep_copy_record(const std::shared_ptr<R>& src, CopyMemo& memo);

template <class R>
struct Codec<std::shared_ptr<R>, std::enable_if_t<std::is_base_of_v<JSONModel, R>>> {
    static bool read(json& v, std::shared_ptr<R>& out, ReadContext& ctx, const FieldOpts& o) {
        if (v.is_null() && o.nullable) {
            out.reset();
            return true;
        }
        auto r = read_record<R>(v, ctx);
        if (!r) return false;
        out = std::move(r);
        return true;
    }
    static std::optional<json> write(const std::shared_ptr<R>& v, const WriteContext& w, const FieldOpts&) {
        if (!v) return json(nullptr);
        return v->to_json_value(w);
    }
    // A record in a field is cleaned up by its own (possibly overridden) walk.
    static void walk(std::shared_ptr<R>& v, SerializeContext& s) {
        if (v) v->serialize(s);
    }
    static void copy(std::shared_ptr<R>& v, CopyMemo& m) { v = deep_copy_record(v, m); }
};

template <class X>
struct Codec<std::vector<X>> {
    static bool read(json& v, std::vector<X>& out, ReadContext& ctx, const FieldOpts& o) {
        if (!v.is_array()) {
            ctx.fail("wrong_type", "Input should be a valid list", v);
            return false;
        }
        std::vector<X> result;
        result.reserve(v.size());
        bool ok = true;
        for (std::size_t i = 0; i < v.size(); ++i) {
            ctx.loc.emplace_back(i);
            X x{};
            if (Codec<X>::read(v[i], x, ctx, o))
                result.push_back(std::move(x));
            else
                ok = false;
            ctx.loc.pop_back();
        }
        if (ok) out = std::move(result);
        return ok;
    }
    static std::optional<json> write(const std::vector<X>& v, const WriteContext& w, const FieldOpts& o) {
        json out = json::array();
        for (const auto& x : v) {
            auto j = Codec<X>::write(x, w, o);
            out.push_back(j ? std::move(*j) : json(nullptr));
        }
        return out;
    }
    // Only records directly in the list are visited; lists inside lists are left alone.
    static void walk(std::vector<X>& v, SerializeContext& s) {
        if constexpr (requires { typename X::element_type; }) {
            if constexpr (std::is_base_of_v<JSONModel, typename X::element_type>)
                for (auto& x : v) Codec<X>::walk(x, s);
        }
    }
    static void copy(std::vector<X>& v, CopyMemo& m) {
        for (auto& x : v) Codec<X>::copy(x, m);
    }
};

// ---------------------------------------------------------------- schema

struct FieldInfo {
    std::string name;
    FieldOpts opts;
    virtual ~FieldInfo() = default;
    virtual bool read(JSONModel& rec, json& value, ReadContext& ctx) const = 0;
    virtual std::optional<json> write(const JSONModel& rec, const WriteContext& w) const = 0;
    virtual void walk(JSONModel& rec, SerializeContext& s) const = 0;
    virtual void copy(JSONModel& rec, CopyMemo& m) const = 0;
};

template <class R, class T>
struct FieldImpl final : FieldInfo {
    T R::*member;
    bool read(JSONModel& rec, json& value, ReadContext& ctx) const override {
        T tmp{};
        if (!Codec<T>::read(value, tmp, ctx, opts)) return false;
        static_cast<R&>(rec).*member = std::move(tmp);
        return true;
    }
    std::optional<json> write(const JSONModel& rec, const WriteContext& w) const override {
        return Codec<T>::write(static_cast<const R&>(rec).*member, w, opts);
    }
    void walk(JSONModel& rec, SerializeContext& s) const override { Codec<T>::walk(static_cast<R&>(rec).*member, s); }
    void copy(JSONModel& rec, CopyMemo& m) const override { Codec<T>::copy(static_cast<R&>(rec).*member, m); }
};

// A field derived from the record, written after all other keys and never read.
struct ComputedField {
    std::string name;
    std::function<json(const JSONModel&)> value;
};

struct RecordSchema {
    std::string name;
    std::vector<std::unique_ptr<FieldInfo>> fields;
    std::vector<ComputedField> computed;
    std::unordered_map<std::string, std::size_t> index;

    const FieldInfo* find(const std::string& key) const;
};

template <class R>
class SchemaBuilder {
public:
    explicit SchemaBuilder(const char* name) { schema_.name = name; }

    template <class T, class... Opts>
    void add_field(const char* name, T R::*member, bool is_required, const Opts&... opts) {
        auto f = std::make_unique<FieldImpl<R, T>>();
        f->name = name;
        f->member = member;
        f->opts.required = is_required;
        (apply_opt(f->opts, opts), ...);
        schema_.index.emplace(name, schema_.fields.size());
        schema_.fields.push_back(std::move(f));
    }
    template <class F>
    void add_computed(const char* name, F fn) {
        schema_.computed.push_back(
            {name, [fn](const JSONModel& rec) -> json { return fn(static_cast<const R&>(rec)); }});
    }
    RecordSchema build() { return std::move(schema_); }

private:
    RecordSchema schema_;
};

// ---------------------------------------------------------------- records

class JSONModel {
public:
    virtual ~JSONModel() = default;
    virtual const RecordSchema& schema() const = 0;

    // Keys of the JSON object that the record does not declare, in their order.
    json extra = json::object();
    void set_extra(const std::string& key, json value) { extra[key] = std::move(value); }

    // Clean-up walk for an output mode, changing the record tree in place.
    // Overrides prepare their own record first, then call this base walk.
    virtual void serialize(SerializeContext& ctx);
    void serialize(const SerializationOptions& mode);

    // The JSON text of the record after its clean-up for the mode: compact with
    // output aliases in "minimal", two-space indent otherwise; none omitted.
    std::string to_json(const SerializationOptions& mode);
    // The record as a plain map: field names, none included, extras and computed fields.
    json to_map() const;
    json to_json_value(const WriteContext& w) const;

    // Copy of this record alone; shared records in its fields are still shared.
    virtual std::shared_ptr<JSONModel> clone_shallow() const = 0;
    // Replaces the shared records of the fields by deep copies.
    void deep_copy_fields(CopyMemo& memo);

protected:
    // For shared records a record keeps outside its fields.
    virtual void deep_copy_hook(CopyMemo&) {}
};

namespace detail {
void read_fields(JSONModel& rec, json& v, ReadContext& ctx);
std::string value_error_text(const char* what);
void throw_if_failed(ReadContext& ctx, const std::string& record_name);
template <class R>
concept HasValidateBefore = requires(json& v, const json* c) {
    R::validate_before(v, c);
};
template <class R>
concept HasValidateAfter = requires(R& r, const json* c) {
    r.validate_after(c);
};
template <class R>
concept HasValidateFields = requires(const R& r, ReadContext& ctx) {
    r.validate_fields(ctx);
};
// Keeps a record on ReadContext::open while its fields are read.
class OpenRecordScope {
public:
    OpenRecordScope(ReadContext& ctx, const JSONModel& rec) : ctx_(ctx) {
        ctx_.open.push_back({&rec, ctx_.loc.size()});
    }
    ~OpenRecordScope() { ctx_.open.pop_back(); }
    OpenRecordScope(const OpenRecordScope&) = delete;
    OpenRecordScope& operator=(const OpenRecordScope&) = delete;

private:
    ReadContext& ctx_;
};
}  // namespace detail

template <class R>
std::shared_ptr<R> read_record(json& v, ReadContext& ctx) {
    const std::size_t before = ctx.entries.size();
    if constexpr (detail::HasValidateBefore<R>) {
        if (ctx.checked) {
            try {
                R::validate_before(v, ctx.settings);
            } catch (const ValueError& e) {
                ctx.fail("value_error", detail::value_error_text(e.what()), v);
                return nullptr;
            }
        }
    }
    if (!v.is_object()) {
        ctx.fail("wrong_type", "Input should be an object", v);
        return nullptr;
    }
    auto rec = std::make_shared<R>();
    {
        const detail::OpenRecordScope scope(ctx, *rec);
        detail::read_fields(*rec, v, ctx);
        if constexpr (detail::HasValidateFields<R>) {
            if (ctx.checked) rec->validate_fields(ctx);
        }
    }
    if (ctx.entries.size() > before) return nullptr;
    if constexpr (detail::HasValidateAfter<R>) {
        if (ctx.checked) {
            try {
                rec->validate_after(ctx.settings);
            } catch (const ValueError& e) {
                ctx.fail("value_error", detail::value_error_text(e.what()), v);
                return nullptr;
            }
        }
    }
    return rec;
}

template <class R>
std::shared_ptr<R> deep_copy_record(const std::shared_ptr<R>& src, CopyMemo& memo) {
    if (!src) return nullptr;
    if (auto it = memo.find(src.get()); it != memo.end()) return std::static_pointer_cast<R>(it->second);
    auto copy = std::static_pointer_cast<R>(src->clone_shallow());
    memo.emplace(src.get(), copy);
    copy->deep_copy_fields(memo);
    return copy;
}

// Typed operations of a record class R.
template <class R>
class JSONRecord : public JSONModel {
public:
    const RecordSchema& schema() const override { return R::record_schema(); }
    std::shared_ptr<JSONModel> clone_shallow() const override {
        return std::make_shared<R>(static_cast<const R&>(*this));
    }

    // Reads a record from JSON text with the reading context `settings_model`.
    static std::shared_ptr<R> from_json_text(std::string_view text, const json* settings_model = nullptr) {
        json doc = parse_json_text(text, R::record_schema().name);
        return from_json_value(std::move(doc), settings_model);
    }
    static std::shared_ptr<R> from_json_file(const std::filesystem::path& file_path,
                                             const json* settings_model = nullptr) {
        return from_json_text(read_text_file(file_path), settings_model);
    }
    // Builds a record from named values by the reading procedure.
    static std::shared_ptr<R> from_json_value(json value, const json* settings_model = nullptr) {
        ReadContext ctx;
        ctx.settings = settings_model;
        auto rec = read_record<R>(value, ctx);
        detail::throw_if_failed(ctx, R::record_schema().name);
        return rec;
    }
    // Builds a record from a map of values without any check stage.
    static std::shared_ptr<R> construct_unchecked(json values = json::object()) {
        ReadContext ctx;
        ctx.checked = false;
        auto rec = read_record<R>(values, ctx);
        if (!rec) {
            throw TypeError("construct_unchecked of " + R::record_schema().name + ": " +
                            (ctx.entries.empty() ? std::string("not an object") : ctx.entries.front().line()));
        }
        return rec;
    }
    // Independent copy of the whole tree; records shared inside it stay shared in the copy.
    std::shared_ptr<R> deep_copy() const {
        CopyMemo memo;
        auto copy = std::static_pointer_cast<R>(clone_shallow());
        memo.emplace(this, copy);
        copy->deep_copy_fields(memo);
        return copy;
    }
};

template <class R>
std::shared_ptr<R> deep_copy(const std::shared_ptr<R>& src) {
    CopyMemo memo;
    return deep_copy_record(src, memo);
}

namespace detail {
template <class T, class D>
T field_default(const D& d) {
    if constexpr (std::is_same_v<D, Required> || std::is_same_v<D, NoneDefault>)
        return T{};
    else
        return T(d);
}
template <class D>
constexpr bool is_required(const D&) {
    return std::is_same_v<D, Required>;
}
template <class R>
void add_computed_fields(SchemaBuilder<R>& s) {
    if constexpr (requires { R::computed_fields(s); }) R::computed_fields(s);
}
}  // namespace detail

}  // namespace Corvane

#define CORVANE_FIELD_MEMBER(name, type, def, ...) type name = ::Corvane::detail::field_default<type>(def);
#define CORVANE_FIELD_ENTRY(name, type, def, ...) \
    s.template add_field<type>(#name, &Self::name, ::Corvane::detail::is_required(def) __VA_OPT__(, ) __VA_ARGS__);

#define CORVANE_RECORD_FIELDS(Rec, FIELDS) \
    FIELDS(CORVANE_FIELD_MEMBER)           \
    static const ::Corvane::RecordSchema& record_schema();

#define CORVANE_DEFINE_RECORD_SCHEMA(Rec, FIELDS)           \
    const ::Corvane::RecordSchema& Rec::record_schema() {   \
        static const ::Corvane::RecordSchema schema = [] {  \
            using Self = Rec;                               \
            ::Corvane::SchemaBuilder<Rec> s(#Rec);          \
            FIELDS(CORVANE_FIELD_ENTRY)                     \
            ::Corvane::detail::add_computed_fields<Rec>(s); \
            return s.build();                               \
        }();                                                \
        return schema;                                      \
    }
