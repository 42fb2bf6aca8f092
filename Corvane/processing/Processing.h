#pragma once
// Data filters for incoming data sets, and the layer-thickness and
// apparent-resistivity utilities of soundings.
//
// Each filter judges every gate of a data set and returns a mask, true where
// the gate stays; the caller combines masks with logical AND. The filters keep
// no state, log nothing and change nothing they are given.
#include "Corvane/records/ArrayTypes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Corvane::Processing {

// Keeps the gates whose dB/dt value is finite and above 0; rejects gate by
// gate. A NaN or infinite value would poison a logarithmic inversion, so it
// is rejected like a non-positive one.
BoolArray Sign_filter(std::span<const double> dbdt);

// Rejects the first gate whose relative standard deviation exceeds StdMax and
// every later gate.
BoolArray Std_filter(std::span<const double> std, double StdMax);

// Rejects the first gate whose |dB/dt| is below dbdtMin and every later gate.
BoolArray dBdt_level_filter(std::span<const double> dbdt, double dbdtMin);

// Judges the bend of the sounding curve in log-log axes: the slope change at
// gate g is |slope(g, g+1) - slope(g-1, g)|. Gates 1 .. N_SkipEval-1 are judged
// against twice the threshold and, when any exceeds it, only the leading
// gates 0 .. N_SkipEval-1 go. From gate max(N_SkipEval, 1) on, the first gate
// whose slope change exceeds the threshold starts a cut, moved back by
// N_BackStep gates (never before gate 0); that gate and all later ones go.
// `time` must hold one time per gate (ValueError otherwise).
BoolArray Smoothness_Filter(std::span<const double> dbdt, std::span<const double> time, double threshold,
                            std::int64_t N_SkipEval = 0, std::int64_t N_BackStep = 0);

// Nlayer - 1 layer thicknesses (m) growing logarithmically, summing to
// MaxDepth, rounded to 2 decimals. The first is MaxDepth / Nlayer / 5 before
// the final scaling. Nlayer below 2 or a MaxDepth that is not a positive finite
// number is a ValueError.
Array Log_Thk_Mod(std::int64_t Nlayer, double MaxDepth);

struct ApparentResistivity {
    Array rhoa;          // ohm m, one per value
    double rhoa_median;  // ohm m; the mean of the two middle values for an even count
};

// Late-time apparent resistivity of a central loop:
// rhoa = (1/pi) (A I / (20 |dbdt|))^(2/3) (mu0 / t)^(5/3), mu0 = 4 pi 1e-7.
// A and I enter only as their product. The median is NaN when any rhoa is.
ApparentResistivity dbdt2rhoa(std::span<const double> dbdt, std::span<const double> t, double A = 1.0, double I = 1.0);

}  // namespace Corvane::Processing
