// Engine-side waveform numerics at the library's largest sizes: 512 raw
// samples, a response plus a stack of derivative rows, a waveform of many nodes.
#include <benchmark/benchmark.h>

#include <cmath>

#include "Corvane/forward/Waveform_convolution.h"

namespace {

Eigen::VectorXd raw_times() {
    Eigen::VectorXd t(512);
    for (Eigen::Index i = 0; i < t.size(); ++i) t[i] = 1e-8 * std::pow(10.0, 7.0 * static_cast<double>(i) / 511.0);
    return t;
}

// A decaying step-response-like stack: row r is t^-(1 + r/rows).
Eigen::MatrixXd raw_rows(const Eigen::VectorXd& t, Eigen::Index rows) {
    Eigen::MatrixXd r(rows, t.size());
    for (Eigen::Index k = 0; k < rows; ++k)
        r.row(k) = t.array().pow(-1.0 - static_cast<double>(k) / rows).matrix().transpose();
    return r;
}

// A ramp-on, flat top with droop, and a two-segment ramp-off: `nodes` nodes before time zero.
std::pair<Eigen::VectorXd, Eigen::VectorXd> waveform(int nodes) {
    Eigen::VectorXd tw(nodes), aw(nodes);
    for (int k = 0; k < nodes; ++k) {
        tw[k] = -4e-3 + 4e-3 * k / (nodes - 1.0);
        aw[k] = k == 0 || k == nodes - 1 ? 0.0 : 1.0 - 0.01 * k;
    }
    return {tw, Corvane::compute_waveform_second_derivative(tw, aw).second};
}

void BM_Convolve(benchmark::State& state) {
    const Eigen::VectorXd t = raw_times();
    const Eigen::MatrixXd rows = raw_rows(t, state.range(0));
    const auto [tw, d2] = waveform(static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(Corvane::convolve_waveform_Scipy_interp(t, rows, tw, d2));
}
BENCHMARK(BM_Convolve)->Args({1, 20})->Args({30, 20})->Args({30, 100})->Unit(benchmark::kMicrosecond);

void BM_RepeatFourPeriods(benchmark::State& state) {
    const Eigen::VectorXd t = raw_times();
    const Eigen::MatrixXd rows = raw_rows(t, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Corvane::Waveform_x4_SciPy_interp(t, rows, 2.5e-3));
}
BENCHMARK(BM_RepeatFourPeriods)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace
