// The Fourier road (frequency-domain kernels, shared Hankel window, digital
// Fourier transform of the spectrum) against oracles that share no step of
// its time transform: the closed-form half-space responses, and for layered
// and chargeable earths a brute-force reference: the Laplace-domain kernel at
// complex s, its wavenumber integral by the Hankel filter run to 1e-13, and
// Euler inversion of the Laplace transform (Abate and Whitt, ORSA Journal on
// Computing, 1995) at every grid time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "call_state.h"
#include "closed_forms.h"
#include "euler_reference.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::EulerReference;
using murvik_test::WardHohmann;
using murvik_test::ZelqoprogCall;

// Worst deviation of the table from ref over the grid times in [from, to],
// relative to the local level (the largest |ref| of the time and its
// neighbours), with where it happens.
template <class Ref>
double worst_node(const ZelqoprogCall& c, Ref ref, double from, double to, std::string& where) {
  std::vector<double> want(c.NTOUT);
  for (int i = 0; i < c.NTOUT; ++i) {
    const double t = c.TIMESOUT[i];
    want[i] = (t >= from / 1.3 && t <= to * 1.3) ? ref(t) : 0.0;
  }
  double worst = 0.0;
  for (int i = 1; i + 1 < c.NTOUT; ++i) {
    const double t = c.TIMESOUT[i];
    if (t < from || t > to) continue;
    const double level =
        std::max({std::fabs(want[i - 1]), std::fabs(want[i]), std::fabs(want[i + 1])});
    const double dev = std::fabs(c.RESPOUT[i] - want[i]) / level;
    if (dev > worst) {
      worst = dev;
      char text[160];
      std::snprintf(text, sizeof text, "t = %.4g s: %.7g against %.7g", t, c.RESPOUT[i], want[i]);
      where = text;
    }
  }
  return worst;
}

// Table of IRESPTYPE 0 or 1 by the Fourier road, or the Gaver-Stehfest road.
ZelqoprogCall table(ZelqoprogCall c, int iresptype, bool old_road = false) {
  c.IRESPTYPE = iresptype;
  murvik::call_state().gaver_stehfest = old_road;
  c.run();
  murvik::call_state().gaver_stehfest = false;
  return c;
}

// Central loop on half-spaces from 1 to 3000 ohm m: step and impulse tables
// within 1e-3 of the closed forms from 1 us to 30 ms (the old road: up to
// 2.3 % in the step table and 10 % in dB/dt over resistive ground).
TEST(FourierRoad, HalfSpaceTablesAgainstClosedForms) {
  for (double rho : {1.0, 10.0, 100.0, 1000.0, 3000.0}) {
    ZelqoprogCall c;
    c.RHON = {rho};
    c.REPFREQ = 25.0;
    const WardHohmann wh{1.0 / rho, std::sqrt(1600.0 / murvik::kPiKernel)};
    for (int type : {0, 1}) {
      auto ref = [&](double t) { return type == 0 ? wh.bz(t) : wh.dbdt(t); };
      std::string where, old_where;
      const double now = worst_node(table(c, type), ref, 1e-6, 3e-2, where);
      const double before = worst_node(table(c, type, true), ref, 1e-6, 3e-2, old_where);
      std::printf("[ half-space ] %6.0f ohm m IRESPTYPE %d: worst %.2e (Gaver-Stehfest %.2e)\n",
                  rho, type, now, before);
      EXPECT_LT(now, 1e-3) << rho << " ohm m, IRESPTYPE " << type << ", " << where;
    }
  }
}

// The reference itself against the closed forms: the step response to
// 1e-5, the impulse response (its difference quotients) to 2e-5.
TEST(FourierRoad, ReferenceAgainstClosedForms) {
  for (double rho : {3.0, 300.0, 3000.0}) {
    ZelqoprogCall c;
    c.RHON = {rho};
    const EulerReference ref(c);
    const WardHohmann wh{1.0 / rho, std::sqrt(1600.0 / murvik::kPiKernel)};
    for (double t : {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 3e-2}) {
      EXPECT_NEAR(ref(t, false), wh.bz(t), 1e-5 * wh.bz(t)) << rho << " ohm m, t " << t;
      EXPECT_NEAR(ref(t, true), wh.dbdt(t), 2e-5 * wh.dbdt(t)) << rho << " ohm m, t " << t;
    }
  }
}

struct Earth {
  const char* name;
  std::vector<double> rho, thk;
  std::vector<double> cha, tau, c;  // Cole-Cole per layer; empty for none
};

std::vector<double> smooth_rho(int n) {
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) r[i] = 10.0 * std::pow(30.0, 0.5 + 0.5 * std::sin(0.4 * i));
  return r;
}
std::vector<double> smooth_thk(int n) {
  std::vector<double> t(n - 1);
  for (int i = 0; i + 1 < n; ++i) t[i] = 2.0 * std::pow(1.12, i);
  return t;
}

const Earth kEarths[] = {
    {"thin conductor", {50.0, 8.0, 100.0}, {30.0, 15.0}, {}, {}, {}},
    {"thin conductor under 30 ohm m", {30.0, 5.0, 30.0}, {60.0, 20.0}, {}, {}, {}},
    {"conductive cover over 1000 ohm m", {10.0, 1000.0}, {20.0}, {}, {}, {}},
    {"cover, 100 ohm m, basement", {10.0, 100.0, 1000.0}, {20.0, 80.0}, {}, {}, {}},
    {"3000 ohm m basement", {100.0, 3000.0}, {60.0}, {}, {}, {}},
    {"1-3 ohm m ground", {3.0, 1.0}, {25.0}, {}, {}, {}},
    {"30-layer smooth earth", smooth_rho(30), smooth_thk(30), {}, {}, {}},
    {"chargeable top layer",
     {50.0, 200.0, 20.0},
     {20.0, 40.0},
     {0.3, 0.0, 0.0},
     {1e-4, 1e-3, 1e-3},
     {0.6, 0.5, 0.5}},
    {"chargeable deep layer",
     {100.0, 30.0, 300.0},
     {60.0, 40.0},
     {0.0, 0.4, 0.0},
     {1e-3, 1e-3, 1e-3},
     {0.5, 0.5, 0.5}},
    {"chargeable half-space", {100.0}, {}, {0.2}, {1e-3}, {0.5}},
    {"fast chargeable half-space", {50.0}, {}, {0.3}, {1e-5}, {0.8}},
};

struct System {
  const char* name;
  double area, height, offset;
  std::vector<double> filters;
};

const System kSystems[] = {
    {"ground central loop", 1600.0, 0.0, 0.0, {}},
    {"ground loop, 300 kHz", 1600.0, 0.0, 0.0, {3e5}},
    {"airborne at 30 m, 100 + 40 kHz", 400.0, 30.0, 0.0, {1e5, 4e4}},
    {"offset receiver (12 m), at 15 m, 300 kHz", 1600.0, 15.0, 12.0, {3e5}},
};

ZelqoprogCall make_call(const Earth& e, const System& s) {
  ZelqoprogCall c;
  c.set_layers(e.rho, e.thk);
  c.set_cole_cole(e.cha, e.tau, e.c);
  c.TXAREA = s.area;
  c.HTX1 = c.HRX1 = s.height;
  c.RTXRX = s.offset;
  c.FILTFREQ = s.filters;
  return c;
}

// Every earth class on the ground loop, every other one on each of the
// other systems: the step and impulse tables at every fourth grid time from
// 1 us to 30 ms within 1e-3 of the reference, of the local level near sign
// reversals; printed with the Gaver-Stehfest road's worst node for
// comparison.
TEST(FourierRoad, LayeredAndChargeableEarthsAgainstTheReference) {
  for (size_t si = 0; si < std::size(kSystems); ++si) {
    const System& s = kSystems[si];
    for (size_t ei = 0; ei < std::size(kEarths); ++ei) {
      const Earth& e = kEarths[ei];
      if (si > 0 && (si + ei) % 2 != 0) continue;
      const ZelqoprogCall c = make_call(e, s);
      const EulerReference ref(c);
      for (int type : {0, 1}) {
        std::string where, old_where;
        const ZelqoprogCall now = table(c, type), old = table(c, type, true);
        // Every fourth grid time: the reference is evaluated on demand.
        ZelqoprogCall thin = now, thin_old = old;
        int n = 0;
        for (int i = 0; i < now.NTOUT; i += 4, ++n) {
          thin.TIMESOUT[n] = now.TIMESOUT[i];
          thin.RESPOUT[n] = now.RESPOUT[i];
          thin_old.RESPOUT[n] = old.RESPOUT[i];
        }
        thin.NTOUT = thin_old.NTOUT = n;
        thin_old.TIMESOUT = thin.TIMESOUT;
        std::vector<double> cache_t, cache_v;
        auto r = [&](double t) {
          for (size_t k = 0; k < cache_t.size(); ++k)
            if (cache_t[k] == t) return cache_v[k];
          cache_t.push_back(t);
          cache_v.push_back(ref(t, type == 1));
          return cache_v.back();
        };
        const double worst = worst_node(thin, r, 1e-6, 3e-2, where);
        const double before = worst_node(thin_old, r, 1e-6, 3e-2, old_where);
        std::printf("[ earths ] %-34s %-30s IRESPTYPE %d: worst %.2e (Gaver-Stehfest %.2e)\n",
                    s.name, e.name, type, worst, before);
        EXPECT_LT(worst, 1e-3) << s.name << ", " << e.name << ", IRESPTYPE " << type << ", "
                               << where;
      }
    }
  }
}

// A grid whose spectrum exceeds the Fourier road's capacity (a repetition
// frequency of 1e-30 Hz: 390 times up to 8e30 s) is served by the
// Gaver-Stehfest road, not left unwritten.
TEST(FourierRoad, GridBeyondTheSpectrumFallsBackToGaverStehfest) {
  ZelqoprogCall c;
  c.REPFREQ = 1e-30;
  for (int type : {0, 1}) {
    const ZelqoprogCall now = table(c, type), old = table(c, type, true);
    ASSERT_EQ(now.message(), "xxx");
    ASSERT_EQ(now.NTOUT, 390);
    for (int i = 0; i < now.NTOUT; ++i) {
      ASSERT_TRUE(std::isfinite(now.RESPOUT[i])) << i;
      EXPECT_EQ(now.RESPOUT[i], old.RESPOUT[i]) << i;
    }
  }
}

}  // namespace
