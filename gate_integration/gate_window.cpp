/*
 * Weighs a position in a gate and supplies the window's mean to divide by. window_weight clamps
 * the position, then picks the formula. GATEWINFUNC multiplies that weight by the interpolated
 * response, reading gate_state(), which must be filled and its gate index set beforehand.
 */
#include "gate_window.h"

#include <algorithm>
#include <cmath>

#include "hermite.h"

namespace pellmor {

double tukey_window(double u, double alpha) {
  // c: end of the opening taper; f: start of the closing taper. With
  // alpha >= 1 both tapers are empty, so no division by c = 0 is reached.
  const double c = 0.5 - 0.5 * alpha;
  const double f = 0.5 + 0.5 * alpha;
  // With alpha = 0.5, c is 0.25: u = 0 weighs 0, u = 0.125 weighs 0.5.
  if (0.0 <= u && u < c) return 0.5 + 0.5 * std::cos(PI * (c - u) / c);
  if (f < u && u <= 1.0) return 0.5 + 0.5 * std::cos(PI * (u - f) / c);
  return 1.0;
}

double TUKEYWIN(const double& U) { return tukey_window(U, gate_state().WFRAC); }

double WEXWIN(const double& U) {
  const double u = U;
  // Keeps u (1 - u) below from being zero; at u = 0.5 the exponent is 0, the weight 1.
  if (u <= 0.0 || u >= 1.0) return 0.0;
  return murvik::EXPCLAMP(LN8 - LN8_QUARTER / (u * (1.0 - u)));
}

double window_weight(GateWindow window, double alpha, double u) {
  u = std::clamp(u, 0.0, 1.0);
  switch (window) {
    case GateWindow::SQU:
      return 1.0;
    case GateWindow::TUK:
      return tukey_window(u, alpha);
    case GateWindow::WEX:
      return WEXWIN(u);
  }
  return 1.0;
}

double window_normalisation(GateWindow window, double alpha) {
  switch (window) {
    case GateWindow::SQU:
      return 1.0;
    case GateWindow::TUK:
      // Each taper averages one half: alpha + (1 - alpha) / 2.
      return 0.5 * alpha + 0.5;
    case GateWindow::WEX:
      return WEX_NORMALISATION;
  }
  return 1.0;
}

double GATEWINFUNC(const double& T) {
  const GateCallState& s = gate_state();
  const int one = 1;
  const int mode = 0;
  const double fill = 0.0;
  const double x = std::log(T);
  double v = 0.0;
  murvik::HERMINTERP(s.NF, s.LTF.data(), s.FF.data(), one, &x, &v, mode, fill);

  const double u = (T - s.GOPEN[s.gate]) / s.GWIDTH[s.gate];
  return window_weight(s.window, s.WFRAC, u) * v;
}

}  // namespace pellmor
