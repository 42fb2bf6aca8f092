#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Corvane/support/Errors.h"
#include "Corvane/forward/Waveform_convolution.h"

using namespace Corvane;

namespace {

Eigen::VectorXd vec(std::vector<double> v) {
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// Library-like raw times: 1e-8 s upward, `per_decade` samples per decade, `decades` decades.
Eigen::VectorXd log_times(int per_decade, int decades, double first = 1e-8) {
    Eigen::VectorXd t(per_decade * decades + 1);
    for (Eigen::Index i = 0; i < t.size(); ++i) t[i] = first * std::pow(10.0, static_cast<double>(i) / per_decade);
    return t;
}

// Piecewise-linear waveform value, held flat outside its nodes.
double waveform_value(const Eigen::VectorXd& t, const Eigen::VectorXd& a, double time) {
    if (time <= t[0]) return a[0];
    for (Eigen::Index k = 0; k + 1 < t.size(); ++k) {
        if (time <= t[k + 1]) return a[k] + (a[k + 1] - a[k]) * (time - t[k]) / (t[k + 1] - t[k]);
    }
    return a[t.size() - 1];
}

}  // namespace

// ------------------------------------------------------------ slope changes

TEST(WaveformSlopeChanges, HandComputedShapes) {
    const double r = 2e-5, r1 = 1e-5, r3 = 4e-6;
    const struct {
        const char* name;
        Eigen::VectorXd t, a, slopes, d2;
    } cases[] = {
        {"two nodes", vec({-1e-3, 0.0}), vec({0.0, 1.0}), vec({1e3}), vec({1e3, -1e3})},
        {"triangle", vec({-2 * r, -r, 0.0}), vec({0.0, 1.0, 0.0}), vec({1 / r, -1 / r}), vec({1 / r, -2 / r, 1 / r})},
        {"trapezoid", vec({-1e-3 - r1, -1e-3, -r3, 0.0}), vec({0.0, 1.0, 1.0, 0.0}), vec({1 / r1, 0.0, -1 / r3}),
         vec({1 / r1, -1 / r1, -1 / r3, 1 / r3})},
    };
    for (const auto& c : cases) {
        const auto [slopes, d2] = compute_waveform_second_derivative(c.t, c.a);
        ASSERT_EQ(slopes.size(), c.slopes.size()) << c.name;
        ASSERT_EQ(d2.size(), c.d2.size()) << c.name;
        for (Eigen::Index i = 0; i < slopes.size(); ++i)
            EXPECT_NEAR(slopes[i], c.slopes[i], 1e-9 * std::abs(c.slopes[0])) << c.name;
        for (Eigen::Index i = 0; i < d2.size(); ++i) EXPECT_NEAR(d2[i], c.d2[i], 1e-9 * std::abs(c.d2[0])) << c.name;

        // The older rule on plain lists gives the same shapes.
        const auto [old_slopes, old_d2] = OLD_compute_waveform_second_derivative(
            std::vector<double>(c.t.begin(), c.t.end()), std::vector<double>(c.a.begin(), c.a.end()));
        ASSERT_EQ(old_slopes.size(), static_cast<std::size_t>(c.slopes.size())) << c.name;
        ASSERT_EQ(old_d2.size(), static_cast<std::size_t>(c.d2.size())) << c.name;
        for (Eigen::Index i = 0; i < c.slopes.size(); ++i)
            EXPECT_NEAR(old_slopes[static_cast<std::size_t>(i)], c.slopes[i], 1e-9 * std::abs(c.slopes[0])) << c.name;
        for (Eigen::Index i = 0; i < c.d2.size(); ++i)
            EXPECT_NEAR(old_d2[static_cast<std::size_t>(i)], c.d2[i], 1e-9 * std::abs(c.d2[0])) << c.name;
    }
}

TEST(WaveformSlopeChanges, RebuildTheWaveformAsASumOfRamps) {
    // w(t) = a_0 + sum over t_k < t of c_k (t - t_k), and the c_k sum to zero.
    const Eigen::VectorXd t = vec({-3e-3, -2.2e-3, -2e-3, -5e-4, -1e-4, 0.0, 2e-5});
    const Eigen::VectorXd a = vec({0.1, 0.7, 1.0, 0.95, 0.3, 0.05, 0.4});
    const Eigen::VectorXd c = compute_waveform_second_derivative(t, a).second;
    EXPECT_NEAR(c.sum(), 0.0, 1e-9 * c.cwiseAbs().maxCoeff());
    for (double time = -4e-3; time < 1e-4; time += 7.3e-5) {
        double w = a[0];
        for (Eigen::Index k = 0; k < t.size(); ++k) {
            if (t[k] < time) w += c[k] * (time - t[k]);
        }
        EXPECT_NEAR(w, waveform_value(t, a, time), 1e-9) << time;
    }
}

TEST(WaveformSlopeChanges, RejectsBadNodes) {
    const struct {
        Eigen::VectorXd t, a;
        const char* message;
    } cases[] = {
        {vec({0, 1, 2, 3}), vec({0, 1, 1, 0, 0}),
         "Waveform amplitude (awave) and times (twave)  must have the same length"},
        {vec({0}), vec({1, 0}), "Waveform amplitude (awave) and times (twave)  must have the same length"},
        {vec({0}), vec({1}), "at least two waveform samples are required"},
        {vec({}), vec({}), "at least two waveform samples are required"},
        {vec({-1e-3, -1e-4, -1e-4, 0}), vec({0, 1, 1, 0}), "times (twave) must be strictly increasing"},
        {vec({-1e-3, 0, -1e-4}), vec({0, 1, 0}), "times (twave) must be strictly increasing"},
        {vec({-1e-3, std::nan(""), 0}), vec({0, 1, 0}), "times (twave) must be strictly increasing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { compute_waveform_second_derivative(c.t, c.a); }), c.message) << c.t.transpose();
    }
}

TEST(WaveformSlopeChanges, OlderRuleRejectsBadNodesInItsOrder) {
    const struct {
        std::vector<double> t, a;
        const char* message;
    } cases[] = {
        {{0, 1, 2, 3}, {0, 1, 1, 0, 0}, "twave and awave must have the same length"},
        {{0}, {}, "twave and awave must have the same length"},
        {{0}, {1}, "at least two waveform samples are required"},
        {{}, {}, "at least two waveform samples are required"},
        {{-1e-3, -1e-4, -1e-4, 0}, {0, 1, 1, 0}, "twave must be strictly increasing"},
        {{-1e-3, 0, -1e-4}, {0, 1, 0}, "twave must be strictly increasing"},
        {{-1e-3, std::nan(""), 0}, {0, 1, 0}, "twave must be strictly increasing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { OLD_compute_waveform_second_derivative(c.t, c.a); }), c.message) << c.message;
    }
}

TEST(WaveformSlopeChanges, UniqueWaveformList) {
    EXPECT_TRUE(get_waveforms_deriv2_unique({}).empty());
    const std::vector<std::vector<Array>> list = {
        {Array{-1e-3, 0.0}, Array{0.0, 1.0}},
        {Array{-2e-5, -1e-5, 0.0}, Array{0.0, 1.0, 0.0}},
    };
    const auto result = get_waveforms_deriv2_unique(list);
    ASSERT_EQ(result.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(result[i].size(), 2u);
        EXPECT_EQ(result[i][0], list[i][0]);
    }
    EXPECT_EQ(result[0][1].size(), 2u);
    EXPECT_NEAR(result[0][1][0], 1e3, 1e-9);
    EXPECT_NEAR(result[0][1][1], -1e3, 1e-9);
    EXPECT_NEAR(result[1][1][1], -2e5, 1e-6);

    const std::vector<std::vector<Array>> failing = {list[0], {Array{0.0, 1e-4, 1e-4}, Array{0.0, 1.0, 0.0}}};
    EXPECT_EQ(error_of([&] { get_waveforms_deriv2_unique(failing); }), "times (twave) must be strictly increasing");
    EXPECT_FALSE(error_of([&] { get_waveforms_deriv2_unique({{Array{0.0, 1.0}}}); }).empty());
}

// ------------------------------------------------------- four-period repetition

TEST(WaveformRepetition, CubicInLnTimeMatchesTheAnalyticAlternatingSum) {
    // The spline in ln t reproduces a cubic in ln t exactly, so the repetition
    // must equal R(t) - R(t+T) + R(t+2T) - R(t+3T) of the cubic itself.
    const Eigen::VectorXd t = log_times(7, 6);  // 1e-8 .. 1e-2 s, 7 per decade
    const double T = 1.3e-3;
    const std::vector<std::array<double, 4>> cubics = {
        {{2.0, 0.3, -0.05, 0.004}}, {{0.0, 0.0, 0.0, 1e-3}}, {{-1.0, 1.0, 0.0, 0.0}}};
    auto R = [&](std::size_t r, double time) {
        const double x = std::log(time);
        const auto& c = cubics[r];
        return c[0] + x * (c[1] + x * (c[2] + x * c[3]));
    };
    Eigen::MatrixXd stack(3, t.size());
    for (std::size_t r = 0; r < 3; ++r) {
        for (Eigen::Index i = 0; i < t.size(); ++i) stack(static_cast<Eigen::Index>(r), i) = R(r, t[i]);
    }
    const auto [rows, times] = Waveform_x4_SciPy_interp(t, stack, T);
    const auto [single, times_single] = Waveform_x4_SciPy_interp(t, Eigen::VectorXd(stack.row(0).transpose()), T);
    ASSERT_GT(times.size(), 10);
    ASSERT_EQ(rows.rows(), 3);
    ASSERT_EQ(rows.cols(), times.size());
    ASSERT_EQ(single.size(), times.size());
    ASSERT_EQ(times_single.size(), times.size());
    EXPECT_EQ(times_single, times);
    for (std::size_t r = 0; r < 3; ++r) {
        const auto ri = static_cast<Eigen::Index>(r);
        const double scale = stack.row(ri).cwiseAbs().maxCoeff();
        for (Eigen::Index i = 0; i < times.size(); ++i) {
            const double tt = times[i];
            const double expected = R(r, tt) - R(r, tt + T) + R(r, tt + 2 * T) - R(r, tt + 3 * T);
            EXPECT_NEAR(rows(ri, i), expected, 1e-10 * scale) << r << " " << tt;
        }
    }
    EXPECT_EQ(single, Eigen::VectorXd(rows.row(0).transpose()));
}

TEST(WaveformRepetition, RetainedTimes) {
    Eigen::VectorXd linear(10);
    for (int i = 0; i < 10; ++i) linear[i] = i + 1.0;  // 1 .. 10 s
    const Eigen::VectorXd decades = log_times(10, 6);  // 1e-8 .. 1e-2 s
    const struct {
        const char* name;
        Eigen::VectorXd t;
        double T;
        Eigen::Index expected;  // a leading run of the raw times
    } cases[] = {
        {"1..10 s, T 2 s: 4 + 6 = 10 is not below 10", linear, 2.0, 3},
        {"1..10 s, T 1 s", linear, 1.0, 6},
        {"3T beyond the range", linear, 3.0, 0},
        {"decades, T 2.5e-3 s: the times below 2.5e-3 s", decades, 2.5e-3, 54},  // 10^-2.7 < 2.5e-3 < 10^-2.6
        {"decades, T 1e-2 s", decades, 1e-2, 0},
    };
    for (const auto& c : cases) {
        const Eigen::VectorXd ones = Eigen::VectorXd::Constant(c.t.size(), 1.0);
        const auto [resp, times] = Waveform_x4_SciPy_interp(c.t, ones, c.T);
        ASSERT_EQ(times.size(), c.expected) << c.name;
        EXPECT_EQ(times, c.t.head(c.expected)) << c.name;
        // A constant response cancels over the four pulses.
        ASSERT_EQ(resp.size(), c.expected) << c.name;
        for (Eigen::Index i = 0; i < resp.size(); ++i) EXPECT_NEAR(resp[i], 0.0, 1e-12) << c.name;
        const auto [stack, stack_times] = Waveform_x4_SciPy_interp(c.t, Eigen::MatrixXd::Ones(4, c.t.size()), c.T);
        EXPECT_EQ(stack.rows(), 4) << c.name;
        EXPECT_EQ(stack.cols(), c.expected) << c.name;
        ASSERT_EQ(stack_times.size(), times.size()) << c.name;
        EXPECT_EQ(stack_times, times) << c.name;
    }
    EXPECT_LT(decades[53], 2.5e-3);
    EXPECT_GT(decades[54], 2.5e-3);
}

TEST(WaveformRepetition, RejectsBadInput) {
    const Eigen::VectorXd t = log_times(5, 3);
    const Eigen::VectorXd r = Eigen::VectorXd::Ones(t.size());
    Eigen::VectorXd with_nan = r;
    with_nan[4] = std::nan("");
    Eigen::VectorXd with_zero_time = t;
    with_zero_time[0] = 0.0;
    Eigen::VectorXd unordered = t;
    std::swap(unordered[2], unordered[3]);
    const struct {
        const char* name;
        Eigen::VectorXd t, r;
        double T;
    } cases[] = {
        {"zero period", t, r, 0.0},
        {"negative period", t, r, -1e-3},
        {"NaN period", t, r, std::nan("")},
        {"time of zero", with_zero_time, r, 1e-6},
        {"unordered times", unordered, r, 1e-6},
        {"one time", t.head(1), r.head(1), 1e-6},
        {"response length", t, r.head(4), 1e-6},
        {"NaN response", t, with_nan, 1e-6},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(error_of([&] { Waveform_x4_SciPy_interp(c.t, c.r, c.T); }).empty()) << c.name;
    }
}

TEST(WaveformRepetition, LocalSplineInLnTimeMatchesTheAlternatingSum) {
    // The local spline through (ln t, R) is exact for a straight line in ln t
    // on any nodes and for a parabola in ln t on evenly spaced ones, so the
    // repetition equals R(t) - R(t+T) + R(t+2T) - R(t+3T) of R itself.
    const struct {
        const char* name;
        Eigen::VectorXd t;
        double T;
        std::array<double, 3> R;  // R = R0 + R1 ln t + R2 (ln t)^2
        Eigen::Index retained;
    } cases[] = {
        // 1e-8 .. 1e-2 s, 10 per decade: the times below 2.5e-3 s.
        {"parabola, even in ln t", log_times(10, 6), 2.5e-3, {{2.0, 0.3, -0.05}}, 54},
        // 1, 2, ..., 10 s with T = 2 s: 1, 2 and 3 s (4 + 6 is the last time).
        {"line, 1 to 10 s", vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 2.0, {{-1.0, 0.7, 0.0}}, 3},
        {"3T beyond the span", vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 3.0, {{-1.0, 0.7, 0.0}}, 0},
    };
    for (const auto& c : cases) {
        auto R = [&](double time) {
            const double x = std::log(time);
            return c.R[0] + x * (c.R[1] + x * c.R[2]);
        };
        Eigen::MatrixXd stack(2, c.t.size());
        for (Eigen::Index i = 0; i < c.t.size(); ++i) stack(0, i) = R(c.t[i]);
        stack.row(1) = (0.5 * c.t.array()).sin().matrix().transpose();  // any other row
        const auto [resp, times] = Waveform_x4_response(c.t, Eigen::VectorXd(stack.row(0).transpose()), c.T);
        ASSERT_EQ(times.size(), c.retained) << c.name;
        EXPECT_EQ(times, c.t.head(c.retained)) << c.name;
        ASSERT_EQ(resp.size(), c.retained) << c.name;
        for (Eigen::Index i = 0; i < times.size(); ++i) {
            const double x = times[i];
            const double exact = R(x) - R(x + c.T) + R(x + 2 * c.T) - R(x + 3 * c.T);
            EXPECT_NEAR(resp[i], exact, 1e-11 * std::abs(R(c.t[0]))) << c.name << " " << x;
        }
        // A stack is read row by row: each row as the single response.
        const auto [rows, rows_times] = Waveform_x4_response(c.t, stack, c.T);
        ASSERT_EQ(rows.rows(), 2) << c.name;
        ASSERT_EQ(rows.cols(), c.retained) << c.name;
        EXPECT_EQ(rows_times, times) << c.name;
        for (Eigen::Index r = 0; r < 2; ++r)
            EXPECT_EQ(rows.row(r).transpose(),
                      Waveform_x4_response(c.t, Eigen::VectorXd(stack.row(r).transpose()), c.T).first)
                << c.name;
    }
}

TEST(WaveformRepetition, LocalSplineRejectsBadInput) {
    const Eigen::VectorXd t = log_times(5, 3);
    const Eigen::VectorXd r = Eigen::VectorXd::Ones(t.size());
    Eigen::VectorXd repeated = t;
    repeated[3] = repeated[2];
    const struct {
        const char* name;
        Eigen::VectorXd t, r;
        double T;
        const char* message;  // "" where any message will do
    } cases[] = {
        {"one time", t.head(1), r.head(1), 1e-6, "Need at least two points in xa/ya."},
        {"response length", t, r.head(4), 1e-6, "xa and ya must have the same length."},
        {"repeated time", repeated, r, 1e-6, "xa must be strictly increasing."},
        {"time of zero, which has no logarithm", vec({0.0, 1.0, 2.0}), vec({1.0, 1.0, 1.0}), 0.1, ""},
        {"zero period", t, r, 0.0, ""},
        {"negative period, which would read outside the raw times", t, r, -1e-4, ""},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { Waveform_x4_response(c.t, c.r, c.T); });
        EXPECT_FALSE(message.empty()) << c.name;
        if (*c.message) {
            EXPECT_EQ(message, c.message) << c.name;
        }
        EXPECT_EQ(error_of([&] { Waveform_x4_response(c.t, Eigen::MatrixXd(c.r.transpose()), c.T); }), message)
            << c.name;
    }
}

// ------------------------------------------------------------- convolution

// A cubic in ln t, which the reading in ln t (cubic Hermite on high-order
// node slopes) reproduces exactly.
double cubic_in_ln_t(double t) {
    const double x = std::log(t);
    return 2.0 + x * (0.3 + x * (-0.05 + 0.002 * x));
}

TEST(WaveformConvolution, CubicAndConstantInLnTimeGiveTheDirectSums) {
    // With every delayed time inside the raw range: a constant convolves to
    // sum c_k = 0, a cubic in ln t to sum c_k R(t - tau_k) evaluated directly.
    const Eigen::VectorXd t = log_times(10, 5);  // 1e-8 .. 1e-3 s
    const Eigen::VectorXd tw = vec({-4e-4, -3.1e-4, -3e-4, -2e-5, -1e-5, 0.0});
    const Eigen::VectorXd aw = vec({0.2, 0.9, 1.0, 1.0, 0.6, 0.75});
    const Eigen::VectorXd d2 = compute_waveform_second_derivative(tw, aw).second;
    Eigen::MatrixXd stack(3, t.size());
    for (Eigen::Index i = 0; i < t.size(); ++i) stack(0, i) = cubic_in_ln_t(t[i]);
    stack.row(1).setConstant(2.0);
    stack.row(2) = -3.0 * stack.row(0);
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, stack, tw, d2);
    ASSERT_GT(times.size(), 0);
    ASSERT_EQ(conv.rows(), 3);
    for (Eigen::Index i = 0; i < times.size(); ++i) {
        double direct = 0.0;
        for (Eigen::Index k = 0; k < tw.size(); ++k) direct += d2[k] * cubic_in_ln_t(times[i] - tw[k]);
        EXPECT_NEAR(conv(0, i), direct, 1e-8 * std::abs(d2[0])) << times[i];
        EXPECT_NEAR(conv(1, i), 0.0, 1e-9 * std::abs(d2[0])) << times[i];
        EXPECT_NEAR(conv(2, i), -3.0 * direct, 3e-8 * std::abs(d2[0])) << times[i];
    }
}

TEST(WaveformConvolution, CountsOnlyDelayedTimesInsideTheRawRange) {
    // Nodes after time zero put early delayed times before the first raw
    // sample (or before the node itself), where the step response counts as
    // zero.
    const Eigen::VectorXd t = log_times(8, 4, 1e-7);  // 1e-7 .. 1e-3 s
    const Eigen::VectorXd tw = vec({-2e-5, 0.0, 3e-6, 4e-5});
    const Eigen::VectorXd d2 = vec({0.7, -1.9, 0.4, 0.8});
    Eigen::VectorXd r(t.size());
    for (Eigen::Index i = 0; i < t.size(); ++i) r[i] = cubic_in_ln_t(t[i]);
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, r, tw, d2);
    ASSERT_EQ(conv.size(), times.size());
    int partial = 0;
    for (Eigen::Index i = 0; i < times.size(); ++i) {
        double expected = 0.0;
        int inside = 0;
        for (Eigen::Index k = 0; k < tw.size(); ++k) {
            const double delayed = times[i] - tw[k];
            if (delayed >= t[0] && delayed <= t[t.size() - 1]) {
                expected += d2[k] * cubic_in_ln_t(delayed);
                ++inside;
            }
        }
        partial += inside < tw.size();
        EXPECT_NEAR(conv[i], expected, 1e-11) << times[i];
    }
    EXPECT_GT(partial, 5);
}

TEST(WaveformConvolution, ReadsAPowerLawDecayToItsSlope) {
    // A t^-2.5 decay, ten samples per decade: a 1 us ramp-off gives the mean
    // of -dR/dt over the ramp, (R(t) - R(t + 1 us)) / 1 us, within 0.2 %
    // from 10 us to a decade before the last sample (the end nodes' slopes
    // are one-sided); read in linear time with secant slopes it was some 6 %
    // steep there.
    const Eigen::VectorXd t = log_times(10, 6);  // 1e-8 .. 1e-2 s
    const Eigen::VectorXd r = t.array().pow(-2.5).matrix();
    const double ramp = 1e-6;
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, r, vec({-ramp, 0.0}), vec({-1.0 / ramp, 1.0 / ramp}));
    int checked = 0;
    for (Eigen::Index i = 0; i < times.size(); ++i) {
        if (times[i] < 1e-5 || times[i] > 1e-3) continue;
        const double exact = (std::pow(times[i], -2.5) - std::pow(times[i] + ramp, -2.5)) / ramp;
        EXPECT_NEAR(conv[i] / exact, 1.0, 2e-3) << times[i];
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

TEST(WaveformConvolution, ReadsOnTheExactSlopes) {
    // The same decay with its rate -dR/dt = 2.5 t^-3.5 as the node slopes
    // (the quintic curve in ln t): the ramp response within 2e-5 from 10 us
    // to a decade before the last sample (the estimated slopes: 2e-3), and
    // the repetition with it up to 1 ms within 1e-6 of the exact four pulses
    // (of the first pulse's value), its rate within 1e-5.
    const Eigen::VectorXd t = log_times(10, 6);
    const Eigen::VectorXd r = t.array().pow(-2.5).matrix();
    const Eigen::VectorXd rate = (2.5 * t.array().pow(-3.5)).matrix();
    const double ramp = 1e-6;
    const auto [times, conv] =
        convolve_waveform_Scipy_interp(t, r, rate, vec({-ramp, 0.0}), vec({-1.0 / ramp, 1.0 / ramp}));
    int checked = 0;
    for (Eigen::Index i = 0; i < times.size(); ++i) {
        if (times[i] < 1e-5 || times[i] > 1e-3) continue;
        const double exact = (std::pow(times[i], -2.5) - std::pow(times[i] + ramp, -2.5)) / ramp;
        EXPECT_NEAR(conv[i] / exact, 1.0, 2e-5) << times[i];
        ++checked;
    }
    EXPECT_GT(checked, 20);

    const double T = 1e-3;
    const RepeatedWithRate rep = Waveform_x4_SciPy_interp(t, r, rate, T);
    ASSERT_GT(rep.times.size(), 40);
    for (Eigen::Index i = 0; i < rep.times.size() && rep.times[i] <= 1e-3; ++i) {
        double v = 0.0, d = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double s = (k % 2 ? -1.0 : 1.0), x = rep.times[i] + k * T;
            v += s * std::pow(x, -2.5);
            d += s * 2.5 * std::pow(x, -3.5);
        }
        EXPECT_NEAR(rep.resp[i], v, 1e-6 * std::pow(rep.times[i], -2.5)) << rep.times[i];
        EXPECT_NEAR(rep.rate[i], d, 1e-5 * 2.5 * std::pow(rep.times[i], -3.5)) << rep.times[i];
    }
    // A rate of another length is refused.
    EXPECT_THROW(convolve_waveform_Scipy_interp(t, r, Eigen::VectorXd(rate.head(5)), vec({-ramp, 0.0}),
                                                vec({-1.0 / ramp, 1.0 / ramp})),
                 ValueError);
    EXPECT_THROW(Waveform_x4_SciPy_interp(t, r, Eigen::VectorXd(rate.head(5)), T), ValueError);
}

TEST(WaveformConvolution, DelayedTimeOnARawTimeReproducesTheSample) {
    const Eigen::VectorXd t = log_times(10, 4);
    Eigen::VectorXd r(t.size());
    for (Eigen::Index i = 0; i < t.size(); ++i) r[i] = std::sin(1e5 * t[i]) / (1.0 + i);
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, r, vec({0.0}), vec({1.0}));
    ASSERT_EQ(times.size(), t.size());
    ASSERT_EQ(conv.size(), r.size());
    EXPECT_EQ(times, t);
    EXPECT_EQ(conv, r);
}

TEST(WaveformConvolution, HandComputedParabolaInLnTime) {
    // R = (ln t)^2 sampled at 1, e and e^2 s: the three-node slopes are the
    // parabola's own, 0, 2 and 4 per unit of ln t, and the Hermite curve is
    // the parabola. A node at 1 - sqrt(e) s reads R at sqrt(e) s from the
    // first raw time, 1/4, and at e - 1 + sqrt(e) s from the second.
    const double e = std::exp(1.0);
    const Eigen::VectorXd t = vec({1.0, e, e * e});
    Eigen::MatrixXd rows(2, 3);
    rows << 0.0, 1.0, 4.0,  //
        0.0, -2.0, -8.0;
    const double tau = 1.0 - std::sqrt(e);
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, rows, vec({tau}), vec({1.0}));
    ASSERT_EQ(times.size(), 2);  // e^2 - tau lies beyond the last raw time
    const double far = std::log(e - tau);
    EXPECT_NEAR(conv(0, 0), 0.25, 1e-14);
    EXPECT_NEAR(conv(0, 1), far * far, 1e-14);
    EXPECT_NEAR(conv(1, 0), -0.5, 1e-14);
    EXPECT_NEAR(conv(1, 1), -2.0 * far * far, 1e-14);
}

TEST(WaveformConvolution, SelectedTimes) {
    // Binary-exact times: last raw time 4 s.
    const Eigen::VectorXd t = vec({0.5, 1.0, 2.0, 3.0, 3.75, 3.875, 4.0});
    const Eigen::VectorXd r = Eigen::VectorXd::Ones(t.size());
    const struct {
        const char* name;
        Eigen::VectorXd tw;
        Eigen::Index expected;
    } cases[] = {
        {"first node -0.25 s: up to 3.75 s, bound included", vec({-0.25, 0.0}), 5},
        {"first node at zero: every raw time", vec({0.0, 0.5}), 7},
        {"first node after zero: every raw time", vec({0.125, 0.5}), 7},
        {"first node before -3.5 s: none", vec({-3.75, 0.0}), 0},
    };
    for (const auto& c : cases) {
        const Eigen::VectorXd d2 = Eigen::VectorXd::Zero(c.tw.size());
        const auto [times, conv] = convolve_waveform_Scipy_interp(t, r, c.tw, d2);
        ASSERT_EQ(times.size(), c.expected) << c.name;
        EXPECT_EQ(times, t.head(c.expected)) << c.name;
        EXPECT_EQ(conv.size(), c.expected) << c.name;
        const auto [stack_times, stack] =
            convolve_waveform_Scipy_interp(t, Eigen::MatrixXd::Ones(3, t.size()), c.tw, d2);
        ASSERT_EQ(stack_times.size(), times.size()) << c.name;
        EXPECT_EQ(stack_times, times) << c.name;
        EXPECT_EQ(stack.rows(), 3) << c.name;
        EXPECT_EQ(stack.cols(), c.expected) << c.name;
    }
    // A stack of one row stays a stack.
    const auto [one_times, one_row] =
        convolve_waveform_Scipy_interp(t, Eigen::MatrixXd::Ones(1, t.size()), vec({0.0}), vec({1.0}));
    EXPECT_EQ(one_row.rows(), 1);
    EXPECT_EQ(one_row.cols(), t.size());
}

TEST(WaveformConvolution, NonFiniteRawValuesAreNotMasked) {
    // A NaN sample reaches the values read near it; far from it the
    // convolution is unaffected.
    const Eigen::VectorXd t = log_times(10, 3);
    Eigen::VectorXd r = (1.0 + t.array() * 1e5).matrix();
    r[15] = std::nan("");
    const auto [times, conv] = convolve_waveform_Scipy_interp(t, r, vec({0.0}), vec({1.0}));
    EXPECT_TRUE(std::isnan(conv[15]));
    EXPECT_EQ(conv[2], r[2]);
    EXPECT_EQ(conv[28], r[28]);
}

TEST(WaveformConvolution, RejectsBadInput) {
    const Eigen::VectorXd t = log_times(5, 2);
    const Eigen::VectorXd r = Eigen::VectorXd::Ones(t.size());
    Eigen::VectorXd repeated_time = t;
    repeated_time[3] = repeated_time[2];
    const struct {
        const char* name;
        Eigen::VectorXd t, r, tw, d2;
    } cases[] = {
        {"slope changes of another length", t, r, vec({-1e-4, 0.0}), vec({1.0})},
        {"no waveform nodes", t, r, vec({}), vec({})},
        {"one raw sample", t.head(1), r.head(1), vec({0.0}), vec({1.0})},
        {"repeated raw time", repeated_time, r, vec({0.0}), vec({1.0})},
        {"raw time 0, which has no logarithm", vec({0.0, 1.0, 2.0}), vec({1.0, 1.0, 1.0}), vec({0.0}), vec({1.0})},
        {"response length", t, r.head(3), vec({0.0}), vec({1.0})},
        {"response length, nothing selected", t, r.head(3), vec({-1.0}), vec({1.0})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(error_of([&] { convolve_waveform_Scipy_interp(c.t, c.r, c.tw, c.d2); }).empty()) << c.name;
    }
}

// ------------------------------------------------ readings in linear time

namespace {

// The convolution's direct sum for a step response known in closed form:
// sum over the nodes of d2[k] R(t - tau_k), R(t - tau_k) taken as `outside`
// where the delayed time lies outside [first, last] raw time.
double direct_sum(const std::function<double(double)>& R, const Eigen::VectorXd& t, double time,
                  const Eigen::VectorXd& tw, const Eigen::VectorXd& d2, double outside) {
    double sum = 0.0;
    for (Eigen::Index k = 0; k < tw.size(); ++k) {
        const double delayed = time - tw[k];
        sum += d2[k] * (delayed >= t[0] && delayed <= t[t.size() - 1] ? R(delayed) : outside);
    }
    return sum;
}

using Convolution = std::function<std::pair<Eigen::VectorXd, Eigen::VectorXd>(
    const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&)>;

}  // namespace

TEST(WaveformConvolution, LinearTimeReadingsReproduceTheirPolynomials) {
    // Cubic Hermite in t: on secant slopes exact for a straight line, on the
    // not-a-knot spline for a cubic, on the local spline for a parabola on
    // evenly spaced samples. The straight line with 100 us ramps is the case
    // the reading in ln t misses by some 1e-4.
    const Convolution specified = [](const auto& t, const auto& r, const auto& tw, const auto& d2) {
        return convolve_waveform_Scipy_interp(t, r, tw, d2, StepReading::LinearTimeSecant);
    };
    const Convolution spline = [](const auto& t, const auto& r, const auto& tw, const auto& d2) {
        return XXconvolve_waveform_Scipy_interp(t, r, tw, d2);
    };
    const double extval = -2.5;
    const Convolution local = [&](const auto& t, const auto& r, const auto& tw, const auto& d2) {
        return convolve_with_waveform(t, r, tw, d2, extval);
    };
    // A trapezoid of 100 us ramps on a library-like grid, and a short
    // waveform on uneven and on even times of a few seconds.
    const Eigen::VectorXd ramp_w = vec({-1.2e-3, -1.1e-3, -1e-4, 0.0});
    const Eigen::VectorXd ramp_d2 = compute_waveform_second_derivative(ramp_w, vec({0, 1, 1, 0})).second;
    const Eigen::VectorXd short_w = vec({-0.7, -0.4, 0.0, 0.3});
    const Eigen::VectorXd short_d2 = compute_waveform_second_derivative(short_w, vec({0.2, 1, 0.5, 0.1})).second;
    const Eigen::VectorXd uneven = vec({0.0, 0.35, 0.5, 1.1, 1.3, 2.0, 2.9, 3.05, 4.0, 5.5});
    Eigen::VectorXd even(12);
    for (Eigen::Index i = 0; i < even.size(); ++i) even[i] = 0.25 + 0.5 * static_cast<double>(i);
    const struct {
        const char* name;
        Convolution convolve;
        Eigen::VectorXd t, tw, d2;
        std::array<double, 4> R;  // R0 + R1 t + R2 t^2 + R3 t^3
        double outside;
    } cases[] = {
        {"secant slopes, line, 100 us ramps", specified, log_times(10, 6), ramp_w, ramp_d2, {{2.0, -300.0, 0, 0}}, 0},
        {"spline, line, 100 us ramps", spline, log_times(10, 6), ramp_w, ramp_d2, {{2.0, -300.0, 0, 0}}, 0},
        {"local spline, line, 100 us ramps", local, log_times(10, 6), ramp_w, ramp_d2, {{2.0, -300.0, 0, 0}}, extval},
        {"secant slopes, line from t = 0", specified, uneven, short_w, short_d2, {{0.5, 1.5, 0, 0}}, 0},
        {"spline, cubic", spline, uneven, short_w, short_d2, {{0.5, 1.5, -0.8, 0.3}}, 0},
        {"local spline, parabola on even times", local, even, short_w, short_d2, {{0.5, 1.5, -0.8, 0}}, extval},
    };
    for (const auto& c : cases) {
        auto R = [&](double x) { return c.R[0] + x * (c.R[1] + x * (c.R[2] + x * c.R[3])); };
        Eigen::VectorXd r(c.t.size());
        for (Eigen::Index i = 0; i < r.size(); ++i) r[i] = R(c.t[i]);
        const auto [times, conv] = c.convolve(c.t, r, c.tw, c.d2);
        ASSERT_GT(times.size(), 0) << c.name;
        ASSERT_EQ(conv.size(), times.size()) << c.name;
        const double scale = c.d2.cwiseAbs().sum() * std::max(r.cwiseAbs().maxCoeff(), std::abs(c.outside));
        for (Eigen::Index i = 0; i < times.size(); ++i)
            EXPECT_NEAR(conv[i], direct_sum(R, c.t, times[i], c.tw, c.d2, c.outside), 1e-13 * scale)
                << c.name << " at " << times[i];
    }
}

TEST(WaveformConvolution, LinearTimeReadingsOfAStackGoRowByRow) {
    const Eigen::VectorXd t = vec({0.5, 1.0, 2.0, 3.0, 3.75, 3.875, 4.0});
    Eigen::MatrixXd rows(3, t.size());
    rows.row(0) = t.transpose();
    rows.row(1) = (2.0 * t.array()).cos().matrix().transpose();
    rows.row(2).setConstant(-1.5);
    const Eigen::VectorXd tw = vec({-0.25, 0.0, 0.125});
    const Eigen::VectorXd d2 = vec({4.0, -12.0, 8.0});
    const auto [times, specified] = convolve_waveform_Scipy_interp(t, rows, tw, d2, StepReading::LinearTimeSecant);
    const auto [spline_times, spline] = XXconvolve_waveform_Scipy_interp(t, rows, tw, d2);
    ASSERT_EQ(specified.rows(), 3);
    ASSERT_EQ(spline.rows(), 3);
    EXPECT_EQ(spline_times, times);
    for (Eigen::Index k = 0; k < 3; ++k) {
        const Eigen::VectorXd row = rows.row(k).transpose();
        EXPECT_EQ(specified.row(k).transpose(),
                  convolve_waveform_Scipy_interp(t, row, tw, d2, StepReading::LinearTimeSecant).second);
        EXPECT_EQ(spline.row(k).transpose(), XXconvolve_waveform_Scipy_interp(t, row, tw, d2).second);
    }
    // A delayed time on a raw time reproduces that sample.
    const Eigen::VectorXd wiggle = rows.row(1).transpose();
    EXPECT_EQ(convolve_waveform_Scipy_interp(t, wiggle, vec({0.0}), vec({1.0}), StepReading::LinearTimeSecant).second,
              wiggle);
    EXPECT_EQ(XXconvolve_waveform_Scipy_interp(t, wiggle, vec({0.0}), vec({1.0})).second, wiggle);
    EXPECT_EQ(convolve_with_waveform(t, wiggle, vec({0.0}), vec({1.0})).second, wiggle);
}

TEST(WaveformConvolution, LinearTimeReadingsRejectBadInput) {
    const Eigen::VectorXd t = vec({0.5, 1.0, 2.0, 3.0});
    const Eigen::VectorXd r = vec({1.0, 2.0, 0.5, 0.25});
    const Eigen::VectorXd tw = vec({-0.25, 0.0}), d2 = vec({4.0, -4.0});
    Eigen::VectorXd with_nan = r;
    with_nan[2] = std::nan("");
    // The local-spline convolution fails with the local spline's messages.
    const struct {
        const char* name;
        Eigen::VectorXd t, r;
        const char* message;
    } local_cases[] = {
        {"one raw sample", t.head(1), r.head(1), "Need at least two points in xa/ya."},
        {"no raw sample", vec({}), vec({}), "Need at least two points in xa/ya."},
        {"response length", t, r.head(3), "xa and ya must have the same length."},
        {"repeated raw time", vec({0.5, 1.0, 1.0, 3.0}), r, "xa must be strictly increasing."},
    };
    for (const auto& c : local_cases)
        EXPECT_EQ(error_of([&] { convolve_with_waveform(c.t, c.r, tw, d2); }), c.message) << c.name;
    // Every linear-time reading refuses what its interpolant cannot read.
    const struct {
        const char* name;
        Eigen::VectorXd t, r, tw, d2;
    } cases[] = {
        {"slope changes of another length", t, r, tw, d2.head(1)},
        {"no waveform nodes", t, r, vec({}), vec({})},
        {"one raw sample", t.head(1), r.head(1), tw, d2},
        {"repeated raw time", vec({0.5, 1.0, 1.0, 3.0}), r, tw, d2},
        {"response length", t, r.head(3), tw, d2},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(error_of([&] {
                         convolve_waveform_Scipy_interp(c.t, c.r, c.tw, c.d2, StepReading::LinearTimeSecant);
                     }).empty())
            << c.name;
        EXPECT_FALSE(error_of([&] { XXconvolve_waveform_Scipy_interp(c.t, c.r, c.tw, c.d2); }).empty()) << c.name;
        EXPECT_FALSE(error_of([&] { convolve_with_waveform(c.t, c.r, c.tw, c.d2); }).empty()) << c.name;
    }
    // The global spline needs every value.
    EXPECT_FALSE(error_of([&] { XXconvolve_waveform_Scipy_interp(t, with_nan, tw, d2); }).empty());
}

// --------------------------------------------------------- local spline

TEST(InterpLocalSpline, QuadraticOnEvenNodesIsExactAndOutsidePointsGetExtval) {
    // Secant slopes are exact for a quadratic on evenly spaced nodes, and so is
    // the end rule 2 m_0 - s_1, so the whole range is exact.
    const Eigen::VectorXd xa = vec({-1.0, -0.5, 0.0, 0.5, 1.0, 1.5});
    const Eigen::VectorXd ya = (3.0 - xa.array() + 2.0 * xa.array().square()).matrix();
    const Eigen::VectorXd xb = vec({-2.0, -1.0, -0.9, 0.1, 0.77, 1.5, 1.6, std::nan("")});
    const Eigen::VectorXd v = interp1d_local_spline(xa, ya, xb, -7.5);
    ASSERT_EQ(v.size(), xb.size());
    for (Eigen::Index i : {1, 2, 3, 4, 5}) EXPECT_NEAR(v[i], 3.0 - xb[i] + 2.0 * xb[i] * xb[i], 1e-13) << xb[i];
    for (Eigen::Index i : {0, 6, 7}) EXPECT_EQ(v[i], -7.5) << i;
    EXPECT_EQ(interp1d_local_spline(xa, ya, vec({5.0}))[0], 0.0);  // default outside value

    // Two points: the straight line.
    const Eigen::VectorXd two = interp1d_local_spline(vec({1.0, 3.0}), vec({2.0, -2.0}), vec({1.0, 1.5, 3.0}));
    EXPECT_DOUBLE_EQ(two[0], 2.0);
    EXPECT_DOUBLE_EQ(two[1], 1.0);
    EXPECT_DOUBLE_EQ(two[2], -2.0);
    EXPECT_EQ(interp1d_local_spline(xa, ya, vec({})).size(), 0);
}

TEST(InterpLocalSpline, MessagesInCheckOrder) {
    const struct {
        Eigen::VectorXd xa, ya;
        const char* message;
    } cases[] = {
        {vec({1.0}), vec({1.0, 2.0}), "Need at least two points in xa/ya."},
        {vec({}), vec({}), "Need at least two points in xa/ya."},
        {vec({1.0, 2.0}), vec({1.0}), "xa and ya must have the same length."},
        {vec({1.0, 2.0, 2.0}), vec({1.0, 2.0}), "xa and ya must have the same length."},
        {vec({1.0, 2.0, 2.0}), vec({1.0, 2.0, 3.0}), "xa must be strictly increasing."},
        {vec({1.0, 0.0}), vec({1.0, 2.0}), "xa must be strictly increasing."},
        {vec({1.0, std::nan(""), 3.0}), vec({1.0, 2.0, 3.0}), "xa must be strictly increasing."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { interp1d_local_spline(c.xa, c.ya, vec({1.5})); }), c.message) << c.xa.transpose();
    }
}
