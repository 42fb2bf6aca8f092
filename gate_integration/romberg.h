// Romberg integration: the extended trapezoid rule refined by halving the
// step, extrapolated to zero step by Neville's polynomial scheme.
#pragma once

#include <cmath>

namespace pellmor {

using Integrand = double (*)(const double&);

// Romberg tolerance and limits: stop when the extrapolation's last
// correction is at most EPS times the estimate; at most JMAX trapezoid
// stages; K points per extrapolation; the step ratio between stages of the
// extrapolation variable (h^2, the trapezoid error's expansion variable).
inline constexpr double QROMB_EPS = 1e-6;
inline constexpr int QROMB_JMAX = 20;
inline constexpr int QROMB_K = 5;
inline constexpr double QROMB_STEP_RATIO = 0.25;

// Most integrands that romberg_values integrates together.
inline constexpr int ROMBERG_MAX_VALUES = 8;

// Integral of FUNC over [A, B] into SS. Returns false when it has not
// converged after QROMB_JMAX stages; it then prints "TOO MANY STEPS IN QROMB"
// and SS holds the last extrapolated value. Never waits for input.
bool QROMB(Integrand FUNC, const double& A, const double& B, double& SS);

// Stage N (1-based) of the extended trapezoid rule on [A, B], refining S in
// place: stage 1 is the plain trapezoid, stage N >= 2 adds 2^(N-2) midpoints,
// so that after stage N FUNC has been evaluated at 2^(N-1) + 1 points in all.
// N outside 1 .. 30 leaves S unchanged.
void TRAPREFINE(Integrand FUNC, const double& A, const double& B, double& S,
                const int& N);

// Neville's polynomial interpolation through the N (1 .. 10) points
// (XA, YA), evaluated at X: Y the value, DY the last correction, which is
// the scheme's error estimate. Two equal abscissae print "FAILURE IN POLINT"
// (the result is then not finite); N out of range prints it too and gives
// NaN.
void POLINT(const double* XA, const double* YA, const int& N, const double& X, double& Y,
            double& DY);

// The extrapolation of QROMB's last QROMB_K trapezoid stages to zero step:
// with the step ratio fixed, Neville's value and last correction are fixed
// linear combinations of the stages' estimates (oldest first). The weights
// come from POLINT itself, run once on unit estimates.
struct RombergWeights {
  double value[QROMB_K];
  double correction[QROMB_K];
};
const RombergWeights& romberg_weights();

// TRAPREFINE for `count` integrands at once: func(x, values) writes the
// count values at x.
template <class VectorIntegrand>
void trapezoid_stage(VectorIntegrand& func, int count, double A, double B, double* S,
                     int N) {
  if (N < 1 || N > 30) return;
  double f[ROMBERG_MAX_VALUES];
  if (N == 1) {
    double fb[ROMBERG_MAX_VALUES];
    func(A, f);
    func(B, fb);
    for (int i = 0; i < count; ++i) S[i] = 0.5 * (B - A) * (f[i] + fb[i]);
    return;
  }
  const int points = 1 << (N - 2);
  const double tnm = points;
  const double del = (B - A) / tnm;
  // The abscissa advances by repeated addition of the spacing.
  double x = A + 0.5 * del;
  double sum[ROMBERG_MAX_VALUES] = {};
  for (int j = 0; j < points; ++j, x += del) {
    func(x, f);
    for (int i = 0; i < count; ++i) sum[i] += f[i];
  }
  for (int i = 0; i < count; ++i) S[i] = 0.5 * (S[i] + (B - A) * sum[i] / tnm);
}

// QROMB for `count` (1 .. ROMBERG_MAX_VALUES) integrands sampled at the same
// abscissae, their integrals into SS[0 .. count-1]. It stops when the
// extrapolation's last corrections, summed in absolute value, are at most
// QROMB_EPS times the larger of `floor` and the sum of the estimates'
// absolute values; with one integrand and no floor, QROMB's test. The floor
// lets a piece of a larger integral stop at the integral's tolerance when
// its own value is negligible. Returns false after QROMB_JMAX stages
// without convergence, SS then holding the last estimates; prints nothing.
template <class VectorIntegrand>
bool romberg_values(VectorIntegrand&& func, int count, double A, double B, double* SS,
                    double floor = 0.0) {
  if (count < 1 || count > ROMBERG_MAX_VALUES) return false;
  // s[i][j]: trapezoid estimate of integrand i at stage j+1.
  double s[ROMBERG_MAX_VALUES][QROMB_JMAX + 1];
  const RombergWeights& weights = romberg_weights();
  double trap[ROMBERG_MAX_VALUES] = {};
  for (int j = 1; j <= QROMB_JMAX; ++j) {
    trapezoid_stage(func, count, A, B, trap, j);
    for (int i = 0; i < count; ++i) s[i][j - 1] = trap[i];
    if (j >= QROMB_K) {
      double correction = 0.0, size = 0.0;
      for (int i = 0; i < count; ++i) {
        const double* stages = &s[i][j - QROMB_K];
        double value = 0.0, dss = 0.0;
        for (int k = 0; k < QROMB_K; ++k) {
          value += weights.value[k] * stages[k];
          dss += weights.correction[k] * stages[k];
        }
        SS[i] = value;
        correction += std::fabs(dss);
        size += std::fabs(value);
      }
      if (correction <= QROMB_EPS * std::fmax(size, floor)) return true;
    }
  }
  return false;
}

}  // namespace pellmor
