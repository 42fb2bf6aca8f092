// Forward responses and Jacobian of 20 layered positions (two data sets each,
// library derivatives): the serial engine against the pool of 4 workers. The
// pool is started once, outside the timed loop, as the engine keeps it.
#include <benchmark/benchmark.h>

#include <cmath>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "Corvane/forward/Waveform_convolution.h"
#include "tests/forward_test_records.h"

using namespace Corvane;

namespace {

std::shared_ptr<ModelCollection> survey(int positions, int Waveform_Convolve) {
    const json low = test::gated_dataset_json(
        1e-5, 16, std::pow(10.0, 0.125),
        test::waveform_json(0.005, {-0.0008, -0.00079, -0.0004, 0.0, 2.5e-6}, {0.0, 0.7, 0.95, 1.0, 0.0}), 20.0, 30.0);
    const json high = test::gated_dataset_json(
        1e-4, 16, std::pow(10.0, 0.08),
        test::waveform_json(0.02, {-0.004, -0.0039, -0.002, 0.0, 4e-6}, {0.0, 0.8, 0.95, 1.0, 0.0}), 20.0, 30.0);
    std::vector<json> list;
    for (int p = 0; p < positions; ++p) {
        json model = {{"Res", {100.0 + 10 * p, 20.0 + p, 300.0 - 5 * p, 50.0}},
                      {"Thk", {20.0, 15.0, 30.0}},
                      {"TxHeight", {30.0}},
                      {"RxTxDist", {20.0}}};
        list.push_back({{"XYZ", {10.0 * p, 0.0, 0.0}}, {"Model_start", model}, {"DataSet", {low, high}}});
    }
    json doc = {{"Model_position", list},
                {"N_Layer", 4},
                {"Smooth_model", false},
                {"TxHeight_inv", true},
                {"RxTxDist_inv", true},
                {"Corvane_Settings",
                 {{"Waveform_Convolve", Waveform_Convolve}, {"Waveform_Rep", true}, {"Segmented_loop", false}}}};
    auto c = ModelCollection::from_json_text(doc.dump());
    c->initialzie_dBdtFwr(2);
    if (Waveform_Convolve == 2)
        c->waveforms_time_deriv2 = get_waveforms_deriv2_unique(c->add_waveformId_to_all_datasets());
    return c;
}

// state.range(0): workers (0 = serial engine); state.range(1): Waveform_Convolve.
void BM_ForwardAndJacobian(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const int convolve = static_cast<int>(state.range(1));
    auto c = survey(20, convolve);
    const InversionSettings& s = *c->Corvane_Settings;
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
    if (workers > 0) get_persistent_worker_pool(workers);
    for (auto _ : state) {
        std::optional<SparseMatrixCRS> G;
        if (workers > 0)
            G = Calc_Forward_G_AllModels_Persistent(*c, 0, s, true, workers);
        else if (convolve == 2)
            G = Calc_Forward_G_AllModels_Serial_WavConv(*c, 0, s, true);
        else
            G = Calc_Forward_G_AllModels_Serial(*c, 0, s, true);
        benchmark::DoNotOptimize(G);
    }
    state.SetLabel(workers > 0 ? "4 workers" : "serial");
}

}  // namespace

BENCHMARK(BM_ForwardAndJacobian)->Args({0, 1})->Args({4, 1})->Args({0, 2})->Args({4, 2})->Unit(benchmark::kMillisecond);
