/*
 * Checks how numbers become text, how mixed pieces are joined, how values are rounded and how long
 * text is cut. The tests with several inputs run a table of cases through one function and compare
 * for exact equality, with no tolerance on doubles. Each failure prints its case's input or
 * expected text, so a broken row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <cstdlib>
#include <limits>

#include "Corvane/support/NumberText.h"

using Corvane::num_text;
using Corvane::round_to;
using Corvane::text_excerpt;

// The rows pin where the layout changes: 0.0001 and 1e15 are written out in full, while 1e-05 and
// 1e16 take an exponent. A whole value keeps ".0", so it still reads as a double.
TEST(NumberText, ShortestRoundTripLayout) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.04, "0.04"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1.2345e20, "1.2345e+20"},
        {1e15, "1000000000000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(num_text(c.value), c.text) << c.text;
        // NaN never equals itself, so the read-back below would fail for it even with correct
        // text.
        if (std::isfinite(c.value)) {
            // This comparison takes -0.0 and 0.0 as equal; only the text check above notices a
            // lost sign.
            EXPECT_EQ(std::strtod(num_text(c.value).c_str(), nullptr), c.value) << c.text;
        }
    }
}

TEST(NumberText, IntegersArraysAndConcatenation) {
    EXPECT_EQ(num_text(3), "3");
    EXPECT_EQ(num_text(-1000LL), "-1000");
    EXPECT_EQ(num_text(std::vector<double>{1.0, 0.5}), "[1.0, 0.5]");
    EXPECT_EQ(Corvane::cat("PeriodTime(", 0.01, ") must be larger than the time interval(", 2, ")"),
              "PeriodTime(0.01) must be larger than the time interval(2)");
}

// Every kind of text is joined as text: a char* (as strerror returns it) once
// went to the truth-value overload and read "True".
TEST(NumberText, CatJoinsEveryKindOfTextAsText) {
    char buffer[] = "array";
    char* mutable_text = buffer;
    const char* constant = "pointer";
    const std::string owned = "string";
    EXPECT_EQ(Corvane::cat(std::strerror(ENOENT)), std::string(std::strerror(ENOENT)));
    EXPECT_EQ(Corvane::cat(mutable_text, ' ', buffer, ' ', constant, ' ', owned, ' ', std::string_view("view"), ' ',
                           true, ' ', false),
              "array array pointer string view True False");
}

TEST(Rounding, HalfToEvenAfterScaling) {
    const struct {
        double value;
        // A negative count rounds left of the point: 1234.5 with -1 scales to 123.45, rounds to
        // 123 and returns 1230.
        int decimals;
        double rounded;
    } cases[] = {
        {0.0015, 3, 0.002},  // 1.5 -> 2
        {0.0025, 3, 0.002},  // 2.5 -> 2 (half to even)
        {0.0035, 3, 0.004},  {2.5, 0, 2.0},        {3.5, 0, 4.0},      {-2.5, 0, -2.0},
        {12.3456, 2, 12.35}, {1234.5, -1, 1230.0}, {99.0004, 3, 99.0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to(c.value, c.decimals), c.rounded) << c.value << " " << c.decimals;
}

// An excerpt keeps whole UTF-8 characters and says how long the text was.
TEST(NumberText, ExcerptsCutBeforeACharacterThatDoesNotFit) {
    const struct {
        std::string text;
        // Counts bytes of kept text, not characters, and leaves out the appended note. Text
        // exactly as long as the limit comes back unchanged.
        std::size_t limit;
        std::string excerpt;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc... (6 bytes in all)"},
        {"ab\xC3\xA9x", 3, "ab... (5 bytes in all)"},          // é: two bytes, the second beyond the limit
        {"ab\xC3\xA9x", 4, "ab\xC3\xA9... (5 bytes in all)"},  // é whole
        {"\xE2\x82\xAC\xE2\x82\xAC", 2, "... (6 bytes in all)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_excerpt(c.text, c.limit), c.excerpt) << c.text << " " << c.limit;
}
