// The reading between raw samples, measured on the tables the engine passes:
// ten samples a decade from 1e-8 s, box and tapered gates from 10 us to
// 10 ms. Oracles: closed-form gate means of power laws, exponential decays
// and a decay with a sign reversal; adaptive Gauss-Kronrod quadrature of the
// exact function for the tapered windows (also on a dense table with receiver
// gates of mixed widths); central differences for the
// derivative rows.
#include "gate_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gate_test_support.h"
#include "gate_window.h"

namespace {

using pellmor::GateWindow;
using pellmor::Reading;
using pellmor_test::gateint;
using pellmor_test::power_law_mean;
using pellmor_test::sample;
using pellmor_test::textbook_tukey;
using pellmor_test::wex_bump;

// Murvik's grid: n times from 1e-8 s, ten a decade.
std::vector<double> murvik_times(int n) {
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) t[i] = 1e-8 * std::pow(10.0, i / 10.0);
  return t;
}

struct Gates {
  std::vector<double> open, close;
};

// Abutting box gates, `per_three_decades` of them in each three decades of
// [from, to], evenly in ln t.
Gates log_gates(double from, double to, int per_three_decades) {
  Gates g;
  const int n =
      static_cast<int>(std::lround(per_three_decades * std::log10(to / from) / 3.0));
  for (int i = 0; i < n; ++i) {
    g.open.push_back(from * std::pow(to / from, static_cast<double>(i) / n));
    g.close.push_back(from * std::pow(to / from, static_cast<double>(i + 1) / n));
  }
  return g;
}

std::vector<double> gate_means(Reading reading, const std::vector<double>& t,
                               const std::vector<double>& f, const Gates& g,
                               const char* window = "SQU", double wfrac = 0.5) {
  const int32_t nf = static_cast<int32_t>(t.size());
  const int32_t ng = static_cast<int32_t>(g.open.size());
  std::vector<double> out(g.open.size(), -999.0);
  pellmor::GATEINT_READING(reading, &nf, t.data(), f.data(), &ng, g.open.data(),
                           g.close.data(), window, &wfrac, out.data());
  return out;
}

// Largest |value / exact - 1| over the gates.
double worst_relative(const std::vector<double>& value,
                      const std::vector<double>& exact) {
  double worst = 0.0;
  for (std::size_t i = 0; i < value.size(); ++i)
    worst = std::max(worst, std::fabs(value[i] / exact[i] - 1.0));
  return worst;
}

// Largest |value - exact| over the gates, each relative to the local level:
// the largest |exact| of the gate and its two neighbours.
double worst_of_local_level(const std::vector<double>& value,
                            const std::vector<double>& exact) {
  double worst = 0.0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    double level = std::fabs(exact[i]);
    if (i > 0) level = std::max(level, std::fabs(exact[i - 1]));
    if (i + 1 < value.size()) level = std::max(level, std::fabs(exact[i + 1]));
    worst = std::max(worst, std::fabs(value[i] - exact[i]) / level);
  }
  return worst;
}

// t^-1.5 (1 - t / t0): a decay that reverses its sign at t0, and its mean.
double reversing(double t, double t0) { return std::pow(t, -1.5) * (1.0 - t / t0); }
double reversing_mean(double t0, double a, double b) {
  return (-2.0 * (std::pow(b, -0.5) - std::pow(a, -0.5)) -
          2.0 * (std::pow(b, 0.5) - std::pow(a, 0.5)) / t0) /
         (b - a);
}

// The bar: 0.05 % up to t^-4 and for exponential decays, 0.1 % up to
// t^-5.5; t^-6, steeper than late-time decays get, within 0.2 %.
double bar_of_power(double p) { return p <= 4.0 ? 5e-4 : p <= 5.5 ? 1e-3 : 2e-3; }

const int kGateCounts[] = {24, 48};
const double kPowers[] = {-1.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0,
                          3.5,  4.0, 4.5, 5.0, 5.5, 6.0};

TEST(GateReading, PowerLawsOnTenSamplesADecadeGiveTheirMeans) {
  const auto t = murvik_times(71);
  for (int per : kGateCounts) {
    const Gates g = log_gates(1e-5, 1e-2, per);
    for (double p : kPowers) {
      const auto f = sample(t, [p](double x) { return std::pow(x, -p); });
      std::vector<double> exact;
      for (std::size_t i = 0; i < g.open.size(); ++i)
        exact.push_back(power_law_mean(p, g.open[i], g.close[i]));
      const double worst =
          worst_relative(gate_means(Reading::Polynomial, t, f, g), exact);
      EXPECT_LT(worst, bar_of_power(p)) << "t^-" << p << ", " << per << " gates";
      // The former reading reads these decays low by up to 6 %: the figure
      // this one is measured against.
      if (p >= 2.5) {
        EXPECT_GT(worst_relative(gate_means(Reading::HermiteChord, t, f, g), exact),
                  20 * worst)
            << "t^-" << p << ", " << per << " gates";
      }
    }
  }
}

TEST(GateReading, ExponentialDecaysAndTheirSumsGiveTheirMeans) {
  // A thin conductor's late time: e^(-t/tau) and sums of such terms, up to
  // eight time constants of the slowest term (its value has fallen to 3e-4).
  struct Decay {
    std::vector<std::pair<double, double>> terms;  // (amplitude, tau)
  };
  const Decay decays[] = {{{{1.0, 1e-5}}},
                          {{{1.0, 1e-4}}},
                          {{{1.0, 1.2e-3}}},
                          {{{1.0, 2e-5}, {0.3, 2e-4}}},
                          {{{1.0, 3e-5}, {-0.2, 1e-4}, {0.05, 8e-4}}}};
  const auto t = murvik_times(71);
  for (int per : kGateCounts) {
    const Gates all = log_gates(1e-5, 1e-2, per);
    for (const auto& d : decays) {
      double slowest = 0.0;
      for (const auto& [a, tau] : d.terms) slowest = std::max(slowest, tau);
      Gates g;
      for (std::size_t i = 0; i < all.open.size(); ++i) {
        if (all.close[i] > 8.0 * slowest) break;
        g.open.push_back(all.open[i]);
        g.close.push_back(all.close[i]);
      }
      const auto f = sample(t, [&](double x) {
        double v = 0.0;
        for (const auto& [a, tau] : d.terms) v += a * std::exp(-x / tau);
        return v;
      });
      std::vector<double> exact;
      for (std::size_t i = 0; i < g.open.size(); ++i) {
        double integral = 0.0;
        for (const auto& [a, tau] : d.terms)
          integral +=
              a * tau * (std::exp(-g.open[i] / tau) - std::exp(-g.close[i] / tau));
        exact.push_back(integral / (g.close[i] - g.open[i]));
      }
      ASSERT_FALSE(g.open.empty());
      EXPECT_LT(worst_relative(gate_means(Reading::Polynomial, t, f, g), exact), 5e-4)
          << "tau " << slowest << ", " << per << " gates";
    }
  }
}

TEST(GateReading, SignReversalIsReadNoWorseThanBefore) {
  const auto t = murvik_times(71);
  for (int per : kGateCounts) {
    const Gates g = log_gates(1e-5, 1e-2, per);
    for (double t0 : {2e-5, 1e-4, 4.5e-4, 1e-3, 5e-3}) {
      const auto f = sample(t, [t0](double x) { return reversing(x, t0); });
      std::vector<double> exact;
      for (std::size_t i = 0; i < g.open.size(); ++i)
        exact.push_back(reversing_mean(t0, g.open[i], g.close[i]));
      const double now =
          worst_of_local_level(gate_means(Reading::Polynomial, t, f, g), exact);
      const double before =
          worst_of_local_level(gate_means(Reading::HermiteChord, t, f, g), exact);
      EXPECT_LT(now, 1e-3) << "reversal at " << t0 << ", " << per << " gates";
      EXPECT_LT(now, before) << "reversal at " << t0 << ", " << per << " gates";
    }
  }
}

// The tapered windows in their textbook forms, with their means over the
// gate.
struct Window {
  const char* name;
  double wfrac;
  std::function<double(double)> weight;
  double mean;
};
const Window kTaperedWindows[] = {
    {"TUK", 0.0, [](double u) { return textbook_tukey(u, 0.0); }, 0.5},
    {"TUK", 0.5, [](double u) { return textbook_tukey(u, 0.5); }, 0.75},
    {"TUK", 0.8, [](double u) { return textbook_tukey(u, 0.8); }, 0.9},
    {"WEX", 0.5, wex_bump, 0.4854226372},
};

// The windowed mean of the exact f over [a, b], by adaptive Gauss-Kronrod
// quadrature.
double windowed_mean(const Window& w, const std::function<double(double)>& f, double a,
                     double b) {
  using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
  const auto integrand = [&](double x) { return w.weight((x - a) / (b - a)) * f(x); };
  return GK::integrate(integrand, a, b, 8, 1e-9) / ((b - a) * w.mean);
}

TEST(GateReading, TaperedWindowsMatchAdaptiveQuadratureOfTheExactFunction) {
  struct Response {
    const char* what;
    std::function<double(double)> f;
    double bar;
  };
  const Response responses[] = {
      {"t^-0.5", [](double x) { return std::pow(x, -0.5); }, 5e-4},
      {"t^-2.5", [](double x) { return std::pow(x, -2.5); }, 5e-4},
      {"t^-4", [](double x) { return std::pow(x, -4.0); }, 5e-4},
      {"t^-5.5", [](double x) { return std::pow(x, -5.5); }, 1e-3},
      {"exp(-t/1.5e-3)", [](double x) { return std::exp(-x / 1.5e-3); }, 5e-4},
  };
  const auto t = murvik_times(71);
  for (int per : kGateCounts) {
    const Gates g = log_gates(1e-5, 1e-2, per);
    for (const auto& w : kTaperedWindows) {
      const auto reference = [&](const std::function<double(double)>& f, std::size_t i) {
        return windowed_mean(w, f, g.open[i], g.close[i]);
      };
      for (const auto& r : responses) {
        std::vector<double> exact;
        for (std::size_t i = 0; i < g.open.size(); ++i)
          exact.push_back(reference(r.f, i));
        const auto value =
            gate_means(Reading::Polynomial, t, sample(t, r.f), g, w.name, w.wfrac);
        EXPECT_LT(worst_relative(value, exact), r.bar)
            << r.what << ", " << w.name << " " << w.wfrac << ", " << per << " gates";
      }
      const double t0 = 4.5e-4;
      const auto reversal = [t0](double x) { return reversing(x, t0); };
      std::vector<double> exact;
      for (std::size_t i = 0; i < g.open.size(); ++i)
        exact.push_back(reference(reversal, i));
      const auto value =
          gate_means(Reading::Polynomial, t, sample(t, reversal), g, w.name, w.wfrac);
      EXPECT_LT(worst_of_local_level(value, exact), 1e-3)
          << "reversal, " << w.name << " " << w.wfrac << ", " << per << " gates";
    }
  }
  // GATEINT on a dense table (49 samples a decade) with receiver gates that
  // differ in width and overlap, one spanning more than a decade: t^-2.5
  // within 1e-4 of the windowed mean in every gate.
  const auto dense = pellmor_test::log_times(5e-6, 2e-3, 128);
  const Gates receiver{{1.1e-5, 3.0e-5, 1.0e-4, 4.7e-4, 2.0e-5},
                       {1.3e-5, 3.9e-5, 1.6e-4, 9.0e-4, 8.0e-4}};
  const auto power = [](double x) { return std::pow(x, -2.5); };
  for (const auto& w : kTaperedWindows) {
    const auto g = gateint(dense, sample(dense, power), receiver.open, receiver.close,
                           w.name, w.wfrac);
    for (std::size_t i = 0; i < g.size(); ++i) {
      const double ref = windowed_mean(w, power, receiver.open[i], receiver.close[i]);
      EXPECT_NEAR(g[i], ref, 1e-4 * ref) << w.name << " " << w.wfrac << " gate " << i;
    }
  }
}

TEST(GateReading, UnevenAndTruncatedTablesStayAccurate) {
  // Any increasing times: Murvik's grid with its steps stretched and
  // squeezed by up to 30 %, the grid seen from a shifted time origin, and a
  // table that starts at the first gate's open and ends at the last gate's
  // close, so that the end intervals are read one-sided.
  std::vector<double> jittered, shifted;
  for (int i = 0; i < 71; ++i)
    jittered.push_back(1e-8 * std::pow(10.0, (i + 0.3 * std::sin(1.7 * i)) / 10.0));
  for (double x : murvik_times(71))
    if (x > 6e-6) shifted.push_back(x - 5e-6);
  std::vector<double> truncated;
  for (int i = 0; i <= 30; ++i) truncated.push_back(1e-5 * std::pow(10.0, i / 10.0));
  const struct {
    const char* what;
    std::vector<double> t;
  } tables[] = {{"jittered", jittered}, {"shifted", shifted}, {"truncated", truncated}};
  for (const auto& table : tables) {
    for (int per : kGateCounts) {
      const Gates g = log_gates(1e-5, 1e-2, per);
      for (double p : {0.5, 1.5, 2.5, 4.0}) {
        const auto f = sample(table.t, [p](double x) { return std::pow(x, -p); });
        std::vector<double> exact;
        for (std::size_t i = 0; i < g.open.size(); ++i)
          exact.push_back(power_law_mean(p, g.open[i], g.close[i]));
        const double now =
            worst_relative(gate_means(Reading::Polynomial, table.t, f, g), exact);
        EXPECT_LT(now, 5e-4) << table.what << ", t^-" << p << ", " << per << " gates";
        EXPECT_LT(now,
                  worst_relative(gate_means(Reading::HermiteChord, table.t, f, g), exact))
            << table.what << ", t^-" << p << ", " << per << " gates";
      }
    }
  }
}

TEST(GateReading, CrowdedOrFarSpreadSamplesStillGiveTheMean) {
  // Five more samples a millionth apart after an ordinary one, and samples
  // spread over 600 decades: valid tables, read without overflow or lost
  // digits.
  std::vector<double> crowded = murvik_times(71);
  for (int i = 1; i <= 5; ++i) crowded.push_back(crowded[41] * (1.0 + 1e-6 * i));
  std::sort(crowded.begin(), crowded.end());
  std::vector<double> spread;
  spread.reserve(13);
  for (int i = 0; i < 13; ++i) spread.push_back(std::pow(10.0, -300.0 + 50.0 * i));
  const Gates g = log_gates(1e-5, 1e-2, 24);
  for (const auto& t : {crowded, spread}) {
    const auto constant =
        gate_means(Reading::Polynomial, t, std::vector<double>(t.size(), 3.0), g);
    for (double v : constant) EXPECT_NEAR(v, 3.0, 3e-6);
  }
  const auto f = sample(crowded, [](double x) { return std::pow(x, -2.5); });
  std::vector<double> exact;
  for (std::size_t i = 0; i < g.open.size(); ++i)
    exact.push_back(power_law_mean(2.5, g.open[i], g.close[i]));
  // Beside the crowded samples the stencils narrow, and with them the
  // reading's order: a few 1e-3 there, no worse than the former reading.
  const double now =
      worst_relative(gate_means(Reading::Polynomial, crowded, f, g), exact);
  EXPECT_LT(now, 1e-2);
  EXPECT_LT(now, worst_relative(gate_means(Reading::HermiteChord, crowded, f, g), exact));
}

TEST(GateReading, GatedDerivativeRowIsTheDerivativeOfTheGatedResponse) {
  // f(t; s) = t^-1.5 exp(-(ln(t/s))^2 / 2): its derivative in s changes sign
  // at t = s, like a layer's column of the Jacobian.
  const auto t = murvik_times(71);
  const Gates g = log_gates(1e-5, 1e-2, 30);
  const double s = 3e-4, ds = 1e-3 * s;
  const auto response = [&](double scale) {
    return sample(t, [scale](double x) {
      const double y = std::log(x / scale);
      return std::pow(x, -1.5) * std::exp(-0.5 * y * y);
    });
  };
  const auto row = sample(t, [s](double x) {
    const double y = std::log(x / s);
    return std::pow(x, -1.5) * std::exp(-0.5 * y * y) * y / s;
  });
  for (const char* window : {"SQU", "TUK", "WEX"}) {
    const auto up = gateint(t, response(s + ds), g.open, g.close, window, 0.5);
    const auto down = gateint(t, response(s - ds), g.open, g.close, window, 0.5);
    const auto gated_row = gateint(t, row, g.open, g.close, window, 0.5);
    double scale = 0.0;
    for (double v : gated_row) scale = std::max(scale, std::fabs(v));
    bool sign_change = false;
    for (std::size_t i = 0; i < gated_row.size(); ++i) {
      EXPECT_NEAR(gated_row[i], (up[i] - down[i]) / (2.0 * ds), 1e-5 * scale)
          << window << " gate " << i;
      if (i > 0) sign_change |= (gated_row[i] > 0) != (gated_row[i - 1] > 0);
    }
    EXPECT_TRUE(sign_change) << window;

    // What makes it exact: the gate values are linear in the samples.
    std::vector<double> mix(t.size());
    const auto base = response(s);
    for (std::size_t i = 0; i < t.size(); ++i) mix[i] = 2.5 * base[i] - 4.0 * row[i];
    const auto gated_base = gateint(t, base, g.open, g.close, window, 0.5);
    const auto gated_mix = gateint(t, mix, g.open, g.close, window, 0.5);
    for (std::size_t i = 0; i < gated_mix.size(); ++i) {
      const double expected = 2.5 * gated_base[i] - 4.0 * gated_row[i];
      EXPECT_NEAR(
          gated_mix[i], expected,
          1e-13 * (2.5 * std::fabs(gated_base[i]) + 4.0 * std::fabs(gated_row[i])))
          << window << " gate " << i;
    }
  }
}

TEST(GateReading, WeightsAreNeverReusedForAnotherCallPattern) {
  // Each call after a different one must give what a first call gives.
  const auto t0 = murvik_times(71);
  const Gates g0 = log_gates(1e-5, 1e-2, 24);
  const auto f_of = [](const std::vector<double>& t) {
    return sample(t, [](double x) { return std::pow(x, -2.0) * (1.0 - x / 2e-4); });
  };
  struct Pattern {
    std::vector<double> t;
    Gates g;
    std::string window;
    double wfrac;
  };
  std::vector<Pattern> patterns;
  patterns.push_back({t0, g0, "SQU", 0.5});
  patterns.push_back({t0, g0, "TUK", 0.5});
  patterns.push_back({t0, g0, "TUK", 0.6});
  patterns.push_back({t0, g0, "WEX", 0.6});
  Pattern p = patterns[0];
  p.t[40] *= 1.01;
  patterns.push_back(p);
  p = patterns[0];
  p.t.pop_back();
  patterns.push_back(p);
  p = patterns[0];
  p.g.open[5] *= 0.99;
  patterns.push_back(p);
  p = patterns[0];
  p.g.close[23] *= 0.99;
  patterns.push_back(p);
  p = patterns[0];
  p.g.open.pop_back();
  p.g.close.pop_back();
  patterns.push_back(p);

  std::vector<std::vector<double>> first_calls;
  for (const auto& q : patterns) {
    pellmor::forget_gate_weights();
    first_calls.push_back(
        gateint(q.t, f_of(q.t), q.g.open, q.g.close, q.window, q.wfrac));
  }
  // Every pattern after every other one, and after itself.
  for (std::size_t a = 0; a < patterns.size(); ++a) {
    for (std::size_t b = 0; b < patterns.size(); ++b) {
      const auto& pa = patterns[a];
      const auto& pb = patterns[b];
      gateint(pa.t, f_of(pa.t), pa.g.open, pa.g.close, pa.window, pa.wfrac);
      EXPECT_EQ(gateint(pb.t, f_of(pb.t), pb.g.open, pb.g.close, pb.window, pb.wfrac),
                first_calls[b])
          << "pattern " << b << " after " << a;
    }
  }
}

TEST(GateReading, MessagesOfAGateRepeatOnEveryCall) {
  const auto t = murvik_times(71);
  const std::vector<double> open{1e-4, 2e-4, 3e-4};
  const std::vector<double> close{1.5e-4, 2e-4, 4e-4};
  const auto f = sample(t, [](double x) { return std::pow(x, -2.5); });
  std::string said[2];
  for (auto& text : said) {
    testing::internal::CaptureStdout();
    const auto g = gateint(t, f, open, close, "SQU", 0.5);
    text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::isnan(g[1]));
  }
  EXPECT_NE(said[0].find("GATE 2 CLOSE TIME NOT ABOVE OPEN TIME"), std::string::npos)
      << said[0];
  EXPECT_EQ(said[1], said[0]);
}

}  // namespace
