// Helpers shared by Pellmor's tests: raw tables, a GATEINT wrapper over
// vectors, and an independent reference quadrature.
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "Pellmor.h"

namespace pellmor_test {

// n times spaced evenly in ln t from t0 to t1.
inline std::vector<double> log_times(double t0, double t1, int n) {
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i)
    t[i] = std::exp(std::log(t0) + (std::log(t1) - std::log(t0)) * i / (n - 1));
  return t;
}

inline std::vector<double> sample(const std::vector<double>& t,
                                  const std::function<double(double)>& f) {
  std::vector<double> v(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) v[i] = f(t[i]);
  return v;
}

// One GATEINT call on vectors; the window name is passed as exactly three
// bytes with no terminator.
inline std::vector<double> gateint(const std::vector<double>& t,
                                   const std::vector<double>& f,
                                   const std::vector<double>& open,
                                   const std::vector<double>& close,
                                   const std::string& window, double wfrac) {
  const int32_t nf = static_cast<int32_t>(t.size());
  const int32_t ng = static_cast<int32_t>(open.size());
  const std::vector<char> win(window.begin(), window.begin() + 3);
  std::vector<double> out(open.size(), -999.0);
  GATEINT(&nf, t.data(), f.data(), &ng, open.data(), close.data(), win.data(), &wfrac,
          out.data());
  return out;
}

// Mean of t^-p over [a, b].
inline double power_law_mean(double p, double a, double b) {
  if (p == 1.0) return std::log(b / a) / (b - a);
  return (std::pow(b, 1.0 - p) - std::pow(a, 1.0 - p)) / ((1.0 - p) * (b - a));
}

// Textbook Tukey window of flat fraction alpha (taper fraction 1 - alpha).
inline double textbook_tukey(double u, double alpha) {
  const double r = 1.0 - alpha;
  const double pi = std::numbers::pi;
  if (u < r / 2) return 0.5 * (1.0 - std::cos(2.0 * pi * u / r));
  if (u > 1.0 - r / 2) return 0.5 * (1.0 - std::cos(2.0 * pi * (1.0 - u) / r));
  return 1.0;
}

// The WEX bump 8^(1 - 1/(4u(1-u))), 0 outside (0, 1).
inline double wex_bump(double u) {
  return (u <= 0.0 || u >= 1.0) ? 0.0 : std::pow(8.0, 1.0 - 1.0 / (4.0 * u * (1.0 - u)));
}

// Composite 5-point Gauss-Legendre quadrature of f over [a, b] on `panels`
// equal subintervals: a reference that shares nothing with Romberg.
inline double gauss_legendre(const std::function<double(double)>& f, double a, double b,
                             int panels) {
  static const double x[5] = {0.0, -0.5384693101056831, 0.5384693101056831,
                              -0.9061798459386640, 0.9061798459386640};
  static const double w[5] = {0.5688888888888889, 0.4786286704993665, 0.4786286704993665,
                              0.2369268850561891, 0.2369268850561891};
  const double h = (b - a) / panels;
  double sum = 0.0;
  for (int p = 0; p < panels; ++p) {
    const double mid = a + (p + 0.5) * h;
    for (int i = 0; i < 5; ++i) sum += w[i] * f(mid + 0.5 * h * x[i]);
  }
  return 0.5 * h * sum;
}

}  // namespace pellmor_test
