// Romberg integration: the extended trapezoid rule refined by halving the
// step, extrapolated to zero step by Neville's polynomial scheme.
#pragma once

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
void POLINT(const double* XA, const double* YA, const int& N, const double& X,
            double& Y, double& DY);

}  // namespace pellmor
