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

}  // namespace

void TRAPREFINE(Integrand FUNC, const double& A, const double& B, double& S,
                const int& N) {
  if (N < 1 || N > 30) return;
  if (N == 1) {
    S = 0.5 * (B - A) * (FUNC(A) + FUNC(B));
    return;
  }
  const int count = 1 << (N - 2);
  const double tnm = count;
  const double del = (B - A) / tnm;
  // The abscissa advances by repeated addition of the spacing.
  double x = A + 0.5 * del;
  double sum = 0.0;
  for (int j = 0; j < count; ++j, x += del) sum += FUNC(x);
  S = 0.5 * (S + (B - A) * sum / tnm);
}

void POLINT(const double* XA, const double* YA, const int& N, const double& X,
            double& Y, double& DY) {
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

bool QROMB(Integrand FUNC, const double& A, const double& B, double& SS) {
  // s[j], h[j]: trapezoid estimate of stage j+1 and its extrapolation
  // variable, relative to the first stage.
  double s[QROMB_JMAX + 1];
  double h[QROMB_JMAX + 1];
  h[0] = 1.0;
  double trap = 0.0;
  for (int j = 1; j <= QROMB_JMAX; ++j) {
    TRAPREFINE(FUNC, A, B, trap, j);
    s[j - 1] = trap;
    if (j >= QROMB_K) {
      double dss = 0.0;
      POLINT(&h[j - QROMB_K], &s[j - QROMB_K], QROMB_K, 0.0, SS, dss);
      if (std::fabs(dss) <= QROMB_EPS * std::fabs(SS)) return true;
    }
    h[j] = QROMB_STEP_RATIO * h[j - 1];
  }
  print_line("TOO MANY STEPS IN QROMB");
  return false;
}

}  // namespace pellmor
