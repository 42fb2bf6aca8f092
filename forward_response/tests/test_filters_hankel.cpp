#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "filter_coefficients.h"
#include "hankel.h"

namespace {

using namespace murvik;

constexpr double kDelta = 0.2302585092994046;

// Generates the weights of one order and leaves the generator's tables set
// up for that order.
std::vector<double> weights(double nu) {
  std::vector<double> w(901);
  const int ndec = 10, jlo = -600, jhi = 300;
  const double a = 1.0, beta = 0.0;
  FHTFILT(ndec, a, nu, beta, jlo, jhi, w.data());
  return w;
}

TEST(FilterCoefficients, DerivedConstantsForTenPerDecade) {
  weights(1.0);
  const FilterConstants& k = filter_constants();
  EXPECT_DOUBLE_EQ(k.D, 2.1714724095162588);
  EXPECT_DOUBLE_EQ(k.Delta, 0.2302585092994046);
  EXPECT_NEAR(k.c, 0.0732935598879428, 1e-16);
  EXPECT_DOUBLE_EQ(k.xbig, 5.332254347654635);
  EXPECT_NEAR(k.h, 0.2554673422960305, 1e-15);
  EXPECT_EQ(k.nfg, 19);
}

// The three evaluation ranges are one function: a wrong sign or factor in
// any pole correction breaks the agreement where they meet.
TEST(FilterCoefficients, RangesAgreeWhereTheyMeet) {
  for (double nu : {0.0, 1.0}) {
    weights(nu);
    const double xbig = filter_constants().xbig;
    for (double x : {1.9, 2.0, 2.1}) {
      EXPECT_NEAR(FHTFILTSMALL(x), FHTFILTINT(x), 1e-13) << "nu " << nu << " x " << x;
    }
    for (double x : {xbig - 0.1, xbig, xbig + 0.1}) {
      EXPECT_NEAR(FHTFILTINT(x), FHTFILTBIG(x), 1e-14) << "nu " << nu << " x " << x;
    }
    EXPECT_EQ(FHTFILTVAL(2.0), FHTFILTSMALL(2.0));
    EXPECT_EQ(FHTFILTVAL(xbig), FHTFILTBIG(xbig));
    EXPECT_EQ(FHTFILTVAL(3.0), FHTFILTINT(3.0));
  }
}

TEST(FilterCoefficients, LogGammaAgainstStandardLibrary) {
  for (double x : {0.5, 1.0, 2.5, 7.0, 12.0}) {
    std::complex<double> r;
    CLGAMMA(r, {x, 0.0});
    EXPECT_NEAR(r.real(), std::lgamma(x), 1e-13) << x;
    EXPECT_NEAR(r.imag(), 0.0, 1e-15);
  }
  // Gamma(1 + i y) has |Gamma|^2 = pi y / sinh(pi y).
  for (double y : {0.3, 2.0, 8.5, 14.0}) {
    std::complex<double> r;
    CLGAMMA(r, {1.0, y});
    EXPECT_NEAR(2.0 * r.real(), std::log(M_PI * y / std::sinh(M_PI * y)), 1e-12) << y;
    EXPECT_GT(r.imag(), -M_PI);
    EXPECT_LE(r.imag(), M_PI);
  }
}

TEST(FilterCoefficients, FarLeftTailFollowsTheExponential) {
  const auto w0 = weights(0.0);
  const auto w1 = weights(1.0);
  for (int j : {-400, -501, -599}) {
    // Order 0: the J0 term Delta e^x, plus a window term 1e4 times smaller
    // that alternates with j.
    const double e = kDelta * std::exp(j * kDelta);
    EXPECT_NEAR(w0[j + 600] / e, 1.0, 3e-4) << j;
    EXPECT_NEAR(w0[j + 600] / w0[j + 601], std::exp(-kDelta), 1e-3) << j;
    // Order 1 falls like e^(j Delta) too (the alternating window term), not
    // like e^(2 j Delta) as the J1 term alone would.
    EXPECT_NEAR(w1[j + 600] / w1[j + 601], -std::exp(-kDelta), 1e-9) << j;
  }
}

// Full 901-point filter sums against closed-form transforms: the accuracy
// of the weights themselves, free of the adaptive truncation.
TEST(FilterCoefficients, FullSumsReproduceClosedFormTransforms) {
  const auto w0 = weights(0.0);
  const auto w1 = weights(1.0);
  auto full_sum = [](const std::vector<double>& w, double r, double (*k)(double)) {
    double s = 0.0;
    for (int j = -600; j <= 300; ++j) s += k(std::exp(j * kDelta) / r) * w[j + 600];
    return s / r;
  };
  for (double r = 0.1; r <= 3.0; r *= 1.3) {
    const double f1 = full_sum(w1, r, [](double l) { return std::exp(-l); });
    EXPECT_NEAR(f1, (1.0 - 1.0 / std::sqrt(1.0 + r * r)) / r, 5e-10) << r;
    const double f0 = full_sum(w0, r, [](double l) { return l * std::exp(-l * l); });
    EXPECT_NEAR(f0, std::exp(-r * r / 4.0) / 2.0, 1e-6) << r;
  }
}

// Kernels with a call counter.
int g_calls = 0;
double exp_kernel(const double& l, const double&) {
  ++g_calls;
  return std::exp(-l);
}
double gauss_kernel(const double& l, const double&) {
  ++g_calls;
  return l * std::exp(-l * l);
}
double zero_kernel(const double&, const double&) {
  ++g_calls;
  return 0.0;
}

struct Pair {
  const char* ftype;
  double (*kernel)(const double&, const double&);
  double (*exact)(double);       // IPOW 0
  double (*exact_pow1)(double);  // IPOW 1 reuse; nullptr: not checked
  double floor;                  // absolute error allowed besides the relative one
  // Range mode: the outputs share the samples that the first and the last
  // output needed; for J0 of e^(-lambda) the missing small-lambda tail is a
  // constant offset, e^(-KHI Delta), in every output.
  double range_floor;
};

const Pair kPairs[] = {
    {"J1", exp_kernel, [](double r) { return (1.0 - 1.0 / std::sqrt(1.0 + r * r)) / r; },
     [](double r) { return r / std::pow(1.0 + r * r, 1.5); }, 1e-9, 1e-9},
    {"J0", exp_kernel, [](double r) { return 1.0 / std::sqrt(1.0 + r * r); },
     [](double r) { return 1.0 / std::pow(1.0 + r * r, 1.5); }, 1e-9, 3e-6},
    // Falls to 1e-43 over the range: absolute accuracy against its peak 0.5.
    {"J0", gauss_kernel, [](double r) { return std::exp(-r * r / 4.0) / 2.0; }, nullptr, 5e-7,
     5e-7},
};

// The adaptive sums stop at the first term below TOL = 1e-4 of the sum, so
// the remaining tail leaves errors of some 1e-5.
TEST(Hankel, TransformPairsSingleRadiusWithReuse) {
  constexpr double kRel = 1e-4;
  for (const Pair& p : kPairs) {
    for (double r = 0.05; r < 20.0; r *= 1.37) {
      int ndec = 15, nr = 0;
      double rlo = r, rhi = -1.0, rout[1], fout[1];
      const double par = 0.0, tol = 1e-4;
      FHTCONV(p.ftype, ndec, rlo, rhi, p.kernel, par, 0, 0, tol, nr, rout, fout);
      ASSERT_EQ(nr, 1);
      EXPECT_EQ(ndec, 10);
      EXPECT_NEAR(fout[0], p.exact(r), kRel * std::fabs(p.exact(r)) + p.floor)
          << p.ftype << " r " << r;
      if (!p.exact_pow1) continue;
      g_calls = 0;
      FHTCONV(p.ftype, ndec, rlo, rhi, p.kernel, par, 1, 1, tol, nr, rout, fout);
      EXPECT_NEAR(fout[0], p.exact_pow1(r), kRel * std::fabs(p.exact_pow1(r)) + p.floor)
          << p.ftype << " pow1 r " << r;
      EXPECT_LT(g_calls, 41);  // the first window is reused, not sampled again
    }
  }
}

TEST(Hankel, TransformPairsRangeModeWithReuse) {
  for (const Pair& p : kPairs) {
    int ndec = 15, nr = 0;
    double rlo = 0.5, rhi = 50.0, rout[kMaxHankelOutputs], fout[kMaxHankelOutputs];
    const double par = 0.0, tol = 1e-4;
    FHTCONV(p.ftype, ndec, rlo, rhi, p.kernel, par, 0, 0, tol, nr, rout, fout);
    ASSERT_EQ(nr, 24);
    for (int i = 0; i < nr; ++i) {
      const double ex = p.exact(rout[i]);
      EXPECT_NEAR(fout[i], ex, 1e-4 * std::fabs(ex) + p.range_floor) << p.ftype << " r " << rout[i];
    }
    if (!p.exact_pow1) continue;
    FHTCONV(p.ftype, ndec, rlo, rhi, p.kernel, par, 1, 1, tol, nr, rout, fout);
    for (int i = 0; i < nr; ++i) {
      const double ex = p.exact_pow1(rout[i]);
      EXPECT_NEAR(fout[i], ex, 1e-4 * std::fabs(ex) + p.range_floor)
          << p.ftype << " pow1 r " << rout[i];
    }
  }
}

TEST(Hankel, UnitRadiusValue) {
  int ndec = 15, nr = 0;
  double rlo = 1.0, rhi = -1.0, rout[1], fout[1];
  const double par = 0.0, tol = 1e-4;
  FHTCONV("J1", ndec, rlo, rhi, exp_kernel, par, 0, 0, tol, nr, rout, fout);
  EXPECT_NEAR(fout[0], 0.2928939, 1e-7);  // exact 1 - 1/sqrt(2) = 0.29289322
}

TEST(Hankel, GridWindowAndClamps) {
  const double par = 0.0, tol = 1e-4;
  double rout[kMaxHankelOutputs], fout[kMaxHankelOutputs];
  // Range grid: one point below RLO, two above RHI.
  int ndec = 10, nr = 0;
  double rlo = 1.0, rhi = 100.0;
  FHTCONV("J1", ndec, rlo, rhi, exp_kernel, par, 0, 0, tol, nr, rout, fout);
  ASSERT_EQ(nr, 24);
  EXPECT_NEAR(rout[0], std::pow(10.0, -0.1), 1e-13);
  EXPECT_NEAR(rout[23], std::pow(10.0, 2.2), 1e-10);
  EXPECT_NEAR(rout[5] / rout[4], std::pow(10.0, 0.1), 1e-13);

  // The first window holds 4 NDEC + 1 samples; a kernel zero there is not
  // extended and gives 0.
  for (int nd : {15, 10}) {
    g_calls = 0;
    ndec = nd;
    rlo = 1.0;
    rhi = -1.0;
    FHTCONV("J0", ndec, rlo, rhi, zero_kernel, par, 0, 0, tol, nr, rout, fout);
    EXPECT_EQ(g_calls, 4 * nd + 1);
    EXPECT_EQ(fout[0], 0.0);
    EXPECT_EQ(ndec, 10);
  }

  // Radii below 1e-6 m are raised; 1e-6 itself is left.
  ndec = 10;
  rlo = 1e-7;
  rhi = -1.0;
  FHTCONV("J1", ndec, rlo, rhi, exp_kernel, par, 0, 0, tol, nr, rout, fout);
  EXPECT_NEAR(rlo, 1e-6, 1e-20);
  EXPECT_LT(rlo, 1e-6);
  rlo = 1e-6;
  FHTCONV("J1", ndec, rlo, rhi, exp_kernel, par, 0, 0, tol, nr, rout, fout);
  EXPECT_EQ(rlo, 1e-6);

  // An IPOW outside -1..2 gives zero.
  rlo = 1.0;
  FHTCONV("J1", ndec, rlo, rhi, exp_kernel, par, 0, 3, tol, nr, rout, fout);
  EXPECT_EQ(fout[0], 0.0);

  // Unknown order: refused, outputs untouched.
  fout[0] = 42.0;
  FHTCONV("J2", ndec, rlo, rhi, exp_kernel, par, 0, 0, tol, nr, rout, fout);
  EXPECT_EQ(nr, 0);
  EXPECT_EQ(fout[0], 42.0);
}

// A slowly decaying kernel over the widest range drives the sums to both
// ends of the weight table; every output stays finite (and, under the
// sanitizers, nothing is read outside the tables).
double slow_kernel(const double& l, const double&) { return 1.0 / (1.0 + l); }

TEST(Hankel, WidestRangeStaysInsideTheTables) {
  int ndec = 15, nr = 0;
  double rlo = 1e-9, rhi = 1e20, rout[kMaxHankelOutputs], fout[kMaxHankelOutputs];
  const double par = 0.0, tol = 1e-12;
  FHTCONV("J1", ndec, rlo, rhi, slow_kernel, par, 0, 0, tol, nr, rout, fout);
  EXPECT_EQ(nr, kMaxHankelOutputs);
  for (int i = 0; i < nr; ++i) EXPECT_TRUE(std::isfinite(fout[i])) << i;
  FHTCONV("J1", ndec, rlo, rhi, slow_kernel, par, 1, 2, tol, nr, rout, fout);
  for (int i = 0; i < nr; ++i) EXPECT_TRUE(std::isfinite(fout[i])) << i;
}

}  // namespace
