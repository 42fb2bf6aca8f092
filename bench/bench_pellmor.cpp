// One GATEINT call as the engine makes it per data set and derivative row:
// a raw dB/dt series of 80 samples (10 a decade from 1e-8 s) over 30
// log-spaced receiver gates, for each window.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Pellmor.h"

namespace {

struct Sounding {
  std::vector<double> t, f, open, close, out;
};

Sounding make_sounding() {
  Sounding s;
  for (int i = 0; i < 80; ++i) {
    const double t = 1e-8 * std::pow(10.0, i / 10.0);
    s.t.push_back(t);
    // Early-time t^-1/2 turning into a late-time t^-5/2 decay.
    s.f.push_back(1e-9 * std::pow(t, -0.5) / (1.0 + std::pow(t / 1e-4, 2.0)));
  }
  for (int g = 0; g < 30; ++g) {
    const double centre = 1e-5 * std::pow(10.0, 3.0 * g / 29.0);
    s.open.push_back(centre / 1.1);
    s.close.push_back(centre * 1.1);
  }
  s.out.assign(128, 0.0);
  return s;
}

void run(benchmark::State& state, const char* window, double wfrac) {
  Sounding s = make_sounding();
  const int32_t nf = static_cast<int32_t>(s.t.size());
  const int32_t ng = static_cast<int32_t>(s.open.size());
  for (auto _ : state) {
    GATEINT(&nf, s.t.data(), s.f.data(), &ng, s.open.data(), s.close.data(), window, &wfrac,
            s.out.data());
    benchmark::DoNotOptimize(s.out.data());
    benchmark::ClobberMemory();
  }
  state.counters["gates"] = ng;
}

void BM_GATEINT_SQU(benchmark::State& state) { run(state, "SQU", 0.5); }
void BM_GATEINT_TUK(benchmark::State& state) { run(state, "TUK", 0.5); }
void BM_GATEINT_WEX(benchmark::State& state) { run(state, "WEX", 0.5); }

BENCHMARK(BM_GATEINT_SQU)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GATEINT_TUK)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GATEINT_WEX)->Unit(benchmark::kMicrosecond);

}  // namespace
