/*
 * Checks the functions that decide which gates of a decay are kept, and two helpers that build
 * layer thicknesses and apparent resistivities. The filters return a mask with one entry per gate,
 * true for keep, and most checks are tables of input and expected mask whose name is printed on
 * failure. Empty decays are valid for the filters and give an empty mask, whereas the helpers
 * throw ValueError on input they cannot use.
 */
#include "Corvane/processing/Processing.h"

#include "Corvane/support/Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace Corvane;
using namespace Corvane::Processing;

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

// Takes ints so that the expected masks in the tables can be written as short rows of 1 and 0.
BoolArray mask(std::initializer_list<int> keep) {
    BoolArray m;
    for (int k : keep) m.push_back(k != 0);
    return m;
}

}  // namespace

TEST(ProcessingFilters, SignStdAndLevelFilters) {
    struct Case {
        const char* name;
        BoolArray result, expected;
    };
    using V = std::vector<double>;
    // Sign_filter judges each gate alone, so the 3 after -1 survives. The other two drop
    // everything from the first failing gate on, so the 0.05 after 0.5 goes as well. NaN fails the
    // sign test, but it neither exceeds nor falls below a limit, so it causes no cut in the other
    // two.
    const std::vector<Case> cases{
        {"sign: gate by gate", Sign_filter(V{2, -1, 0, 3}), mask({1, 0, 0, 1})},
        {"sign: non-finite", Sign_filter(V{nan_, 1e-12, inf_, -inf_}), mask({0, 1, 0, 0})},
        {"sign: empty", Sign_filter(V{}), mask({})},
        {"std: cut at the first above", Std_filter(V{0.05, 0.5, 0.05}, 0.3), mask({1, 0, 0})},
        {"std: equal stays", Std_filter(V{0.3, 0.1, 0.31}, 0.3), mask({1, 1, 0})},
        {"std: NaN never rejects", Std_filter(V{nan_, 0.1}, 0.3), mask({1, 1})},
        {"std: empty", Std_filter(V{}, 0.3), mask({})},
        {"level: cut at the first below, by magnitude", dBdt_level_filter(V{-1e-6, 1e-8, 1e-5}, 1e-7), mask({1, 0, 0})},
        {"level: equal stays", dBdt_level_filter(V{1e-7, -1e-7}, 1e-7), mask({1, 1})},
        {"level: NaN never rejects", dBdt_level_filter(V{nan_, 1e-6}, 1e-7), mask({1, 1})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(ProcessingFilters, SmoothnessFilterCutsAtTheFirstBend) {
    const std::vector<double> t{1, 10, 100, 1000, 10000};
    // log10 values 0, -1, -2, -3, -1: slope changes 0, 0, 3 at gates 1 to 3.
    const std::vector<double> late_bend{1, 0.1, 0.01, 0.001, 0.1};
    // Rising values with exact logarithms 0, 1, 2, 3, 1: the same slope changes.
    const std::vector<double> exact{1, 10, 100, 1000, 10};
    // Slope changes 2.5, 0, 0.
    const std::vector<double> early_bend{1, 1e-3, std::pow(10.0, -3.5), 1e-4, std::pow(10.0, -4.5)};
    // A zero value: infinite slope changes count as exceeding.
    const std::vector<double> zero{1, 0.1, 0, 0.001, 1e-4};
    // A repeated time: undefined slope changes do not.
    const std::vector<double> t_repeat{1, 10, 10, 100, 1000}, flat{1, 0.1, 0.1, 0.01, 0.001};

    struct Case {
        const char* name;
        // The references point at the vectors above, which must outlive the table.
        const std::vector<double>& dbdt;
        const std::vector<double>& time;
        double threshold;
        std::int64_t skip, back;
        BoolArray expected;
    };
    // The cut starts at the first exceeding gate minus the back step. For late_bend that gate is
    // 3: back 1 cuts from gate 2, back 7 is held at gate 0, and back -2 gives 5, past the last
    // gate, so nothing goes. A bend inside the skipped gates is held against twice the threshold
    // and removes the leading gates instead: 2.5 exceeds 2 * 1.0 and drops gates 0 to 2, but not 2
    // * 1.3.
    const std::vector<Case> cases{
        {"cut moved back one gate", late_bend, t, 0.5, 0, 1, mask({1, 1, 0, 0, 0})},
        {"cut at the hit", late_bend, t, 0.5, 0, 0, mask({1, 1, 1, 0, 0})},
        {"skip 1 is skip 0", late_bend, t, 0.5, 1, 1, mask({1, 1, 0, 0, 0})},
        {"negative skip is 0", late_bend, t, 0.5, -4, 1, mask({1, 1, 0, 0, 0})},
        {"back step to the first gate", late_bend, t, 0.5, 0, 3, mask({0, 0, 0, 0, 0})},
        {"back step before the first gate", late_bend, t, 0.5, 0, 7, mask({0, 0, 0, 0, 0})},
        {"negative back step", late_bend, t, 0.5, 0, -1, mask({1, 1, 1, 1, 0})},
        {"cut past the end", late_bend, t, 0.5, 0, -2, mask({1, 1, 1, 1, 1})},
        {"hugely negative back step", late_bend, t, 0.5, 0, std::numeric_limits<std::int64_t>::min(),
         mask({1, 1, 1, 1, 1})},
        {"equal to the threshold stays", exact, t, 3.0, 0, 0, mask({1, 1, 1, 1, 1})},
        {"above the threshold goes", exact, t, std::nextafter(3.0, 0.0), 0, 0, mask({1, 1, 1, 0, 0})},
        {"early bend removes the leading gates", early_bend, t, 1.0, 3, 0, mask({0, 0, 0, 1, 1})},
        {"early bend at twice the threshold stays", early_bend, t, 1.3, 3, 0, mask({1, 1, 1, 1, 1})},
        {"early bend judged by the threshold without skip", early_bend, t, 1.0, 0, 0, mask({1, 0, 0, 0, 0})},
        {"skip beyond the gates", early_bend, t, 1.0, 9, 0, mask({0, 0, 0, 0, 0})},
        {"zero value", zero, t, 0.5, 0, 0, mask({1, 0, 0, 0, 0})},
        {"repeated time", flat, t_repeat, 0.5, 0, 0, mask({1, 1, 1, 1, 1})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Smoothness_Filter(c.dbdt, c.time, c.threshold, c.skip, c.back), c.expected) << c.name;

    // Fewer than three gates have no slope change.
    const std::vector<double> two{1, 1e-9}, two_t{1e-5, 2e-5}, none;
    // Threshold 0 would reject any bend, yet both gates stay.
    EXPECT_EQ(Smoothness_Filter(two, two_t, 0.0), mask({1, 1}));
    EXPECT_EQ(Smoothness_Filter(none, none, 0.0), mask({}));
    EXPECT_THROW(Smoothness_Filter(late_bend, none, 0.5), ValueError);
}

TEST(ProcessingUtilities, LogThicknessModel) {
    // Five layers have four thicknesses, since the last layer has no bottom; these add up to
    // exactly 100.
    EXPECT_EQ(Log_Thk_Mod(5, 100), (Array{4.23, 12.28, 26.47, 57.02}));
    EXPECT_EQ(Log_Thk_Mod(2, 100), (Array{100.0}));

    // Growing thicknesses that add up to MaxDepth within the rounding.
    const Array thk = Log_Thk_Mod(30, 500);
    ASSERT_EQ(thk.size(), 29u);
    EXPECT_TRUE(std::is_sorted(thk.begin(), thk.end()));
    // Rounding to two decimals shifts each of the 29 thicknesses by at most 0.005, so the sum may
    // be off by 0.145.
    EXPECT_NEAR(std::accumulate(thk.begin(), thk.end(), 0.0), 500.0, 0.005 * 29);

    EXPECT_THROW(Log_Thk_Mod(1, 100), ValueError);
    EXPECT_THROW(Log_Thk_Mod(0, 100), ValueError);
    EXPECT_THROW(Log_Thk_Mod(5, 0), ValueError);
    // NaN compares false with everything, so a plain test for MaxDepth <= 0 would let it through.
    EXPECT_THROW(Log_Thk_Mod(5, nan_), ValueError);
}

TEST(ProcessingUtilities, LateTimeApparentResistivity) {
    const std::vector<double> one{1e-9}, t{1e-3};
    EXPECT_NEAR(dbdt2rhoa(one, t).rhoa[0], 0.632, 5e-4);
    EXPECT_EQ(dbdt2rhoa(one, t).rhoa_median, dbdt2rhoa(one, t).rhoa[0]);

    // rhoa goes as (A I)^(2/3) |dbdt|^(-2/3) t^(-5/3); the sign of dB/dt does not count.
    const std::vector<double> dbdt{1e-9, -8e-9, 1e-9, 1e-9}, times{1e-3, 1e-3, 8e-3, 1e-3};
    // Relative to base, a dB/dt 8 times larger gives 8^(-2/3) = 1/4, and a time 8 times later
    // gives 8^(-5/3) = 1/32.
    const ApparentResistivity r = dbdt2rhoa(dbdt, times, 2.0, 4.0);
    const double base = dbdt2rhoa(one, t).rhoa[0] * 4.0;  // (2 * 4)^(2/3)
    EXPECT_NEAR(r.rhoa[0], base, 1e-12);
    EXPECT_NEAR(r.rhoa[1], base / 4.0, 1e-12);
    EXPECT_NEAR(r.rhoa[2], base / 32.0, 1e-12);
    // Even count: mean of the middle two of base/32, base/4, base, base.
    EXPECT_NEAR(r.rhoa_median, (base / 4.0 + base) / 2.0, 1e-12);
    EXPECT_EQ(dbdt2rhoa(dbdt, times, 1.0, 8.0).rhoa, dbdt2rhoa(dbdt, times, 8.0, 1.0).rhoa);

    // One NaN gate makes the median NaN, even with two finite gates beside it.
    EXPECT_TRUE(std::isnan(dbdt2rhoa(std::vector<double>{1e-9, nan_, 2e-9}, std::vector<double>{1, 1, 1}).rhoa_median));
    EXPECT_THROW(dbdt2rhoa(one, std::vector<double>{}), ValueError);
    EXPECT_THROW(dbdt2rhoa(std::vector<double>{}, std::vector<double>{}), ValueError);
}
