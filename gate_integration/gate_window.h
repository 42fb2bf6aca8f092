// Gate windows and the gate integrand.
//
// A window weighs the response over a gate as a function of the position in
// the gate, u = (t - open) / width, 0 at the open and 1 at the close time.
#pragma once

#include "gate_state.h"

namespace pellmor {

// pi as the library has always written it (15 significant digits).
inline constexpr double PI = 3.14159265358979;
// ln 8 and ln 8 / 4: the WEX bump is 8^(1 - 1/(4 u (1 - u))).
inline constexpr double LN8 = 2.0794415416798357;
inline constexpr double LN8_QUARTER = 0.5198603854199589;
// Integral of the WEX bump over u in [0, 1], to ten digits.
inline constexpr double WEX_NORMALISATION = 0.4854226372;

// Tukey window of flat fraction alpha: cosine tapers of width (1 - alpha)/2
// at each end, weight 1 in the middle and anywhere outside [0, 1]. alpha 1
// is the boxcar, alpha 0 the Hann bell.
double tukey_window(double u, double alpha);

// The Tukey window with the stored flat fraction WFRAC.
double TUKEYWIN(const double& U);

// WEX bump: 1 at the gate centre, falling smoothly to exactly 0 at the gate
// edges (and 0 outside the gate). The exponent is clamped to [-300, 300].
double WEXWIN(const double& U);

// Weight of `window` at the position u in the gate, the Tukey window of
// flat fraction alpha; u is clamped to [0, 1], so that a position rounded
// just outside the gate takes the weight of its edge.
double window_weight(GateWindow window, double alpha, double u);

// Mean of the window over the gate, the divisor that makes a constant
// response come out as that constant: 1 for SQU, (1 + alpha)/2 for TUK,
// WEX_NORMALISATION for WEX.
double window_normalisation(GateWindow window, double alpha);

// The integrand of the current gate under the library's former reading:
// window weight times the raw response, the latter the cubic Hermite
// interpolant (chord slopes) of (ln TF, FF) at ln T, 0 outside the raw time
// range. Kept as the reference the current reading is measured against.
double GATEWINFUNC(const double& T);

}  // namespace pellmor
