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

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Corvane/inversion/Inversion.h"

namespace {

// Seconds of CPU (user + system) a process has used, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0.0, stime = 0.0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
        if (k == 14) utime = std::stod(field);
        if (k == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The 1,000-sounding ground line: the bundled ground survey's five
// soundings (two moments each, 15 layers) repeated along 10 km, LCI,
// inverted with IteMax 1. The time is iteration 1 alone (as the run's
// iteration log counts it: the Jacobian, the solve with its damping trials
// and the trial's response), from the start of its derivative call to the
// end of the iterations; iteration 0 (the start models' response, and on
// the compact road the data sets' records reaching the workers) is not
// timed. range(0): workers (0 the serial engine); range(1): 1 the compact
// road, 0 the CBOR road. Counter "busy": the workers' CPU time (user +
// system, /proc/<pid>/stat) over the timed span, divided by the span and
// the number of workers; "fed": the share of the span the workers held work
// (an item sent and its answer not yet taken, PersistentWorkerPool::
// seconds_fed), which a busy machine's other processes do not lower.
// Counter "forward": the share of the span spent in the forward calls (the
// rest is the engine's own solve and norms).
void BM_GroundLineIteration(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    compact_channel() = state.range(1) == 1;
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_line_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(dir / "bench.log")});
    std::ofstream(dir / "bench_ite.log") << Functions::NormTitleLine() << "\n";
    const std::filesystem::path examples(CORVANE_EXAMPLES_DIR);
    json doc = json::parse(read_text_file(examples / "ground_central_loop.json"));
    json settings = json::parse(read_text_file(examples / "ground_central_loop_settings.json"));
    const json five = doc["Model_position"];
    doc["Model_position"] = json::array();
    for (int p = 0; p < 1000; ++p) {
        json position = five[static_cast<std::size_t>(p % 5)];
        position["XYZ"][0] = 512000.0 + 10.0 * p;
        position["StaNum"] = 100 + p;
        doc["Model_position"].push_back(position);
    }
    settings["IteMax"] = 1;
    settings["N_Threads"] = std::max(workers, 1);
    doc["Corvane_Settings"] = settings;
    const std::string text = doc.dump();
    std::vector<pid_t> pids;
    if (workers > 0)
        for (const auto& w : get_persistent_worker_pool(workers).workers) pids.push_back(w->pid());
    auto workers_cpu = [&] {
        double sum = 0.0;
        for (pid_t pid : pids) sum += cpu_seconds(pid);
        return sum;
    };
    double busy = 0.0, fed = 0.0, timed = 0.0, forward_wall = 0.0;
    for (auto _ : state) {
        auto models = ModelCollection::from_json_text(text, nullptr);
        models->reserve_forward_slots(*models->Corvane_Settings);
        std::chrono::steady_clock::time_point t1;
        double cpu1 = 0.0, fed1 = 0.0;
        bool started = false;
        const ForwardEngine forward = [&](ModelCollection& m, int iteration, const InversionSettings& s, bool G) {
            if (G && !started) {
                started = true;
                cpu1 = workers_cpu();
                if (workers > 0) fed1 = persistent_pool()->seconds_fed();
                t1 = std::chrono::steady_clock::now();
            }
            if (!started) return Wrapper_Cal_Forward_G_AllModels(m, iteration, s, G);
            const auto f0 = std::chrono::steady_clock::now();
            auto out = Wrapper_Cal_Forward_G_AllModels(m, iteration, s, G);
            forward_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
            return out;
        };
        RunInversionIterations(*models->Corvane_Settings, *models, logging::get_logger("Corvane Inversion"), forward);
        const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        busy += workers_cpu() - cpu1;
        if (workers > 0) fed += persistent_pool()->seconds_fed() - fed1;
        timed += span;
        state.SetIterationTime(span);
    }
    if (workers > 0) {
        state.counters["busy"] = busy / (timed * workers);
        state.counters["fed"] = fed / (timed * workers);
    }
    // The share of the timed span spent in forward calls (the rest: the solve and the norms).
    state.counters["forward"] = forward_wall / timed;
    logging::root_logger().clear_handlers();
    std::filesystem::remove_all(dir);
    compact_channel() = true;
    state.SetLabel(workers > 0
                       ? std::to_string(workers) + " workers, " + (state.range(1) ? "compact" : "CBOR") + " road"
                       : std::string("serial"));
}
BENCHMARK(BM_GroundLineIteration)
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
