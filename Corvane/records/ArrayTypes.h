#pragma once
// Validated numeric array field types: conversion from JSON, the check rules
// (length, bounds, zeros, order) with their fixed messages, and output form.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Corvane {

using json = nlohmann::ordered_json;

// A short name of a JSON value's kind for messages: "null", "object", "array", ...
const char* json_type_name(const json& v);

// A dense array of 64-bit floats owning its storage. A type of its own, so a
// field of arrays is never mistaken for a list of plain numbers.
struct Array : std::vector<double> {
    using std::vector<double>::vector;
    Array() = default;
    explicit Array(std::vector<double> v) : std::vector<double>(std::move(v)) {}
};
struct BoolArray : std::vector<bool> {
    using std::vector<bool>::vector;
};

// Array literal usable inside field-table macros: arr(1.0, 2.0).
template <class... T>
Array arr(T... values) {
    return Array{static_cast<double>(values)...};
}

enum class ElementType { Float, Bool };
enum class OutputForm { List, Float, Never };

// A bound as the type declares it: an integer bound is shown without a
// fractional part in messages ("0"), a float bound with one ("-1.0").
struct Bound {
    double value;
    bool is_float;
};

// The check parameters of one array type, fixed for its lifetime.
struct ArrayValidator {
    ElementType data_type = ElementType::Float;
    std::optional<int> length;
    std::optional<Bound> min;
    std::optional<Bound> max;
    bool min_max_inclusive = false;  // true: a value equal to a bound is refused
    bool zerro_valid = true;
    bool increasing = false;
    bool min_length = false;  // true: `length` is a minimum
    bool convert_to_list = false;
    OutputForm output = OutputForm::List;

    // Converts a raw JSON field value and applies the rules in order (length,
    // bounds, zeros, order, then finiteness); the first failing rule raises the
    // only ValueError of the field. Without `check_bounds` the bounds are left
    // to the caller: an array that breaks them is returned as converted, the
    // rules after them unapplied.
    Array validate(const json& value, bool check_bounds = true) const;
    // The conversion alone, without any rule.
    Array convert(const json& value) const;
    BoolArray validate_bool(const json& value) const;
};

struct ArrayValidatorParams {
    ElementType data_type = ElementType::Float;
    std::optional<int> length;
    std::optional<Bound> min;
    std::optional<Bound> max;
    bool min_max_inclusive = false;
    bool zerro_valid = true;
    bool increasing = false;
    bool min_length = false;
    bool convert_to_list = false;
};
ArrayValidator create_array_validator(const ArrayValidatorParams& params, OutputForm output = OutputForm::List);

// Output converters.
json ArrayToSerializable(const Array& value);
json ArrayToSerializable(const BoolArray& value);
json ArrayToSerializableFloat(const Array& value);

Array array_from_list(const json& list_in);

// The declared array types.
extern const ArrayValidator NDArray;
extern const ArrayValidator NDBoolArray;
extern const ArrayValidator NDArrayPositive;
extern const ArrayValidator PositiveFloat1D;
extern const ArrayValidator NDArrayConstraints;
extern const ArrayValidator NDArrayData;
extern const ArrayValidator NDArrayExcluded;
extern const ArrayValidator NDArrayLength3;
extern const ArrayValidator NDArrayLength4;
extern const ArrayValidator NDArrayMinLength4;
extern const ArrayValidator NDArrayAmplitudes;
extern const ArrayValidator NDArrayTimes;
extern const ArrayValidator NDArrayCutOff;

}  // namespace Corvane
