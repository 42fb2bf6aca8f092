// The earths, loop systems and ZELQOPROG call that Murvik's accuracy tests
// share: a case is an earth on a system, and make_call turns it into a call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zelqoprog_call.h"

namespace murvik_test {

struct Earth {
  std::string name;
  std::vector<double> rho, thk;
  std::vector<double> cha, tau, c;  // Cole-Cole per layer; empty for none
};

inline Earth half_space(double rho) {
  char name[48];
  std::snprintf(name, sizeof name, "half-space %g ohm m", rho);
  return Earth{name, {rho}, {}, {}, {}, {}};
}

// 30 layers from 10 to 300 ohm m, thicknesses 2 m growing by 12 % a layer.
inline std::vector<double> smooth_rho(int n) {
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) r[i] = 10.0 * std::pow(30.0, 0.5 + 0.5 * std::sin(0.4 * i));
  return r;
}
inline std::vector<double> smooth_thk(int n) {
  std::vector<double> t(n - 1);
  for (int i = 0; i + 1 < n; ++i) t[i] = 2.0 * std::pow(1.12, i);
  return t;
}

inline const Earth kThinConductor{"thin conductor", {50.0, 8.0, 100.0}, {30.0, 15.0}, {}, {}, {}};
inline const Earth kThinConductorUnder30{
    "thin conductor under 30 ohm m", {30.0, 5.0, 30.0}, {60.0, 20.0}, {}, {}, {}};
inline const Earth kCoverOverBasement{
    "conductive cover over 1000 ohm m", {10.0, 1000.0}, {20.0}, {}, {}, {}};
inline const Earth kCoverOver100OverBasement{
    "cover, 100 ohm m, basement", {10.0, 100.0, 1000.0}, {20.0, 80.0}, {}, {}, {}};
inline const Earth kResistiveBasement{"3000 ohm m basement", {100.0, 3000.0}, {60.0}, {}, {}, {}};
inline const Earth kVeryConductive{"1-3 ohm m ground", {3.0, 1.0}, {25.0}, {}, {}, {}};
inline const Earth kSmooth30{"30-layer smooth earth", smooth_rho(30), smooth_thk(30), {}, {}, {}};
inline const Earth kChargeableTop{"chargeable top layer", {50.0, 200.0, 20.0}, {20.0, 40.0},
                                  {0.3, 0.0, 0.0},        {1e-4, 1e-3, 1e-3},  {0.6, 0.5, 0.5}};
inline const Earth kChargeableDeep{"chargeable deep layer", {100.0, 30.0, 300.0}, {60.0, 40.0},
                                   {0.0, 0.4, 0.0},         {1e-3, 1e-3, 1e-3},   {0.5, 0.5, 0.5}};
inline const Earth kChargeableHalfSpace{"chargeable half-space", {100.0}, {}, {0.2}, {1e-3}, {0.5}};
inline const Earth kFastChargeableHalfSpace{
    "fast chargeable half-space", {50.0}, {}, {0.3}, {1e-5}, {0.8}};

// Loop and receiver, filters and waveform. A circular loop of `area` unless
// corners are given: then the segmented loop through them, the receiver at
// (xrx, yrx).
struct System {
  std::string name;
  double area = 1600.0;              // m2
  double height = 0.0;               // of loop and receiver, m
  double offset = 0.0;               // receiver from the centre of the circular loop, m
  std::vector<double> filters = {};  // receiver low-pass filters, Hz
  double ramp = 0.0;                 // linear turn-off ending at 0, s; 0 for a step
  std::vector<double> xpoly = {}, ypoly = {};
  double xrx = 0.0, yrx = 0.0;
};

// A 1600 m2 central loop on the ground with these filters and ramp.
inline System ground_loop(std::vector<double> filters = {}, double ramp = 0.0) {
  std::string name = "ground central loop";
  for (double f : filters) name += ", " + std::to_string(static_cast<int>(f / 1e3)) + " kHz";
  if (ramp > 0.0) name += ", " + std::to_string(std::lround(ramp * 1e6)) + " us ramp";
  return System{.name = name, .filters = std::move(filters), .ramp = ramp};
}

// The call of an earth on a system, 25 Hz repetition: the step-off dB/dt
// (IRESPTYPE 1) or, behind a ramp, the response to full current until the
// ramp (IRESPTYPE 2, IWCONV 1).
inline ZelqoprogCall make_call(const Earth& e, const System& s) {
  ZelqoprogCall c;
  c.set_layers(e.rho, e.thk);
  c.set_cole_cole(e.cha, e.tau, e.c);
  c.TXAREA = s.area;
  c.HTX1 = c.HRX1 = s.height;
  c.RTXRX = s.offset;
  c.FILTFREQ = s.filters;
  c.XPOLY = s.xpoly;
  c.YPOLY = s.ypoly;
  c.X0RX = s.xrx;
  c.Y0RX = s.yrx;
  c.REPFREQ = 25.0;
  if (s.ramp > 0.0) {
    c.IRESPTYPE = 2;
    c.IWCONV = 1;
    c.TWAVE = {-s.ramp, 0.0};
    c.AWAVE = {1.0, 0.0};
  } else {
    c.IRESPTYPE = 1;
  }
  return c;
}

// The largest deviation of a table from the reference values `want` at its
// grid times in [from, to], relative to the local level: the largest
// |reference| of the time and its neighbours, since some responses reverse
// sign. `where` names the time and both values.
inline double worst_local_deviation(const ZelqoprogCall& c, const std::vector<double>& want,
                                    double from, double to, std::string& where) {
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

}  // namespace murvik_test
