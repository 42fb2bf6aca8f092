// Murvik's modelled responses against a brute-force reference: the step
// response of the earlier Gaver-Stehfest kernels, evaluated by a transform
// run to 1e-9 at every time the response needs (each t - TWAVE(l), each
// repetition time), with no table and no interpolation. The difference is
// the error of the step response at those times (read from the spectrum on
// the Fourier road, from the table between its nodes by REPMOD and WAVECONV
// on the Gaver-Stehfest one), plus the reference's own Gaver-Stehfest error
// (up to some 1e-3; the tables and gates themselves are checked against
// independent oracles in test_fourier_road.cpp and test_gated_oracles.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "accuracy_cases.h"
#include "call_state.h"
#include "hankel.h"
#include "laplace_kernels.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::ZelqoprogCall;

struct Case {
  murvik_test::Earth earth;
  // Last time checked on the ground system: beyond 3 ms the cover over the
  // resistive basement falls below 1e-17 T/(A m2), where the transform's
  // stop rule (1e-4 of the sum) leaves node errors of 1e-3 in the table
  // itself, which no reading of it can undo.
  double until_on_ground = 1.0;
  // With the 300 kHz filter the Gaver-Stehfest transform returns the chargeable
  // half-space's step response 2.8 % high at the single grid time 12.6 us
  // (1e-4 elsewhere), a fault of the table, not of its reading: that earth
  // is checked unfiltered.
  bool filtered = true;
};

const Case kCases[] = {
    {murvik_test::kThinConductor, 1.0},
    {murvik_test::kCoverOverBasement, 3e-3},
    {murvik_test::half_space(100.0), 1.0},
    {murvik_test::kChargeableTop, 1.0},
    {murvik_test::kChargeableHalfSpace, 1.0, false},
};

struct Loop {
  murvik_test::System system;
  double last_time;
  bool ground;
};

// A ground central loop (40 m x 40 m, 4 us ramp, 300 kHz receiver filter,
// gates to 9 ms) and an airborne one (20 m x 20 m at 30 m, 30 us ramp, gates
// to 5 ms); 25 Hz bipolar repetition.
const Loop kLoops[] = {
    {{.name = "ground", .filters = {3e5}, .ramp = 4e-6}, 9e-3, true},
    {{.name = "airborne", .area = 400.0, .height = 30.0, .filters = {3e5}, .ramp = 30e-6},
     5e-3,
     false},
};

ZelqoprogCall make_call(const Case& e, const Loop& s) {
  ZelqoprogCall c = murvik_test::make_call(e.earth, s.system);
  if (!e.filtered) c.FILTFREQ.clear();
  return c;
}

// The step response at any time t, straight from the transform, for the
// state that the call `c` stores, and what the responses need of it. The
// transform runs to a tolerance far below the library's 1e-4, so that the
// reference is the converged kernel. The Gaver-Stehfest sum still leaves
// some 1e-6 of rounding noise in S, which a difference of S over a 4 us ramp
// at 9 ms would magnify 2000 times: there the ramp's mean of -dS/dt is taken
// by quadrature of a derivative from wide differences instead.
struct DirectStep {
  explicit DirectStep(ZelqoprogCall c) : ip(c.IMODIP == 1) {
    c.IRESPTYPE = 3;  // stores the call state, computes nothing
    c.run();
  }
  bool ip;

  double operator()(double t) const {
    const murvik::CallState& st = murvik::call_state();
    int ndec = 15, nr = 0;
    double rlo = st.loop_radius, rhi = -1.0, rout[1], fout[1];
    murvik::FHTCONV("J1", ndec, rlo, rhi, ip ? murvik::KERNIP : murvik::KERN, t, 0, 0, 1e-9, nr,
                    rout, fout);
    return fout[0];
  }

  // -dS/dt: central differences in ln t over ratios q and q^2, combined by
  // Richardson's rule; the truncation is some 3e-5 of a t^-2.5 decay.
  double rate(double t) const {
    auto central = [&](double q) { return (*this)(t * q) - (*this)(t / q); };
    const double q = 1.1;
    const double d1 = central(q) / (t * (q - 1.0 / q));
    const double d2 = central(q * q) / (t * (q * q - 1.0 / (q * q)));
    // Both quotients are S' (1 + c h^2 + ...) with h = ln q and ln q^2, but
    // on the scale t (q - 1/q) = 2 t sinh(h): their h^2 terms differ.
    const double h = std::log(q);
    const double s1 = std::sinh(h) / h, s2 = std::sinh(2.0 * h) / (2.0 * h);
    return -(4.0 * d1 * s1 - d2 * s2) / 3.0;
  }

  // Mean of -dS/dt over [t, t + tau]: the difference itself where the ramp
  // is long against t, else two-point Gauss-Legendre of the rate.
  double ramp_mean(double t, double tau) const {
    if (tau > 0.05 * t) return ((*this)(t) - (*this)(t + tau)) / tau;
    const double m = t + 0.5 * tau, r = 0.5 * tau / std::sqrt(3.0);
    return 0.5 * (rate(m - r) + rate(m + r));
  }
};

// Worst deviation from the reference over the output times from `from` to
// `to`, relative to the local signal level: the largest |reference| at this
// time and the next two, so that sign reversals of IP responses count fairly.
template <class Reference>
double worst_deviation(const ZelqoprogCall& c, Reference ref, double from, double to,
                       std::string& where) {
  std::vector<double> want(static_cast<size_t>(c.NTOUT));
  for (int i = 0; i < c.NTOUT; ++i) want[i] = ref(c.TIMESOUT[i]);
  double worst = 0.0;
  for (int i = 0; i + 2 < c.NTOUT; ++i) {
    const double t = c.TIMESOUT[i];
    if (t < from || t > to) continue;
    const double level =
        std::max({std::fabs(want[i]), std::fabs(want[i + 1]), std::fabs(want[i + 2])});
    const double dev = std::fabs(c.RESPOUT[i] - want[i]) / level;
    if (dev > worst) {
      worst = dev;
      char text[160];
      std::snprintf(text, sizeof text, "t = %.4g s: %.6g against %.6g (level %.4g)", t,
                    c.RESPOUT[i], want[i], level);
      where = text;
    }
  }
  return worst;
}

// -dS/dt (IRESPTYPE 1) from 1 us to 10 ms, and the ramp response with and
// without the bipolar repetition (IRESPTYPE 2, IWCONV 1) from 2 us after the
// ramp to the last gate, on every earth and system: within 1 % of the
// reference (of the local level where IP reverses the sign). Most cases stay
// below 0.2 %; the largest deviations, 0.6 % next to an IP reversal and 0.9 %
// for -dS/dt of the cover at 2.5 ms, follow node errors of the table itself
// (some 3e-4 there). Read in linear time with chord slopes the same tables
// were up to 8 % off.
TEST(ResponseAccuracy, ModelledResponsesMatchTheDirectKernel) {
  for (const Loop& s : kLoops) {
    for (const Case& e : kCases) {
      SCOPED_TRACE(s.system.name + ", " + e.earth.name);
      const DirectStep step(make_call(e, s));
      const double until = s.ground ? std::min(s.last_time, e.until_on_ground) : s.last_time;
      const double t2 = 0.5 / 25.0;

      ZelqoprogCall dbdt = make_call(e, s);
      dbdt.IRESPTYPE = 1;
      dbdt.run();
      std::string where;
      const double d1 = worst_deviation(
          dbdt, [&](double t) { return step.rate(t); }, 1e-6, std::min(1e-2, until), where);
      EXPECT_LT(d1, 1e-2) << "IRESPTYPE 1, " << where;
      RecordProperty("IRESPTYPE 1, " + s.system.name + ", " + e.earth.name, std::to_string(d1));

      for (int rep : {0, 1}) {
        ZelqoprogCall full = make_call(e, s);
        full.IRESPTYPE = 2;
        full.IWCONV = 1;
        full.IREP = rep;
        full.run();
        ASSERT_GT(full.NTOUT, 0);
        // The ramp's mean of -dS/dt; with repetition four pulses of
        // alternating sign T2 apart.
        auto ramp_response = [&](double t) {
          double r = step.ramp_mean(t, s.system.ramp);
          if (rep == 1) {
            r += -step.ramp_mean(t + t2, s.system.ramp) +
                 step.ramp_mean(t + 2 * t2, s.system.ramp) -
                 step.ramp_mean(t + 3 * t2, s.system.ramp);
          }
          return r;
        };
        const double d2 = worst_deviation(full, ramp_response, 2e-6, until, where);
        EXPECT_LT(d2, 1e-2) << "IREP " << rep << ", " << where;
        RecordProperty(std::string("IRESPTYPE 2, IREP ") + std::to_string(rep) + ", " +
                           s.system.name + ", " + e.earth.name,
                       std::to_string(d2));
      }
    }
  }
}

}  // namespace
