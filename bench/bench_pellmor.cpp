// GATEINT's time per call as the engine makes them: a raw dB/dt series of 80
// samples (10 a decade from 1e-8 s) over 30 log-spaced receiver gates, for
// each window.
//   Hermite   the former reading (cubic Hermite of FF in ln t, Romberg per
//             gate on the series): the figure before.
//   FirstCall the current reading with its gate weights computed in every
//             call: a call pattern (times, gates, window) that none of the
//             last four calls had.
//   DataSet   the current reading over one data set's calls: the response and
//             then 12 derivative rows on the same times and gates, so the
//             weights of the first call serve the other twelve; time per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Pellmor.h"
#include "gate_reading.h"

namespace {

constexpr int kDerivativeRows = 12;

struct Sounding {
    std::vector<double> t, f, open, close, out;
    std::vector<std::vector<double>> rows;
};

Sounding make_sounding() {
    Sounding s;
    for (int i = 0; i < 80; ++i) {
        const double t = 1e-8 * std::pow(10.0, i / 10.0);
        s.t.push_back(t);
        // Early-time t^-1/2 turning into a late-time t^-5/2 decay.
        s.f.push_back(1e-9 * std::pow(t, -0.5) / (1.0 + std::pow(t / 1e-4, 2.0)));
    }
    for (int r = 0; r < kDerivativeRows; ++r) {
        std::vector<double> row;
        for (std::size_t i = 0; i < s.t.size(); ++i) row.push_back(s.f[i] * std::cos(0.3 * r + std::log(s.t[i])));
        s.rows.push_back(row);
    }
    for (int g = 0; g < 30; ++g) {
        const double centre = 1e-5 * std::pow(10.0, 3.0 * g / 29.0);
        s.open.push_back(centre / 1.1);
        s.close.push_back(centre * 1.1);
    }
    s.out.assign(128, 0.0);
    return s;
}

enum class Road { Hermite, FirstCall, DataSet };

void run(benchmark::State& state, Road road, const char* window) {
    Sounding s = make_sounding();
    const int32_t nf = static_cast<int32_t>(s.t.size());
    const int32_t ng = static_cast<int32_t>(s.open.size());
    const double wfrac = 0.5;
    const auto call = [&](const std::vector<double>& f) {
        if (road == Road::Hermite) {
            pellmor::GATEINT_READING(pellmor::Reading::HermiteChord, &nf, s.t.data(), f.data(), &ng, s.open.data(),
                                     s.close.data(), window, &wfrac, s.out.data());
        } else {
            GATEINT(&nf, s.t.data(), f.data(), &ng, s.open.data(), s.close.data(), window, &wfrac, s.out.data());
        }
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
    };
    int64_t calls = 0;
    for (auto _ : state) {
        if (road != Road::Hermite) pellmor::forget_gate_weights();
        call(s.f);
        ++calls;
        if (road == Road::DataSet) {
            for (const auto& row : s.rows) call(row);
            calls += kDerivativeRows;
        }
    }
    state.counters["gates"] = ng;
    // Time per GATEINT call.
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(run, Hermite_SQU, Road::Hermite, "SQU")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, FirstCall_SQU, Road::FirstCall, "SQU")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, DataSet_SQU, Road::DataSet, "SQU")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, Hermite_TUK, Road::Hermite, "TUK")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, FirstCall_TUK, Road::FirstCall, "TUK")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, DataSet_TUK, Road::DataSet, "TUK")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, Hermite_WEX, Road::Hermite, "WEX")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, FirstCall_WEX, Road::FirstCall, "WEX")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, DataSet_WEX, Road::DataSet, "WEX")->Unit(benchmark::kMicrosecond);

}  // namespace
