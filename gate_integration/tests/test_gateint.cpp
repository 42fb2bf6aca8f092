#include "Pellmor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gate_test_support.h"

namespace {

using pellmor_test::gateint;
using pellmor_test::log_times;
using pellmor_test::power_law_mean;
using pellmor_test::sample;

// Typical receiver gates: narrow early, a few wider later, one spanning
// more than a decade.
const std::vector<double> kOpen{1.1e-5, 3.0e-5, 1.0e-4, 4.7e-4, 2.0e-5};
const std::vector<double> kClose{1.3e-5, 3.9e-5, 1.6e-4, 9.0e-4, 8.0e-4};

// Romberg stops when its extrapolation's last correction is at most 1e-6 of
// the estimate. That correction only estimates the error: under the WEX
// bump, which meets zero with all its derivatives, the true error of a gate
// value reaches 1e-5; the reading itself adds a few 1e-6 for the smooth
// responses below.
constexpr double kGateAccuracy = 1e-4;

struct WindowCase {
  const char* name;
  double wfrac;
};
const WindowCase kWindows[] = {{"SQU", 0.5}, {"TUK", 0.0}, {"TUK", 0.5},
                               {"TUK", 0.8}, {"TUK", 1.0}, {"WEX", 0.5}};

TEST(GateIntegration, ConstantResponseGivesTheConstantForEveryWindow) {
  const auto t = log_times(1e-6, 1e-2, 41);
  const std::vector<double> f(t.size(), -3.7);
  for (const auto& w : kWindows) {
    const auto g = gateint(t, f, kOpen, kClose, w.name, w.wfrac);
    for (std::size_t i = 0; i < g.size(); ++i)
      EXPECT_NEAR(g[i], -3.7, 3.7 * kGateAccuracy)
          << w.name << " " << w.wfrac << " gate " << i;
  }
}

// With y = ln t, the integral of a + b y + c y^2 over t is
// t (a + b (y - 1) + c (y^2 - 2 y + 2)).
double quadratic_in_log_t_integral(double a, double b, double c, double t) {
  const double y = std::log(t);
  return t * (a + b * (y - 1.0) + c * (y * y - 2.0 * y + 2.0));
}

TEST(GateIntegration, QuadraticInLogTimeGivesItsExactMean) {
  // The reading (t^-2 times a polynomial in ln t through t^2 f) is not exact
  // for a quadratic in ln t, but reads it to some 1e-6.
  const double a = 0.4, b = -1.3, c = 0.07;
  const auto t = log_times(1e-6, 1e-2, 33);
  const auto f = sample(t, [&](double x) {
    const double y = std::log(x);
    return a + b * y + c * y * y;
  });
  const auto g = gateint(t, f, kOpen, kClose, "SQU", 0.5);
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double mean = (quadratic_in_log_t_integral(a, b, c, kClose[i]) -
                         quadratic_in_log_t_integral(a, b, c, kOpen[i])) /
                        (kClose[i] - kOpen[i]);
    EXPECT_NEAR(g[i], mean, kGateAccuracy * std::fabs(mean)) << "gate " << i;
  }
  // A Tukey window with a flat fraction of 1 is the boxcar, to the last bit.
  EXPECT_EQ(gateint(t, f, kOpen, kClose, "TUK", 1.0), g);
}

TEST(GateIntegration, PowerLawDecayOverSquareGatesMatchesClosedForm) {
  // Late-time dB/dt decays as a power of time. Mean of t^-k over [a, b]:
  // (b^(1-k) - a^(1-k)) / ((1-k)(b-a)), or ln(b/a)/(b-a) for k = 1. The
  // raw table fills the library's 128 samples around the gates, so that the
  // interpolation error stays below the integration's.
  const auto t = log_times(5e-6, 2e-3, 128);
  for (double k : {0.5, 1.0, 2.5, 4.0}) {
    const auto f = sample(t, [k](double x) { return std::pow(x, -k); });
    const auto g = gateint(t, f, kOpen, kClose, "SQU", 0.5);
    for (std::size_t i = 0; i < g.size(); ++i) {
      const double mean = power_law_mean(k, kOpen[i], kClose[i]);
      EXPECT_NEAR(g[i], mean, kGateAccuracy * mean) << "k " << k << " gate " << i;
    }
  }
}

TEST(GateIntegration, ResponseCountsAsZeroOutsideTheRawTimes) {
  // First a call with a longer table: the later call must use only its own.
  const auto t_long = log_times(1e-6, 1e-1, 60);
  gateint(t_long, std::vector<double>(t_long.size(), 5.0), kOpen, kClose, "SQU", 0.5);

  // f = (ln(t/T))^2 on [1e-5, T], T = 1e-3: it meets zero with zero slope at
  // T, so it joins the zero beyond it smoothly.
  const double T = 1e-3;
  const auto t = log_times(1e-5, T, 21);
  const auto f = sample(t, [T](double x) { return std::pow(std::log(x / T), 2); });
  const auto antiderivative = [T](double x) {
    const double y = std::log(x / T);
    return x * (y * y - 2.0 * y + 2.0);
  };
  const std::vector<double> open{5e-4, 2e-3, 1e-6};
  const std::vector<double> close{2e-3, 3e-3, 5e-6};
  const auto g = gateint(t, f, open, close, "SQU", 0.5);
  const double straddling =
      (antiderivative(T) - antiderivative(open[0])) / (close[0] - open[0]);
  // Measured against the level of f in the gate, (ln(open/T))^2 = 0.48: the
  // mean is ten times smaller, as f vanishes at T, while the reading of the
  // last, one-sided intervals errs by some 1e-5 of f. Counting the
  // extrapolated f beyond T would add 0.1 to the mean.
  EXPECT_NEAR(g[0], straddling, kGateAccuracy * std::pow(std::log(open[0] / T), 2));
  EXPECT_EQ(g[1], 0.0);  // wholly after the last raw time
  EXPECT_EQ(g[2], 0.0);  // wholly before the first
}

TEST(GateIntegration, WritesExactlyNGiValues) {
  const auto t = log_times(1e-6, 1e-2, 41);
  const std::vector<double> f(t.size(), 2.0);
  const std::vector<char> win{'W', 'E', 'X'};  // three bytes, no terminator
  const double wfrac = 0.5;
  std::vector<double> out(kOpen.size() + 3, -999.0);

  const int32_t nf = static_cast<int32_t>(t.size());
  const int32_t none = 0;
  GATEINT(&nf, t.data(), f.data(), &none, kOpen.data(), kClose.data(), win.data(), &wfrac,
          out.data());
  for (double v : out) EXPECT_EQ(v, -999.0);

  const int32_t ng = static_cast<int32_t>(kOpen.size());
  GATEINT(&nf, t.data(), f.data(), &ng, kOpen.data(), kClose.data(), win.data(), &wfrac,
          out.data());
  for (int i = 0; i < ng; ++i) EXPECT_NEAR(out[i], 2.0, 2.0 * kGateAccuracy) << i;
  for (std::size_t i = ng; i < out.size(); ++i) EXPECT_EQ(out[i], -999.0) << i;
}

TEST(GateIntegration, FullCapacityOf128SamplesAnd128Gates) {
  const auto t = log_times(1e-6, 1e-1, 128);
  const std::vector<double> f(t.size(), 1.25);
  std::vector<double> open(128), close(128);
  for (int i = 0; i < 128; ++i) {
    open[i] = 1e-6 * std::pow(10.0, 4.9 * i / 128.0);
    close[i] = open[i] * 1.2;
  }
  const auto g = gateint(t, f, open, close, "TUK", 0.3);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(g[i], 1.25, 1.25 * kGateAccuracy) << i;
}

TEST(GateIntegration, RefusesArgumentsBeyondItsCapacityOrMeaning) {
  enum Outcome { AllNaN, Untouched };
  struct Case {
    const char* what;
    std::function<void(std::vector<double>& t, int32_t& nf, int32_t& ng, std::string& win,
                       double& wfrac)>
        spoil;
    Outcome outcome;
  };
  const Case cases[] = {
      {"129 raw samples",
       [](auto& t, auto& nf, auto&, auto&, auto&) {
         t = log_times(1e-6, 1e-1, 129);
         nf = 129;
       },
       AllNaN},
      {"no raw samples", [](auto&, auto& nf, auto&, auto&, auto&) { nf = 0; }, AllNaN},
      {"negative sample count", [](auto&, auto& nf, auto&, auto&, auto&) { nf = -4; },
       AllNaN},
      {"129 gates", [](auto&, auto&, auto& ng, auto&, auto&) { ng = 129; }, Untouched},
      {"negative gate count", [](auto&, auto&, auto& ng, auto&, auto&) { ng = -1; },
       Untouched},
      {"unknown window", [](auto&, auto&, auto&, auto& w, auto&) { w = "ABC"; }, AllNaN},
      {"lower-case window", [](auto&, auto&, auto&, auto& w, auto&) { w = "squ"; },
       AllNaN},
      {"Tukey fraction above 1",
       [](auto&, auto&, auto&, auto& w, auto& a) {
         w = "TUK";
         a = 1.5;
       },
       AllNaN},
      {"Tukey fraction below 0",
       [](auto&, auto&, auto&, auto& w, auto& a) {
         w = "TUK";
         a = -0.1;
       },
       AllNaN},
      {"Tukey fraction NaN",
       [](auto&, auto&, auto&, auto& w, auto& a) {
         w = "TUK";
         a = NAN;
       },
       AllNaN},
      {"repeated raw time", [](auto& t, auto&, auto&, auto&, auto&) { t[7] = t[6]; },
       AllNaN},
      {"decreasing raw time", [](auto& t, auto&, auto&, auto&, auto&) { t[3] = t[1]; },
       AllNaN},
      {"zero raw time", [](auto& t, auto&, auto&, auto&, auto&) { t[0] = 0.0; }, AllNaN},
      {"NaN raw time", [](auto& t, auto&, auto&, auto&, auto&) { t[5] = NAN; }, AllNaN},
  };
  for (const auto& c : cases) {
    std::vector<double> t = log_times(1e-6, 1e-2, 41);
    int32_t nf = static_cast<int32_t>(t.size());
    int32_t ng = static_cast<int32_t>(kOpen.size());
    std::string win = "SQU";
    double wfrac = 0.5;
    c.spoil(t, nf, ng, win, wfrac);
    const std::vector<double> f(t.size(), 1.0);
    // Gate buffers larger than any count passed, so a wrong read stays in
    // bounds and shows up as a wrong value instead.
    std::vector<double> open(200, 1e-4), close(200, 2e-4), out(200, -999.0);

    testing::internal::CaptureStdout();
    GATEINT(&nf, t.data(), f.data(), &ng, open.data(), close.data(), win.data(), &wfrac,
            out.data());
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("GATEINT REFUSED"), std::string::npos) << c.what << ": " << said;
    const int written = (c.outcome == AllNaN) ? ng : 0;
    for (int i = 0; i < written; ++i)
      EXPECT_TRUE(std::isnan(out[i])) << c.what << " " << i;
    for (std::size_t i = written; i < out.size(); ++i)
      EXPECT_EQ(out[i], -999.0) << c.what << " " << i;
  }

  // Null buffers are refused without being dereferenced.
  const auto t = log_times(1e-6, 1e-2, 41);
  const int32_t nf = 41, ng = 2;
  const double wfrac = 0.5;
  std::vector<double> out(2, -999.0);
  testing::internal::CaptureStdout();
  GATEINT(&nf, t.data(), t.data(), &ng, kOpen.data(), kClose.data(), "SQU", &wfrac,
          nullptr);
  GATEINT(&nf, t.data(), t.data(), nullptr, kOpen.data(), kClose.data(), "SQU", &wfrac,
          out.data());
  GATEINT(&nf, nullptr, t.data(), &ng, kOpen.data(), kClose.data(), "SQU", &wfrac,
          out.data());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

TEST(GateIntegration, AGateThatDoesNotOpenBeforeItClosesGivesNaNAlone) {
  const auto t = log_times(1e-6, 1e-2, 41);
  const std::vector<double> f(t.size(), 4.0);
  const std::vector<double> open{1e-4, 2e-4, 3e-4, NAN, 5e-4};
  const std::vector<double> close{1.5e-4, 2e-4, 2.5e-4, 4.5e-4, 6e-4};
  testing::internal::CaptureStdout();
  const auto g = gateint(t, f, open, close, "WEX", 0.5);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NEAR(g[0], 4.0, 4.0 * kGateAccuracy);
  EXPECT_TRUE(std::isnan(g[1]));  // zero width
  EXPECT_TRUE(std::isnan(g[2]));  // closes before it opens
  EXPECT_TRUE(std::isnan(g[3]));
  EXPECT_NEAR(g[4], 4.0, 4.0 * kGateAccuracy);
  EXPECT_NE(said.find("GATE 2 "), std::string::npos) << said;
}

TEST(GateIntegration, SharedLibraryExportsGATEINTAndNothingElse) {
  void* lib = dlopen(PELLMOR_DLL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto gate = reinterpret_cast<GATEINT_Fn>(dlsym(lib, "GATEINT"));
  ASSERT_NE(gate, nullptr);
  // Internals stay hidden, the Hermite helpers above all: Murvik carries its
  // own copy of them in the same process.
  EXPECT_EQ(dlsym(lib, "gateint_"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN6murvik8EXPCLAMPEd"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN7pellmor10gate_stateEv"), nullptr);

  const auto t = log_times(1e-6, 1e-2, 41);
  const std::vector<double> f(t.size(), 0.8);
  const int32_t nf = static_cast<int32_t>(t.size());
  const int32_t ng = static_cast<int32_t>(kOpen.size());
  const double wfrac = 0.5;  // the engine's default, 1 - 0.5
  std::vector<double> out(128, 0.0);
  gate(&nf, t.data(), f.data(), &ng, kOpen.data(), kClose.data(), "TUK", &wfrac,
       out.data());
  for (int i = 0; i < ng; ++i) EXPECT_NEAR(out[i], 0.8, 0.8 * kGateAccuracy) << i;
  for (std::size_t i = ng; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0);
  dlclose(lib);
}

}  // namespace
