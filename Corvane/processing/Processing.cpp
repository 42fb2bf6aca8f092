/*
 * Masks out unusable gates of a sounding and derives layer thicknesses and apparent resistivities.
 * The two threshold filters search for the first offending gate and hand its index to one helper
 * that rejects the tail. The sign test judges each gate alone, and the smoothness test can drop
 * gates at the start, at the end or at both. The two numeric utilities check their arguments first
 * and throw a ValueError before computing anything.
 */
#include "Corvane/processing/Processing.h"

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace Corvane::Processing {

namespace {

// Keeps the gates before `cut` and rejects the rest.
BoolArray cut_from(std::size_t n, std::size_t cut) {
    BoolArray mask(n, true);
    // The clamp to n lets callers pass any cut; a cut of n or more keeps every gate.
    for (std::size_t i = std::min(cut, n); i < n; ++i) mask[i] = false;
    return mask;
}

}  // namespace

BoolArray Sign_filter(std::span<const double> dbdt) {
    BoolArray mask(dbdt.size(), true);
    // NaN already fails the comparison with 0; isfinite is needed for positive infinity, which
    // passes it.
    for (std::size_t i = 0; i < dbdt.size(); ++i) mask[i] = std::isfinite(dbdt[i]) && dbdt[i] > 0.0;
    return mask;
}

BoolArray Std_filter(std::span<const double> std, double StdMax) {
    // With no hit, first is end() and the cut equals the size, so nothing is rejected. A NaN
    // compares false and therefore never starts a cut. With StdMax 0.1, the deviations 0.02, 0.2,
    // 0.03 keep gate 0 only.
    const auto first = std::find_if(std.begin(), std.end(), [StdMax](double s) { return s > StdMax; });
    return cut_from(std.size(), static_cast<std::size_t>(first - std.begin()));
}

BoolArray dBdt_level_filter(std::span<const double> dbdt, double dbdtMin) {
    const auto first = std::find_if(dbdt.begin(), dbdt.end(), [dbdtMin](double v) { return std::abs(v) < dbdtMin; });
    return cut_from(dbdt.size(), static_cast<std::size_t>(first - dbdt.begin()));
}

BoolArray Smoothness_Filter(std::span<const double> dbdt, std::span<const double> time, double threshold,
                            std::int64_t N_SkipEval, std::int64_t N_BackStep) {
    const std::size_t n = dbdt.size();
    if (time.size() != n)
        throw ValueError(cat("Smoothness_Filter needs one time per gate: ", n, " values and ", time.size(), " times"));
    BoolArray mask(n, true);
    if (n < 3) return mask;  // no gate has a slope on both sides
    const std::int64_t skip = std::max<std::int64_t>(N_SkipEval, 0);

    // Slopes of log10|dB/dt| against log10 t between neighbouring gates, and
    // the slope change at every inner gate (index g; entries 0 and n-1 unused).
    std::vector<double> slope(n - 1), bend(n, 0.0);
    // log10(0) is minus infinity, so a lone zero value gives infinite slopes and a bend that
    // exceeds any finite threshold.
    for (std::size_t k = 0; k + 1 < n; ++k)
        slope[k] = (std::log10(std::abs(dbdt[k + 1])) - std::log10(std::abs(dbdt[k]))) /
                   (std::log10(time[k + 1]) - std::log10(time[k]));
    for (std::size_t g = 1; g + 1 < n; ++g) bend[g] = std::abs(slope[g] - slope[g - 1]);
    const auto last_inner = static_cast<std::int64_t>(n) - 2;

    // An early bend removes only the leading gates.
    bool leading_bend = false;
    // With skip 5 these are gates 1 to 4; gate 5 already belongs to the later loop and its single
    // threshold.
    for (std::int64_t g = 1; g <= std::min(skip - 1, last_inner); ++g)
        if (bend[static_cast<std::size_t>(g)] > 2.0 * threshold) leading_bend = true;
    if (leading_bend)
        for (std::int64_t i = 0; i < std::min<std::int64_t>(skip, static_cast<std::int64_t>(n)); ++i)
            mask[static_cast<std::size_t>(i)] = false;

    // A later one removes the tail from the (moved-back) cut on.
    for (std::int64_t g = std::max<std::int64_t>(skip, 1); g <= last_inner; ++g) {
        // The negated comparison makes a NaN bend count as smooth instead of starting a cut.
        if (!(bend[static_cast<std::size_t>(g)] > threshold)) continue;
        // Saturating: a huge negative N_BackStep only pushes the cut past the end.
        const std::int64_t start =
            N_BackStep < g - static_cast<std::int64_t>(n) ? static_cast<std::int64_t>(n) : g - N_BackStep;
        // With 10 gates, a bend at gate 6 and N_BackStep 2, start is 4 and gates 4 to 9 go;
        // N_BackStep -1 gives start 7.
        for (std::int64_t i = std::max<std::int64_t>(start, 0); i < static_cast<std::int64_t>(n); ++i)
            mask[static_cast<std::size_t>(i)] = false;
        break;
    }
    return mask;
}

Array Log_Thk_Mod(std::int64_t Nlayer, double MaxDepth) {
    if (Nlayer < 2)
        throw ValueError(cat("Log_Thk_Mod needs at least two layers, got ", static_cast<long long>(Nlayer)));
    if (!(MaxDepth > 0.0) || !std::isfinite(MaxDepth))
        throw ValueError(cat("Log_Thk_Mod needs a positive finite MaxDepth, got ", MaxDepth));
    const auto N = static_cast<std::size_t>(Nlayer - 1);
    Array thk(N, 0.0);
    // For 4 layers and MaxDepth 100 this is 100 / 4 / 5 = 5. The weights 1, 3.16 and 10 then give
    // 21.21 and 67.08 for the other two thicknesses, and the final scaling turns the three into
    // 5.36, 22.74 and 71.90.
    thk[0] = MaxDepth / static_cast<double>(Nlayer) / 5.0;
    // Weights evenly spaced in logarithm from 1 to 10.
    std::vector<double> w(N, 1.0);
    for (std::size_t k = 1; k < N; ++k) w[k] = std::pow(10.0, static_cast<double>(k) / static_cast<double>(N - 1));
    double w_sum = 0.0;
    for (double v : w) w_sum += v;
    for (std::size_t k = 1; k < N; ++k) thk[k] = w[k] / w_sum * (MaxDepth - thk[0]);
    double sum = 0.0;
    for (double v : thk) sum += v;
    // w_sum includes w[0], which no thickness uses, so the sum falls short of MaxDepth until this
    // factor stretches it. With two layers the single thickness becomes MaxDepth.
    const double scale = MaxDepth / sum;
    for (double& v : thk) v = round_to(v * scale, 2);
    return thk;
}

ApparentResistivity dbdt2rhoa(std::span<const double> dbdt, std::span<const double> t, double A, double I) {
    if (dbdt.size() != t.size())
        throw ValueError(cat("dbdt2rhoa needs one time per value: ", dbdt.size(), " values and ", t.size(), " times"));
    if (dbdt.empty()) throw ValueError("dbdt2rhoa needs at least one value");
    constexpr double mu0 = 4.0 * std::numbers::pi * 1e-7;  // H/m
    constexpr double two_thirds = 2.0 / 3.0, five_thirds = 5.0 / 3.0;
    ApparentResistivity out;
    out.rhoa.resize(dbdt.size());
    bool any_nan = false;
    for (std::size_t i = 0; i < dbdt.size(); ++i) {
        out.rhoa[i] = (1.0 / std::numbers::pi) * std::pow(A * I / (20.0 * std::abs(dbdt[i])), two_thirds) *
                      std::pow(mu0 / t[i], five_thirds);
        if (std::isnan(out.rhoa[i])) any_nan = true;
    }
    // NaN has no place in the ordering that std::sort requires, so the median is settled before
    // sorting.
    if (any_nan) {
        out.rhoa_median = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    // Sorting a copy leaves rhoa in gate order.
    std::vector<double> sorted(out.rhoa.begin(), out.rhoa.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size() / 2;
    out.rhoa_median = sorted.size() % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2.0;
    return out;
}

}  // namespace Corvane::Processing
