/*
 * Feeds JSON text to the array validators and compares the exact message of the rule that refuses
 * it, then checks how values are converted and written back to JSON. The rules are tested from one
 * table: outcome() turns each validation into a string, empty on success, so accepted and refused
 * inputs share a single comparison. Rows that break two rules at once fix which of them is
 * reported.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/support/Errors.h"

using namespace Corvane;

namespace {
struct Case {
    const char* type_name;
    // Refers to the validator without copying it, so that object must outlive the table.
    const ArrayValidator& type;
    const char* input;
    const char* error;  // nullptr: accepted
};

// Only ValueError is turned into text. An exception of another type leaves this function and fails
// the test, so a wrong error type cannot pass for a message.
std::string outcome(const ArrayValidator& type, const json& input) {
    try {
        type.validate(input);
        return "";
    } catch (const ValueError& e) {
        return e.what();
    }
}
}  // namespace

TEST(ArrayTypes, RulesAndMessagesInStepOrder) {
    // An input that breaks two rules pins their order: [-0.5, 1.2, 0] is both below 0 and above 1,
    // and the lower bound is the one reported. For PositiveFloat1D a bare 3.5 counts as an array
    // of length 1, and 0 is accepted although NDArrayPositive refuses it.
    const Case cases[] = {
        {"NDArray", NDArray, "[1, 2]", nullptr},
        {"NDArray", NDArray, "[]", "Array is not atleast 1 long, was 0"},
        {"NDArrayPositive", NDArrayPositive, "[0.5, 2]", nullptr},
        {"NDArrayPositive", NDArrayPositive, "[0.0, 1.0]", "Array contains value(s) less than or equal to 0"},
        {"NDArrayPositive", NDArrayPositive, "[]", "Array is not atleast 1 long, was 0"},
        {"PositiveFloat1D", PositiveFloat1D, "3.5", nullptr},
        {"PositiveFloat1D", PositiveFloat1D, "[3.5]", nullptr},
        {"PositiveFloat1D", PositiveFloat1D, "0", nullptr},
        {"PositiveFloat1D", PositiveFloat1D, "-0.5", "Array contains value(s) less than 0"},
        {"PositiveFloat1D", PositiveFloat1D, "[1, 2]", "Array is not exactly 1 long, was 2"},
        {"PositiveFloat1D", PositiveFloat1D, "[]", "Array is not exactly 1 long, was 0"},
        {"NDArrayConstraints", NDArrayConstraints, "[]", nullptr},
        {"NDArrayConstraints", NDArrayConstraints, "[1.0]", nullptr},
        {"NDArrayConstraints", NDArrayConstraints, "[0.9]", "Array contains value(s) less than 1"},
        {"NDArrayData", NDArrayData, "[-3e-9, 2e-10]", nullptr},
        {"NDArrayData", NDArrayData, "[1e-9, 0]", "Array contains zerro value(s)"},
        {"NDArrayLength3", NDArrayLength3, "[1, 2]", "Array is not exactly 3 long, was 2"},
        {"NDArrayLength4", NDArrayLength4, "[1, 2, 3, 4]", nullptr},
        {"NDArrayMinLength4", NDArrayMinLength4, "[1, 2, 3]", "Array is not atleast 4 long, was 3"},
        {"NDArrayAmplitudes", NDArrayAmplitudes, "[0, 1, 0.5]", nullptr},
        // Length is tested before the bounds.
        {"NDArrayAmplitudes", NDArrayAmplitudes, "[0, 1.5]", "Array is not atleast 3 long, was 2"},
        {"NDArrayAmplitudes", NDArrayAmplitudes, "[0.5, 1.2, 0]", "Array contains value(s) bigger than 1"},
        {"NDArrayAmplitudes", NDArrayAmplitudes, "[-0.5, 1.2, 0]", "Array contains value(s) less than 0"},
        {"NDArrayTimes", NDArrayTimes, "[-0.001, 0.0, 0.0, 0.002]", nullptr},
        {"NDArrayTimes", NDArrayTimes, "[]", nullptr},
        {"NDArrayTimes", NDArrayTimes, "[0.002, 0.001]", "Array values is not increasing"},
        // A float bound is shown with its fractional part.
        {"NDArrayTimes", NDArrayTimes, "[-1.5, 0]", "Array contains value(s) less than -1.0"},
        {"NDArrayTimes", NDArrayTimes, "[0, 1.5]", "Array contains value(s) bigger than 1.0"},
        // NaN passes the bound rules but breaks the order.
        {"NDArrayTimes", NDArrayTimes, "[0, null]", "Array values is not increasing"},
        // Non-finite values are refused last, after every other rule.
        {"NDArrayPositive", NDArrayPositive, "[1, null]", "Array contains non-finite value(s)"},
        {"NDArrayData", NDArrayData, "[\"nan\"]", "Array contains non-finite value(s)"},
        {"NDArrayConstraints", NDArrayConstraints, "[\"inf\"]", "Array contains non-finite value(s)"},
        {"NDArrayCutOff", NDArrayCutOff, "[1000]", nullptr},
        {"NDArrayCutOff", NDArrayCutOff, "[999.0]", "Array contains value(s) less than 1000"},
        {"NDArrayPositive", NDArrayPositive, "[\"2.5\", true]", nullptr},
        {"NDArrayPositive", NDArrayPositive, "[\"abc\"]", "could not convert string to float: 'abc'"},
        {"NDArray", NDArray, "[[1], [2]]", "Array must be one-dimensional, got a nested array"},
        {"NDArray", NDArray, "{\"a\": 1}", "Array expected, got object"},
    };
    for (const auto& c : cases) {
        // The null of an accepted row is replaced by an empty string first, because a std::string
        // must not be compared with a null pointer.
        EXPECT_EQ(outcome(c.type, json::parse(c.input)), c.error ? c.error : "") << c.type_name << " " << c.input;
    }
}

TEST(ArrayTypes, ConversionAndOutputForms) {
    // One input for each kind of element: true becomes 1, null becomes NaN, and text holding a
    // number is parsed.
    const Array a = NDArray.convert(json::parse("[1, 2, true, null, \"3e-1\"]"));
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0], 1.0);
    EXPECT_EQ(a[2], 1.0);
    // NaN is unequal even to itself, so an equality check could not succeed here.
    EXPECT_TRUE(std::isnan(a[3]));
    // Exact comparison holds because "3e-1" and the literal 0.3 round to the same double.
    EXPECT_EQ(a[4], 0.3);

    // Integers read into a float array are written back as floats.
    EXPECT_EQ(ArrayToSerializable(NDArray.validate(json::parse("[1, 2]"))).dump(), "[1.0,2.0]");
    // The scalar form writes a bare number whether the input was 3.5 or [3.5]. An empty array has
    // no element to write and raises ValueError.
    EXPECT_EQ(ArrayToSerializableFloat(PositiveFloat1D.validate(json(3.5))).dump(), "3.5");
    EXPECT_EQ(ArrayToSerializableFloat(PositiveFloat1D.validate(json::parse("[3.5]"))).dump(), "3.5");
    EXPECT_THROW(ArrayToSerializableFloat(Array{}), ValueError);
    EXPECT_EQ(NDArrayExcluded.output, OutputForm::Never);

    // Numbers are read by their truth value, so 0 gives false and 2 gives true, and the output
    // holds booleans in place of the numbers.
    const BoolArray b = NDBoolArray.validate_bool(json::parse("[true, 0, 2, false]"));
    EXPECT_EQ(ArrayToSerializable(b).dump(), "[true,false,true,false]");
}
