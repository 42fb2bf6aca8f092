/*
 * Turns raw JSON field values into numeric arrays and checks them against declared rules. A value
 * is first flattened into a list of element pointers, then each element is converted to a double,
 * and the rules run on the finished array, where the first broken one throws. The declared types
 * at the end are constants that differ only in their parameters, so a new rule set needs a new
 * declaration and not new code. The output helpers go the other way, from arrays back to JSON.
 */
#include "Corvane/records/ArrayTypes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

const char* json_type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "object";
        case json::value_t::array: return "array";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_float: return "float";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

namespace {

// Bounds are stored as doubles; the cast drops the fraction so that an integer bound of 1000 is
// not shown as a float.
std::string bound_text(const Bound& b) {
    return b.is_float ? num_text(b.value) : num_text(static_cast<long long>(b.value));
}

// Text that reads as a number, as a float parser of the usual kind accepts it:
// surrounding blanks allowed, "nan" and "inf" included.
bool parse_number_text(const std::string& s, double& out) {
    // strtod skips leading blanks by itself and leaves end at the first character it could not
    // use. Trailing blanks are skipped by hand, so " 1.5 " is accepted and "1.5 m" is not. The
    // output is written only on success.
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0') return false;
    // strtod would read "0x10" as 16, so the letter x is refused separately.
    if (s.find_first_of("xX") != std::string::npos) return false;  // no hexadecimal forms
    out = v;
    return true;
}

double element_to_double(const json& e) {
    switch (e.type()) {
        case json::value_t::number_float:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return e.get<double>();
        case json::value_t::boolean: return e.get<bool>() ? 1.0 : 0.0;
        // A null becomes NaN here and not an error; the finiteness rule of validate then refuses
        // it, while convert alone lets it through.
        case json::value_t::null: return std::numeric_limits<double>::quiet_NaN();
        case json::value_t::string: {
            double v;
            if (parse_number_text(e.get_ref<const std::string&>(), v)) return v;
            throw ValueError("could not convert string to float: '" +
                             text_excerpt(e.get_ref<const std::string&>(), 100) + "'");
        }
        default: throw ValueError(std::string("Array elements must be numbers, got ") + json_type_name(e));
    }
}

// The input as a list of elements (after wrapping), or the bare value.
std::vector<const json*> elements_of(const json& value, bool convert_to_list, const json*& bare) {
    // The pointers refer into the caller's JSON value, which must outlive the returned list.
    std::vector<const json*> elems;
    bare = nullptr;
    if (value.is_array()) {
        elems.reserve(value.size());
        for (const auto& e : value) elems.push_back(&e);
    } else if (convert_to_list) {
        // An object wrapped here is still refused by the loop below, with the message for nested
        // values.
        elems.push_back(&value);
    } else if (value.is_object()) {
        throw ValueError("Array expected, got object");
    } else {
        bare = &value;  // a bare value counts as one value
        elems.push_back(&value);
    }
    for (const json* e : elems)
        if (e->is_array() || e->is_object())
            throw ValueError("Array must be one-dimensional, got a nested " + std::string(json_type_name(*e)));
    return elems;
}

void check_length(const ArrayValidator& t, std::size_t n) {
    if (!t.length) return;
    const auto want = static_cast<std::size_t>(*t.length);
    // With length 3, a minimum accepts 3 or more values and an exact length accepts 3 only.
    if (t.min_length ? n < want : n != want) {
        throw ValueError(cat("Array is ", t.min_length ? "not atleast " : "not exactly ", *t.length, " long, was ",
                             static_cast<long long>(n)));
    }
}

}  // namespace

// Only convert_to_list matters here: with it, a bare 5 is taken as [5].
Array ArrayValidator::convert(const json& value) const {
    const json* bare;
    const auto elems = elements_of(value, convert_to_list, bare);
    Array a;
    a.reserve(elems.size());
    for (const json* e : elems) a.push_back(element_to_double(*e));
    return a;
}

Array ArrayValidator::validate(const json& value, bool check_bounds) const {
    Array a = convert(value);
    check_length(*this, a.size());
    // Without check_bounds, a bound broken is still the first rule broken: the
    // rules after it are not applied, and the caller reports it.
    if (min) {
        for (double v : a) {
            // A NaN compares false with any bound and passes; the order or finiteness rule catches
            // it later. With a minimum of 0, the value 0 is refused when min_max_inclusive is set
            // and accepted otherwise.
            if (!(min_max_inclusive ? v <= min->value : v < min->value)) continue;
            if (!check_bounds) return a;
            throw ValueError(cat(min_max_inclusive ? "Array contains value(s) less than or equal to "
                                                   : "Array contains value(s) less than ",
                                 bound_text(*min)));
        }
    }
    if (max) {
        for (double v : a) {
            if (!(min_max_inclusive ? v >= max->value : v > max->value)) continue;
            if (!check_bounds) return a;
            throw ValueError(cat(min_max_inclusive ? "Array contains value(s) bigger than or equal to "
                                                   : "Array contains value(s) bigger than ",
                                 bound_text(*max)));
        }
    }
    if (!zerro_valid) {
        for (double v : a)
            if (v == 0.0) throw ValueError("Array contains zerro value(s)");
    }
    if (increasing) {
        // Every neighbouring pair must be in order; a NaN breaks the order.
        for (std::size_t i = 0; i + 1 < a.size(); ++i)
            if (!(a[i] <= a[i + 1])) throw ValueError("Array values is not increasing");
    }
    // A NaN or infinite value would pass the rules above and corrupt an inversion silently.
    for (double v : a)
        if (!std::isfinite(v)) throw ValueError("Array contains non-finite value(s)");
    return a;
}

// Applies the length rule only. Null becomes false here, unlike in the numeric conversion, and
// numbers or numeric texts are true unless they equal 0, so "0" gives false and 2 gives true.
BoolArray ArrayValidator::validate_bool(const json& value) const {
    const json* bare;
    const auto elems = elements_of(value, convert_to_list, bare);
    BoolArray a;
    a.reserve(elems.size());
    for (const json* e : elems) {
        if (e->is_boolean())
            a.push_back(e->get<bool>());
        else if (e->is_null())
            a.push_back(false);
        else
            a.push_back(element_to_double(*e) != 0.0);
    }
    check_length(*this, elems.size());
    return a;
}

ArrayValidator create_array_validator(const ArrayValidatorParams& p, OutputForm output) {
    ArrayValidator t;
    t.data_type = p.data_type;
    t.length = p.length;
    t.min = p.min;
    t.max = p.max;
    t.min_max_inclusive = p.min_max_inclusive;
    t.zerro_valid = p.zerro_valid;
    t.increasing = p.increasing;
    t.min_length = p.min_length;
    t.convert_to_list = p.convert_to_list;
    t.output = output;
    return t;
}

// NaN and infinity stay floats in the JSON value, but the library writes them as null when it is
// dumped to text.
json ArrayToSerializable(const Array& value) {
    json out = json::array();
    for (double v : value) out.push_back(v);
    return out;
}

json ArrayToSerializable(const BoolArray& value) {
    json out = json::array();
    for (bool v : value) out.push_back(v);
    return out;
}

// Returns the first value and ignores the rest; PositiveFloat1D guarantees exactly one for fields
// it has validated.
json ArrayToSerializableFloat(const Array& value) {
    if (value.empty()) throw ValueError("Expected an array or a list with one value, got an empty array");
    return value.front();
}

// Uses the declaration without rules, so the list gets element conversion and nothing else.
Array array_from_list(const json& list_in) { return NDArrayExcluded.convert(list_in); }

namespace {
// Builds a declared type from the parameters its setter function fills in.
template <class F>
ArrayValidator declare(F set, OutputForm output = OutputForm::List) {
    // Parameters start from their defaults, so a setter names only what differs: no length, no
    // bounds, zeros allowed, any order.
    ArrayValidatorParams p;
    set(p);
    return create_array_validator(p, output);
}
using P = ArrayValidatorParams;
}  // namespace

const ArrayValidator NDArray = declare([](P& p) { p.length = 1, p.min_length = true; });
const ArrayValidator NDBoolArray = declare([](P& p) { p.data_type = ElementType::Bool; });
// An inclusive minimum of 0 refuses 0 itself.
const ArrayValidator NDArrayPositive = declare([](P& p) {
    p.length = 1, p.min_length = true, p.min = Bound{0, false}, p.min_max_inclusive = true;
});
// Accepts a bare number or a list of exactly one value. The bound is not inclusive, so 0 passes
// and negative values are refused.
const ArrayValidator PositiveFloat1D = declare(
    [](P& p) {
        p.length = 1, p.min = Bound{0, false}, p.convert_to_list = true;
    },
    OutputForm::Float);
const ArrayValidator NDArrayConstraints = declare([](P& p) { p.min = Bound{1, false}; });
const ArrayValidator NDArrayData = declare([](P& p) { p.length = 1, p.min_length = true, p.zerro_valid = false; });
const ArrayValidator NDArrayExcluded = declare([](P&) {}, OutputForm::Never);
const ArrayValidator NDArrayLength3 = declare([](P& p) { p.length = 3; });
const ArrayValidator NDArrayLength4 = declare([](P& p) { p.length = 4; });
const ArrayValidator NDArrayMinLength4 = declare([](P& p) { p.length = 4, p.min_length = true; });
// Both ends of the range 0 to 1 are allowed.
const ArrayValidator NDArrayAmplitudes = declare([](P& p) {
    p.length = 3, p.min_length = true, p.min = Bound{0, false}, p.max = Bound{1, false};
});
// No length is set, so an empty array passes; the float bounds appear as "-1.0" and "1.0" in
// messages.
const ArrayValidator NDArrayTimes = declare([](P& p) {
    p.increasing = true, p.min = Bound{-1.0, true}, p.max = Bound{1.0, true};
});
const ArrayValidator NDArrayCutOff = declare([](P& p) { p.min = Bound{1000, false}; });

}  // namespace Corvane
