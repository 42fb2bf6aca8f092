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

// Calls `c` and an earth differing from it in the ninth digit in turn, so
// that no call reuses the spectrum of the one before; `also` runs after
// each call on it.
template <class Also>
void run_alternating(benchmark::State& state, const ZelqoprogCall& c, Also also) {
    ZelqoprogCall calls[2] = {c, c};
    calls[1].RHON[0] *= 1.0 + 1e-9;
    int k = 0;
    for (auto _ : state) {
        ZelqoprogCall& call = calls[k ^= 1];
        call.run();
        also(call);
        benchmark::DoNotOptimize(call.RESPOUT.data());
    }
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
// range(2) 0 the Fourier road, 1 the Gaver-Stehfest road, 2 the Fourier road
// with the repetition and convolution read from the step table between its
// nodes (REPMOD, WAVECONV) as before.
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
    murvik::call_state().table_convolution = state.range(2) == 2;
    run_alternating(state, c, [](ZelqoprogCall&) {});
    murvik::call_state().gaver_stehfest = false;
    murvik::call_state().table_convolution = false;
    static const char* const kModes[] = {"response only", "IMLM 1", "IMLM 0"};
    static const char* const kRoads[] = {", Fourier", ", Gaver-Stehfest", ", Fourier, convolution read from the table"};
    state.SetLabel(std::to_string(layers) + " layers, " + kModes[mode] + kRoads[state.range(2)]);
}
BENCHMARK(BM_Zelqoprog)
    ->ArgsProduct({{10, 30, 60}, {0, 1, 2}, {0}})
    ->ArgsProduct({{10, 30, 60}, {0, 1, 2}, {1}})
    ->ArgsProduct({{30}, {0, 1, 2}, {2}})
    ->Unit(benchmark::kMillisecond);

// The same full call (IMLM 1: response only, or with the NLAY + 1
// columns) for the 30-layer model with the loop as a 40 m x 40 m polygon:
// range(1) 0 the receiver at the centre, 1 outside at 60 m from it;
// range(2) 0 the transform read at every quadrature point's own distance,
// 1 the former road at lagged radii; range(3) 1 moves the receiver by
// 1 um between calls, so that the points' filter weights, kept for the
// geometry last used, are computed afresh at every call.
void BM_ZelqoprogPolygon(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const bool outside = state.range(1) == 1;
    const bool fresh = state.range(3) == 1;
    ZelqoprogCall c = smooth_model_call(30);
    c.IRESPTYPE = 2;
    c.IDERIV = mode;
    c.IREP = 1;
    c.IWCONV = 1;
    c.FILTFREQ = {3e5, 4.5e5};
    c.XPOLY = {-20.0, 20.0, 20.0, -20.0};
    c.YPOLY = {-20.0, -20.0, 20.0, 20.0};
    c.X0RX = outside ? 60.0 : 0.0;
    murvik::call_state().polygon_lagged_radii = state.range(2) == 1;
    int calls = 0;
    for (auto _ : state) {
        if (fresh) c.X0RX = (outside ? 60.0 : 0.0) + 1e-6 * (++calls % 2);
        c.run();
        benchmark::DoNotOptimize(c.RESPOUT.data());
    }
    murvik::call_state().polygon_lagged_radii = false;
    state.SetLabel(std::string("30 layers, polygon, ") + (mode ? "IMLM 1" : "response only") +
                   (outside ? ", outside" : ", centre") + (state.range(2) == 1 ? ", lagged radii" : ", own distances") +
                   (fresh ? ", new geometry each call" : ""));
}
BENCHMARK(BM_ZelqoprogPolygon)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {0}})
    ->ArgsProduct({{0, 1}, {0, 1}, {0}, {1}})
    ->Unit(benchmark::kMillisecond);

// Fixed ground loops (loop and receiver on the ground, the second loop and
// coil off at the survey's default heights of 1 m), the same full call on
// the 30-layer model, IMLM 1 with range(0) 1, the response only with 0:
// range(1) 0 the centre of a 40 m x 40 m loop, 1 10 m off its centre, 2 a
// receiver 2 m inside a side of a 400 m x 400 m loop, whose uniform
// elements would need some 2000 points and which is graded.
void BM_ZelqoprogGroundLoopReceiver(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int where = static_cast<int>(state.range(1));
    ZelqoprogCall c = smooth_model_call(30);
    c.HTX1 = c.HRX1 = 0.0;
    c.HTX2 = c.HRX2 = 1.0;
    c.IRESPTYPE = 2;
    c.IDERIV = mode;
    c.IREP = 1;
    c.IWCONV = 1;
    c.FILTFREQ = {3e5, 4.5e5};
    const double half = where == 2 ? 200.0 : 20.0;
    c.XPOLY = {-half, half, half, -half};
    c.YPOLY = {-half, -half, half, half};
    c.X0RX = where == 1 ? 10.0 : where == 2 ? 30.0 : 0.0;
    c.Y0RX = where == 2 ? 2.0 - half : 0.0;
    run_alternating(state, c, [](ZelqoprogCall&) {});
    static const char* const kWhere[] = {"centre of a 40 m loop", "10 m off the centre of a 40 m loop",
                                         "2 m inside a side of a 400 m loop"};
    state.SetLabel(std::string("30 layers, ground loop, ") + (mode ? "IMLM 1, " : "response only, ") + kWhere[where]);
}
BENCHMARK(BM_ZelqoprogGroundLoopReceiver)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The response call of a 15-layer earth for the two moments of a ground
// sounding (their receiver filters and repetitions differ), range(0) 0 the
// first system on every call, 1 the two systems in turn as a survey's
// alternating data sets call them. Each iteration is two calls.
void BM_ZelqoprogTwoSystems(benchmark::State& state) {
    ZelqoprogCall low = smooth_model_call(15), high = smooth_model_call(15);
    for (ZelqoprogCall* c : {&low, &high}) {
        c->IRESPTYPE = 2;
        c->IREP = 1;
        c->IWCONV = 1;
    }
    low.FILTFREQ = {3e5, 4.5e5};
    high.FILTFREQ = {2e5};
    high.REPFREQ = 6.25;
    high.TWAVE = {-4e-3, 0.0};
    ZelqoprogCall& second = state.range(0) == 1 ? high : low;
    // Each call on an earth differing from the call before in the ninth
    // digit, so that no call reuses the previous spectrum.
    const double rho = low.RHON[0];
    int k = 0;
    for (auto _ : state) {
        low.RHON[0] = rho * (1.0 + 1e-9 * (k ^= 1));
        low.run();
        second.RHON[0] = rho * (1.0 + 1e-9 * (k ^= 1));
        second.run();
        benchmark::DoNotOptimize(second.RESPOUT.data());
    }
    state.SetLabel(state.range(0) == 1 ? "two systems in turn" : "one system");
}
BENCHMARK(BM_ZelqoprogTwoSystems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The engine's convolution road on the 30-layer model: the step table
// (IRESPTYPE 2 without repetition or convolution; range(0) 1 with the
// 60 derivative columns of IMLM 0), then, with range(1) 1, the impulse
// table of the same model for the exact node slopes, which reuses the
// spectrum.
void BM_EngineRoadCalls(benchmark::State& state) {
    ZelqoprogCall c = smooth_model_call(30);
    c.IRESPTYPE = 2;
    c.IDERIV = static_cast<int32_t>(state.range(0));
    c.IMLM = state.range(0) == 1 ? 0 : 1;
    c.FILTFREQ = {3e5, 4.5e5};
    const bool with_rate = state.range(1) == 1;
    run_alternating(state, c, [&](ZelqoprogCall& step) {
        if (!with_rate) return;
        step.IRESPTYPE = 1;
        step.IDERIV = 0;
        step.run();
        step.IRESPTYPE = 2;
        step.IDERIV = c.IDERIV;
    });
    state.SetLabel(std::string(state.range(0) == 1 ? "with derivatives" : "response only") +
                   (state.range(1) == 1 ? ", then the rate" : ""));
}
BENCHMARK(BM_EngineRoadCalls)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A chargeable 30-layer model whose top layer relaxes fast and steeply
// (m 0.5, tau 1e-5 s, c 1), response only: range(0) 0 its spectrum at 24
// frequencies a decade, 1 at the former 12.
// The full response call of the 30-layer model (repetition, convolution, two
// receiver filters), response only.
ZelqoprogCall full_call_30() {
    ZelqoprogCall c = smooth_model_call(30);
    c.IRESPTYPE = 2;
    c.IREP = 1;
    c.IWCONV = 1;
    c.FILTFREQ = {3e5, 4.5e5};
    return c;
}

// Its top layer chargeable (m, tau, c), the others not.
void chargeable_top(ZelqoprogCall& c, double m0, double tau0, double c0) {
    std::vector<double> m(30, 0.0), tau(30, 1e-3), pow(30, 0.5);
    m[0] = m0;
    tau[0] = tau0;
    pow[0] = c0;
    c.set_cole_cole(m, tau, pow);
}

// Calls c in turn with a neighbouring earth, on the road of the earlier
// spectrum sampling when before is set.
void run_sampling(benchmark::State& state, const ZelqoprogCall& c, bool before) {
    murvik::call_state().base_density_only = before;
    run_alternating(state, c, [](ZelqoprogCall&) {});
    murvik::call_state().base_density_only = false;
}

void BM_SteepDispersion(benchmark::State& state) {
    ZelqoprogCall c = full_call_30();
    chargeable_top(c, 0.5, 1e-5, 1.0);
    run_sampling(state, c, state.range(0) == 1);
    state.SetLabel(state.range(0) == 1 ? "12 a decade (before)" : "24 a decade");
}
BENCHMARK(BM_SteepDispersion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Earths whose late response is a small remainder of the spectrum, on the
// 30-layer model, response only: range(0) 0 a top layer of m 0.9,
// tau 1e-5 s, c 1 (Hankel filter of 20 a decade, 201-point Fourier filter
// at 24 frequencies a decade), 1 a basement of 10000 ohm m (201 points at
// 24 a decade); range(1) 1 the former road (base_density_only).
void BM_SmallLateRemainders(benchmark::State& state) {
    ZelqoprogCall c = full_call_30();
    if (state.range(0) == 0) {
        chargeable_top(c, 0.9, 1e-5, 1.0);
    } else {
        c.RHON.back() = 1e4;
    }
    run_sampling(state, c, state.range(1) == 1);
    state.SetLabel(std::string(state.range(0) == 0 ? "m 0.9, c 1 top layer" : "10000 ohm m basement") +
                   (state.range(1) == 1 ? ", before" : ""));
}
BENCHMARK(BM_SmallLateRemainders)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
