#include "hermite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using murvik::BESSJ1;
using murvik::CEXPCLAMP;
using murvik::EXPCLAMP;
using murvik::HERMDERIV;
using murvik::HERMINTEG;
using murvik::HERMINTERP;

double interp(const std::vector<double>& x, const std::vector<double>& y, double xi, int mode,
              double fill = 0.0) {
  const int n = static_cast<int>(x.size());
  const int m = 1;
  double yi = -12345.0;
  HERMINTERP(n, x.data(), y.data(), m, &xi, &yi, mode, fill);
  return yi;
}

TEST(Hermite, NodeSlopesOfHandComputedTable) {
  // Chords 1 and 4; inner slope (9-0)/(3-0) = 3; ends 2*1-3 and 2*4-3.
  const std::vector<double> x{0, 1, 3}, y{0, 1, 9};
  std::vector<double> d(3);
  HERMDERIV(3, x.data(), y.data(), d.data());
  EXPECT_DOUBLE_EQ(d[0], -1.0);
  EXPECT_DOUBLE_EQ(d[1], 3.0);
  EXPECT_DOUBLE_EQ(d[2], 5.0);
  // The interpolant's first derivative at the nodes is the node slope.
  EXPECT_DOUBLE_EQ(interp(x, y, 0.0, 1), -1.0);
  EXPECT_DOUBLE_EQ(interp(x, y, 3.0, 1), 5.0);
}

TEST(Hermite, ValuesAtNodesAndOutsideTheTable) {
  const std::vector<double> x{0, 1, 3}, y{0, 1, 9};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(interp(x, y, x[k], 0), y[k]);
  EXPECT_EQ(interp(x, y, -1e-9, 0, 7.5), 7.5);
  for (int mode = 1; mode <= 3; ++mode) EXPECT_EQ(interp(x, y, -1e-9, mode, 7.5), 0.0);
  EXPECT_EQ(interp(x, y, 3.0 + 1e-9, 0, -2.0), -2.0);
  // Unknown mode: output untouched.
  EXPECT_EQ(interp(x, y, 0.5, 4), -12345.0);
  // A single node has no interval.
  EXPECT_EQ(interp({1.0}, {2.0}, 1.0, 0, 3.0), 3.0);
}

TEST(Hermite, InnerNodeBelongsToLeftInterval) {
  // Third derivative is constant per interval, so it shows which interval
  // served a point on the inner node.
  const std::vector<double> x{0, 1, 2, 4}, y{0, 1, 0, 5};
  const double left = interp(x, y, 0.5, 3);
  const double right = interp(x, y, 1.5, 3);
  ASSERT_NE(left, right);
  EXPECT_EQ(interp(x, y, 1.0, 3), left);
}

TEST(Hermite, TwoNodesGiveTheStraightLine) {
  const std::vector<double> x{1, 3}, y{2, 6};
  EXPECT_DOUBLE_EQ(interp(x, y, 2.0, 0), 4.0);
  EXPECT_DOUBLE_EQ(interp(x, y, 2.5, 1), 2.0);
  EXPECT_NEAR(interp(x, y, 2.5, 2), 0.0, 1e-14);
  double s = 0;
  HERMINTEG(2, x.data(), y.data(), s);
  EXPECT_DOUBLE_EQ(s, 8.0);  // trapezoid (2 + 6) / 2 * 2
}

TEST(Hermite, ReproducesQuadraticOnEqualSteps) {
  const std::vector<double> x{0, 1, 2, 3};
  std::vector<double> sq, lin;
  for (double v : x) {
    sq.push_back(v * v);
    lin.push_back(2 * v + 1);
  }
  double s = 0;
  HERMINTEG(4, x.data(), sq.data(), s);
  EXPECT_NEAR(s, 9.0, 1e-13);
  HERMINTEG(4, x.data(), lin.data(), s);
  EXPECT_NEAR(s, 12.0, 1e-13);
  for (double xi : {0.25, 1.5, 2.75}) {
    EXPECT_NEAR(interp(x, sq, xi, 0), xi * xi, 1e-13);
    EXPECT_NEAR(interp(x, sq, xi, 1), 2 * xi, 1e-13);
    EXPECT_NEAR(interp(x, sq, xi, 2), 2.0, 1e-12);
  }
  HERMINTEG(1, x.data(), sq.data(), s);
  EXPECT_EQ(s, 0.0);
}

TEST(Hermite, IntegralMatchesInterpolantOnUnequalSteps) {
  // Integral of the interpolant, by a fine midpoint rule of HERMINTERP.
  const std::vector<double> x{0.1, 0.3, 0.35, 1.0, 2.2};
  std::vector<double> y;
  y.reserve(x.size());
  for (double v : x) y.push_back(std::exp(-v) * std::sin(3 * v));
  double s = 0;
  HERMINTEG(5, x.data(), y.data(), s);
  const int m = 200000;
  std::vector<double> xi(m), yi(m);
  const double h = (x.back() - x.front()) / m;
  for (int i = 0; i < m; ++i) xi[i] = x.front() + (i + 0.5) * h;
  HERMINTERP(5, x.data(), y.data(), m, xi.data(), yi.data(), 0, 0.0);
  double q = 0;
  for (double v : yi) q += v * h;
  EXPECT_NEAR(s, q, 1e-9);
}

TEST(Hermite, LongTablesNeedNoScratchLimit) {
  // 2000 nodes, longer than any table in the library: still exact for a line.
  const int n = 2000;
  std::vector<double> x(n), y(n), d(n);
  for (int k = 0; k < n; ++k) {
    x[k] = k * 0.5;
    y[k] = 3.0 * x[k] - 1.0;
  }
  HERMDERIV(n, x.data(), y.data(), d.data());
  for (double v : d) EXPECT_NEAR(v, 3.0, 1e-12);
  EXPECT_NEAR(interp(x, y, 998.25, 0), 3.0 * 998.25 - 1.0, 1e-9);
  double s = 0;
  HERMINTEG(n, x.data(), y.data(), s);
  const double b = x.back();
  EXPECT_NEAR(s, 1.5 * b * b - b, 1e-6);
}

TEST(ExpClamp, ClampsTheExponent) {
  EXPECT_EQ(EXPCLAMP(1000.0), std::exp(300.0));
  EXPECT_EQ(EXPCLAMP(-1000.0), std::exp(-300.0));
  EXPECT_EQ(EXPCLAMP(1.5), std::exp(1.5));
  const auto z = CEXPCLAMP({1000.0, 0.7});
  EXPECT_DOUBLE_EQ(z.real(), std::exp(300.0) * std::cos(0.7));
  EXPECT_DOUBLE_EQ(z.imag(), std::exp(300.0) * std::sin(0.7));
  const auto w = CEXPCLAMP({-2.0, 1.0});
  EXPECT_NEAR(std::abs(w - std::exp(std::complex<double>(-2.0, 1.0))), 0.0, 1e-16);
  EXPECT_GT(CEXPCLAMP({-1000.0, 0.0}).real(), 0.0);
}

TEST(Bessel, J1AgainstTheStandardLibrary) {
  EXPECT_EQ(BESSJ1(0.0), 0.0);
  for (double x = 0.01; x < 60.0; x *= 1.07) {
    const double ref = std::cyl_bessel_j(1.0, x);
    EXPECT_NEAR(BESSJ1(x), ref, 1.5e-7) << x;
    EXPECT_EQ(BESSJ1(-x), -BESSJ1(x)) << x;
  }
  for (double x : {2.999, 3.0, 3.001}) EXPECT_NEAR(BESSJ1(x), std::cyl_bessel_j(1.0, x), 1.5e-7);
  // x = 3 is served by the small-argument polynomial (sum of its coefficients).
  const double poly3 =
      3.0 * (0.5 - 0.56249985 + 0.21093573 - 0.03954289 + 0.00443319 - 0.00031761 + 0.00001109);
  EXPECT_DOUBLE_EQ(BESSJ1(3.0), poly3);
}

}  // namespace

namespace {

// High-order slopes: exact at every node for a polynomial of degree 6 on an
// uneven table, and on Murvik's grid (ten steps per decade in ln t) within
// 5e-4 of the true slope of a t^-2.5 decay at the inner nodes, where the
// chord rule is 5.6 % steep. HERMINTERPD on them reproduces a cubic.
TEST(Hermite, HighOrderSlopes) {
  const std::vector<double> x{0.0, 0.3, 0.7, 1.2, 1.5, 2.1, 2.6, 3.0, 3.8, 4.1};
  const int n = static_cast<int>(x.size());
  auto p = [](double v) {
    return 1.0 + v * (-2.0 + v * (0.5 + v * (0.3 + v * (-0.1 + v * (0.02 - 0.001 * v)))));
  };
  auto dp = [](double v) {
    return -2.0 + v * (1.0 + v * (0.9 + v * (-0.4 + v * (0.1 - 0.006 * v))));
  };
  std::vector<double> y(n), d(n);
  for (int i = 0; i < n; ++i) y[i] = p(x[i]);
  murvik::HERMSLOPES(n, x.data(), y.data(), d.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(d[i], dp(x[i]), 1e-10) << "node " << i;

  const double h = std::log(10.0) / 10.0;
  std::vector<double> lx(40), decay(40), slopes(40), chords(40);
  for (int i = 0; i < 40; ++i) {
    lx[i] = i * h;
    decay[i] = std::exp(-2.5 * lx[i]);
  }
  murvik::HERMSLOPES(40, lx.data(), decay.data(), slopes.data());
  HERMDERIV(40, lx.data(), decay.data(), chords.data());
  for (int i = 3; i < 37; ++i) {
    EXPECT_NEAR(slopes[i] / (-2.5 * decay[i]), 1.0, 5e-4) << i;
    EXPECT_NEAR(chords[i] / (-2.5 * decay[i]), 1.056, 1e-3) << i;
  }

  std::vector<double> c(n), dc(n);
  for (int i = 0; i < n; ++i) c[i] = 2.0 - x[i] + 0.5 * x[i] * x[i] * x[i];
  murvik::HERMSLOPES(n, x.data(), c.data(), dc.data());
  const double xi[3] = {0.1, 1.9, 4.0};
  double yi[3], gi[3];
  const int three = 3, value = 0, slope = 1;
  const double fill = 0.0;
  murvik::HERMINTERPD(n, x.data(), c.data(), dc.data(), three, xi, yi, value, fill);
  murvik::HERMINTERPD(n, x.data(), c.data(), dc.data(), three, xi, gi, slope, fill);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(yi[k], 2.0 - xi[k] + 0.5 * xi[k] * xi[k] * xi[k], 1e-12);
    EXPECT_NEAR(gi[k], -1.0 + 1.5 * xi[k] * xi[k], 1e-11);
  }
}

}  // namespace
