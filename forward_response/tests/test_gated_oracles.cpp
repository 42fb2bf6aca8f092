// Gated responses end to end, as the engine forms them on its library road
// (Murvik's table, then Pellmor's GATEINT over box gates) and, for a ramp, on
// its own waveform road (Murvik's step table, the engine's convolution, then
// GATEINT), against oracles
// that share neither the time transform nor the gate reading: the closed-form
// half-space step-off response of a central loop, and for layered and
// chargeable earths the Euler-inversion reference. A box gate's mean of the
// step-off dB/dt is the difference of the step response at its ends over its
// width; the mean of a ramp response integrates the step response over the
// gate by adaptive quadrature.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "accuracy_cases.h"
#include "call_state.h"
#include "Corvane/forward/Waveform_convolution.h"
#include "closed_forms.h"
#include "euler_reference.h"
#include "gate_reading.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::EulerReference;
using murvik_test::ground_loop;
using murvik_test::half_space;
using murvik_test::WardHohmann;
using murvik_test::ZelqoprogCall;

// Box gates eight per decade from 10 us to about 16 ms.
struct Gates {
  std::vector<double> open, close;
};
Gates box_gates() {
  Gates g;
  const double q = std::pow(10.0, 0.125);
  for (double t = 1e-5; t * q < 1.7e-2; t *= q) {
    g.open.push_back(t);
    g.close.push_back(t * q);
  }
  return g;
}

// The gated response of `c` on the library road (Murvik's table, its own
// waveform convolution for a ramp) or, for a ramp, on the engine's (Murvik's
// step table convolved with the waveform by the engine's routine); the table
// by the Fourier road or the former Gaver-Stehfest one, gated by the current
// reading or the former Hermite one.
std::vector<double> gated(ZelqoprogCall c, const Gates& g, bool engine_road, bool old_table,
                          bool old_reading) {
  if (engine_road) {
    c.IRESPTYPE = 2;
    c.IWCONV = 0;
  }
  murvik::call_state().gaver_stehfest = old_table;
  c.run();
  murvik::call_state().gaver_stehfest = false;
  EXPECT_EQ(c.message(), "xxx");
  std::vector<double> times(c.TIMESOUT.begin(), c.TIMESOUT.begin() + c.NTOUT);
  std::vector<double> values(c.RESPOUT.begin(), c.RESPOUT.begin() + c.NTOUT);
  if (engine_road) {
    const Eigen::VectorXd nodes = Corvane::to_VectorXd(c.TWAVE);
    const Eigen::VectorXd d2 =
        Corvane::compute_waveform_second_derivative(nodes, Corvane::to_VectorXd(c.AWAVE)).second;
    const auto [conv_times, conv] = Corvane::convolve_waveform_Scipy_interp(
        Corvane::to_VectorXd(times), Corvane::to_VectorXd(values), nodes, d2);
    times.assign(conv_times.begin(), conv_times.end());
    values.assign(conv.begin(), conv.end());
  }
  const int32_t nt = static_cast<int32_t>(times.size()), ng = static_cast<int32_t>(g.open.size());
  const double wfrac = 0.5;
  std::vector<double> out(g.open.size());
  pellmor::GATEINT_READING(
      old_reading ? pellmor::Reading::HermiteChord : pellmor::Reading::Polynomial, &nt,
      times.data(), values.data(), &ng, g.open.data(), g.close.data(), "SQU", &wfrac, out.data());
  return out;
}

// Worst gate deviation from the oracle, relative to the local level (the
// largest |oracle| of the gate and its neighbours), and where.
double worst_gate(const std::vector<double>& road, const std::vector<double>& oracle,
                  const Gates& g, std::string& where) {
  double worst = 0.0;
  for (size_t i = 0; i < road.size(); ++i) {
    double level = std::fabs(oracle[i]);
    if (i > 0) level = std::max(level, std::fabs(oracle[i - 1]));
    if (i + 1 < road.size()) level = std::max(level, std::fabs(oracle[i + 1]));
    const double dev = std::fabs(road[i] - oracle[i]) / level;
    if (!(dev <= worst)) {
      worst = dev;
      char text[160];
      std::snprintf(text, sizeof text, "gate %zu [%.4g, %.4g] s: %.7g against %.7g", i, g.open[i],
                    g.close[i], road[i], oracle[i]);
      where = text;
    }
  }
  return worst;
}

// Gate means of the step-off dB/dt (ramp 0) or of the response to a linear
// turn-off ramp of that length ending at 0, r(t) = (b(t) - b(t + ramp)) /
// ramp, from the step response b. The integral of r over a gate [o, c] is
// (B(o) - B(c)) / ramp with B(t) the integral of b over [t, t + ramp]: one
// short, smooth quadrature per gate end, shared by neighbouring gates.
std::vector<double> oracle_gates(const std::function<double(double)>& b, const Gates& g,
                                 double ramp) {
  auto end_term = [&](double t) {
    if (ramp == 0.0) return b(t);
    return boost::math::quadrature::gauss_kronrod<double, 15>::integrate(b, t, t + ramp, 1, 1e-5) /
           ramp;
  };
  std::vector<double> out(g.open.size());
  double last_close = 0.0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double at_open = i > 0 && g.open[i] == g.close[i - 1] ? last_close : end_term(g.open[i]);
    last_close = end_term(g.close[i]);
    out[i] = (at_open - last_close) / (g.close[i] - g.open[i]);
  }
  return out;
}

struct Case {
  murvik_test::Earth earth;
  murvik_test::System system;  // a central loop on the ground
};

const Case kCases[] = {
    {half_space(100.0), ground_loop()},
    {half_space(3.0), ground_loop()},
    {half_space(3000.0), ground_loop()},
    {half_space(100.0), ground_loop({}, 10e-6)},
    {half_space(1000.0), ground_loop({}, 30e-6)},
    {murvik_test::kThinConductor, ground_loop()},
    {murvik_test::kThinConductorUnder30, ground_loop()},
    {{"thin conductor under 100 ohm m", {100.0, 10.0, 100.0}, {40.0, 20.0}, {}, {}, {}},
     ground_loop({1e5, 4e4})},
    {murvik_test::kCoverOverBasement, ground_loop()},
    {murvik_test::kCoverOver100OverBasement, ground_loop()},
    {murvik_test::kCoverOverBasement, ground_loop({}, 10e-6)},
    {murvik_test::kResistiveBasement, ground_loop()},
    {{"3000 ohm m basement under 80 m", {100.0, 3000.0}, {80.0}, {}, {}, {}}, ground_loop({3e5})},
    {murvik_test::kVeryConductive, ground_loop()},
    {murvik_test::kChargeableTop, ground_loop()},
    {murvik_test::kChargeableDeep, ground_loop()},
    {murvik_test::kChargeableHalfSpace, ground_loop({3e5})},
    {murvik_test::kChargeableTop, ground_loop({}, 10e-6)},
};

// Every gate within 0.3 % of the oracle (of the local level next to sign
// reversals); the figures of the former roads (the Gaver-Stehfest table, the
// Hermite reading) are printed beside: together they were up to 0.76 % off
// over resistive ground and 2.8 % for the chargeable half-space behind
// 300 kHz. Most gates now agree to 1e-4; the largest deviation, 0.18 %, is
// the chargeable top layer's ramp response just after its reversal
// (56-133 us), where the ramp response is a small difference of step values
// read between the table's nodes: both waveform roads show it, while the
// step table there and the step-off gates of that earth agree to 1e-5.
TEST(GatedOracles, BothRoadsGatesAgainstIndependentOracles) {
  const Gates g = box_gates();
  for (const Case& k : kCases) {
    const murvik_test::Earth& e = k.earth;
    const murvik_test::System& s = k.system;
    const std::string name = e.name + ", " + s.name;
    SCOPED_TRACE(name);
    const ZelqoprogCall c = murvik_test::make_call(e, s);
    std::vector<double> oracle;
    const bool closed_form = e.rho.size() == 1 && e.cha.empty() && s.filters.empty();
    if (closed_form) {
      const WardHohmann wh{1.0 / e.rho[0], std::sqrt(c.TXAREA / M_PI)};
      oracle = oracle_gates([&](double t) { return wh.bz(t); }, g, s.ramp);
    } else {
      const EulerReference ref(c);
      oracle = oracle_gates([&](double t) { return ref(t, false); }, g, s.ramp);
    }
    for (bool engine_road : {false, true}) {
      if (engine_road && s.ramp == 0.0) continue;
      std::string where, w1, w2, w3;
      const double now = worst_gate(gated(c, g, engine_road, false, false), oracle, g, where);
      const double old_table = worst_gate(gated(c, g, engine_road, true, false), oracle, g, w1);
      const double old_reading = worst_gate(gated(c, g, engine_road, false, true), oracle, g, w2);
      const double old_both = worst_gate(gated(c, g, engine_road, true, true), oracle, g, w3);
      std::printf(
          "[ gated ] %-62s %s road, %s: now %.2e (%s); Gaver-Stehfest table %.2e, Hermite reading "
          "%.2e, "
          "both %.2e (%s)\n",
          name.c_str(), engine_road ? "engine" : "library", closed_form ? "closed form" : "Euler",
          now, where.c_str(), old_table, old_reading, old_both, w3.c_str());
      EXPECT_LT(now, 3e-3) << (engine_road ? "engine road, " : "library road, ") << where;
    }
  }
}

}  // namespace
