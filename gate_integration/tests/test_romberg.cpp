#include "romberg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

namespace {

using pellmor::Integrand;
using pellmor::POLINT;
using pellmor::QROMB;
using pellmor::TRAPREFINE;

int evaluations = 0;

double exp_x(const double& x) {
  ++evaluations;
  return std::exp(x);
}
double inv_x(const double& x) {
  ++evaluations;
  return 1.0 / x;
}
double sin_x(const double& x) {
  ++evaluations;
  return std::sin(x);
}
double x_squared(const double& x) {
  ++evaluations;
  return x * x;
}
double gaussian(const double& x) {
  ++evaluations;
  return std::exp(-x * x);
}

// Integrable singularity at 0 (taken as 0 there): the trapezoid error falls
// only as h^(1/2), which extrapolation in h^2 cannot remove.
double inverse_sqrt(const double& x) {
  ++evaluations;
  return x > 0.0 ? 1.0 / std::sqrt(x) : 0.0;
}

// Stage j has evaluated the integrand at 2^(j-1) + 1 points in all.
bool is_stage_count(int n) {
  for (int j = 1; j <= 20; ++j)
    if (n == (1 << (j - 1)) + 1) return true;
  return false;
}

struct RombergCase {
  const char* name;
  Integrand f;
  double a, b, exact;
};

TEST(Romberg, SmoothIntegralsMatchClosedForms) {
  const RombergCase cases[] = {
      {"exp on [0,1]", exp_x, 0.0, 1.0, std::exp(1.0) - 1.0},
      {"1/x on [1,10]", inv_x, 1.0, 10.0, std::log(10.0)},
      {"sin on [0,pi]", sin_x, 0.0, std::numbers::pi, 2.0},
      {"x^2 on [2,-1] (reversed)", x_squared, 2.0, -1.0, -3.0},
      {"gaussian on [-4,4]", gaussian, -4.0, 4.0,
       std::sqrt(std::numbers::pi) * std::erf(4.0)},
  };
  for (const auto& c : cases) {
    evaluations = 0;
    double ss = 0.0;
    EXPECT_TRUE(QROMB(c.f, c.a, c.b, ss)) << c.name;
    EXPECT_NEAR(ss, c.exact, 1e-6 * std::fabs(c.exact)) << c.name;
    // Every stage reuses the earlier points: the count is that of a whole
    // number of stages, at least the five the extrapolation needs.
    EXPECT_TRUE(is_stage_count(evaluations)) << c.name << ": " << evaluations;
    EXPECT_GE(evaluations, 17) << c.name;
  }
}

TEST(Romberg, SeveralIntegrandsOnTheSameAbscissae) {
  // exp, 1/x and x^2 on [1, 3] together, each to its closed form; the
  // evaluations are those of whole stages.
  evaluations = 0;
  const auto three = [](double x, double* v) {
    ++evaluations;
    v[0] = std::exp(x);
    v[1] = 1.0 / x;
    v[2] = x * x;
  };
  double ss[3] = {};
  EXPECT_TRUE(pellmor::romberg_values(three, 3, 1.0, 3.0, ss));
  EXPECT_NEAR(ss[0], std::exp(3.0) - std::exp(1.0), 1e-6 * ss[0]);
  EXPECT_NEAR(ss[1], std::log(3.0), 1e-6 * ss[1]);
  EXPECT_NEAR(ss[2], 26.0 / 3.0, 1e-6 * ss[2]);
  EXPECT_TRUE(is_stage_count(evaluations)) << evaluations;

  // An integrand that is noise of 1e-300 never converges on its own; with a
  // floor (the size of the integral it is a part of) it stops at once.
  const auto noise = [](double x, double* v) { v[0] = 1e-300 * std::sin(1e6 * x); };
  double n = 0.0;
  EXPECT_FALSE(pellmor::romberg_values(noise, 1, 0.0, 1.0, &n));
  EXPECT_TRUE(pellmor::romberg_values(noise, 1, 0.0, 1.0, &n, 1e-3));
}

TEST(Romberg, NonConvergenceReportsAndKeepsTheLastEstimate) {
  evaluations = 0;
  double ss = -1.0;
  testing::internal::CaptureStdout();
  const bool converged = QROMB(inverse_sqrt, 0.0, 1.0, ss);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(converged);
  EXPECT_NE(out.find("TOO MANY STEPS IN QROMB"), std::string::npos) << out;
  EXPECT_EQ(evaluations, (1 << 19) + 1);  // all 20 stages, no more
  // The last extrapolated estimate of the integral 2, not a placeholder.
  EXPECT_NEAR(ss, 2.0, 0.01);
  EXPECT_NE(ss, 2.0);
}

TEST(Romberg, TrapezoidStagesHalveTheStep) {
  // Trapezoid rule for x^2 on [0,1] with m intervals: 1/3 + 1/(6 m^2).
  double s = 0.0;
  for (int n = 1; n <= 8; ++n) {
    TRAPREFINE(x_squared, 0.0, 1.0, s, n);
    const double m = std::ldexp(1.0, n - 1);
    EXPECT_NEAR(s, 1.0 / 3.0 + 1.0 / (6.0 * m * m), 1e-15) << "stage " << n;
  }
  const double before = s;
  TRAPREFINE(x_squared, 0.0, 1.0, s, 0);
  TRAPREFINE(x_squared, 0.0, 1.0, s, 31);
  EXPECT_EQ(s, before);
}

TEST(Romberg, NevilleReproducesAPolynomialAndFlagsEqualAbscissae) {
  const auto cubic = [](double x) { return 2.0 - x + 0.5 * x * x * x; };
  const double xa[4] = {1.0, 0.25, 0.0625, -2.0};
  const double ya[4] = {cubic(xa[0]), cubic(xa[1]), cubic(xa[2]), cubic(xa[3])};
  const int n = 4;
  for (double x : {0.0, 0.3, -1.7, 5.0}) {
    double y = 0.0, dy = 0.0;
    POLINT(xa, ya, n, x, y, dy);
    EXPECT_NEAR(y, cubic(x), 1e-12 * (1.0 + std::fabs(cubic(x)))) << x;
  }

  const double xe[3] = {1.0, 0.5, 0.5};
  const double ye[3] = {1.0, 2.0, 3.0};
  double y = 0.0, dy = 0.0;
  testing::internal::CaptureStdout();
  POLINT(xe, ye, 3, 0.0, y, dy);
  const int eleven = 11;
  POLINT(xa, ya, eleven, 0.0, y, dy);  // more points than the work arrays hold
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FAILURE IN POLINT"), std::string::npos);
  EXPECT_TRUE(std::isnan(y));
}

}  // namespace
