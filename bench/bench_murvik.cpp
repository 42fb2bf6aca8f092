// Murvik: cost of one layered-earth kernel value, one Hankel transform and
// one full ZELQOPROG call, for smooth models of 10 to 60 layers, by the
// Fourier road and by the Gaver-Stehfest road it replaced (both one pass). On a shared machine take
// ratios from one run with --benchmark_repetitions=6
// --benchmark_enable_random_interleaving=true, each case at its fastest.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "call_state.h"
#include "hankel.h"
#include "laplace_kernels.h"
#include "zelqoprog_call.h"

namespace {

using murvik_test::ZelqoprogCall;

// Layers with log-spaced thicknesses from 2 m, resistivities 10..300 ohm m;
// a 40 m x 40 m loop at 30 m with its receiver 2 m above; a 25 Hz
// system with a 1 ms linear ramp and repetition.
ZelqoprogCall smooth_model_call(int layers = 30) {
    ZelqoprogCall c;
    std::vector<double> rho(layers), thk(layers - 1);
    for (int i = 0; i < layers; ++i) rho[i] = 10.0 * std::pow(30.0, 0.5 + 0.5 * std::sin(0.4 * i));
    for (int i = 0; i + 1 < layers; ++i) thk[i] = 2.0 * std::pow(1.12, i);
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

// One full ZELQOPROG call (repetition, 1 ms ramp, two receiver filters) on
// the smooth model of range(0) layers: range(1) 0 the response only, 1 with
// the NLAY + 1 columns of IMLM 1, 2 with the 2 NLAY columns of IMLM 0;
// range(2) 0 the Fourier road, 1 the Gaver-Stehfest road.
void BM_Zelqoprog(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    ZelqoprogCall c = smooth_model_call(layers);
    c.IRESPTYPE = 2;
    c.IDERIV = mode > 0 ? 1 : 0;
    c.IMLM = mode == 2 ? 0 : 1;
    c.IREP = 1;
    c.IWCONV = 1;
    c.FILTFREQ = {3e5, 4.5e5};
    murvik::call_state().gaver_stehfest = state.range(2) == 1;
    for (auto _ : state) {
        c.run();
        benchmark::DoNotOptimize(c.RESPOUT.data());
    }
    murvik::call_state().gaver_stehfest = false;
    static const char* const kModes[] = {"response only", "IMLM 1", "IMLM 0"};
    state.SetLabel(std::to_string(layers) + " layers, " + kModes[mode] +
                   (state.range(2) == 1 ? ", Gaver-Stehfest" : ", Fourier"));
}
BENCHMARK(BM_Zelqoprog)
    ->ArgsProduct({{10, 30, 60}, {0, 1, 2}, {0}})
    ->ArgsProduct({{10, 30, 60}, {0, 1, 2}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
