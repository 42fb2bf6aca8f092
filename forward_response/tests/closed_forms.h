// Closed-form responses that the tests check Murvik against.
#pragma once

#include <cmath>

namespace murvik_test {

// Ward and Hohmann: step-off b_z and -db_z/dt at the centre of a loop of
// radius a on a half-space of conductivity sigma, per unit moment
// (current 1/(pi a^2)), x = a sqrt(mu0 sigma / (4 t)):
//   b_z = mu0 I/(2a) (3 e^(-x^2) / (sqrt(pi) x) + (1 - 3/(2 x^2)) erf x)
//   -db_z/dt = I/(sigma a^3) (3 erf x - 2/sqrt(pi) x (3 + 2 x^2) e^(-x^2)).
// Both cancel heavily for small x; there the series
//   b_z: 2/sqrt(pi) sum_(n>=2) (-1)^n 4(n-1) x^(2n-1) / ((n-1)! (4n^2-1))
//   dB:  2/sqrt(pi) sum_(n>=2) (-1)^n 4n(n-1) x^(2n+1) / (n! (2n+1))
// replace the brackets.
struct WardHohmann {
  static constexpr double kMu0 = 1.256637061435917e-6;
  double sigma, a;
  double x(double t) const { return a * std::sqrt(kMu0 * sigma / (4.0 * t)); }
  double current() const { return 1.0 / (M_PI * a * a); }
  double bz(double t) const {
    const double xx = x(t);
    double f = 0.0;
    if (xx > 1.0) {
      f = 3.0 * std::exp(-xx * xx) / (std::sqrt(M_PI) * xx) +
          (1.0 - 1.5 / (xx * xx)) * std::erf(xx);
    } else {
      double fact = 1.0;  // (n-1)!
      for (int n = 2; n < 40; ++n) {
        fact *= n - 1;
        f += ((n % 2) ? -1.0 : 1.0) * 4.0 * (n - 1) * std::pow(xx, 2 * n - 1) /
             (fact * (4.0 * n * n - 1));
      }
      f *= 2.0 / std::sqrt(M_PI);
    }
    return kMu0 * current() / (2.0 * a) * f;
  }
  double dbdt(double t) const {
    const double xx = x(t);
    double g = 0.0;
    if (xx > 1.0) {
      g = 3.0 * std::erf(xx) -
          2.0 / std::sqrt(M_PI) * xx * (3.0 + 2.0 * xx * xx) * std::exp(-xx * xx);
    } else {
      double fact = 1.0;  // n!
      for (int n = 2; n < 40; ++n) {
        fact *= n;
        g += ((n % 2) ? -1.0 : 1.0) * 4.0 * n * (n - 1) * std::pow(xx, 2 * n + 1) /
             (fact * (2 * n + 1));
      }
      g *= 2.0 / std::sqrt(M_PI);
    }
    return current() / (sigma * a * a * a) * g;
  }
};

}  // namespace murvik_test
