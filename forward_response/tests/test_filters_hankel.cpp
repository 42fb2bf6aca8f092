#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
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

using cplx = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// ln Gamma(z) by Lanczos' approximation (g = 7, nine coefficients, some
// 1e-15 relative in Gamma), with the reflection formula below Re z = 1/2:
// a road apart from the shifted Stirling series under test.
cplx lanczos_lgamma(cplx z) {
  if (z.real() < 0.5) return std::log(kPi / std::sin(kPi * z)) - lanczos_lgamma(1.0 - z);
  static constexpr double c[9] = {
      0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
      771.32342877765313,   -176.61502916214059,   12.507343278686905,
      -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  z -= 1.0;
  cplx x = c[0];
  for (int i = 1; i < 9; ++i) x += c[i] / (z + static_cast<double>(i));
  const cplx t = z + 7.5;
  return 0.5 * std::log(2.0 * kPi) + (z + 0.5) * std::log(t) - t + std::log(x);
}

// Two complex logarithms that agree up to whole turns of 2 pi i.
void expect_same_log(cplx got, cplx want, double tol, const char* what, cplx z) {
  EXPECT_NEAR(got.real(), want.real(), tol * std::max(1.0, std::abs(want))) << what << " " << z;
  EXPECT_NEAR(std::remainder(got.imag() - want.imag(), 2.0 * kPi), 0.0,
              tol * std::max(1.0, std::abs(want)))
      << what << " " << z;
}

TEST(FilterCoefficients, RealGammaPiecesAgainstStandardLibrary) {
  // Below 1/2 by reflection, up to 8 by the upward shift, beyond it directly.
  for (double s : {-2.5, -0.3, 0.1, 0.5, 1.0, 3.7, 7.99, 8.0, 12.5, 30.0}) {
    EXPECT_NEAR(RGAMMA(s) / std::tgamma(s), 1.0, 1e-13) << s;
  }
  // Stirling's series alone is asymptotic: checked where it is used.
  for (double s : {8.0, 10.5, 25.0, 100.0, 1e4}) {
    EXPECT_NEAR(RLGAMMAS(s), std::lgamma(s), 1e-14 * std::max(1.0, std::lgamma(s))) << s;
  }
}

TEST(FilterCoefficients, ComplexLogGammaAgainstLanczos) {
  // Stirling alone, no shift and no reduction, for large |z|.
  for (cplx z :
       {cplx(10.0, 0.0), cplx(8.0, 3.0), cplx(12.0, -20.0), cplx(0.5, 15.0), cplx(30.0, 30.0)}) {
    cplx r;
    CLGAMMAS(r, z);
    expect_same_log(r, lanczos_lgamma(z), 1e-13, "CLGAMMAS", z);
  }
  // With the shift: small arguments, both regimes of |Im z|, a negative real
  // part; the imaginary part reduced into (-pi, pi].
  for (cplx z : {cplx(0.3, 0.2), cplx(1.0, 1.0), cplx(2.5, -4.0), cplx(0.5, 8.5), cplx(-0.7, 0.4),
                 cplx(3.0, 12.0)}) {
    cplx r;
    CLGAMMA(r, z);
    expect_same_log(r, lanczos_lgamma(z), 1e-13, "CLGAMMA", z);
    EXPECT_GT(r.imag(), -kPi);
    EXPECT_LE(r.imag(), kPi);
  }
}

TEST(FilterCoefficients, ImaginaryPartReducedByWholeTurns) {
  struct Case {
    double im;
    int turns;  // int(im / 2 pi)
  };
  for (const Case& c : {Case{0.0, 0}, Case{3.0, 0}, Case{4.0, 0}, Case{7.0, 1}, Case{-7.0, -1},
                        Case{100.0, 15}, Case{-250.5, -39}}) {
    cplx r;
    EXPECT_EQ(CIMREDUCE(r, {1.5, c.im}), c.turns) << c.im;
    EXPECT_EQ(r.real(), 1.5);
    EXPECT_NEAR(r.imag(), std::remainder(c.im, 2.0 * kPi), 1e-12) << c.im;
  }
  // No int counts the turns of these.
  for (double im : {1e300, std::numeric_limits<double>::infinity()}) {
    cplx r;
    EXPECT_EQ(CIMREDUCE(r, {1.5, im}), 0);
    EXPECT_TRUE(std::isnan(r.imag()));
  }
}

// L(omega) is the logarithm of the Mellin transform of J_nu in the
// transform's variables: Gamma((nu+1+beta)/2 - i pi omega) /
// Gamma((nu+1-beta)/2 + i pi omega).
TEST(FilterCoefficients, LogFourierTransformOfTheBesselFunction) {
  struct Case {
    double nu, beta;
    cplx omega;
  };
  const double D = 10.0 / std::log(100.0);
  for (const Case& c :
       {Case{0.0, 0.0, {0.7, 0.0}}, Case{1.0, 0.0, {2.3, 0.0}}, Case{0.0, 0.5, {1.1, -0.4}},
        Case{1.0, 0.0, {D, -0.5 / kPi}}, Case{1.0, 0.0, {D, 20.5 / kPi}}}) {
    cplx l;
    FHTLNFT(l, c.omega, c.nu, c.beta);
    const cplx ipw = cplx(0.0, kPi) * c.omega;
    const cplx want = lanczos_lgamma((c.nu + 1.0 + c.beta) / 2.0 - ipw) -
                      lanczos_lgamma((c.nu + 1.0 - c.beta) / 2.0 + ipw);
    expect_same_log(l, want, 1e-13, "FHTLNFT", c.omega);
    EXPECT_GT(l.imag(), -kPi);
    EXPECT_LE(l.imag(), kPi);
  }
  // Without the extra power, a real frequency has |e^L| = 1.
  cplx l;
  FHTLNFT(l, {1.7, 0.0}, 1.0, 0.0);
  EXPECT_NEAR(l.real(), 0.0, 1e-14);
}

// The window S(omega) Delta, with q = e^(-pi/c):
// (1 - q^2) / ((1 + e^(2 pi^2 A (omega - D))) (1 + e^(-2 pi^2 A (omega + D))))
// equals (1 - q^2) / (1 + q^2 + 2 q cosh(2 pi^2 A omega)), which at omega = i Y
// is FHTWINIM's form; and S integrates to 2 D, so FHTWIN to 1.
TEST(FilterCoefficients, WindowInItsThreeForms) {
  weights(1.0);
  const FilterConstants& k = filter_constants();
  const double q = std::exp(-kPi / k.c), u = 2.0 * kPi * kPi;  // A = 1
  for (double omega : {0.0, 1.0, k.D, 2.5, 4.0, -1.5}) {
    const double cosh_form =
        k.Delta * (1.0 - q * q) / (1.0 + q * q + 2.0 * q * std::cosh(u * omega));
    EXPECT_NEAR(FHTWIN(omega), cosh_form, 1e-13 * cosh_form) << omega;
  }
  for (double y : {0.0, 0.3, 0.8, 2.0}) {
    const cplx w(0.0, y);
    const cplx product = k.Delta * (1.0 - q * q) /
                         ((1.0 + std::exp(u * (w - k.D))) * (1.0 + std::exp(-u * (w + k.D))));
    EXPECT_NEAR(FHTWINIM(y), product.real(), 1e-13 * std::abs(product)) << y;
    EXPECT_NEAR(product.imag(), 0.0, 1e-13 * std::abs(product)) << y;
  }
  double integral = 0.0;
  const double step = 1e-3;
  for (double omega = -12.0; omega <= 12.0; omega += step) integral += FHTWIN(omega) * step;
  EXPECT_NEAR(integral, 1.0, 1e-10);
}

// sum over n >= 2 of (-x)^n / (n^2 - 1), by partial fractions:
// (x ln(1+x) - ln(1+x)/x + 1 - x/2) / 2.
double ser1_closed(double x) {
  const double l = std::log1p(x);
  return 0.5 * (x * l - l / x + 1.0 - 0.5 * x);
}

// sum over n >= 1 of (-1)^(n+1) e^n / (n^2 - b^2) term by term to the end,
// in long double: the sum without the stop rule and the short form.
double ser2_brute(double e, double b) {
  long double s = 0.0L, en = 1.0L;
  for (int n = 1; n <= 200000; ++n) {
    en *= e;
    s += ((n % 2 == 1) ? en : -en) /
         (static_cast<long double>(n) * n - static_cast<long double>(b) * b);
  }
  return static_cast<double>(s);
}

TEST(FilterCoefficients, WindowSeriesAgainstClosedFormsAndFullSums) {
  for (double x : {0.01, 0.1, 0.5, 0.9, 1.0, -0.5}) {
    EXPECT_NEAR(FHTSER1(x), ser1_closed(x), 2e-9 * std::fabs(ser1_closed(x))) << x;
  }
  EXPECT_EQ(FHTSER1(1e-10), 1e-10 * 1e-10 / 3.0);
  EXPECT_EQ(FHTSER1(-1e-10), 1e-10 * 1e-10 / 3.0);
  EXPECT_TRUE(std::isnan(FHTSER1(1.5)));

  // At X = 0 (e = 1) the Mittag-Leffler series of pi / sin(pi b):
  // (pi / sin(pi b) - 1/b) / (2 b).
  for (double b : {0.3, 0.5, 1.7, 2.5}) {
    const double exact = (kPi / std::sin(kPi * b) - 1.0 / b) / (2.0 * b);
    EXPECT_NEAR(FHTSER2(0.0, b), exact, 2e-9 * std::fabs(exact)) << b;
  }
  struct Case {
    double x, b;
  };
  for (const Case& c : {Case{1.0, 0.5}, Case{3.0, 1.5}, Case{0.2, 2.5}, Case{5.0, 0.7}}) {
    const double full = ser2_brute(std::exp(-c.x / c.b), c.b);
    EXPECT_NEAR(FHTSER2(c.x, c.b), full, 2e-9 * std::fabs(full)) << c.x << " " << c.b;
  }
  const double e = std::exp(-25.0);
  EXPECT_EQ(FHTSER2(50.0, 2.0), e / (1.0 - 4.0));
  EXPECT_TRUE(std::isnan(FHTSER2(-1.0, 0.5)));
}

// FHTWINPAR's first mode is the limit of its second as g = 2 pi DD AA C
// tends to 1: the poles of pi / sin(pi g) and of the n = 1 term cancel.
TEST(FilterCoefficients, WindowParameterModesMeetAtTheWindowConstant) {
  struct Case {
    double dd, aa;
  };
  for (const Case& c : {Case{0.1, 0.6}, Case{0.3, 0.4}, Case{10.0 / std::log(100.0), 1.0}}) {
    double c1 = 0.0;
    const double limit = FHTWINPAR(c1, c.dd, c.aa, 1);
    EXPECT_DOUBLE_EQ(c1, 1.0 / (2.0 * kPi * c.dd * c.aa));
    // Mean of the two sides, extrapolated to the limit from two distances
    // (Richardson); closer in, the series' stop rule (1e-9 of a sum that
    // the pole term swells) spoils the mean.
    auto mean = [&](double eps) {
      double below = c1 * (1.0 - eps), above = c1 * (1.0 + eps);
      const double m = 0.5 * (FHTWINPAR(below, c.dd, c.aa, 2) + FHTWINPAR(above, c.dd, c.aa, 2));
      EXPECT_EQ(below, c1 * (1.0 - eps));  // kept
      return m;
    };
    const double extrapolated = (4.0 * mean(1.5e-3) - mean(3e-3)) / 3.0;
    EXPECT_NEAR(extrapolated, limit, 1e-6 * std::fabs(limit)) << c.dd << " " << c.aa;
  }
  // For FHTFILT's band the constant is FHTFILT's c.
  weights(0.0);
  double c1 = 0.0;
  FHTWINPAR(c1, filter_constants().D, 1.0, 1);
  EXPECT_DOUBLE_EQ(c1, filter_constants().c);
}

// FHTSETUP's options reach FHTFILT's constants and tables by every road;
// a band of its own gives weights that reproduce a closed-form transform.
TEST(FilterCoefficients, SetupOptions) {
  const auto w1 = weights(1.0);
  const FilterConstants ten = filter_constants();
  auto same_weights = [&](const char* road) {
    for (int j = -600; j <= 300; j += 7)
      EXPECT_EQ(FHTFILTVAL(j * kDelta), w1[j + 600]) << road << j;
  };
  ASSERT_TRUE(FHTSETUP(1.0, 0.0, 10, 0.0, 0.0, 1e-16, 1, 1.0));
  same_weights("density");
  ASSERT_TRUE(FHTSETUP(1.0, 0.0, 0, 10.0 / 4.605170185988092, 0.0, 1e-16, 1, 1.0));
  same_weights("band");
  ASSERT_TRUE(FHTSETUP(1.0, 0.0, 10, 0.0, ten.c, 1e-16, 0, 1.0));
  same_weights("window constant");

  // A looser series tolerance moves the weights, within it.
  ASSERT_TRUE(FHTSETUP(1.0, 0.0, 10, 0.0, 0.0, 1e-8, 1, 1.0));
  double largest = 0.0;
  for (int j = -600; j <= 300; ++j)
    largest = std::max(largest, std::fabs(FHTFILTVAL(j * kDelta) - w1[j + 600]));
  EXPECT_GT(largest, 0.0);
  EXPECT_LT(largest, 1e-7);

  // Band D = 3 (13.8 points a decade): the full filter sum of e^(-lambda)
  // against its J1 transform (1 - 1/sqrt(1 + r^2)) / r.
  ASSERT_TRUE(FHTSETUP(1.0, 0.0, 0, 3.0, 0.0, 1e-16, 1, 1.0));
  const double delta = filter_constants().Delta;
  std::vector<double> w;
  const int jlo = static_cast<int>(-138.0 / delta), jhi = static_cast<int>(69.0 / delta);
  for (int j = jlo; j <= jhi; ++j) w.push_back(FHTFILTVAL(j * delta));
  for (double r = 0.1; r <= 3.0; r *= 1.3) {
    double s = 0.0;
    for (int j = jlo; j <= jhi; ++j) s += std::exp(-std::exp(j * delta) / r) * w[j - jlo];
    EXPECT_NEAR(s / r, (1.0 - 1.0 / std::sqrt(1.0 + r * r)) / r, 1e-9) << r;
  }

  // Refused set-ups leave the constants as they were.
  const FilterConstants before = filter_constants();
  const double nan = std::nan("");
  struct Refused {
    int ndec, flag;
    double dband, cwin, aa, nu;
  };
  for (const Refused& r : {Refused{0, 1, 0.0, 0.0, 1.0, 1.0}, Refused{0, 1, -2.0, 0.0, 1.0, 1.0},
                           Refused{0, 1, nan, 0.0, 1.0, 1.0}, Refused{10, 0, 0.0, 0.0, 1.0, 1.0},
                           Refused{10, 1, 0.0, 0.0, 0.0, 1.0}, Refused{10, 1, 0.0, 0.0, 1.0, nan},
                           Refused{0, 1, 1e6, 0.0, 1.0, 1.0}}) {
    EXPECT_FALSE(FHTSETUP(r.nu, 0.0, r.ndec, r.dband, r.cwin, 1e-16, r.flag, r.aa))
        << r.ndec << " " << r.dband;
    EXPECT_EQ(filter_constants().D, before.D);
    EXPECT_EQ(filter_constants().c, before.c);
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

// e^(-lambda), noting the sample indices k (lambda_k = e^(-k Delta) at
// unit radius) that the transform asks for.
int g_klo = 0, g_khi = 0;
double noting_kernel(const double& l, const double&) {
  const int k = static_cast<int>(std::lround(-std::log(l) / kDelta));
  g_klo = std::min(g_klo, k);
  g_khi = std::max(g_khi, k);
  return std::exp(-l);
}

// FHTSUM over the final samples of range mode is the sum of every middle
// output, which FHTCONV forms inline from the same samples; upwards and
// downwards alike, with and without a power of lambda.
TEST(Hankel, StoredSumRepeatsTheMiddleOutputs) {
  const double par = 0.0, tol = 1e-4, emd = std::exp(-kDelta);
  g_klo = 1000;
  g_khi = -1000;
  for (int ipow : {0, 1}) {
    int ndec = 10, nr = 0;
    double rlo = 0.5, rhi = 50.0, rout[kMaxHankelOutputs], fout[kMaxHankelOutputs];
    FHTCONV("J1", ndec, rlo, rhi, noting_kernel, par, ipow, ipow, tol, nr, rout, fout);
    ASSERT_EQ(nr, 24);
    const int m0 = static_cast<int>(std::lround(std::log(rout[0]) / kDelta));
    for (int i = 2; i <= nr - 1; ++i) {
      const int n = m0 + i - 1;
      const double inline_sum = fout[i - 1] * rout[i - 1];
      double up = 0.0, lambda = std::exp(-(g_klo - 1) * kDelta);
      FHTSUM(n, g_klo, g_khi, 1, up, lambda, emd);
      EXPECT_NEAR(up, inline_sum, 1e-13 * std::fabs(inline_sum)) << ipow << " " << i;
      EXPECT_NEAR(lambda, std::exp(-g_khi * kDelta), 1e-13 * lambda);
      double down = 0.0, lambda_down = std::exp(-(g_khi + 1) * kDelta);
      FHTSUM(n, g_khi, g_klo, -1, down, lambda_down, 1.0 / emd);
      EXPECT_NEAR(down, inline_sum, 1e-13 * std::fabs(inline_sum)) << ipow << " " << i;
    }
  }
  double sum = 2.0, lambda = 3.0;
  FHTSUM(0, 0, 10, 0, sum, lambda, emd);  // no step, no terms
  EXPECT_EQ(sum, 2.0);
  EXPECT_EQ(lambda, 3.0);
  FHTSUM(0, -2000, 2000, 1, sum, lambda, 1.0);  // beyond the store and the table
  EXPECT_TRUE(std::isfinite(sum));
}

// One radius: the first window (FHTSUM), its growth towards small lambda
// (FHTEXTEND, sampling the kernel again) and the stored samples towards
// large lambda (FHTSUM downwards) add up to FHTCONV's inline sum, and
// FHTEXTEND stops at the sample where FHTCONV stopped.
TEST(Hankel, ExtensionRepeatsTheFirstOutput) {
  const double par = 0.0, tol = 1e-4, emd = std::exp(-kDelta);
  int ndec = 10, nr = 0;
  double rlo = 1.0, rhi = -1.0, rout[1], fout[1];
  g_klo = 1000;
  g_khi = -1000;
  FHTCONV("J1", ndec, rlo, rhi, noting_kernel, par, 0, 0, tol, nr, rout, fout);
  const int klo = g_klo, khi = g_khi;
  ASSERT_EQ(rout[0], 1.0);  // m0 = 0, h = 1
  ASSERT_GT(khi, 40);
  ASSERT_LT(klo, 0);

  double sum = 0.0, lambda = std::exp(kDelta);
  FHTSUM(0, 0, 40, 1, sum, lambda, emd);
  int kept = -1;
  FHTEXTEND(0, 41, 600, 1, sum, lambda, emd, kept, noting_kernel, par);
  EXPECT_EQ(kept, khi);
  double large = 1.0;
  FHTSUM(0, -1, klo, -1, sum, large, 1.0 / emd);
  EXPECT_NEAR(sum, fout[0], 1e-14 * std::fabs(fout[0]));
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
