// Murvik: cost of one layered-earth kernel value, one Hankel transform and
// one full ZELQOPROG call, for a 30-layer smooth model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "call_state.h"
#include "hankel.h"
#include "kernels.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::ZelqoprogCall;

// 30 layers with log-spaced thicknesses from 2 m, resistivities 10..300 ohm m;
// a 40 m x 40 m loop at 30 m with its receiver 2 m above; a 25 Hz
// system with a 1 ms linear ramp and repetition.
ZelqoprogCall smooth_model_call() {
  ZelqoprogCall c;
  std::vector<double> rho(30), thk(29);
  for (int i = 0; i < 30; ++i) rho[i] = 10.0 * std::pow(30.0, 0.5 + 0.5 * std::sin(0.4 * i));
  for (int i = 0; i < 29; ++i) thk[i] = 2.0 * std::pow(1.12, i);
  c.set_layers(rho, thk);
  c.IMLM = 1;
  c.HTX1 = 30.0;
  c.HRX1 = 32.0;
  c.REPFREQ = 25.0;
  c.TWAVE = {-1e-3, 0.0};
  c.AWAVE = {1.0, 0.0};
  return c;
}

void set_state() {
  ZelqoprogCall c = smooth_model_call();
  c.IRESPTYPE = 3;  // stores the call state, computes nothing
  c.run();
}

void BM_KernelValue30Layers(benchmark::State& state) {
  set_state();
  const double lambda = 0.01, t = 1e-4;
  for (auto _ : state) benchmark::DoNotOptimize(murvik::KERN(lambda, t));
}
BENCHMARK(BM_KernelValue30Layers);

void BM_DerivativeKernelValue30Layers(benchmark::State& state) {
  set_state();
  murvik::call_state().IDERPAR = 10;
  const double lambda = 0.01, t = 1e-4;
  for (auto _ : state) benchmark::DoNotOptimize(murvik::KERNDER(lambda, t));
}
BENCHMARK(BM_DerivativeKernelValue30Layers);

void BM_HankelTransform30Layers(benchmark::State& state) {
  set_state();
  const double a = murvik::call_state().loop_radius, t = 1e-4, tol = 1e-4;
  double rout[1], fout[1];
  for (auto _ : state) {
    int ndec = 10, nr = 0;
    double rlo = a, rhi = -1.0;
    murvik::FHTCONV("J1", ndec, rlo, rhi, murvik::KERN, t, 0, 0, tol, nr, rout, fout);
    benchmark::DoNotOptimize(fout[0]);
  }
}
BENCHMARK(BM_HankelTransform30Layers);

void BM_Zelqoprog30LayersWithDerivatives(benchmark::State& state) {
  ZelqoprogCall c = smooth_model_call();
  c.IRESPTYPE = 2;
  c.IDERIV = 1;
  c.IREP = 1;
  c.IWCONV = 1;
  for (auto _ : state) {
    c.run();
    benchmark::DoNotOptimize(c.RESPOUT.data());
  }
  state.counters["NTOUT"] = c.NTOUT;
}
BENCHMARK(BM_Zelqoprog30LayersWithDerivatives)->Unit(benchmark::kMillisecond);

void BM_Zelqoprog30LayersResponseOnly(benchmark::State& state) {
  ZelqoprogCall c = smooth_model_call();
  c.IRESPTYPE = 2;
  c.IREP = 1;
  c.IWCONV = 1;
  for (auto _ : state) {
    c.run();
    benchmark::DoNotOptimize(c.RESPOUT.data());
  }
}
BENCHMARK(BM_Zelqoprog30LayersResponseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
