#include "romberg.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace pellmor {

namespace {

constexpr int POLINT_NMAX = 10;

void print_line(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

// A scalar integrand as a one-value integrand of the vector forms.
struct OneValue {
  Integrand f;
  void operator()(double x, double* value) const { *value = f(x); }
};

}  // namespace

void TRAPREFINE(Integrand FUNC, const double& A, const double& B, double& S,
                const int& N) {
  OneValue func{FUNC};
  trapezoid_stage(func, 1, A, B, &S, N);
}

void POLINT(const double* XA, const double* YA, const int& N, const double& X, double& Y,
            double& DY) {
  const int n = N;
  if (n < 1 || n > POLINT_NMAX) {
    print_line("FAILURE IN POLINT");
    Y = DY = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  double c[POLINT_NMAX], d[POLINT_NMAX];
  // Start from the tabulated point nearest X.
  int ns = 0;
  double dif = std::fabs(X - XA[0]);
  for (int i = 0; i < n; ++i) {
    const double dift = std::fabs(X - XA[i]);
    if (dift < dif) {
      ns = i;
      dif = dift;
    }
    c[i] = YA[i];
    d[i] = YA[i];
  }
  Y = YA[ns--];
  DY = 0.0;
  for (int m = 1; m < n; ++m) {
    for (int i = 0; i < n - m; ++i) {
      const double ho = XA[i] - X;
      const double hp = XA[i + m] - X;
      const double w = c[i + 1] - d[i];
      double den = ho - hp;
      if (den == 0.0) print_line("FAILURE IN POLINT");
      den = w / den;
      d[i] = hp * den;
      c[i] = ho * den;
    }
    // Go along the tableau towards whichever side keeps the path centred on
    // the starting point.
    DY = (2 * (ns + 1) < (n - m)) ? c[ns + 1] : d[ns--];
    Y += DY;
  }
}

const RombergWeights& romberg_weights() {
  static const RombergWeights weights = [] {
    RombergWeights w{};
    // The extrapolation variable of the stages, relative to the oldest.
    double h[QROMB_K];
    h[0] = 1.0;
    for (int k = 1; k < QROMB_K; ++k) h[k] = QROMB_STEP_RATIO * h[k - 1];
    for (int k = 0; k < QROMB_K; ++k) {
      double unit[QROMB_K] = {};
      unit[k] = 1.0;
      POLINT(h, unit, QROMB_K, 0.0, w.value[k], w.correction[k]);
    }
    return w;
  }();
  return weights;
}

bool QROMB(Integrand FUNC, const double& A, const double& B, double& SS) {
  if (romberg_values(OneValue{FUNC}, 1, A, B, &SS)) return true;
  print_line("TOO MANY STEPS IN QROMB");
  return false;
}

}  // namespace pellmor
