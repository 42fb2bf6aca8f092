#include <gtest/gtest.h>

#include <cmath>

#include "call_state.h"
#include "hankel.h"
#include "laplace_kernels.h"
#include "zelqoprog_call.h"

namespace {

using namespace murvik;
using murvik_test::ZelqoprogCall;

// Fills the call state through the interface; response type 3 computes
// nothing.
void set_state(ZelqoprogCall c) {
  c.IRESPTYPE = 3;
  c.run();
  ASSERT_EQ(c.message(), "xxx");
}

double hankel_j1(HankelKernel k, double r, double t) {
  int ndec = 15, nr = 0;
  double rlo = r, rhi = -1.0, rout[1], fout[1];
  FHTCONV("J1", ndec, rlo, rhi, k, t, 0, 0, 1e-4, nr, rout, fout);
  return fout[0];
}

// Laplace-domain secondary field at the centre of a circular loop of
// radius a on a half-space, per unit moment (current I = 1/(pi a^2)):
// H = I/(g^2 a^3) (3 - (3 + 3 x + x^2) e^(-x)) less the primary I/(2a),
// x = g a, g = sqrt(s mu0 sigma). The Stehfest weights (up to 4e9) amplify
// any rounding, so small x uses the cancellation-free series
// H = -(I/a) sum_(n>=4) (-1)^n (n-1)(n-3) x^(n-2) / n!.
double laplace_secondary(double s, double sigma, double a) {
  const double I = 1.0 / (M_PI * a * a);
  const double g = std::sqrt(s * kMu0 * sigma);
  const double x = g * a;
  if (x > 4.0) {
    return I / (g * g * a * a * a) * (3.0 - (3.0 + 3.0 * x + x * x) * std::exp(-x)) - I / (2.0 * a);
  }
  double sum = 0.0, xp = x * x, fact = 24.0;  // x^(n-2), n!
  for (int n = 4; n < 60; ++n) {
    sum += ((n % 2 == 0) ? 1.0 : -1.0) * (n - 1) * (n - 3) * xp / fact;
    xp *= x;
    fact *= n + 1;
  }
  return -I / a * sum;
}

// Step-off b_z by the same 16-term Gaver-Stehfest sum from the closed form.
double stehfest_closed_form(double t, double sigma, double a, double filter_hz) {
  double g = 0.0;
  for (int i = 1; i <= 16; ++i) {
    const double s = i * kLn2 / t;
    double q = kMu0 * laplace_secondary(s, sigma, a);
    if (filter_hz > 0.0) q /= 1.0 + s / (2.0 * M_PI * filter_hz);
    g += kStehfest[i - 1] * (-q / s);
  }
  return g * kLn2 / t;
}

TEST(Kernels, StehfestWeightsSumToZero) {
  // Transforming 1/s must give 1 for any t: sum V_i / i = 1 / ln 2 * ln 2.
  double s0 = 0.0, s1 = 0.0;
  for (int i = 1; i <= 16; ++i) {
    s0 += kStehfest[i - 1];
    s1 += kStehfest[i - 1] / i;
  }
  EXPECT_NEAR(s0, 0.0, 1e-6);
  EXPECT_NEAR(s1, 1.0, 1e-6);
}

TEST(Kernels, HalfSpaceAgainstClosedFormLaplaceField) {
  for (double filter : {0.0, 3e5}) {
    ZelqoprogCall c;
    c.RHON = {100.0};
    if (filter > 0.0) c.FILTFREQ = {filter};
    set_state(c);
    const double a = call_state().loop_radius;
    for (double t = 1e-7; t < 2e-3; t *= 2.5) {
      const double want = stehfest_closed_form(t, 0.01, a, filter);
      EXPECT_NEAR(hankel_j1(KERN, a, t), want, 5e-4 * std::fabs(want))
          << "t " << t << " f " << filter;
    }
  }
}

// Central differences of the reflection coefficient in every conductivity
// and thickness, for wavenumbers and Laplace variables across the range the
// kernels use. (The time-domain kernels are the same linear Stehfest sum of
// these values.)
struct FdCase {
  bool ip;
  int nlay;
};

double perturbed(bool ip, int p, double delta, double lambda, double s) {
  CallState& st = call_state();
  const int n = st.NLAY;
  double* target = (p <= n) ? &st.conductivity[p - 1] : &st.thickness[p - n - 1];
  const double keep = *target;
  const double keep_rho = (p <= n) ? st.resistivity[p - 1] : 0.0;
  *target = keep + delta;
  if (p <= n) st.resistivity[p - 1] = 1.0 / *target;  // the IP kernel reads resistivity
  const double v = reflection_laplace(lambda, s, false, ip);
  *target = keep;
  if (p <= n) st.resistivity[p - 1] = keep_rho;
  return v;
}

TEST(Kernels, DerivativeKernelsMatchCentralDifferences) {
  for (const FdCase fc : {FdCase{false, 1}, FdCase{false, 2}, FdCase{false, 4}, FdCase{true, 4}}) {
    ZelqoprogCall c;
    c.set_layers({100.0, 10.0, 300.0, 30.0}, {20.0, 35.0, 60.0});
    c.RHON.resize(fc.nlay);
    c.DEPN.resize(fc.nlay);
    if (fc.ip) {
      c.IMODIP = 1;
      c.CHAIP.assign(fc.nlay, 0.3);
      c.TAUIP.assign(fc.nlay, 1e-4);
      c.POWIP.assign(fc.nlay, 0.6);
    }
    set_state(c);
    CallState& st = call_state();
    const int npar = 2 * fc.nlay - 1;
    for (int p = 1; p <= npar; ++p) {
      st.IDERPAR = p;
      const double base = p <= fc.nlay ? st.conductivity[p - 1] : st.thickness[p - fc.nlay - 1];
      const double h = 1e-5 * base;
      for (double lambda : {1e-4, 1e-3, 1e-2, 5e-2}) {
        for (double s : {1e2, 1e4, 1e6}) {
          const double fd =
              (perturbed(fc.ip, p, h, lambda, s) - perturbed(fc.ip, p, -h, lambda, s)) / (2.0 * h);
          const double an = reflection_laplace(lambda, s, true, fc.ip);
          const double scale = std::fabs(reflection_laplace(lambda, s, false, fc.ip) / base);
          EXPECT_NEAR(an, fd, 1e-7 * scale + 1e-6 * std::fabs(fd))
              << "ip " << fc.ip << " nlay " << fc.nlay << " p " << p << " lambda " << lambda
              << " s " << s;
        }
      }
    }
  }
}

TEST(Kernels, HalfSpaceReflectionClosedForm) {
  ZelqoprogCall c;
  set_state(c);
  CallState& st = call_state();
  st.IDERPAR = 1;
  const double sigma = 0.01;
  for (double lambda : {1e-3, 3e-2}) {
    for (double s : {1e3, 1e5}) {
      const double u1 = std::sqrt(lambda * lambda + kMu0 * sigma * s);
      const double r0 = -sigma * kMu0 * s / ((lambda + u1) * (lambda + u1));
      EXPECT_NEAR(reflection_laplace(lambda, s, false, false), r0, 1e-14 * std::fabs(r0));
      const double d = -2.0 * lambda / ((lambda + u1) * (lambda + u1)) * s * kMu0 * 0.5 / u1;
      EXPECT_NEAR(reflection_laplace(lambda, s, true, false), d, 1e-13 * std::fabs(d));
    }
  }
}

TEST(Kernels, ZeroChargeabilityGivesTheNonIpKernels) {
  ZelqoprogCall c;
  c.set_layers({100.0, 10.0, 300.0}, {20.0, 35.0});
  c.IMODIP = 1;  // chargeabilities zero
  set_state(c);
  CallState& st = call_state();
  for (double lambda : {1e-3, 2e-2}) {
    for (double t : {1e-6, 1e-4, 1e-2}) {
      const double k = KERN(lambda, t);
      EXPECT_NEAR(KERNIP(lambda, t), k, 1e-13 * std::fabs(k));
      for (int p = 1; p <= 5; ++p) {
        st.IDERPAR = p;
        const double d = KERNDER(lambda, t);
        EXPECT_NEAR(KERNIPDER(lambda, t), d, 1e-13 * std::fabs(d)) << p;
      }
    }
  }
}

TEST(Kernels, HeightFactorAndCentralFlag) {
  ZelqoprogCall c;
  c.HTX1 = 10.0;
  c.HRX1 = 12.0;
  set_state(c);
  const double lambda = 0.03, t = 1e-4;
  const double single = KERN(lambda, t);
  // Second coil with reversed polarity at the same height cancels the first.
  c.ISHRX2 = -1;
  c.HRX2 = 12.0;
  set_state(c);
  EXPECT_NEAR(KERN(lambda, t), 0.0, 1e-30);
  // Second coil 5 m higher: adds e^(-5 lambda) of the first.
  c.ISHRX2 = 1;
  c.HRX2 = 17.0;
  set_state(c);
  EXPECT_NEAR(KERN(lambda, t), single * (1.0 + std::exp(-5.0 * lambda)), 1e-12 * std::fabs(single));
  // Offset receiver: the kernel carries J1(lambda a).
  c = ZelqoprogCall{};
  c.HTX1 = 10.0;
  c.HRX1 = 12.0;
  c.RTXRX = 0.01;
  set_state(c);
  const double a = call_state().loop_radius;
  EXPECT_NEAR(KERN(lambda, t), single * std::cyl_bessel_j(1.0, lambda * a),
              1e-6 * std::fabs(single));
}

}  // namespace
